#include "database_header_oracle.h"
#include "column_values.h"
#include "header_file_name.h"
#include "oracle_coalescion.h"
#include "removed_ids.h"

#include <platform/dispatch_group.h>
#include <platform/dispatch_queue.h>
#include <platform/main_thread.h>

#include <foundation/atomic_saving.h>
#include <foundation/corruption.h>
#include <foundation/file_mmap.h>
#include <foundation/file_size_check.h>
#include <foundation/gallop.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/profiling_timer.h>
#include <foundation/safe_write.h>
#include <foundation/strict_io.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/file_sync.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(std::endian::native == std::endian::little, "column records are little-endian");

namespace header_files {
namespace {
uint64_t strings_limit = strings_file_limit;
uint64_t offsets_limit = offsets_file_limit;
constexpr double default_dead_share = 0.3;
constexpr uint64_t default_copied_bytes = 1000000;
double dead_share = default_dead_share;
uint64_t copied_bytes_bound = default_copied_bytes;
uint64_t kept_copies_bound = 16 * default_copied_bytes;
// Records appended behind a values file's cover are read at each use: past
// an eighth of the cover, and this many, a save writes the file again.
constexpr uint64_t default_values_rewrite_floor = 4096;
uint64_t values_rewrite_floor = default_values_rewrite_floor;
// The values files being written again now, on every save thread; with
// `values_rebuilds_held`, tests have one taken for good.
std::atomic<int> values_rebuilds{ 0 };
bool values_rebuilds_held = false;
// The catch-up scopes that exist (values_catch_up_t), and the turn of the
// files written beside another one while they do.
std::atomic<int> values_catch_ups{ 0 };
std::mutex values_caught_up_beside;
// A question's changes since a values file are noted one by one, rather than
// in a table by id, when there is one for at least this many ids.
constexpr size_t default_ids_per_sparse_change = 16;
size_t ids_per_sparse_change = default_ids_per_sparse_change;
} // namespace

values_catch_up_t::values_catch_up_t()
{
  values_catch_ups.fetch_add(1);
}

values_catch_up_t::~values_catch_up_t()
{
  values_catch_ups.fetch_sub(1);
}

namespace detail {
void set_file_limits(uint64_t strings, uint64_t offsets)
{
  strings_limit = strings ? strings : strings_file_limit;
  offsets_limit = offsets ? offsets : offsets_file_limit;
}

void set_compaction_bounds(double share, uint64_t copied_bytes, uint64_t kept_copied_bytes)
{
  dead_share = share > 0 ? share : default_dead_share;
  copied_bytes_bound = copied_bytes ? copied_bytes : default_copied_bytes;
  kept_copies_bound = kept_copied_bytes ? kept_copied_bytes : 16 * copied_bytes_bound;
}

void set_values_rewrite_floor(uint64_t records)
{
  values_rewrite_floor = records ? records : default_values_rewrite_floor;
}

void hold_values_rebuilds(bool held)
{
  values_rebuilds_held = held;
}

void set_ids_per_sparse_change(size_t ids)
{
  ids_per_sparse_change = ids ? ids : default_ids_per_sparse_change;
}
} // namespace detail
} // namespace header_files

namespace {

// A values file being written again, counted while the object lives; alone
// when no other one was.
class values_rebuild_turn_t {
public:
  values_rebuild_turn_t() : _others(header_files::values_rebuilds.fetch_add(1)) { }
  ~values_rebuild_turn_t() { header_files::values_rebuilds.fetch_sub(1); }
  values_rebuild_turn_t(values_rebuild_turn_t const&) = delete;
  values_rebuild_turn_t& operator=(values_rebuild_turn_t const&) = delete;
  bool alone() const { return _others == 0 && !header_files::values_rebuilds_held; }

private:
  int const _others;
};

// The columns whose reload reads their records back now, from its start to
// the slots taken (main thread).
std::set<database_header_oracle_t const*>& reloads_reading()
{
  static std::set<database_header_oracle_t const*> columns;
  return columns;
}

void set_committed_sizes(plist::dictionary_t& plist, std::string const& field_name, uint64_t strings_size, uint64_t offsets_size);
bool ensure_plist_file(std::string const& plist_path);

using header_files::copied_bytes_bound;
using header_files::dead_share;
using header_files::kept_copies_bound;
using header_files::offsets_limit;
using header_files::strings_limit;

constexpr char strings_size_key[] = "stringsFileSize";
constexpr char offsets_size_key[] = "offsetsFileSize";
constexpr char field_name_key[] = "fieldName";
constexpr char temp_suffix[] = "_temp";
constexpr uint32_t record_size = 12;
constexpr uint32_t no_record = UINT32_MAX;

struct record_t {
  int32_t id;
  uint32_t first;
  uint32_t last;
};
static_assert(sizeof(record_t) == record_size);

bool is_clear_record(record_t const& record)
{
  return record.first == 1 && record.last == 0;
}

uint64_t file_size(std::string const& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool debug_flag(char const* name)
{
  return vez::defaults::get_bool(name);
}

bool debug_flags_issue()
{
  static bool const enabled = debug_flag("KsDebugFlagsIssue");
  return enabled;
}

// The first `count` records of an offsets file, read in place through a
// mapping: opening a column and reading its slots walk megabytes of records
// once, and copying them through a buffer first (zeroed, then filled by
// read) cost more than the walk. Reports corruption when the file cannot be
// mapped or holds fewer records. A crash's tail behind the committed size
// is cut before anything maps the file, and saves only append behind it.
class mapped_records_t {
public:
  mapped_records_t(std::string const& path, size_t count)
  {
    if(count == 0)
      return;
    _map = std::make_unique<vez::strict_io::file_mmap_t>(path);
    if(!_map->data())
      corruption::handle(text::format("Failed to open '%s'.", path.c_str()));
    if(_map->size() / record_size < count)
      corruption::handle(text::format("Mismatch in number of offsets read ('%s'): %zu != %zu\n", path.c_str(),
        size_t(_map->size() / record_size), count));
    _records = { reinterpret_cast<record_t const*>(_map->data()), count };
  }
  std::span<record_t const> records() const { return _records; }

private:
  std::unique_ptr<vez::strict_io::file_mmap_t> _map;
  std::span<record_t const> _records;
};

// The latest live record of each id while the offsets file is read. Ids are
// dense in a healthy store; a damaged file with scattered ids falls back to
// a hash map instead of a huge array.
class latest_records_t {
public:
  explicit latest_records_t(std::span<record_t const> records)
  {
    if(records.empty())
      return;
    auto const [low, high] = std::minmax_element(records.begin(), records.end(),
      [](record_t const& a, record_t const& b) { return a.id < b.id; });
    _base = low->id;
    uint64_t const span = uint64_t(int64_t(high->id) - int64_t(low->id)) + 1;
    _dense = span <= 2 * uint64_t(records.size()) + 65536;
    if(_dense)
      _by_offset.assign(span, no_record);
  }

  uint32_t& operator[](int32_t id)
  {
    if(_dense)
      return _by_offset[size_t(int64_t(id) - _base)];
    return _by_id.try_emplace(id, no_record).first->second;
  }

private:
  int64_t _base = 0;
  bool _dense = true;
  std::vector<uint32_t> _by_offset;
  std::unordered_map<int32_t, uint32_t> _by_id;
};

// Short values never add up to the copied bytes that bring a reload, but
// each written one also holds an entry of the written-texts map (several
// times its bytes): a download of 100,000 messages held about 1 KB per
// message over the columns of short values (UIDs, dates, sizes, flags) until
// their bytes passed a megabyte. This count bounds them too: the map is
// dropped past it, and a column that nothing derives from and that has no
// reverse map replaces its copies by the file (a reload costs such a column
// only its records; elsewhere it would make every derived column and live
// query start again, which bulk flag changes would pay once per save).
// Each reloading column also keeps room for this many more slots, so the
// bound is paid about three times over (copies, map entries, room) in every
// column a download fills; a reload of a 200,000-message column costs a few
// milliseconds.
constexpr uint64_t most_copied_values = 10000;

// A column's appends stop looking up their texts once this many look-ups
// found fewer than one in `rare_repeats`, and look again after
// `unlooked_texts` written without (a column's texts may change kind).
constexpr uint64_t repeats_sample = 2000;
constexpr uint64_t rare_repeats = 64;
constexpr uint64_t unlooked_texts = 50000;

// What reading a column's committed records gives: its live values in id
// order (each id's in file order), pointing into `bytes`.
struct read_slots_t {
  std::vector<body_header_string_t> slots;
  uint64_t obsolete = 0;
  int32_t top_id = 0;
};

// Reads the first `offsets_size` bytes of records; `removed` tells the ids
// whose values are dead whatever the files say. Anywhere: the main thread
// reading slots in, or the save queue after a compaction.
template <typename Removed>
read_slots_t read_mapped_slot_records(std::string const& field_name, std::string const& offsets_path,
  std::span<record_t const> const records, uint32_t strings_size, char const* bytes, Removed const& removed)
{
  read_slots_t read;
  size_t const count = records.size();

  // A clear record cancels every earlier record of its id: follow the chain
  // of the id's live records back from its latest one. A column that was
  // never cleared (most of them, and every column right after a
  // compaction) has only live records and needs none of this.
  bool const any_clear = std::any_of(records.begin(), records.end(), is_clear_record);
  std::vector<uint8_t> live;
  size_t live_count = count;
  if(any_clear)
  {
    live_count = 0;
    live.assign(count, 0);
    std::vector<uint32_t> previous(count, no_record);
    latest_records_t latest(records);
    for(size_t i = 0; i != count; ++i)
    {
      record_t const& record = records[i];
      uint32_t& newest = latest[record.id];
      if(is_clear_record(record))
      {
        ++read.obsolete;
        for(uint32_t j = newest; j != no_record; j = previous[j])
        {
          live[j] = 0;
          --live_count;
          ++read.obsolete;
        }
        newest = no_record;
      }
      else
      {
        previous[i] = newest;
        newest = uint32_t(i);
        live[i] = 1;
        ++live_count;
      }
    }
  }

  vez::timer_t const timer("Inserting on load (" + field_name + ")");
  std::vector<body_header_string_t>& slots = read.slots;
  // Room for the values a download adds until the copies' count brings the
  // next reload (needs_memory_compaction), so that a large column is not
  // doubled in between; a small column gets no more than its own size.
  slots.reserve(live_count + std::min<size_t>(live_count, most_copied_values + 500));
  for(size_t i = 0; i != count; ++i)
  {
    if(any_clear && !live[i])
      continue;
    record_t const& record = records[i];
    if(removed(record.id))
    {
      ++read.obsolete;
      continue;
    }
    if(!bytes || !(record.first <= strings_size && record.last < strings_size && record.first <= record.last))
    {
      std::fprintf(stderr, "Error: Offsets file (%s) is corrupt at index %ld. Now what?\n", field_name.c_str(), long(i));
      std::fprintf(stderr, " ID: %d, first: %ld, last: %ld\n", record.id, long(record.first), long(record.last));
      if(bytes && record.last < strings_size)
        std::fprintf(stderr, " Last char: '%c'\n", bytes[record.last]);
      corruption::handle(text::format("Offsets file is corrupt at index %ld (%s)", long(i), offsets_path.c_str()));
    }
    slots.emplace_back(bytes + record.first, record.last - record.first, record.id);
    read.top_id = std::max(read.top_id, record.id);
  }
  // Records are mostly written in id order; a stable sort keeps each id's
  // values in file order.
  auto const by_id = [](body_header_string_t const& a, body_header_string_t const& b) { return a.id < b.id; };
  if(!std::is_sorted(slots.begin(), slots.end(), by_id))
    std::stable_sort(slots.begin(), slots.end(), by_id);
  return read;
}

template <typename Removed>
read_slots_t read_slot_records(std::string const& field_name, std::string const& offsets_path, uint32_t offsets_size,
  uint32_t strings_size, char const* bytes, Removed const& removed)
{
  mapped_records_t const mapped(offsets_path, offsets_size / record_size);
  return read_mapped_slot_records(field_name, offsets_path, mapped.records(), strings_size, bytes, removed);
}

// The last write of a column that failed on this thread: the file and the
// system's reason, for the question it raises.
struct failed_write_t {
  std::string path;
  int error = 0;
};

failed_write_t& last_failed_write()
{
  thread_local failed_write_t failure;
  return failure;
}

void note_failed_write(std::string const& path, int error)
{
  last_failed_write() = { path, error };
}

// A column's changes belong to the save that holds the rest of their batch
// (the messages, moves and sets they go with). Committed without them, that
// save would leave the batch half on the disk, for good once the process
// ends before a later save writes them. So a write that fails is asked
// about as every other file of a commit is, before anything of the save is
// committed: "Retry" writes the changes again (the files were cut back),
// "Quit" ends the process and the next start finds the last completed save.
// Any thread: the question is asked on the main thread.
void ask_about_failed_write()
{
  failed_write_t const& failure = last_failed_write();
  std::string message = text::format("Failed writing file (%s).", failure.path.c_str());
  if(failure.error != 0)
    message += text::format(" Error: %s", std::strerror(failure.error));
  path::warn_about_failed_saving_on_main_thread(message);
}

} // namespace

// ---------------------------------------------------------------------------
// Appending to the data files

// A failed write (a full or failing disk) loses nothing: the files are cut
// back to where this writer started and the texts it wrote are forgotten,
// so that the save can write the same changes again once the user made
// room (ask_about_failed_write). The committed sizes describe the column
// all along.
class database_header_oracle_t::writer_t {
public:
  // On the main thread (a compaction, or a save near the limits).
  explicit writer_t(database_header_oracle_t& oracle)
    : writer_t(oracle.get_field_name(), oracle._strings_path, oracle._offsets_path, oracle._written_strings, oracle._strings_map.get())
  {
  }
  // Anywhere: what the column's job holds. `known` are the texts written
  // earlier, `mapping` the strings file as the values' bytes know it;
  // `repeats`, when given, decides whether texts are looked up in `known`
  // at all (never near the 32-bit limits, where a save's texts were
  // counted with their repeats written once).
  writer_t(std::string field_name, std::string strings_path, std::string offsets_path, written_strings_t& known,
    vez::strict_io::file_mmap_t const* mapping, repeats_t* repeats = nullptr)
    : _field_name(std::move(field_name))
    , _strings_path(std::move(strings_path))
    , _offsets_path(std::move(offsets_path))
    , _known(known)
    , _mapping(mapping)
    , _repeats(repeats)
  {
    _strings = open(_strings_path, _strings_start);
    _offsets = _strings ? open(_offsets_path, _offsets_start) : nullptr;
    _strings_opened = _strings != nullptr;
    _offsets_opened = _offsets != nullptr;
    _strings_size = _strings_start;
    _offsets_size = _offsets_start;
  }
  ~writer_t()
  {
    finish();
  }

  uint64_t strings_size() const { return _strings_size; }
  uint64_t offsets_size() const { return _offsets_size; }

  void write_clear(int32_t id)
  {
    // Every value record has at least its newline in the strings file: an
    // empty one holds no record to cancel. Clears queued while a rewrite in
    // flight empties the column come here, and written they would leave
    // records without strings, which every read takes for a lost file.
    if(_strings_size == 0)
      return;
    write_record({ id, 1, 0 });
  }

  // `from_mapping` lets a value whose bytes lie in the loaded strings file
  // point at them instead of writing them again.
  void write_value(body_header_string_t const& slot, bool from_mapping)
  {
    if(!_ok)
      return;
    if(from_mapping && inside(_mapping, slot))
    {
      uint32_t const first = uint32_t(slot.buf - _mapping->data());
      write_record({ slot.id, first, first + slot.len });
      return;
    }
    written_t offsets;
    if(!looks_up())
    {
      // Written anew even when it was before: correct, only longer.
      if(write_text(slot, offsets))
        write_record({ slot.id, offsets.first, offsets.last });
      return;
    }
    // One lookup, and one hash of the text, whether it was seen before or
    // not: a new text takes its place first and gets its offsets once its
    // bytes are written.
    auto const [known, is_new] = _known.try_emplace(header_string_t(slot.buf, slot.len));
    if(!is_new)
    {
      write_record({ slot.id, known->second.first, known->second.last });
      // Last: it may drop the entries, `known` with them.
      note_look_up(true);
      return;
    }
    if(!write_text(slot, offsets))
    {
      _known.erase(known);
      return;
    }
    known->second = offsets;
    _written.push_back(known->first);
    write_record({ slot.id, offsets.first, offsets.last });
    note_look_up(false);
  }

  // Closes the files; false after a failure, once both are cut back.
  bool finish()
  {
    if(_ok)
      flush_records();
    if(_strings && std::fclose(_strings) != 0)
      fail(_strings_path, text::format("Failed to write to strings file for field name %s (%s)", _field_name.c_str(), std::strerror(errno)));
    if(_offsets && std::fclose(_offsets) != 0)
      fail(_offsets_path, text::format("Failed to write offset for header '%s' (%s)", _field_name.c_str(), std::strerror(errno)));
    _strings = _offsets = nullptr;
    if(!_ok && !_rolled_back)
    {
      _rolled_back = true;
      for(header_string_t const& key : _written)
        _known.erase(key);
      // Only files this writer opened: their sizes at opening are known.
      if(_strings_opened)
        cut_back(_strings_path, _strings_start);
      if(_offsets_opened)
        cut_back(_offsets_path, _offsets_start);
    }
    return _ok;
  }

private:
  FILE* open(std::string const& path, uint64_t& size)
  {
    FILE* file = vez::strict_io::open(path, "a", &size);
    if(!file)
    {
      fail(path, text::format("Could not open '%s'", path.c_str()));
      return nullptr;
    }
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
    return file;
  }

  void fail(std::string const& path, std::string const& message)
  {
    // The first failure is the one to name; what follows it is its result.
    if(_ok)
      note_failed_write(path, errno);
    std::fprintf(stderr, "Error: %s\n", message.c_str());
    _ok = false;
  }

  // Bytes behind the start were never committed; a partial record left
  // there would shift every later one.
  static void cut_back(std::string const& path, uint64_t size)
  {
    if(::truncate(path.c_str(), off_t(size)) != 0 && errno != ENOENT)
      corruption::handle(text::format("Could not cut '%s' back to %llu bytes after a failed write (%s)", path.c_str(),
        static_cast<unsigned long long>(size), std::strerror(errno)));
  }

  // Whether this text is looked up; a text written without counts
  // towards looking again.
  bool looks_up()
  {
    if(!_repeats || _repeats->looks_up)
      return true;
    if(++_repeats->unlooked >= unlooked_texts)
    {
      _repeats->looks_up = true;
      _repeats->unlooked = 0;
    }
    return false;
  }

  void note_look_up(bool found)
  {
    if(!_repeats)
      return;
    _repeats->found += found;
    if(++_repeats->looked_up < repeats_sample)
      return;
    _repeats->looks_up = _repeats->found * rare_repeats >= _repeats->looked_up;
    _repeats->looked_up = _repeats->found = 0;
    // Its entries would serve only look-ups that no longer come; those of
    // this writer go with them (a failure's roll-back then finds none).
    if(!_repeats->looks_up)
    {
      _known.clear();
      _written.clear();
    }
  }

  // The text's bytes and its line end at the end of the strings file;
  // false after a failure (reported).
  bool write_text(header_string_t const& slot, written_t& offsets)
  {
    // Checked before every save; reaching this means the check is wrong,
    // and wrapping an offset would corrupt the column silently.
    if(_strings_size + slot.len + 1 > strings_limit)
    {
      std::fprintf(stderr, "Fatal: Strings file of '%s' would pass its 32-bit limit\n", _field_name.c_str());
      std::abort();
    }
    // The writer's own files, on one thread: no stream locks.
    if(slot.len != 0 && ::fwrite_unlocked(slot.buf, 1, slot.len, _strings) != slot.len)
    {
      // The start of the value is enough to tell it.
      fail(_strings_path, text::format("Failed to write string for header '%s' (%s), value: '%s'", _field_name.c_str(),
        std::strerror(errno), std::string(slot.view().substr(0, 200)).c_str()));
      return false;
    }
    if(::fputc_unlocked('\n', _strings) == EOF)
    {
      fail(_strings_path, text::format("Failed to write to strings file for field name %s (%s)", _field_name.c_str(), std::strerror(errno)));
      return false;
    }
    offsets = { uint32_t(_strings_size), uint32_t(_strings_size + slot.len) };
    _strings_size += slot.len + 1;
    return true;
  }

  void write_record(record_t const& record)
  {
    if(!_ok)
      return;
    if(_offsets_size + record_size > offsets_limit)
      corruption::handle(text::format("Unexpectedly hit 32 bit limit of the size of a header file in the database ('%s').", _field_name.c_str()));
    // Gathered and written in large pieces: a stream call per record of
    // twelve bytes cost more than the record.
    if(!_records)
      _records = std::make_unique_for_overwrite<char[]>(records_buffer);
    std::memcpy(_records.get() + _records_used, &record, record_size);
    _records_used += record_size;
    _offsets_size += record_size;
    if(_records_used == records_buffer)
      flush_records();
  }

  void flush_records()
  {
    if(_records_used != 0 && _offsets && ::fwrite_unlocked(_records.get(), 1, _records_used, _offsets) != _records_used)
      fail(_offsets_path, text::format("Failed to write offset for header '%s' (%s)", _field_name.c_str(), std::strerror(errno)));
    _records_used = 0;
  }

  static bool inside(vez::strict_io::file_mmap_t const* mapping, header_string_t const& value)
  {
    if(!mapping || !mapping->data() || !value.buf)
      return false;
    char const* const begin = mapping->data();
    return value.buf >= begin && value.buf + value.len <= begin + mapping->size();
  }

  std::string _field_name;
  std::string _strings_path;
  std::string _offsets_path;
  written_strings_t& _known;
  vez::strict_io::file_mmap_t const* _mapping;
  repeats_t* _repeats;
  FILE* _strings = nullptr;
  FILE* _offsets = nullptr;
  uint64_t _strings_start = 0;
  uint64_t _offsets_start = 0;
  uint64_t _strings_size = 0;
  uint64_t _offsets_size = 0;
  std::vector<header_string_t> _written;
  static constexpr size_t records_buffer = 64 * 1024 - 64 * 1024 % record_size;
  std::unique_ptr<char[]> _records;
  size_t _records_used = 0;
  bool _strings_opened = false;
  bool _offsets_opened = false;
  bool _ok = true;
  bool _rolled_back = false;
};

// ---------------------------------------------------------------------------

// One save of the column, handed from the main thread to the writer.
struct database_header_oracle_t::append_job_t {
  // Set on the main thread before the save is handed over.
  std::string field_name;
  std::string plist_path;
  std::string strings_path;
  std::string offsets_path;
  std::string values_path;
  plist::dictionary_t plist;
  std::vector<body_header_string_t> changes;
  bool has_clears = false;
  // Carries clear records of append_clear_records (a fold of the removal
  // log or a revival).
  bool fold_clears = false;
  uint64_t most_bytes = 0;
  std::shared_ptr<vez::strict_io::file_mmap_t> mapping;
  std::shared_ptr<value_blocks_t> copies;
  std::shared_ptr<append_state_t> state;
  // The copies go with the commit (they were due to, and no slot points
  // into them); their counts, for when they must stay after all.
  bool drop_copies = false;
  uint64_t copied_bytes = 0;
  uint64_t copied_values = 0;
  // Set by the main thread when a failed job ahead took these changes back.
  std::atomic<bool> reclaimed{ false };
  // A compaction: the changes are appended and the column read back
  // (reload), or the live values written into new files (rewrite; the
  // changes are among them, and come back if it fails).
  job_kind_t kind = job_kind_t::append;
  std::vector<body_header_string_t> live;
  // Whether the slots are read back (the column had them in memory).
  bool read_back = false;
  // The bytes the live values and the slots of the moment point into.
  std::vector<std::shared_ptr<vez::strict_io::file_mmap_t>> held_maps;
  std::vector<std::shared_ptr<value_blocks_t>> held_copies;
  // Set by the writer; read on the main thread after the commit.
  bool written = false;
  uint64_t strings_size = 0;
  uint64_t offsets_size = 0;
  // A compaction's: the new files' mapping and the slots read from them.
  std::shared_ptr<vez::strict_io::file_mmap_t> new_mapping;
  read_slots_t read;
};

database_header_oracle_t::database_header_oracle_t(std::string const& database_path, std::string const& field_name, changes_callback_info_t const& info)
  : header_oracle_t(database_path, field_name)
  , changes_t("oracle: " + field_name)
  , _plist_path(header_files::path_for_field(database_path, field_name, ".plist"))
  , _strings_path(header_files::path_for_field(database_path, field_name, ".cache"))
  , _offsets_path(header_files::path_for_field(database_path, field_name, ".offsets"))
  , _values_path(column_values::path_for(database_path, field_name))
  , _value_copies(std::make_shared<value_blocks_t>(64 * 1024))
  , _append_state(std::make_shared<append_state_t>())
  , _written_strings(_append_state->written)
{
  set_changes_callback_info(info);
  read_plist();
  recover_compaction();
  // A crash between appending and committing leaves longer files: cut back.
  vez::strict_io::validate_file_size(_offsets_path, plist::get_integer(_plist, offsets_size_key, 0));
  vez::strict_io::validate_file_size(_strings_path, plist::get_integer(_plist, strings_size_key, 0));
  uint32_t const strings_size = plist::get_integer(_plist, strings_size_key, 0);
  uint32_t const offsets_size = plist::get_integer(_plist, offsets_size_key, 0);
  _strings_bytes = strings_size;
  // The records are checked when the column is first used, not here: a
  // query may open a column it never reads (a lower-cased companion whose
  // answer the word index gives).
  _scanned = offsets_size == 0;
  // Transient columns have no files to read their slots from.
  if(transient())
    _loaded = true;
}

database_header_oracle_t::~database_header_oracle_t()
{
  reloads_reading().erase(this);
}


void database_header_oracle_t::read_plist()
{
  _plist = vez::strict_io::exists(_plist_path) ? plist::load(_plist_path) : plist::dictionary_t();
}

void database_header_oracle_t::recover_compaction()
{
  // Interrupted saves are completed before the store opens, so "_temp" files
  // left now belong to a compaction whose commit never happened.
  for(std::string const* path : { &_strings_path, &_offsets_path })
  {
    std::string const temp = *path + temp_suffix;
    if(vez::strict_io::exists(temp) && !vez::strict_io::rename_file(temp, *path))
      corruption::handle(text::format("Could not restore '%s' after an interrupted compaction", path->c_str()));
  }
}

bool database_header_oracle_t::compaction_pending() const
{
  return vez::strict_io::exists(_strings_path + temp_suffix) || vez::strict_io::exists(_offsets_path + temp_suffix);
}

bool database_header_oracle_t::removed(int32_t id) const
{
  return _removed && _removed->contains(id);
}

void database_header_oracle_t::for_each_live_slot(std::function<void(body_header_string_t const&)> const& visit) const
{
  int32_t written_id = 0;
  bool written_any = false;
  for(body_header_string_t const& slot : _entries)
  {
    if(slot.forgotten())
    {
      if(written_any && written_id == slot.id)
      {
        std::fputs("Warning: Deleting sentinel after real item. This should never happen\n", stderr);
        std::abort();
      }
      continue;
    }
    // Removed values leave the slots at once; none should be here.
    if(removed(slot.id))
      continue;
    visit(slot);
    written_id = slot.id;
    written_any = true;
  }
}

bool database_header_oracle_t::transient() const
{
  std::string const name = get_field_name();
  return name.size() > 2 && name.compare(0, 2, "##") == 0;
}

void database_header_oracle_t::load()
{
  vez::timer_t const timer("Loading oracle (" + get_field_name() + ")");
  // Whatever a worker is reading goes: the files are read again here.
  _background.reset();
  bool const had_slots = _loaded;
  if(_loaded)
  {
    reset_root();
    // The old slots' room goes before the records are read: a reload
    // otherwise holds the column's slots twice over beside its records.
    release_slots();
    _loaded = false;
  }
  // Only when no save of the column is in flight: the writer's texts and
  // the copies are free to go.
  _written_strings.clear();
  _unsaved_changes.clear();
  _clear_records_pending = false;
  _value_copies = std::make_shared<value_blocks_t>(64 * 1024);
  _kept_copies.clear();
  _copied_bytes = 0;
  _copied_values = 0;
  // Counted again from the file when the slots are read in.
  _obsolete_records = 0;
  forget_values_file();
  _strings_map.reset();
  _retired_maps.clear();
  // A compaction rewrote the files: their order is checked again.
  _ordered_records = 0;
  _last_ordered_id = INT32_MIN;
  _records_in_order = true;
  _strings_bytes = plist::get_integer(_plist, strings_size_key, 0);
  // A column in use gets its slots back at once; the others when read.
  if(transient() || (had_slots && _saves_since_use == 0))
    ensure_slots();

  if(!children().empty())
    reset_children();
}

void database_header_oracle_t::will_read_slots()
{
  ensure_slots();
  _saves_since_use = 0;
}

void database_header_oracle_t::ensure_scanned(std::span<char const> mapped_offsets)
{
  if(_scanned)
    return;
  _scanned = true;
  uint32_t const offsets_size = plist::get_integer(_plist, offsets_size_key, 0);
  if(offsets_size != 0)
    scan_records(offsets_size, plist::get_integer(_plist, strings_size_key, 0), mapped_offsets);
}

int32_t database_header_oracle_t::largest_id_bound()
{
  ensure_scanned();
  return _top_id;
}

// A worker's reading of the committed records, as of the sizes committed
// when it started: the records mapped then (a file put in their place later
// is not read) and the strings mapping its slots point into.
struct database_header_oracle_t::background_read_t {
  uint32_t strings_size = 0;
  uint32_t offsets_size = 0;
  std::shared_ptr<vez::strict_io::file_mmap_t> strings;
  std::unique_ptr<mapped_records_t const> records;
  // Queued, then the worker's, or given up by the main thread before the
  // worker took it (a pool busy elsewhere must not hold the main thread).
  enum state_t : int { queued, reading, given_up };
  std::atomic<int> state{ queued };
  // Left when the block has run (`read` complete when it was the worker's).
  vez::dispatch::group_t done;
  read_slots_t read;
};

void database_header_oracle_t::read_slots_in_background()
{
  if(_loaded || _background || transient() || _compacting)
    return;
  uint32_t const strings_size = plist::get_integer(_plist, strings_size_key, 0);
  uint32_t const offsets_size = plist::get_integer(_plist, offsets_size_key, 0);
  if(offsets_size == 0)
    return;
  map_strings(strings_size);
  // A missing strings file is the read's on the spot to report, and so is a
  // column without strings (clear records alone, or damage).
  if(!_strings_map || !_strings_map->data() || _strings_map->size() < strings_size)
    return;
  auto background = std::make_shared<background_read_t>();
  background->strings_size = strings_size;
  background->offsets_size = offsets_size;
  background->strings = _strings_map;
  background->records = std::make_unique<mapped_records_t const>(_offsets_path, offsets_size / record_size);
  // The removal log is the main thread's: the ids removed are left out when
  // the slots are taken over.
  vez::dispatch::global_queue().async(background->done, [background, name = get_field_name(), path = _offsets_path] {
    int expected = background_read_t::queued;
    if(!background->state.compare_exchange_strong(expected, background_read_t::reading))
      return;
    background->read = read_mapped_slot_records(name, path, background->records->records(), background->strings_size,
      background->strings->data(), [](int32_t) { return false; });
    background->records.reset();
  });
  _background = std::move(background);
}

bool database_header_oracle_t::background_read_finished() const
{
  return _background && _background->state.load() == background_read_t::reading && _background->done.outstanding() == 0;
}

bool database_header_oracle_t::take_background_read(background_read_t& background, uint32_t offsets_size, uint32_t strings_size)
{
  // Once the worker has started, waiting for it costs less than reading
  // again.
  int expected = background_read_t::queued;
  if(background.state.compare_exchange_strong(expected, background_read_t::given_up))
    return false;
  background.done.wait();
  if(background.offsets_size != offsets_size || background.strings_size != strings_size || background.strings != _strings_map)
    return false;
  read_slots_t& read = background.read;
  _obsolete_records += read.obsolete;
  _top_id = std::max(_top_id, read.top_id);
  _top_stored_id = std::max(_top_stored_id, read.top_id);
  if(_removed && !_removed->empty())
  {
    size_t const before = read.slots.size();
    std::erase_if(read.slots, [this](body_header_string_t const& slot) { return removed(slot.id); });
    _obsolete_records += before - read.slots.size();
  }
  _entries.swap(read.slots);
  ++_background_reads_taken;
  return true;
}

void database_header_oracle_t::ensure_slots()
{
  if(_loaded)
    return;
  ensure_scanned();
  std::string const name = get_field_name();
  vez::timer_t const timer("Reading slots (" + name + ")");
  uint32_t const strings_size = plist::get_integer(_plist, strings_size_key, 0);
  uint32_t const offsets_size = plist::get_integer(_plist, offsets_size_key, 0);
  map_strings(strings_size);
  _obsolete_records = 0;
  _loaded = true;
  std::shared_ptr<background_read_t> const background = std::move(_background);
  _background.reset();
  if(offsets_size != 0 && !(background && take_background_read(*background, offsets_size, strings_size)))
    read_records(offsets_size, strings_size);
  // Changes made while the slots were out, in order (those of saves in
  // flight first, which the committed sizes do not cover yet): values placed
  // as silent_add_header would, and the clear records of removed or revived
  // ids (a clear of a value reads the slots in first). Values of removed ids
  // are dead.
  for(auto const& job : _in_flight)
    place_changes(job->changes, false);
  place_changes(_unsaved_changes, false);
}

void database_header_oracle_t::place_changes(std::vector<body_header_string_t> const& changes, bool count_cleared)
{
  for(body_header_string_t const& change : changes)
  {
    if(change.forgotten())
    {
      range_t range = live_run(change.id);
      // As clearing counted them (the values and the clear record).
      if(count_cleared)
        _obsolete_records += uint64_t(range.second - range.first) + 1;
      erase(range);
      continue;
    }
    if(removed(change.id))
      continue;
    if(!replace(change.id, change, 1))
      insert_behind_run(change.id, change);
  }
}

void database_header_oracle_t::map_strings(uint32_t strings_size)
{
  // A mapping that still covers the file stays; a shorter one stays alive
  // beside the new one for the bytes handed out from it.
  if(_strings_map && _strings_map->size() < strings_size)
    _retired_maps.push_back(std::move(_strings_map));
  if(!_strings_map && strings_size != 0 && vez::strict_io::exists(_strings_path))
    _strings_map = std::make_shared<vez::strict_io::file_mmap_t>(_strings_path);
}

void database_header_oracle_t::release_unused_slots()
{
  // The save that follows a use, then two more without one.
  constexpr unsigned saves_before_release = 3;
  if(!_loaded || transient() || ++_saves_since_use < saves_before_release)
    return;
  // Derived columns and the reverse map point into the slots; a batch in
  // progress may be walking them; unwritten clears live only in them (added
  // values the slots take back from the changes when they are read in).
  if(!children().empty() || reverse_map_ready() || unwritten_clears())
    return;
  if(!coalescion() || coalescion()->depth != 0)
    return;
  // A compaction in flight hands its slots over at its commit; until then
  // the files are the writer's.
  if(_compacting)
    return;
  release_slots();
  _loaded = false;
}

void database_header_oracle_t::scan_records(uint32_t offsets_size, uint32_t strings_size, std::span<char const> mapped_offsets)
{
  vez::timer_t const timer("Scanning records (" + get_field_name() + ")");
  // Clear records need no strings: a column of them alone holds no value (an
  // earlier build wrote the clears queued behind a rewrite that emptied the
  // column into its new files). A value record needs its strings.
  if(strings_size != 0 && (!vez::strict_io::exists(_strings_path) || file_size(_strings_path) < strings_size))
    corruption::handle(text::format("Missing strings file for '%s'\n", _strings_path.c_str()));
  size_t const count = offsets_size / record_size;
  // The caller's mapping when it has one (a walk about to read the same
  // records): a second mapping would fault its pages in again.
  std::optional<mapped_records_t> own;
  if(mapped_offsets.size() < count * record_size)
    own.emplace(_offsets_path, count);
  std::span<record_t const> const records = own ? own->records()
    : std::span<record_t const>(reinterpret_cast<record_t const*>(mapped_offsets.data()), count);
  for(size_t index = 0; index != records.size(); ++index)
  {
    record_t const& record = records[index];
    _top_id = std::max(_top_id, record.id);
    _top_stored_id = std::max(_top_stored_id, record.id);
    if(is_clear_record(record))
    {
      _records_in_order = false;
      continue;
    }
    if(strings_size == 0)
      corruption::handle(text::format("Missing strings file for '%s'\n", _strings_path.c_str()));
    if(record.id < _last_ordered_id)
      _records_in_order = false;
    _last_ordered_id = record.id;
    if(!(record.first <= strings_size && record.last < strings_size && record.first <= record.last))
    {
      std::fprintf(stderr, "Error: Offsets file (%s) is corrupt at index %ld. Now what?\n", get_field_name().c_str(), long(index));
      std::fprintf(stderr, " ID: %d, first: %ld, last: %ld\n", record.id, long(record.first), long(record.last));
      corruption::handle(text::format("Offsets file is corrupt at index %ld (%s)", long(index), _offsets_path.c_str()));
    }
  }
  _ordered_records = records.size();
}

void database_header_oracle_t::read_records(uint32_t offsets_size, uint32_t strings_size)
{
  // Without strings only clear records can be sound (scan_records); a value
  // record among them is reported as one pointing outside the strings.
  if(strings_size != 0 && (!_strings_map || !_strings_map->data() || _strings_map->size() < strings_size))
    corruption::handle(text::format("Missing strings file for '%s'\n", _strings_path.c_str()));
  char const* const bytes = strings_size != 0 ? _strings_map->data() : nullptr;
  read_slots_t read = read_slot_records(get_field_name(), _offsets_path, offsets_size, strings_size, bytes,
    [this](int32_t id) { return removed(id); });
  _obsolete_records += read.obsolete;
  _top_id = std::max(_top_id, read.top_id);
  _top_stored_id = std::max(_top_stored_id, read.top_id);
  vez::timer_t const update("Update oracle (" + get_field_name() + ")");
  _entries.swap(read.slots);
}

// ---------------------------------------------------------------------------
// Reading

bool database_header_oracle_t::inside_mapping(header_string_t const& value) const
{
  if(!_strings_map || !_strings_map->data() || !value.buf)
    return false;
  char const* const begin = _strings_map->data();
  char const* const end = begin + _strings_map->size();
  return value.buf >= begin && value.buf + value.len <= end;
}

header_oracle_t::range_t database_header_oracle_t::get_values_for_msg_id(int32_t id)
{
  will_read_slots();
  return live_run(id);
}

header_oracle_t::range_t database_header_oracle_t::live_run(int32_t id)
{
  auto const [first, last] = find_run(id);
  size_t live = first;
  while(live != last && _entries[live].forgotten())
    ++live;
  return { _entries.begin() + live, _entries.begin() + last };
}

bool database_header_oracle_t::exists_header(int32_t id)
{
  // Slots in memory answer at once; the set for the answer from the
  // changes is made only when they are on disk.
  if(!_loaded)
  {
    id_set_t const ids(ks::sorted_unique, { id });
    if(std::optional<bool> const found = apply_from_changes(ids, [](body_header_string_t const&) { return true; },
         header::apply_stop_when_true))
      return *found;
  }
  auto const range = get_values_for_msg_id(id);
  return range.first != range.second;
}

bool database_header_oracle_t::is_less_than(int32_t a, int32_t b)
{
  auto const range_a = get_values_for_msg_id(a);
  bool const has_a = range_a.first != range_a.second;
  header_string_t const first_a = has_a ? header_string_t(*range_a.first) : header_string_t();
  auto const range_b = get_values_for_msg_id(b);
  bool const has_b = range_b.first != range_b.second;
  if(!has_b)
    return false;
  if(!has_a)
    return true;
  return hstrcmp(first_a, *range_b.first) < 0;
}

void database_header_oracle_t::prepare_values_for_msg_ids(id_set_t const&)
{
  // Stored values need no preparation, only their slots.
  will_read_slots();
}

bool database_header_oracle_t::apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options)
{
  if(std::optional<bool> const stopped = apply_from_changes(ids, predicate, options))
    return *stopped;
  if(walks_in_place(ids, options))
  {
    // A store's column is main thread only (one opened on its own belongs
    // to the thread that uses it), as in the base walk.
    if(coalescion())
      vez::dispatch::require_main_thread(__PRETTY_FUNCTION__);
    if(std::optional<bool> const stopped = apply_in_place(ids, predicate, options))
      return *stopped;
  }
  return header_oracle_t::apply(ids, predicate, options);
}

namespace {

// The most ids a walk answered from the unsaved changes looks up, and the
// most pairs of an id and a change its pass compares.
constexpr size_t most_change_lookups = 64;
constexpr size_t most_change_pairs = 4096;

} // namespace

bool database_header_oracle_t::changes_alone_above(int32_t floor, size_t lookups)
{
  // Without slots a value added waits among the changes, and a clear there
  // ends every value before it; with them the changes say the same. The
  // saves in flight and the slots parked aside are elsewhere. The pass over
  // the changes is bounded.
  if(!_in_flight.empty() || _compacting || !_parked_entries.empty() || lookups > most_change_lookups
    || lookups * _unsaved_changes.size() > most_change_pairs || transient())
    return false;
  ensure_scanned();
  return floor >= _top_stored_id;
}

std::optional<bool> database_header_oracle_t::apply_from_changes(id_set_t const& ids, predicate_t predicate,
  header::apply_options_t options)
{
  // A new message's values asked for while the column's slots are on disk
  // (a held query deciding whether the message joins it) would otherwise
  // read every record in first, a few milliseconds a column at 100,000
  // messages, at the first arrival after the open and again after each
  // release of unused slots.
  // A full computation's walk is no question about new messages: it goes
  // before anything is gathered for it.
  if(_loaded || ids.empty() || ids.size() > most_change_lookups)
    return std::nullopt;
  // (lookup, reported as): a walk over a message's parts reports each
  // part's values as the message's.
  std::vector<std::pair<int32_t, int32_t>> lookups;
  if((options & header::apply_all_body_parts) && relations())
  {
    for(int32_t const id : ids)
    {
      for(int32_t const part : relations()->all_subpart_ids(id))
        lookups.emplace_back(part, id);
    }
  }
  else
  {
    for(int32_t const id : ids)
      lookups.emplace_back(id, id);
  }
  int32_t lowest = INT32_MAX;
  for(auto const& lookup : lookups)
    lowest = std::min(lowest, lookup.first);
  if(!changes_alone_above(lowest - 1, lookups.size()))
    return std::nullopt;
  if(coalescion())
    vez::dispatch::require_main_thread(__PRETTY_FUNCTION__);

  // Gathered before any predicate runs: a predicate may add values.
  std::vector<body_header_string_t> values;
  std::vector<size_t> ends;
  for(auto const& [lookup, report_as] : lookups)
  {
    size_t const start = values.size();
    if(!removed(lookup))
    {
      for(body_header_string_t const& change : _unsaved_changes)
      {
        if(change.id != lookup)
          continue;
        if(change.forgotten())
          values.resize(start);
        else
          values.emplace_back(change, report_as);
      }
    }
    ends.push_back(values.size());
  }
  bool const missing = options & header::apply_missing;
  bool const first_only = options & header::apply_first_only;
  bool const stop = options & header::apply_stop_when_true;
  size_t at = 0;
  for(size_t index = 0; index != lookups.size(); ++index)
  {
    size_t const end = ends[index];
    if(at == end)
    {
      if(missing)
        predicate(body_header_string_t(nullptr, 0, lookups[index].second));
    }
    else if(first_only)
    {
      predicate(values[at]);
    }
    else
    {
      for(size_t value = at; value != end; ++value)
      {
        if(predicate(values[value]) && stop)
          return true;
      }
    }
    at = end;
  }
  return false;
}

std::optional<bool> database_header_oracle_t::apply_in_place(id_set_t const& ids, predicate_t predicate, header::apply_options_t options)
{
  uint32_t const strings_size = plist::get_integer(_plist, strings_size_key, 0);
  size_t const count = plist::get_integer(_plist, offsets_size_key, 0) / record_size;
  map_strings(strings_size);
  if(!_strings_map || !_strings_map->data() || _strings_map->size() < strings_size)
    return std::nullopt;
  mapped_records_t const mapped(_offsets_path, count);
  std::span<record_t const> const records = mapped.records();
  ensure_scanned({ reinterpret_cast<char const*>(records.data()), records.size_bytes() });
  // Saves since the last walk appended records: they are checked as the
  // open checked the others.
  for(; _ordered_records < records.size() && _records_in_order; ++_ordered_records)
  {
    record_t const& record = records[_ordered_records];
    _records_in_order = !is_clear_record(record) && record.id >= _last_ordered_id && record.first <= record.last
      && record.last < strings_size;
    _last_ordered_id = record.id;
  }
  if(!_records_in_order)
    return std::nullopt;

  // Both sides ascend: each id's records are the run at the cursor, in the
  // order written, as the slots would hold them.
  char const* const bytes = _strings_map->data();
  bool const missing = options & header::apply_missing;
  bool const first_only = options & header::apply_first_only;
  bool const stop = options & header::apply_stop_when_true;
  auto const below = [](record_t const& record, int32_t id) { return record.id < id; };
  size_t at = 0;
  for(int32_t const id : ids)
  {
    // Dense ids step on; a gap is crossed by a search.
    constexpr size_t steps_before_search = 8;
    for(size_t step = 0; at != records.size() && records[at].id < id; ++step, ++at)
    {
      if(step == steps_before_search)
      {
        at = size_t(std::lower_bound(records.begin() + ptrdiff_t(at), records.end(), id, below) - records.begin());
        break;
      }
    }
    size_t end = at;
    while(end != records.size() && records[end].id == id)
      ++end;
    bool const live = end != at && !removed(id);
    if(!live)
    {
      if(missing)
        predicate(body_header_string_t(nullptr, 0, id));
    }
    else if(first_only)
    {
      predicate(body_header_string_t(bytes + records[at].first, records[at].last - records[at].first, id));
    }
    else
    {
      for(size_t index = at; index != end; ++index)
      {
        record_t const& record = records[index];
        if(predicate(body_header_string_t(bytes + record.first, record.last - record.first, id)) && stop)
          return true;
      }
    }
    at = end;
  }
  return false;
}

column_values::reader_t const* database_header_oracle_t::values_for(std::span<int32_t const> ids, bool few_ids)
{
  // Slots in memory are the truth once read, and a walk over them is cheap;
  // the changes of a save in flight are neither in the files nor among the
  // unsaved ones.
  if(ids.empty() || _loaded || !_in_flight.empty() || _compacting || !_parked_entries.empty() || transient()
    || !column_values::indexes_field(get_field_name()))
    return nullptr;
  uint32_t const strings_size = plist::get_integer(_plist, strings_size_key, 0);
  size_t const count = plist::get_integer(_plist, offsets_size_key, 0) / record_size;
  // As for a walk in place: a few ids are cheaper from slots read in once.
  constexpr size_t fewest_ids_per_record = 16;
  if(count == 0 || (!few_ids && ids.size() * fewest_ids_per_record < count))
    return nullptr;
  map_strings(strings_size);
  if(!_strings_map || !_strings_map->data() || _strings_map->size() < strings_size)
    return nullptr;
  if(coalescion())
    vez::dispatch::require_main_thread(__PRETTY_FUNCTION__);
  char const* const bytes = _strings_map->data();
  mapped_records_t const mapped(_offsets_path, count);
  std::span<record_t const> const records = mapped.records();
  // Checked once for the committed files: a commit or a reload forgets it.
  if(!_values_checked)
  {
    _values_checked = true;
    // An answer reads a few of its values: those are checked as they are
    // read (the file's hash has vouched for every byte already).
    _values = column_values::reader_t::open(_values_path, { _offsets_path, _strings_path,
      { reinterpret_cast<char const*>(records.data()), records.size_bytes() }, { bytes, strings_size } },
      column_values::reader_t::check_t::as_read);
  }
  column_values::reader_t const* const values = _values.get();
  if(!values)
    return nullptr;
  // The records behind the cover must be sound before any is believed.
  for(size_t index = values->covered_records(); index != count; ++index)
  {
    record_t const& record = records[index];
    if(!is_clear_record(record) && !(record.first <= record.last && record.last < strings_size))
      return nullptr;
  }
  return values;
}

template <typename Note>
void database_header_oracle_t::for_each_change_since(column_values::reader_t const& values, Note const& note) const
{
  // values_for checked the records behind the cover against these sizes.
  size_t const count = plist::get_integer(_plist, offsets_size_key, 0) / record_size;
  char const* const bytes = _strings_map->data();
  if(values.covered_records() != count)
  {
    mapped_records_t const mapped(_offsets_path, count);
    std::span<record_t const> const records = mapped.records();
    for(size_t index = values.covered_records(); index != count; ++index)
    {
      record_t const& record = records[index];
      header_string_t const value(bytes + record.first, record.last - record.first);
      note(record.id, is_clear_record(record) ? nullptr : &value);
    }
  }
  for(body_header_string_t const& change : _unsaved_changes)
    note(change.id, change.forgotten() ? nullptr : &change);
}

namespace {

// The ids in question as bits up to the last of them, when they are far
// fewer (an "and" asks about the ids its other members left): the changes
// of the other ids need no test. Empty when they are most of the ids.
std::vector<uint64_t> asked_bits(std::span<int32_t const> ids)
{
  constexpr size_t sparse_share = 8;
  std::vector<uint64_t> bits;
  if(ids.empty() || ids.back() < 0 || ids.size() * sparse_share >= size_t(ids.back()))
    return bits;
  bits.assign(size_t(ids.back()) / 64 + 1, 0);
  for(int32_t const id : ids)
  {
    if(id >= 0)
      bits[size_t(id) / 64] |= uint64_t(1) << (unsigned(id) % 64);
  }
  return bits;
}

bool is_asked(std::vector<uint64_t> const& asked, int32_t id)
{
  return asked.empty() || ((asked[size_t(id) / 64] >> (unsigned(id) % 64)) & 1);
}

} // namespace

size_t database_header_oracle_t::change_count(column_values::reader_t const& values) const
{
  size_t const count = plist::get_integer(_plist, offsets_size_key, 0) / record_size;
  return (count > values.covered_records() ? count - values.covered_records() : 0) + _unsaved_changes.size();
}

template <typename Passes>
std::vector<std::pair<int32_t, uint8_t>> database_header_oracle_t::changes_since(column_values::reader_t const& values,
  std::span<int32_t const> ids, uint8_t all, Passes const& passes) const
{
  int32_t const top = ids.back();
  std::vector<std::pair<int32_t, uint8_t>> changed;
  std::vector<uint64_t> const asked = asked_bits(ids);
  auto const wanted = [&](int32_t id) { return id >= 0 && id <= top && is_asked(asked, id); };
  // A few changes against many ids (a cold question after a handful of
  // arrivals or flips): each change noted and sorted, instead of a state
  // byte for every id up to the last, whose pages a new process would
  // fault in and clear for a few entries.
  if(change_count(values) < (size_t(top) + 1) / header_files::ids_per_sparse_change)
  {
    for_each_change_since(values, [&](int32_t id, header_string_t const* value) {
      if(wanted(id))
        changed.emplace_back(id, value ? uint8_t(change_touched | passes(*value)) : uint8_t(change_touched | change_cleared));
    });
    // Equal ids keep the order of their changes: a clear drops what came before.
    std::stable_sort(changed.begin(), changed.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    size_t kept = 0;
    for(size_t index = 0; index != changed.size(); ++index)
    {
      auto const [id, change] = changed[index];
      if(kept != 0 && changed[kept - 1].first == id)
      {
        uint8_t& state = changed[kept - 1].second;
        state = (change & change_cleared) ? change : uint8_t(state | change);
      }
      else
        changed[kept++] = { id, change };
    }
    changed.resize(kept);
    return changed;
  }

  std::vector<uint8_t> states;
  std::vector<int32_t> order;
  for_each_change_since(values, [&](int32_t id, header_string_t const* value) {
    if(!wanted(id))
      return;
    if(states.empty())
      states.assign(size_t(top) + 1, 0);
    uint8_t& state = states[size_t(id)];
    if(state == 0)
      order.push_back(id);
    if(!value)
      state = change_touched | change_cleared;
    else if((state & all) != all)
      state = uint8_t(state | change_touched | passes(*value));
  });
  changed.reserve(order.size());
  for(int32_t const id : order)
    changed.emplace_back(id, states[size_t(id)]);
  return changed;
}

bool database_header_oracle_t::ids_passing_from_values(std::span<int32_t const> ids, value_predicate_t predicate,
  std::vector<int32_t>& passing, header::value_hint_t const& hint, bool few_ids)
{
  column_values::reader_t const* const values = values_for(ids, few_ids);
  if(!values)
    return false;

  int32_t const top = ids.back();
  std::vector<uint64_t> bits(size_t(top) / 64 + 1, 0);
  auto const set_bit = [&](int32_t id, bool on) {
    uint64_t const mask = uint64_t(1) << (unsigned(id) % 64);
    if(on)
      bits[size_t(id) / 64] |= mask;
    else
      bits[size_t(id) / 64] &= ~mask;
  };
  // An order with a constant passes one run of the texts as they lie: its
  // end is found by halving, and the texts outside it are not tested.
  size_t first = 0;
  size_t last = values->value_count();
  // A value held by far more ids than are asked about (a flag over most of
  // the store, asked about one thread's messages) is searched for each
  // asked id instead of marking every holder.
  constexpr size_t holders_per_lookup = 16;
  auto const take = [&](std::span<int32_t const> holders) {
    if(ids.size() * holders_per_lookup < holders.size())
    {
      auto at = holders.begin();
      for(int32_t const id : ids)
      {
        at = std::lower_bound(at, holders.end(), id);
        if(at == holders.end())
          break;
        if(*at == id && id >= 0)
          set_bit(id, true);
      }
      return;
    }
    for(int32_t const id : holders)
    {
      if(id > top)
        break;
      if(id >= 0)
        set_bit(id, true);
    }
  };
  bool const ordered = hint.order != header::passing_values_t::anywhere && values->in_hstrcmp_order();
  if(!hint.contained.empty())
  {
    // Only the values holding the bytes can pass: one search of the texts.
    values->for_each_containing(hint.contained, [&](size_t index) {
      if(predicate(values->text(index)))
        take(values->ids(index));
    });
    first = last;
  }
  else if(ordered)
  {
    bool const below = hint.order == header::passing_values_t::below;
    (below ? last : first) = values->end_of_run(predicate, below);
  }
  for(size_t index = first; index != last; ++index)
  {
    std::span<int32_t const> const holders = values->ids(index);
    // Inside the run every text passes.
    if(holders.empty() || holders.front() > top || (!ordered && !predicate(values->text(index))))
      continue;
    take(holders);
  }

  // The changes since: a clear drops what the id held before; a value adds
  // to it.
  constexpr uint8_t passes = 4;
  for(auto const& [id, state] : changes_since(*values, ids, passes,
        [&](header_string_t const& value) { return predicate(value) ? passes : uint8_t(0); }))
  {
    bool const held = (bits[size_t(id) / 64] >> (unsigned(id) % 64)) & 1;
    set_bit(id, (state & change_cleared) ? (state & passes) != 0 : held || (state & passes));
  }
  if(values_damaged())
    return false;

  // The marked ids, in order, that are also asked about: a few holders of
  // a rare value are found in the asked ids by galloping, instead of
  // testing every asked id against the bits.
  auto at = ids.begin();
  for(size_t word = 0; word != bits.size() && at != ids.end(); ++word)
  {
    for(uint64_t rest = bits[word]; rest != 0 && at != ids.end(); rest &= rest - 1)
    {
      int32_t const id = int32_t(word * 64 + unsigned(std::countr_zero(rest)));
      at = ks::gallop_to(at, ids.end(), id);
      if(at != ids.end() && *at == id && !removed(id))
        passing.push_back(id);
    }
  }
  ++_answers_from_values;
  return true;
}

bool database_header_oracle_t::ids_between_from_values(id_set_t const& ids, value_predicate_t from, value_predicate_t to,
  std::vector<int32_t>& passing, bool few_ids)
{
  column_values::reader_t const* const values = values_for(ids, few_ids);
  if(!values || !values->in_hstrcmp_order())
    return false;
  int32_t const top = ids.back();
  if(top < 0)
    return false;
  size_t const words = size_t(top) / 64 + 1;
  auto const bit = [](std::vector<uint64_t> const& bits, int32_t id) { return (bits[size_t(id) / 64] >> (unsigned(id) % 64)) & 1; };
  auto const set = [](std::vector<uint64_t>& bits, int32_t id) { bits[size_t(id) / 64] |= uint64_t(1) << (unsigned(id) % 64); };

  // The run is the answer only for ids of one value: an id holding a value
  // below it and one above passes both tests without a value inside. The
  // values list each id once per distinct text, so a second sighting is
  // such an id, and the two walks must answer.
  std::vector<uint64_t> held(words, 0);
  uint64_t twice = 0;
  for(int32_t const id : values->all_ids())
  {
    if(uint32_t(id) > uint32_t(top))
      continue;
    uint64_t& word = held[size_t(id) / 64];
    uint64_t const mask = uint64_t(1) << (unsigned(id) % 64);
    twice |= word & mask;
    word |= mask;
  }
  if(twice)
    return false;

  // Values from `first` on pass `from`, those before `last` pass `to`.
  size_t const first = values->end_of_run(from, false);
  size_t const last = values->end_of_run(to, true);
  std::vector<uint64_t> inside(words, 0);
  std::vector<int32_t> run;
  for(size_t index = first; index < last; ++index)
  {
    for(int32_t const id : values->ids(index))
    {
      if(id > top)
        break;
      if(id >= 0)
      {
        set(inside, id);
        run.push_back(id);
      }
    }
  }

  // The changes since: a clear drops the id's values, and the values added
  // after it are its values. An id that keeps its value in the file and
  // gains another holds two, whose sides the run does not tell.
  constexpr uint8_t passes_from = 4;
  constexpr uint8_t passes_to = 8;
  for(auto const& [id, state] : changes_since(*values, ids, passes_from | passes_to,
        [&](header_string_t const& value) { return uint8_t((from(value) ? passes_from : 0) | (to(value) ? passes_to : 0)); }))
  {
    if(!(state & change_cleared) && bit(held, id))
      return false;
    bool const passes = (state & passes_from) && (state & passes_to);
    if(passes != bool(bit(inside, id)))
    {
      inside[size_t(id) / 64] ^= uint64_t(1) << (unsigned(id) % 64);
      if(passes)
        run.push_back(id);
    }
  }

  if(values_damaged())
    return false;
  // A run far shorter than the ids is read off in id order; otherwise each
  // id is looked up.
  auto const keep = [&](int32_t id) {
    if(bit(inside, id) && !removed(id))
      passing.push_back(id);
  };
  if(run.size() * 8 < ids.size())
  {
    // Ids are dense: the next one lies near, found by galloping.
    std::sort(run.begin(), run.end());
    auto at = ids.begin();
    for(int32_t const id : run)
    {
      ptrdiff_t step = 1;
      while(step < ids.end() - at && at[step] < id)
        step *= 2;
      at = std::lower_bound(at, at + std::min(step + 1, ids.end() - at), id);
      if(at == ids.end())
        break;
      if(*at == id)
        keep(id);
    }
  }
  else
  {
    for(int32_t const id : ids)
    {
      if(id >= 0)
        keep(id);
    }
  }
  ++_ranges_from_values;
  ++_answers_from_values;
  return true;
}

bool database_header_oracle_t::values_damaged()
{
  if(!_values || !_values->damaged())
    return false;
  // Not believed again until the next commit or reload.
  std::fprintf(stderr, "Warning: The values file '%s' is damaged; its column is walked instead.\n", _values_path.c_str());
  _values.reset();
  return true;
}

void database_header_oracle_t::forget_values_file()
{
  _values.reset();
  _values_checked = false;
}

bool database_header_oracle_t::walks_in_place(id_set_t const& ids, header::apply_options_t options) const
{
  // Slots in memory are the truth once read; values added or cleared since
  // the last commit live only in the changes; a walk over a message's parts
  // follows the relations. A few ids are cheaper from slots read in once
  // than from a pass over every record each time.
  constexpr size_t fewest_ids_per_record = 16;
  if(_loaded || !_unsaved_changes.empty() || !_in_flight.empty() || !_parked_entries.empty() || !_records_in_order)
    return false;
  if((options & header::apply_all_body_parts) && relations())
    return false;
  uint64_t const records = uint64_t(plist::get_integer(_plist, offsets_size_key, 0)) / record_size;
  return records != 0 && uint64_t(ids.size()) * fewest_ids_per_record >= records;
}

size_t database_header_oracle_t::dump_space_usage()
{
  return 0;
}

// ---------------------------------------------------------------------------
// Changing values

header_string_t database_header_oracle_t::stored_copy(std::string const& value)
{
  header_string_t const text(value.data(), uint32_t(value.size()));
  // An equal text already in the column lends its bytes, except while a
  // compaction lets the bytes of the column's current slots go.
  header_string_t shared;
  if(reverse_map_ready() && !_compacting && find_stored_text(text, shared))
    return shared;
  char const* const copy = _value_copies->copy(value);
  _copied_bytes += value.size();
  ++_copied_values;
  _strings_bytes += value.size();
  return header_string_t(copy, uint32_t(value.size()));
}

void database_header_oracle_t::silent_add_header(int32_t id, std::string const& value)
{
  if(value.size() > UINT32_MAX)
  {
    std::fprintf(stderr, "Error: Value of %zu bytes for id %d is too long for the column '%s'; not stored\n",
      value.size(), id, get_field_name().c_str());
    return;
  }
  // A removed id takes a value only once every column has cleared it.
  if(removed(id))
  {
    _removed->revive(id);
    if(_value_listener)
      _value_listener->column_values_cleared(id);
  }
  header_string_t const bytes = stored_copy(value);
  _unsaved_changes.emplace_back(bytes, id);
  _top_id = std::max(_top_id, id);
  // Without slots the value waits in the changes: it goes behind the id's
  // values wherever they are, and the slots take it when they are read in.
  if(_loaded && !replace(id, bytes, 1))
    insert_behind_run(id, bytes);
  mark_changed();
  if(_value_listener)
    _value_listener->column_value_added(id, bytes);
}

void database_header_oracle_t::add_header(int32_t id, std::string const& value)
{
  silent_add_header(id, value);
  for(header_oracle_t* child : children())
    child->silent_forget_header(id);
  did_change_header(id);
}

bool database_header_oracle_t::silent_clear_header(int32_t id)
{
  // A new id (a message being added) has nothing to clear: no slots needed.
  ensure_scanned();
  if(id > _top_id)
    return false;
  will_read_slots();
  range_t range = live_run(id);
  if(range.first == range.second)
    return false;
  _obsolete_records += uint64_t(range.second - range.first) + 1;
  erase(range);
  for(header_oracle_t* child : children())
    child->silent_forget_header(id);
  _unsaved_changes.emplace_back(nullptr, 0, id);
  // "Silent" spares the observers, not the disk: a clear that no save ever
  // wrote would bring the values back after a restart.
  mark_changed();
  if(_value_listener)
    _value_listener->column_values_cleared(id);
  return true;
}

void database_header_oracle_t::forget_removed(int32_t id)
{
  // Values that live in memory only, and a column without a log, keep the
  // clear record.
  if(!_removed || transient())
  {
    silent_clear_header(id);
    return;
  }
  // Slots still on disk are read in without the id's values.
  if(_loaded && id <= _top_id)
  {
    range_t range = live_run(id);
    if(range.first != range.second)
    {
      _obsolete_records += uint64_t(range.second - range.first);
      erase(range);
    }
  }
  for(header_oracle_t* child : children())
    child->silent_forget_header(id);
}

void database_header_oracle_t::append_clear_records(std::vector<int32_t> const& ids)
{
  // Without a value on disk (every value record has at least its newline in
  // the strings file) there is nothing to clear; a column of clear records
  // alone would look damaged.
  if(transient())
    return;
  bool const values_in_flight = std::any_of(_in_flight.begin(), _in_flight.end(), [](auto const& job) { return job->most_bytes != 0; });
  if(file_size(_strings_path) == 0 && !values_in_flight)
  {
    // Unsaved values of the ids are dead all the same; they must not reach
    // the disk once the ids leave the log (a save that failed to write them
    // keeps them for a later one).
    std::vector<int32_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    std::erase_if(_unsaved_changes, [&](body_header_string_t const& change) {
      return !change.forgotten() && std::binary_search(sorted.begin(), sorted.end(), change.id);
    });
    return;
  }
  ensure_scanned();
  bool any = false;
  for(int32_t id : ids)
  {
    // No record of an id above the largest one can need clearing.
    if(id <= 0 || id > _top_id)
      continue;
    _unsaved_changes.emplace_back(nullptr, 0, id);
    ++_obsolete_records;
    any = true;
  }
  if(!any)
    return;
  _clear_records_pending = true;
  mark_changed();
}

void database_header_oracle_t::clear_header(int32_t id, header::callbacks_type_t callbacks)
{
  if(silent_clear_header(id) && callbacks == header::with_callbacks)
    did_change_header(id);
}

void database_header_oracle_t::silent_set_header(int32_t id, std::string const& value)
{
  if(debug_flags_issue() && is_no_header_value(value))
  {
    std::string const name = get_field_name();
    if(name == "#flags" || name == "#server-flags")
    {
      std::fprintf(stderr, "Fatal: Setting NULL_STR for %s for msg id %d\n", name.c_str(), id);
      std::abort();
    }
  }
  if(id < 0)
  {
    std::fputs("Fatal: NEVER use negative body part ids in the database\n", stderr);
    std::abort();
  }
  silent_clear_header(id);
  silent_add_header(id, value);
  for(header_oracle_t* child : children())
    child->silent_forget_header(id);
}

void database_header_oracle_t::truncate()
{
  will_read_slots();
  if(!coalescion() || coalescion()->depth == 0)
    std::abort();
  std::vector<int32_t> ids;
  ids.reserve(_entries.size());
  for(body_header_string_t const& slot : _entries)
    ids.push_back(slot.id);
  for(int32_t id : ids)
    clear_header(id, header::with_callbacks);
}

// ---------------------------------------------------------------------------
// Saving

bool database_header_oracle_t::needs_slot_compaction() const
{
  // A column whose every value died is all dead records.
  if(_entries.empty())
    return _loaded && _obsolete_records != 0;
  return double(_obsolete_records) / double(_entries.size() + _obsolete_records) > dead_share;
}

bool database_header_oracle_t::needs_memory_compaction() const
{
  // The share alone lets a large column hold tens of megabytes of copies
  // (a download of 100,000 messages fills the paragraph columns with 66 MB
  // each); past a few megabytes the copies go whatever their share, which
  // costs a reload of the records, not of the texts.
  // A column that nothing derives from and that has no reverse map reloads
  // cheaply (its records only), so its copies go past a megabyte: the
  // paragraph columns a download fills otherwise held up to the full bound
  // each.
  uint64_t const most_copied_bytes = 4 * copied_bytes_bound;
  bool const independent = children().empty() && !reverse_map_ready();
  if(independent && (_copied_values > most_copied_values || _copied_bytes > copied_bytes_bound))
    return true;
  return _strings_bytes > 0 && _copied_bytes > copied_bytes_bound
    && (double(_copied_bytes) / double(_strings_bytes) > 0.3 || _copied_bytes > most_copied_bytes);
}

uint64_t database_header_oracle_t::bytes_to_append(uint64_t& records) const
{
  records = _unsaved_changes.size();
  uint64_t bytes = 0;
  text_table::text_table_t<bool> seen;
  for(body_header_string_t const& slot : _unsaved_changes)
  {
    if(slot.forgotten() || inside_mapping(slot) || _written_strings.count(slot))
      continue;
    if(seen.try_emplace(slot).second)
      bytes += uint64_t(slot.len) + 1;
  }
  return bytes;
}

uint64_t database_header_oracle_t::bytes_to_rewrite(uint64_t& records) const
{
  records = 0;
  uint64_t bytes = 0;
  text_table::text_table_t<bool> seen;
  for(body_header_string_t const& slot : _entries)
  {
    if(slot.forgotten())
      continue;
    ++records;
    if(seen.try_emplace(slot).second)
      bytes += uint64_t(slot.len) + 1;
  }
  return bytes;
}

bool database_header_oracle_t::forget_slot(header_string_t const& value, int32_t id)
{
  auto const [first, last] = find_run(id);
  for(size_t i = first; i != last; ++i)
  {
    if(_entries[i].forgotten() || _entries[i].buf != value.buf || _entries[i].len != value.len)
      continue;
    range_t one = { _entries.begin() + i, _entries.begin() + i + 1 };
    erase(one);
    // Forgotten slots lead their run.
    size_t live = first;
    while(live != i && _entries[live].forgotten())
      ++live;
    std::rotate(_entries.begin() + live, _entries.begin() + i, _entries.begin() + i + 1);
    ++_obsolete_records;
    for(header_oracle_t* child : children())
      child->silent_forget_header(id);
    return true;
  }
  return false;
}

void database_header_oracle_t::refuse_values_beyond_limits(uint64_t strings_size, uint64_t offsets_size, bool compacting)
{
  // A refused value leaves its slot too.
  ensure_slots();
  // How many live slots (compacting) or unsaved values (appending) use each
  // new text: a text's bytes leave the total when its last user goes.
  text_table::text_table_t<uint64_t> users;
  uint64_t records = 0;
  uint64_t bytes = 0;
  if(compacting)
  {
    bytes = bytes_to_rewrite(records);
    for(body_header_string_t const& slot : _entries)
    {
      if(!slot.forgotten())
        ++users.try_emplace(slot).first->second;
    }
  }
  else
  {
    bytes = bytes_to_append(records);
    for(body_header_string_t const& slot : _unsaved_changes)
    {
      if(!slot.forgotten() && !inside_mapping(slot) && !_written_strings.count(slot))
        ++users.try_emplace(slot).first->second;
    }
  }

  // Only values added since the last save are refused, newest first: what
  // a completed save wrote stays.
  for(size_t i = _unsaved_changes.size(); i-- != 0; )
  {
    if(strings_size + bytes <= strings_limit && offsets_size + records * record_size <= offsets_limit)
      return;
    body_header_string_t const slot = _unsaved_changes[i];
    if(slot.forgotten())
      continue;
    // A rewrite only writes values still live; an append writes every change.
    bool const was_live = forget_slot(slot, slot.id);
    if(compacting && !was_live)
      continue;
    auto* const user = users.find(slot);
    if(user && --user->second == 0)
    {
      bytes -= uint64_t(slot.len) + 1;
      users.erase(user);
    }
    --records;
    std::fprintf(stderr, "Error: The column '%s' would pass its 4 GiB limit; a value of id %d (%u bytes) is not stored\n",
      get_field_name().c_str(), slot.id, slot.len);
    _unsaved_changes.erase(_unsaved_changes.begin() + ptrdiff_t(i));
  }
}

void database_header_oracle_t::commit_sizes(uint64_t strings_size, uint64_t offsets_size)
{
  set_committed_sizes(_plist, get_field_name(), strings_size, offsets_size);
}

bool database_header_oracle_t::write_changes()
{
  writer_t writer(*this);
  for(body_header_string_t const& slot : _unsaved_changes)
  {
    if(slot.forgotten())
      writer.write_clear(slot.id);
    else if(!removed(slot.id))
      writer.write_value(slot, true);
  }
  if(!writer.finish())
    return false;
  _unsaved_changes.clear();
  _clear_records_pending = false;
  commit_sizes(writer.strings_size(), writer.offsets_size());
  // Only saves the rewriting of texts already written: a text met again
  // after this is written again, which is correct, only longer.
  if(_written_strings.size() > most_copied_values)
    _written_strings.clear();
  return true;
}

database_header_oracle_t::compaction_t database_header_oracle_t::compact(atomic_saving::atomic_saving_t& saving)
{
  // The column is rewritten from its slots.
  ensure_slots();
  // The old files wait under "_temp" names until the commit; a column that
  // cannot move them aside appends instead.
  std::vector<std::string const*> moved;
  auto const put_back = [&]() {
    for(std::string const* back : moved)
    {
      if(!vez::strict_io::rename_file(*back + temp_suffix, *back))
        corruption::handle(text::format("Could not restore '%s' after a failed compaction", back->c_str()));
    }
  };
  for(std::string const* path : { &_strings_path, &_offsets_path })
  {
    if(!vez::strict_io::exists(*path))
      continue;
    if(!vez::strict_io::rename_file(*path, *path + temp_suffix))
    {
      put_back();
      return compaction_t::not_started;
    }
    moved.push_back(path);
  }
  plist::dictionary_t const committed = _plist;
  plist::insert_integer(_plist, strings_size_key, 0);
  plist::insert_integer(_plist, offsets_size_key, 0);
  _written_strings.clear();
  refuse_values_beyond_limits(0, 0, true);

  writer_t writer(*this);
  for_each_live_slot([&](body_header_string_t const& slot) { writer.write_value(slot, false); });
  if(!writer.finish())
  {
    // The new files go, the old ones come back, the changes wait in memory.
    vez::strict_io::delete_file(_strings_path);
    vez::strict_io::delete_file(_offsets_path);
    put_back();
    _plist = committed;
    return compaction_t::failed;
  }
  _unsaved_changes.clear();
  _clear_records_pending = false;
  commit_sizes(writer.strings_size(), writer.offsets_size());
  load();

  // Removed when the save that commits the new sizes completes.
  saving.set_file(_strings_path + temp_suffix, std::string());
  saving.set_file(_offsets_path + temp_suffix, std::string());
  return compaction_t::done;
}


namespace {

void set_committed_sizes(plist::dictionary_t& plist, std::string const& field_name, uint64_t strings_size, uint64_t offsets_size)
{
  plist::insert_integer(plist, strings_size_key, uint32_t(strings_size));
  plist::insert_integer(plist, offsets_size_key, uint32_t(offsets_size));
  if(header_files::is_hashed_stem(header_files::encode_field_name(field_name)))
    plist[field_name_key] = field_name;
}

// Writes a ".plist" that commits nothing when there is none yet, or only
// an empty one; false (after an "Error: " line) when it cannot be written.
bool ensure_plist_file(std::string const& plist_path)
{
  // A new file is written in place: a kill between its creation and its
  // write leaves it empty. It commits nothing, as a missing one does, but
  // beside the data appended next it would be damage.
  struct stat st;
  if(::stat(plist_path.c_str(), &st) == 0 && st.st_size != 0)
    return true;
  // The first data of a new column goes behind a ".plist" that commits
  // nothing, so that a crash before the first commit leaves a column whose
  // tail the next start cuts off, while a ".plist" missing beside data can
  // only be damage.
  plist::dictionary_t empty;
  plist::insert_integer(empty, strings_size_key, 0);
  plist::insert_integer(empty, offsets_size_key, 0);
  // set_content syncs the file and its folder before it returns.
  if(!path::set_content(plist_path, plist::to_s(empty)))
  {
    int const error = errno;
    note_failed_write(plist_path, error);
    std::fprintf(stderr, "Error: Could not write '%s' (%s)\n", plist_path.c_str(), std::strerror(error));
    return false;
  }
  return true;
}

std::function<void(std::string const&)>& append_hook()
{
  static std::function<void(std::string const&)> hook;
  return hook;
}

std::function<void(std::string const&, char const*)>& compaction_hook()
{
  static std::function<void(std::string const&, char const*)> hook;
  return hook;
}

void compaction_step(std::string const& field_name, char const* step)
{
  if(compaction_hook())
    compaction_hook()(field_name, step);
}

} // namespace

namespace header_files::detail {
void set_append_hook(std::function<void(std::string const& field_name)> hook)
{
  append_hook() = std::move(hook);
}

void set_compaction_hook(std::function<void(std::string const& field_name, char const* step)> hook)
{
  compaction_hook() = std::move(hook);
}
} // namespace header_files::detail

void database_header_oracle_t::append(append_job_t& job, atomic_saving::atomic_saving_t& saving)
{
  // A failed job ahead leaves its changes, and these behind them, to a
  // later save: written now, these would land before them.
  if(job.reclaimed.load() || job.state->failed.load())
    return;
  if(append_hook())
    append_hook()(job.field_name);
  bool const compacting = job.kind != job_kind_t::append;
  if(compacting)
    compaction_step(job.field_name, "started");
  bool rewritten = false;
  for(;;)
  {
    bool ok = ensure_plist_file(job.plist_path);
    if(ok && job.kind == job_kind_t::rewrite)
    {
      compaction_t const outcome = rewrite_files(job);
      rewritten = outcome == compaction_t::done;
      // Old files that cannot be moved aside take the changes appended.
      ok = outcome == compaction_t::not_started ? append_changes(job) : rewritten;
    }
    else if(ok)
    {
      ok = append_changes(job);
    }
    if(ok)
      break;
    ask_about_failed_write();
  }
  job.written = true;
  if(compacting)
  {
    compaction_step(job.field_name, "written");
    if(job.read_back)
    {
      // The slots the main thread takes at the commit, pointing into the
      // files as they are now (saves behind this one only append).
      if(job.strings_size != 0)
        job.new_mapping = std::make_shared<vez::strict_io::file_mmap_t>(job.strings_path);
      char const* const bytes = job.new_mapping ? job.new_mapping->data() : nullptr;
      if(job.new_mapping && (!bytes || job.new_mapping->size() < job.strings_size))
        corruption::handle(text::format("Missing strings file for '%s'\n", job.strings_path.c_str()));
      // Removed ids are left out on the main thread, which owns the log.
      job.read = read_slot_records(job.field_name, job.offsets_path, uint32_t(job.offsets_size), uint32_t(job.strings_size),
        bytes, [](int32_t) { return false; });
    }
    // Its keys point into bytes that go with the old slots.
    job.state->written.clear();
  }
  else if(job.drop_copies || job.state->written.size() > most_copied_values)
  {
    // Copies about to go take their texts' entries along; a large table
    // only saves rewriting texts already written.
    job.state->written.clear();
  }
  saving.sync_before_commit(job.strings_path);
  saving.sync_before_commit(job.offsets_path);
  // Always with its sizes: an empty or missing ".plist" beside data is
  // damage (store_check.h), never the state of a column.
  set_committed_sizes(job.plist, job.field_name, job.strings_size, job.offsets_size);
  saving.add_file(job.plist_path, plist::to_s(job.plist));
  // The old files go with the commit of the new sizes; until then a start
  // puts them back.
  if(rewritten)
  {
    saving.set_file(job.strings_path + temp_suffix, std::string());
    saving.set_file(job.offsets_path + temp_suffix, std::string());
  }
  refresh_values(job.field_name, job.values_path, job.offsets_path, job.strings_path, job.offsets_size, job.strings_size,
    rewritten, *job.state, saving);
  if(compacting)
    compaction_step(job.field_name, "prepared");
}

void database_header_oracle_t::refresh_values(std::string const& field_name, std::string const& values_path,
  std::string const& offsets_path, std::string const& strings_path, uint64_t offsets_size, uint64_t strings_size,
  bool rewritten, append_state_t& state, atomic_saving::atomic_saving_t& saving)
{
  if(!column_values::indexes_field(field_name))
    return;
  uint64_t const records = offsets_size / record_size;
  if(records == 0)
  {
    if(vez::strict_io::exists(values_path))
      saving.set_file(values_path, atomic_saving::data_t());
    state.values_cover = 0;
    return;
  }
  mapped_records_t const mapped(offsets_path, records);
  std::span<char const> const offsets(reinterpret_cast<char const*>(mapped.records().data()), records * record_size);
  // Clear records alone need no strings (the file may be empty or missing).
  std::optional<vez::strict_io::file_mmap_t> strings_map;
  if(strings_size != 0)
  {
    strings_map.emplace(strings_path);
    if(!strings_map->data() || strings_map->size() < strings_size)
      corruption::handle(text::format("Missing strings file for '%s'\n", strings_path.c_str()));
  }
  char const* const bytes = strings_map ? strings_map->data() : nullptr;
  std::span<char const> const strings(bytes, strings_size);
  // The first save of a process takes the file on disk for what it says
  // only when it checks out (another program may have rewritten the
  // column since).
  if(state.values_cover < 0 && !rewritten)
  {
    std::unique_ptr<column_values::reader_t> const trusted = column_values::reader_t::open(values_path,
      { offsets_path, strings_path, offsets, strings });
    state.values_cover = trusted ? int64_t(trusted->covered_records()) : 0;
  }
  uint64_t const cover = rewritten ? 0 : uint64_t(std::max<int64_t>(state.values_cover, 0));
  if(cover != 0 && records >= cover && records - cover <= std::max(header_files::values_rewrite_floor, cover / 8))
    return;
  // A file written again reads every record of its column and holds the
  // values about twice over until it is made, and the columns a download
  // adds to grow in step, so they come due in the same save: three or four
  // made at once stood on top of a large download's peak memory. One is
  // made at a time. A column that finds another one being made keeps its
  // file, which still answers for what it covers (the records behind it are
  // read as they come), until a later save, unless the file covers less
  // than two thirds of the column or the save ends a run (a catch-up).
  bool const far_behind = cover == 0 || records < cover || records - cover > cover / 2;
  values_rebuild_turn_t const turn;
  bool const beside_another = !turn.alone() && !far_behind;
  bool const catching_up = header_files::values_catch_ups.load() != 0;
  bool const waits = beside_another && !catching_up;
  state.values_waiting.store(waits);
  if(waits)
    return;
  std::unique_lock<std::mutex> beside;
  if(beside_another)
    beside = std::unique_lock<std::mutex>(header_files::values_caught_up_beside);
  // Removed ids stay in: their owner leaves them out, as from a walk.
  read_slots_t read = read_slot_records(field_name, offsets_path, uint32_t(offsets_size), uint32_t(strings_size),
    bytes, [](int32_t) { return false; });
  std::vector<char> content = column_values::encode(std::move(read.slots), { offsets_path, strings_path, offsets, strings });
  saving.set_file(values_path, content);
  state.values_cover = int64_t(records);
}

bool database_header_oracle_t::append_changes(append_job_t& job)
{
  writer_t writer(job.field_name, job.strings_path, job.offsets_path, job.state->written, job.mapping.get(), &job.state->repeats);
  for(body_header_string_t const& slot : job.changes)
  {
    if(slot.forgotten())
      writer.write_clear(slot.id);
    else
      writer.write_value(slot, true);
  }
  if(!writer.finish())
    return false;
  job.strings_size = writer.strings_size();
  job.offsets_size = writer.offsets_size();
  return true;
}

database_header_oracle_t::compaction_t database_header_oracle_t::rewrite_files(append_job_t& job)
{
  // The old files wait under "_temp" names until the commit.
  std::vector<std::string const*> moved;
  auto const put_back = [&]() {
    for(std::string const* back : moved)
    {
      if(!vez::strict_io::rename_file(*back + temp_suffix, *back))
        corruption::handle(text::format("Could not restore '%s' after a failed compaction", back->c_str()));
    }
  };
  for(std::string const* path : { &job.strings_path, &job.offsets_path })
  {
    if(!vez::strict_io::exists(*path))
      continue;
    if(!vez::strict_io::rename_file(*path, *path + temp_suffix))
    {
      put_back();
      return compaction_t::not_started;
    }
    moved.push_back(path);
  }
  compaction_step(job.field_name, "aside");
  job.state->written.clear();
  writer_t writer(job.field_name, job.strings_path, job.offsets_path, job.state->written, nullptr);
  for(body_header_string_t const& slot : job.live)
    writer.write_value(slot, false);
  if(!writer.finish())
  {
    // The new files go, the old ones come back, the changes wait in memory.
    vez::strict_io::delete_file(job.strings_path);
    vez::strict_io::delete_file(job.offsets_path);
    put_back();
    job.state->written.clear();
    return compaction_t::failed;
  }
  job.strings_size = writer.strings_size();
  job.offsets_size = writer.offsets_size();
  return compaction_t::done;
}

void database_header_oracle_t::did_append(std::shared_ptr<append_job_t> const& job)
{
  // The commit may have written the values file again.
  forget_values_file();
  if(job->reclaimed.load())
    return;
  auto const at = std::find(_in_flight.begin(), _in_flight.end(), job);
  if(at == _in_flight.end())
    return;
  // Copies that a slot may point into by now, or that changes coming back
  // point into, stay until the next load.
  auto const keep_copies = [this](append_job_t const& kept) {
    if(!kept.drop_copies)
      return;
    _kept_copies.push_back(kept.copies);
    _copied_bytes += kept.copied_bytes;
    _copied_values += kept.copied_values;
  };
  if(job->written)
  {
    _in_flight.erase(at);
    commit_sizes(job->strings_size, job->offsets_size);
    if(job->kind != job_kind_t::append)
    {
      adopt_compaction(*job);
      return;
    }
    if(job->drop_copies)
    {
      if(_loaded)
      {
        keep_copies(*job);
      }
      else
      {
        // What load() does for a column without slots: the texts are read
        // from the new file from now on.
        _strings_map.reset();
        _retired_maps.clear();
        _obsolete_records = 0;
        _strings_bytes = uint64_t(plist::get_integer(_plist, strings_size_key, 0)) + _copied_bytes;
      }
    }
    return;
  }
  // This job and every one behind it wrote nothing: their changes come
  // back ahead of those made since, oldest first.
  std::vector<body_header_string_t> restored;
  for(auto it = at; it != _in_flight.end(); ++it)
  {
    (*it)->reclaimed.store(true);
    // The slots stay as they are; the next save may compact again.
    if((*it)->kind != job_kind_t::append)
    {
      _compacting = false;
      reloads_reading().erase(this);
    }
    _clear_records_pending |= (*it)->fold_clears;
    keep_copies(**it);
    restored.insert(restored.end(), (*it)->changes.begin(), (*it)->changes.end());
  }
  _in_flight.erase(at, _in_flight.end());
  restored.insert(restored.end(), _unsaved_changes.begin(), _unsaved_changes.end());
  _unsaved_changes.swap(restored);
  // Jobs still queued were reclaimed above, so the next ones may write.
  _append_state->failed.store(false);
  std::fprintf(stderr, "Error: The changes of the column '%s' stay in memory until a later save can write them\n", get_field_name().c_str());
  if(!changed)
    report_change();
  changed = true;
}

bool database_header_oracle_t::clear_records_pending() const
{
  return _clear_records_pending
    || std::any_of(_in_flight.begin(), _in_flight.end(), [](auto const& job) { return job->fold_clears; });
}

void database_header_oracle_t::reclaim_dead_records()
{
  if(transient() || plist::get_integer(_plist, offsets_size_key, 0) == 0)
    return;
  ensure_slots();
  if(!needs_slot_compaction())
    return;
  _reclaim_wanted = true;
  mark_changed();
}

bool database_header_oracle_t::unwritten_clears() const
{
  for(auto const& job : _in_flight)
  {
    if(job->has_clears)
      return true;
  }
  return std::any_of(_unsaved_changes.begin(), _unsaved_changes.end(), [](body_header_string_t const& slot) { return slot.forgotten(); });
}

void database_header_oracle_t::save(atomic_saving::atomic_saving_t& saving)
{
  std::string const name = get_field_name();
  vez::timer_t const timer(text::format("Save headers (%s)", name.c_str()));
  if(!coalescion())
    std::abort();
  bool const debug = debug_flag("KsDebugSaveHeaders");
  if(debug)
    std::fprintf(stderr, "Saving database files for header: %s\n", name.c_str());
  changed = false;
  // Transient pseudo-headers live in memory only.
  if(transient())
    return;
  // Whatever this save writes, now or on the writer, is on the disk's side
  // from here on (every unsaved id is at most _top_id).
  _top_stored_id = std::max(_top_stored_id, _top_id);
  // Values of removed ids are dead: they are not written (the removal log
  // that says so goes with this save or an earlier one).
  if(_removed && !_removed->empty())
    std::erase_if(_unsaved_changes, [this](body_header_string_t const& slot) { return !slot.forgotten() && removed(slot.id); });

  bool const scope_open = coalescion()->depth != 0;
  bool const slot_condition = needs_slot_compaction();
  bool const memory_condition = needs_memory_compaction();
  bool const can_compact = !scope_open && !_compacting && !compaction_pending();

  // Whether this save could reach the 32-bit limits, counting every text
  // of the saves in flight and of this one as written anew: only then does
  // the exact count (the main thread's, below) matter.
  uint64_t most = 0;
  bool has_clears = false;
  for(body_header_string_t const& slot : _unsaved_changes)
  {
    has_clears |= slot.forgotten();
    most += slot.forgotten() ? 0 : uint64_t(slot.len) + 1;
  }
  uint64_t in_flight_bytes = 0;
  uint64_t in_flight_records = 0;
  for(auto const& job : _in_flight)
  {
    in_flight_bytes += job->most_bytes;
    in_flight_records += job->changes.size();
  }
  bool const near_limits = file_size(_offsets_path) + (in_flight_records + _unsaved_changes.size()) * record_size > offsets_limit
    || file_size(_strings_path) + in_flight_bytes + most > strings_limit;

  // Copies due to go from a column that no slot, child or reverse map
  // points into go with the job.
  bool const drop_copies = can_compact && memory_condition && !slot_condition && !_loaded && children().empty() && !reverse_map_ready();
  // A compaction is the writer's. Each one costs the main thread the
  // reverse map and the children (built again at their next use), so a due
  // one waits for a save that finds none of the column's appends in flight;
  // past the bound of kept copies it waits no longer and is queued behind
  // them, which append to the old files first.
  // A reload for the copies reads the column's every record back, beside its
  // slots until the commit, and the columns a download reads grow in step, so
  // they pass their bound of copies in the same save: one is read at a time,
  // the others keep their copies for a later save, up to the bound of kept
  // copies.
  bool const reload_waits = memory_condition && !slot_condition && _loaded
    && reloads_reading().size() > reloads_reading().count(this) && _copied_bytes <= kept_copies_bound;
  bool const compaction_due = can_compact && (slot_condition || memory_condition) && !drop_copies && !reload_waits
    && (_in_flight.empty() || _copied_bytes > kept_copies_bound);
  // The exact count near the limits needs the files as the saves in flight
  // leave them.
  if(near_limits && !_in_flight.empty())
    atomic_saving::wait_for_pending_saves();
  if(near_limits && _in_flight.empty())
  {
    save_here(saving, slot_condition, memory_condition, can_compact && !_compacting);
    return;
  }

  auto job = std::make_shared<append_job_t>();
  job->field_name = name;
  job->plist_path = _plist_path;
  job->strings_path = _strings_path;
  job->offsets_path = _offsets_path;
  job->values_path = _values_path;
  job->plist = _plist;
  job->changes.swap(_unsaved_changes);
  job->has_clears = has_clears;
  job->fold_clears = _clear_records_pending;
  _clear_records_pending = false;
  job->most_bytes = most;
  // Offsets into the old mapping mean nothing in the files a compaction
  // in flight writes.
  job->mapping = _compacting ? nullptr : _strings_map;
  job->copies = _value_copies;
  job->state = _append_state;
  // The wish outlives a save only when appends in flight alone hold the
  // compaction back; anything else (a scope open, a compaction under way
  // or left aside by a crash) would have every commit ask for a save again.
  if(_reclaim_wanted && (compaction_due || !slot_condition || !can_compact))
    _reclaim_wanted = false;
  if(compaction_due)
  {
    if(debug)
      std::fprintf(stderr, "Compacting headers file: %s\n", name.c_str());
    start_compaction(*job, slot_condition);
  }
  else if(drop_copies)
  {
    if(debug)
      std::fprintf(stderr, "Compacting headers file: %s\n", name.c_str());
    job->drop_copies = true;
    job->copied_bytes = _copied_bytes;
    job->copied_values = _copied_values;
    _value_copies = std::make_shared<value_blocks_t>(64 * 1024);
    _copied_bytes = 0;
    _copied_values = 0;
  }
  _in_flight.push_back(job);
  release_unused_slots();
  // Each column appends to files of its own; the tests' hooks watch the
  // appends one at a time.
  saving.before_commit([job](atomic_saving::atomic_saving_t& into) { append(*job, into); }, !append_hook() && !compaction_hook());
  saving.after_commit([this, alive = std::weak_ptr<int>(_alive), job] {
    if(!alive.lock())
      return;
    did_append(job);
    if(_reclaim_wanted && !_compacting && _in_flight.empty())
    {
      if(needs_slot_compaction())
        mark_changed();
      else
        _reclaim_wanted = false;
    }
    // A values file that waited for another one's asks for the save that
    // writes it, so that no search reads the records behind it for long.
    if(job->state->values_waiting.exchange(false))
      mark_changed();
  });
}

void database_header_oracle_t::start_compaction(append_job_t& job, bool rewrite)
{
  vez::timer_t const timer("Starting compaction (" + get_field_name() + ")");
  job.kind = rewrite ? job_kind_t::rewrite : job_kind_t::reload;
  // A rewrite writes the slots (a dead share is only known with them in).
  if(rewrite)
    ensure_slots();
  job.read_back = _loaded;
  if(!rewrite && _loaded)
    reloads_reading().insert(this);
  // The slots of the moment point into these until the commit is back.
  job.held_maps = _retired_maps;
  job.held_copies = _kept_copies;
  if(rewrite)
  {
    job.live.reserve(_entries.size());
    for_each_live_slot([&](body_header_string_t const& slot) { job.live.push_back(slot); });
  }
  // The files may be empty or aside while the writer works: the job counts
  // as holding every committed byte (append_clear_records, the limits).
  job.most_bytes += uint64_t(plist::get_integer(_plist, strings_size_key, 0));
  // The copies made so far go with the job (back to the column if it
  // fails); values added from now on are copied afresh, and so survive it.
  job.drop_copies = true;
  job.copied_bytes = _copied_bytes;
  job.copied_values = _copied_values;
  _value_copies = std::make_shared<value_blocks_t>(64 * 1024);
  _copied_bytes = 0;
  _copied_values = 0;
  _compacting = true;
}

void database_header_oracle_t::adopt_compaction(append_job_t& job)
{
  vez::timer_t const timer("Taking compacted slots (" + get_field_name() + ")");
  _compacting = false;
  reloads_reading().erase(this);
  // What load() does, with the slots the writer read.
  _kept_copies.clear();
  _retired_maps.clear();
  _strings_map = job.new_mapping;
  _obsolete_records = 0;
  _ordered_records = 0;
  _last_ordered_id = INT32_MIN;
  _records_in_order = true;
  _strings_bytes = uint64_t(plist::get_integer(_plist, strings_size_key, 0)) + _copied_bytes;
  if(job.read_back && _loaded)
  {
    reset_root();
    release_slots();
    _entries.swap(job.read.slots);
    _obsolete_records = job.read.obsolete;
    _top_id = std::max(_top_id, job.read.top_id);
    _top_stored_id = std::max(_top_stored_id, job.read.top_id);
    if(_removed && !_removed->empty())
    {
      size_t const before = _entries.size();
      std::erase_if(_entries, [this](body_header_string_t const& slot) { return removed(slot.id); });
      _obsolete_records += before - _entries.size();
    }
    // The changes made since the job was handed over, in order.
    for(auto const& later : _in_flight)
      place_changes(later->changes, true);
    place_changes(_unsaved_changes, true);
  }
  else if(_loaded)
  {
    // Slots read in while the job ran point into the copies that go with
    // it: they are read again.
    reset_root();
    release_slots();
    _loaded = false;
    ensure_slots();
  }
  if(!children().empty())
    reset_children();
  // Nothing points into the old slots' bytes any more.
  job.copies.reset();
  job.mapping.reset();
  job.held_maps.clear();
  job.held_copies.clear();
  std::vector<body_header_string_t>().swap(job.live);
}

void database_header_oracle_t::save_here(atomic_saving::atomic_saving_t& saving, bool slot_condition, bool memory_condition, bool can_compact)
{
  std::string const name = get_field_name();
  bool const debug = debug_flag("KsDebugSaveHeaders");
  compaction_t outcome = compaction_t::not_started;
  // Until the changes are written; every failure is asked about before the
  // next try (the loop's step), as on the writer.
  for(;; ask_about_failed_write())
  {
    if(!ensure_plist())
      continue;

    // The sizes the next append starts from (no save of the column is in
    // flight here).
    uint64_t const strings_size = file_size(_strings_path);
    uint64_t const offsets_size = file_size(_offsets_path);
    uint64_t const records = _unsaved_changes.size();
    // Every text written anew is the most a save can add; only when that
    // could pass the limit are shared and repeated texts counted exactly.
    uint64_t most = 0;
    for(body_header_string_t const& slot : _unsaved_changes)
      most += slot.forgotten() ? 0 : uint64_t(slot.len) + 1;
    uint64_t exact_records = 0;
    bool const beyond_limits = offsets_size + records * record_size > offsets_limit
      || (strings_size + most > strings_limit && strings_size + bytes_to_append(exact_records) > strings_limit);

    outcome = compaction_t::not_started;
    if(can_compact && (slot_condition || memory_condition || beyond_limits))
    {
      if(debug)
        std::fprintf(stderr, "Compacting headers file: %s\n", name.c_str());
      vez::timer_t const compacting(text::format("Compacting headers file (%zu/%zu/%zu/%zu = %d/%d/%d): %s",
        size_t(_obsolete_records), _entries.size(), size_t(_copied_bytes), size_t(_strings_bytes),
        int(slot_condition), int(slot_condition), int(memory_condition), name.c_str()));
      if(slot_condition || beyond_limits)
      {
        outcome = compact(saving);
      }
      else if(write_changes())
      {
        // Every copied text is replaced by the mapped file.
        load();
        outcome = compaction_t::done;
      }
      else
      {
        outcome = compaction_t::failed;
      }
    }
    if(outcome == compaction_t::not_started)
    {
      if(beyond_limits)
        refuse_values_beyond_limits(strings_size, offsets_size, false);
      if(!write_changes())
        outcome = compaction_t::failed;
    }
    // Nothing of this save reached the files when it failed.
    if(outcome != compaction_t::failed)
      break;
  }

  release_unused_slots();
  saving.sync_before_commit(_strings_path);
  saving.sync_before_commit(_offsets_path);
  // Always with its sizes: an empty or missing ".plist" beside data is
  // damage (store_check.h), never the state of a column.
  uint32_t const committed_strings = plist::get_integer(_plist, strings_size_key, 0);
  uint32_t const committed_offsets = plist::get_integer(_plist, offsets_size_key, 0);
  commit_sizes(committed_strings, committed_offsets);
  saving.add_file(_plist_path, plist::to_s(_plist));
  refresh_values(name, _values_path, _offsets_path, _strings_path, committed_offsets, committed_strings,
    outcome == compaction_t::done, *_append_state, saving);
}

bool database_header_oracle_t::ensure_plist()
{
  return ensure_plist_file(_plist_path);
}
