#include <store/word_index.h>

#include <store/header_oracle.h>

#include <foundation/atomic_saving.h>
#include <foundation/file_mmap.h>
#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist.h>
#include <foundation/plist_writer.h>
#include <foundation/profiling_timer.h>
#include <foundation/strict_io.h>
#include <foundation/text.h>
#include <platform/dispatch_queue.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>

namespace words {
namespace {

constexpr char magic[] = "KSWORDS2";
constexpr size_t magic_size = 8;
// The magic, the number of words, the parents' first id, count and offset,
// and their hash.
constexpr size_t header_size = magic_size + 4 * 4 + 8;
constexpr size_t entry_size = 16;
constexpr char index_version[] = "3";
constexpr char parent_field[] = "#parent-body-part";
// Past this many changed parts the index is built again (which forgets them)
// rather than carried along in every save.
constexpr size_t changed_parts_limit = 4096;
constexpr char const* indexed_fields[] = { "#unquoted", "#quoted", "#unquoted#lc", "#quoted#lc", "subject#lc" };
constexpr char index_file[] = "Index.plist";
constexpr char segment_suffix[] = ".words";

char ascii_lower(char c)
{
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

void lower_into(std::string_view text, std::string& out)
{
  out.resize(text.size());
  for(size_t i = 0; i < text.size(); ++i)
    out[i] = ascii_lower(text[i]);
}

uint32_t read_u32(char const* at)
{
  if constexpr(std::endian::native == std::endian::little)
  {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
  uint32_t value = 0;
  for(int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

void append_u32(std::string& out, uint32_t value)
{
  for(int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_u32(std::string& out, size_t at, uint32_t value)
{
  for(int i = 0; i < 4; ++i)
    out[at + size_t(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void append_varint(std::string& out, uint32_t value)
{
  while(value >= 0x80)
  {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Reads one LEB128 value; false when the bytes end inside it or it does not
// fit 32 bits.
bool read_varint(char const*& first, char const* last, uint32_t& value)
{
  value = 0;
  for(int shift = 0;; shift += 7)
  {
    if(first == last || shift > 28)
      return false;
    unsigned char const byte = static_cast<unsigned char>(*first++);
    value |= uint32_t(byte & 0x7F) << shift;
    if(!(byte & 0x80))
      return true;
  }
}

// Decodes ascending ids; false when the bytes are not such a list.
bool decode_ids(char const* first, char const* last, std::vector<int32_t>& out)
{
  uint32_t previous = 0;
  while(first != last)
  {
    uint32_t delta = 0;
    if(!read_varint(first, last, delta))
      return false;
    uint64_t const id = uint64_t(previous) + delta;
    if(id > uint64_t(INT32_MAX) || (delta == 0 && !out.empty()))
      return false;
    previous = uint32_t(id);
    out.push_back(int32_t(id));
  }
  return true;
}

void append_ids(std::string& out, std::vector<int32_t> const& ids)
{
  uint32_t previous = 0;
  for(int32_t id : ids)
  {
    append_varint(out, uint32_t(id) - previous);
    previous = uint32_t(id);
  }
}

size_t varint_size(uint32_t value)
{
  size_t size = 1;
  for(; value >= 0x80; value >>= 7)
    ++size;
  return size;
}

// The bytes append_ids writes.
size_t encoded_size(std::vector<int32_t> const& ids)
{
  size_t size = 0;
  uint32_t previous = 0;
  for(int32_t id : ids)
  {
    size += varint_size(uint32_t(id) - previous);
    previous = uint32_t(id);
  }
  return size;
}

size_t encoded_size(std::string_view encoded)
{
  return encoded.size();
}

// A list of ids checked as decode_ids reads it, without keeping them: its
// first and last id and where the second begins (nothing for an empty list).
struct id_list_t {
  std::string_view bytes;
  uint32_t first = 0;
  uint32_t last = 0;
  char const* second = nullptr;
};

bool scan_ids(std::string_view bytes, id_list_t& list)
{
  list = id_list_t{ bytes };
  char const* at = bytes.data();
  char const* const end = at + bytes.size();
  uint64_t previous = 0;
  bool empty = true;
  while(at != end)
  {
    uint32_t delta = 0;
    if(!read_varint(at, end, delta))
      return false;
    uint64_t const id = previous + delta;
    if(id > uint64_t(INT32_MAX) || (delta == 0 && !empty))
      return false;
    if(empty)
    {
      list.first = uint32_t(id);
      list.second = at;
    }
    empty = false;
    previous = id;
  }
  list.last = uint32_t(previous);
  return true;
}

// The ids of one word in two segments as one list, encoded, appended to
// `out`. The newer segment's ids of a word usually all come after the older
// one's (parts are indexed as they arrive): then the bytes join with only
// the newer list's first difference written again. Otherwise (a revived id)
// both are decoded and merged.
void join_ids(std::string& out, id_list_t const& older, id_list_t const& newer)
{
  if(newer.bytes.empty())
  {
    out.append(older.bytes);
    return;
  }
  if(older.bytes.empty())
  {
    out.append(newer.bytes);
    return;
  }
  if(newer.first > older.last)
  {
    out.append(older.bytes);
    append_varint(out, newer.first - older.last);
    out.append(newer.second, newer.bytes.data() + newer.bytes.size());
    return;
  }
  std::vector<int32_t> ids;
  decode_ids(older.bytes.data(), older.bytes.data() + older.bytes.size(), ids);
  size_t const before = ids.size();
  decode_ids(newer.bytes.data(), newer.bytes.data() + newer.bytes.size(), ids);
  std::inplace_merge(ids.begin(), ids.begin() + ptrdiff_t(before), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  append_ids(out, ids);
}

// Ids already encoded.
void append_ids(std::string& out, std::string_view encoded)
{
  out.append(encoded);
}

// The parent a climb takes from one value of the parent column: none (0)
// for text that is not a number, or names no other part.
int32_t parent_in(header_string_t const& value)
{
  int32_t parent = 0;
  if(!value.buf)
    return 0;
  auto const parsed = std::from_chars(value.buf, value.buf + value.len, parent);
  if(parsed.ec != std::errc() || parsed.ptr != value.buf + value.len || parent <= 0)
    return 0;
  return parent;
}

uint64_t read_u64(char const* at)
{
  return uint64_t(read_u32(at)) | uint64_t(read_u32(at + 4)) << 32;
}

// The parents' hash (FNV-1a over their uint32 values taken two at a time,
// an odd last one alone): damage that keeps every entry below its id would
// otherwise go unseen.
uint64_t parents_hash(char const* first, uint32_t count)
{
  uint64_t hash = 0xcbf29ce484222325ull;
  uint32_t i = 0;
  for(; i + 2 <= count; i += 2)
    hash = (hash ^ read_u64(first + size_t(i) * 4)) * 0x100000001b3ull;
  if(i < count)
    hash = (hash ^ read_u32(first + size_t(i) * 4)) * 0x100000001b3ull;
  return hash;
}

void append_u64(std::string& out, uint64_t value)
{
  append_u32(out, uint32_t(value));
  append_u32(out, uint32_t(value >> 32));
}

void put_u64(std::string& out, size_t at, uint64_t value)
{
  put_u32(out, at, uint32_t(value));
  put_u32(out, at + 4, uint32_t(value >> 32));
}

// `parents`: (part, parent) by ascending part, each part once.
// `words`: pairs of a word and its ascending ids (or their encoding), the
// words in byte order.
template <typename Words>
std::string encode_segment(Words const& words, std::vector<std::pair<int32_t, int32_t>> const& parents)
{
  uint32_t const first_parent = parents.empty() ? 0 : uint32_t(parents.front().first);
  uint32_t const parent_count = parents.empty() ? 0 : uint32_t(parents.back().first) - first_parent + 1;
  // Made at its size: a segment of a large merge grew by doubling to twice
  // what it needs, beside everything the merge holds.
  size_t size = magic_size + 24 + words.size() * entry_size + size_t(parent_count) * 4;
  for(auto const& [word, ids] : words)
    size += word.size() + encoded_size(ids);
  std::string out;
  out.reserve(size);
  out.append(magic, magic_size);
  append_u32(out, uint32_t(words.size()));
  append_u32(out, first_parent);
  append_u32(out, parent_count);
  append_u32(out, 0);
  append_u64(out, 0);
  size_t const table = out.size();
  out.resize(table + words.size() * entry_size);
  size_t row = table;
  for(auto const& [word, ids] : words)
  {
    put_u32(out, row, uint32_t(out.size()));
    put_u32(out, row + 4, uint32_t(word.size()));
    out.append(word);
    row += entry_size;
  }
  row = table;
  for(auto const& [word, ids] : words)
  {
    size_t const start = out.size();
    append_ids(out, ids);
    put_u32(out, row + 8, uint32_t(start));
    put_u32(out, row + 12, uint32_t(out.size() - start));
    row += entry_size;
  }
  put_u32(out, magic_size + 12, uint32_t(out.size()));
  size_t const table_start = out.size();
  out.resize(table_start + size_t(parent_count) * 4, '\0');
  for(auto const& [part, parent] : parents)
    put_u32(out, table_start + size_t(uint32_t(part) - first_parent) * 4, uint32_t(parent));
  put_u64(out, magic_size + 16, parents_hash(out.data() + table_start, parent_count));
  return out;
}

std::string changed_parts_text(id_set_t const& ids)
{
  std::string out;
  for(int32_t id : ids)
  {
    if(!out.empty())
      out += ' ';
    out += std::to_string(id);
  }
  return out;
}

// Nothing for text that is not ascending positive ids.
std::optional<id_set_t> changed_parts_from(std::string const& text)
{
  std::vector<int32_t> ids;
  for(std::string const& token : text::split(text, " "))
  {
    if(token.empty())
      continue;
    char* end = nullptr;
    long const id = std::strtol(token.c_str(), &end, 10);
    if(*end != '\0' || id <= 0 || id > INT32_MAX || (!ids.empty() && ids.back() >= id))
      return std::nullopt;
    ids.push_back(int32_t(id));
  }
  return id_set_t(ks::sorted_unique, std::move(ids));
}

} // namespace
} // namespace words

// What one indexed column tells the index.
class word_index_t::column_t : public column_value_listener_t {
public:
  column_t(word_index_t& index, char tag) : _index(index), _tag(tag) { }
  void column_value_added(int32_t id, header_string_t const& value) override { _index.value_added(_tag, id, value); }
  void column_values_cleared(int32_t id) override { _index.values_cleared(id); }

private:
  word_index_t& _index;
  char const _tag;
};

// What the parent column tells the index.
class word_index_t::parent_column_t : public column_value_listener_t {
public:
  explicit parent_column_t(word_index_t& index) : _index(index) { }
  void column_value_added(int32_t id, header_string_t const& value) override { _index.parent_added(id, value); }
  void column_values_cleared(int32_t id) override { _index.values_cleared(id); }

private:
  word_index_t& _index;
};

// One segment's bytes, from its file or from the buffer handed to the save
// that writes it.
struct word_index_t::segment_t {
  uint32_t number = 0;
  std::shared_ptr<vez::strict_io::file_mmap_t> mapping;
  std::shared_ptr<std::string> bytes;
  char const* data = nullptr;
  size_t size = 0;
  uint32_t count = 0;
  uint32_t first_parent = 0;
  uint32_t parent_count = 0;
  char const* parents = nullptr;
  // Whether the parents hash as recorded: checked at their first use, not
  // at every open (most searches never climb).
  mutable std::optional<bool> parents_sound;
  bool scheduled = false; // handed to a save, or read from disk

  std::string name() const { return std::to_string(number) + words::segment_suffix; }

  // The segment of this number as its file in `folder` holds it, mapped
  // (not yet checked: valid()).
  static std::shared_ptr<segment_t> mapped(uint32_t number, std::string const& folder)
  {
    auto segment = std::make_shared<segment_t>();
    segment->number = number;
    segment->mapping = std::make_shared<vez::strict_io::file_mmap_t>(folder + segment->name());
    segment->data = segment->mapping->data();
    segment->size = segment->mapping->size();
    segment->scheduled = true;
    return segment;
  }

  // Checks the header and every entry's bounds once, so that reads need not.
  bool valid()
  {
    if(!data || size < words::header_size || std::memcmp(data, words::magic, words::magic_size) != 0)
      return false;
    count = words::read_u32(data + words::magic_size);
    first_parent = words::read_u32(data + words::magic_size + 4);
    parent_count = words::read_u32(data + words::magic_size + 8);
    uint64_t const parents_offset = words::read_u32(data + words::magic_size + 12);
    if(parents_offset + uint64_t(parent_count) * 4 > size || uint64_t(first_parent) + parent_count > uint64_t(INT32_MAX) + 1)
      return false;
    parents = data + parents_offset;
    size_t const table = words::header_size;
    if(uint64_t(count) * words::entry_size > size - table)
      return false;
    for(uint32_t i = 0; i < count; ++i)
    {
      char const* const row = data + table + size_t(i) * words::entry_size;
      uint64_t const word_end = uint64_t(words::read_u32(row)) + words::read_u32(row + 4);
      uint64_t const ids_end = uint64_t(words::read_u32(row + 8)) + words::read_u32(row + 12);
      if(word_end > size || ids_end > size)
        return false;
    }
    return true;
  }

  std::string_view word(uint32_t i) const
  {
    char const* const row = data + words::header_size + size_t(i) * words::entry_size;
    return std::string_view(data + words::read_u32(row), words::read_u32(row + 4));
  }

  // Its ids as stored.
  std::string_view id_bytes(uint32_t i) const
  {
    char const* const row = data + words::header_size + size_t(i) * words::entry_size;
    return std::string_view(data + words::read_u32(row + 8), words::read_u32(row + 12));
  }

  bool ids(uint32_t i, std::vector<int32_t>& out) const
  {
    char const* const row = data + words::header_size + size_t(i) * words::entry_size;
    char const* const first = data + words::read_u32(row + 8);
    return words::decode_ids(first, first + words::read_u32(row + 12), out);
  }

  // The id's parent as this segment holds it, 0 for none; nothing when
  // the parents are damaged.
  std::optional<int32_t> parent(int32_t id) const
  {
    uint32_t const at = uint32_t(id) - first_parent;
    if(id < 0 || uint32_t(id) < first_parent || at >= parent_count)
      return 0;
    if(!parents_check_out())
      return std::nullopt;
    return int32_t(words::read_u32(parents + size_t(at) * 4));
  }

  bool parents_check_out() const
  {
    if(!parents_sound)
    {
      uint64_t const recorded = words::read_u64(data + words::magic_size + 16);
      parents_sound = words::parents_hash(parents, parent_count) == recorded;
      if(!*parents_sound)
        std::fprintf(stderr, "Warning: The parents kept in segment %u of the word index of body text are damaged; the parent column is read instead.\n", number);
    }
    return *parents_sound;
  }

  // Appends (part, parent) for every part it gives a parent; false when
  // they are damaged.
  bool append_parents(std::vector<std::pair<int32_t, int32_t>>& out) const
  {
    if(!parents_check_out())
      return false;
    for(uint32_t at = 0; at < parent_count; ++at)
    {
      int32_t const parent = int32_t(words::read_u32(parents + size_t(at) * 4));
      if(parent != 0)
        out.emplace_back(int32_t(first_parent + at), parent);
    }
    return true;
  }
};

// The values whose words the helper thread puts into the unsaved words, as
// copies (the columns' storage is the main thread's), a batch at a time.
struct word_index_t::feed_t {
  // A batch is handed over once it holds this much text: large enough that
  // handing over costs nothing beside the words, small enough that a search
  // or a save waits for little.
  static constexpr size_t batch_bytes = size_t(256) << 10;

  struct value_t {
    char tag;
    int32_t id;
    size_t offset;
    size_t size;
  };
  struct batch_t {
    std::string text;
    std::vector<value_t> values;
  };

  explicit feed_t(words::unsaved_words_t& pending)
    : pending(pending), queue(vez::dispatch::queue_t::serial("com.zorvath.word-index"))
  {
  }

  // Main thread.
  void add(char tag, int32_t id, std::string_view text)
  {
    filling->values.push_back({ tag, id, filling->text.size(), text.size() });
    filling->text.append(text);
    if(filling->text.size() >= batch_bytes)
      hand_over();
  }
  void settle()
  {
    if(!in_flight)
    {
      // Nothing on the helper: the words of a few values are added here.
      add_all(*filling);
      filling->text.clear();
      filling->values.clear();
      return;
    }
    hand_over();
    queue.sync([] {});
    in_flight = false;
  }

private:
  void hand_over()
  {
    if(filling->values.empty())
      return;
    queue.async([this, batch = std::move(filling)] { add_all(*batch); });
    filling = std::make_shared<batch_t>();
    in_flight = true;
  }
  // On the helper, or on the main thread while nothing is in flight.
  void add_all(batch_t const& batch)
  {
    for(value_t const& value : batch.values)
    {
      // The value is lowered once, behind a spare byte. A word's key is its
      // tag and then the word: the tag goes over the byte before the word,
      // which no word holds and the split has passed, so no word is copied.
      std::string_view const text = std::string_view(batch.text).substr(value.offset, value.size);
      lowered.resize(text.size() + 1);
      char* const out = lowered.data() + 1;
      for(size_t i = 0; i < text.size(); ++i)
        out[i] = words::ascii_lower(text[i]);
      words::for_each_word(std::string_view(out, text.size()), [&](std::string_view word) {
        char* const key = out + (word.data() - out) - 1;
        *key = value.tag;
        pending.add(std::string_view(key, word.size() + 1), value.id);
      });
    }
  }

  words::unsaved_words_t& pending;
  vez::dispatch::queue_t queue;
  std::string lowered;
  // Main thread only.
  std::shared_ptr<batch_t> filling = std::make_shared<batch_t>();
  bool in_flight = false;
};

word_index_t::word_index_t(std::string database_path, std::string saved_prefix)
  : _database_path(std::move(database_path)), _saved_prefix(std::move(saved_prefix)), _feed(std::make_unique<feed_t>(_pending))
{
  for(char tag = 1; tag <= char(std::size(words::indexed_fields)); ++tag)
    _columns.push_back(std::make_unique<column_t>(*this, tag));
  _parent_listener = std::make_unique<parent_column_t>(*this);
}

word_index_t::~word_index_t()
{
  settle();
}

char word_index_t::tag_for(std::string_view field)
{
  for(size_t i = 0; i != std::size(words::indexed_fields); ++i)
  {
    if(field == words::indexed_fields[i])
      return char(i + 1);
  }
  return 0;
}

std::span<char const* const> word_index_t::indexed_fields()
{
  return words::indexed_fields;
}

bool word_index_t::indexes_field(std::string_view name)
{
  return tag_for(name) != 0;
}

column_value_listener_t* word_index_t::parent_listener()
{
  return _parent_listener.get();
}

bool word_index_t::is_parent_field(std::string_view name)
{
  return name == words::parent_field;
}

column_value_listener_t* word_index_t::listener_for(std::string_view field)
{
  char const tag = tag_for(field);
  return tag ? _columns[size_t(tag - 1)].get() : nullptr;
}

bool word_index_t::is_one_word(std::string_view constant)
{
  return !constant.empty()
    && std::all_of(constant.begin(), constant.end(), [](char c) { return words::is_word_byte(static_cast<unsigned char>(c)); });
}

void word_index_t::open(int32_t largest_used_id, bool empty_store)
{
  std::string const folder = _database_path + "Words/";
  std::string const plist_path = folder + words::index_file;
  bool const exists = vez::strict_io::exists(plist_path);
  plist::dictionary_t const stored = exists ? plist::load(plist_path) : plist::dictionary_t();

  std::string version, segment_list, changed_list;
  int32_t saved_largest = -1;
  std::vector<std::shared_ptr<segment_t>> segments;
  bool usable = plist::get_key_path(stored, "version", version) && version == words::index_version
    && plist::get_key_path(stored, "segments", segment_list) && plist::get_key_path(stored, "largestUsedBodyPartID", saved_largest)
    && saved_largest == largest_used_id;
  plist::get_key_path(stored, "changedParts", changed_list);
  std::optional<id_set_t> changed_parts = words::changed_parts_from(changed_list);
  usable = usable && changed_parts;
  uint32_t next = std::max<uint32_t>(1, plist::get_integer(stored, "nextSegment", 1));
  if(usable)
  {
    for(std::string const& token : text::split(segment_list, " "))
    {
      if(token.empty())
        continue;
      auto segment = segment_t::mapped(uint32_t(std::strtoul(token.c_str(), nullptr, 10)), folder);
      if(segment->number == 0 || segment->number >= next || !segment->valid())
      {
        usable = false;
        break;
      }
      segments.push_back(std::move(segment));
    }
  }

  // Files of saves that never committed, or of an index no longer used.
  if(vez::strict_io::exists(folder))
  {
    std::vector<std::string> stray;
    for(dirent const* entry : path::entries(folder))
    {
      std::string const name = entry->d_name;
      if(name.size() <= std::strlen(words::segment_suffix) || name.compare(name.size() - std::strlen(words::segment_suffix), std::string::npos, words::segment_suffix) != 0)
        continue;
      bool const listed = usable && std::any_of(segments.begin(), segments.end(), [&](auto const& s) { return s->name() == name; });
      if(!listed)
        stray.push_back(folder + name);
    }
    for(std::string const& path : stray)
      path::remove(path);
  }

  _next_segment = next;
  if(usable)
  {
    _segments = std::move(segments);
    _changed_parts = std::move(*changed_parts);
    _built = true;
    return;
  }
  _segments.clear();
  _changed_parts.clear();
  _built = empty_store && !exists;
  if(exists)
    std::fputs("Note: The word index of body text is out of date; it is built again for the first search of body text.\n", stderr);
  if(_built)
    report_change();
}

void word_index_t::report_change()
{
  if(_changed)
    return;
  _changed = true;
  if(changed)
    changed();
}

void word_index_t::add_words(char tag, int32_t id, std::string_view text)
{
  _feed->add(tag, id, text);
}

void word_index_t::settle() const
{
  _feed->settle();
}

void word_index_t::value_added(char tag, int32_t id, header_string_t const& value)
{
  if(!_built || value.len == 0)
    return;
  add_words(tag, id, std::string_view(value.buf, value.len));
  report_change();
}

void word_index_t::values_cleared(int32_t id)
{
  if(!_built || _changed_parts.contains(id))
    return;
  if(_changed_parts.size() >= words::changed_parts_limit)
  {
    std::fputs("Note: Many indexed paragraphs changed; the word index of body text is built again for the next search.\n", stderr);
    discard();
    report_change();
    return;
  }
  _changed_parts.insert(id);
  report_change();
}

std::optional<int32_t> word_index_t::stored_parent(int32_t id) const
{
  if(!_pending_parents.empty())
  {
    auto const pending = _pending_parents.find(id);
    if(pending != _pending_parents.end())
      return pending->second;
  }
  // A part takes its parent once: at most one segment gives it one.
  for(auto it = _segments.rbegin(); it != _segments.rend(); ++it)
  {
    std::optional<int32_t> const parent = (*it)->parent(id);
    if(!parent || *parent != 0)
      return parent;
  }
  return 0;
}

std::optional<int32_t> word_index_t::indexed_parent(int32_t id) const
{
  if(!_built || _changed_parts.contains(id))
    return std::nullopt;
  std::optional<int32_t> const parent = stored_parent(id);
  // Parts are added after their parents: anything else was not written by
  // the index, and the column decides.
  if(!parent || *parent < 0 || *parent >= id)
    return std::nullopt;
  return parent;
}

void word_index_t::indexed_parents(std::vector<int32_t> const& ids, std::vector<int32_t>& parents) const
{
  parents.clear();
  if(!_built || !_pending_parents.empty() || !_changed_parts.empty()
    || !std::all_of(_segments.begin(), _segments.end(), [](auto const& segment) { return segment->parents_check_out(); }))
  {
    for(int32_t id : ids)
      parents.push_back(indexed_parent(id).value_or(-1));
    return;
  }
  // Nothing unsaved, nothing changed, every segment sound. Parts take new
  // ids, so the segments' ranges of parents do not overlap, and ascending
  // ids move through them in order: one read per id.
  struct range_t {
    uint32_t first;
    uint32_t count;
    char const* parents;
  };
  std::vector<range_t> ranges;
  for(auto const& segment : _segments)
  {
    if(segment->parent_count != 0)
      ranges.push_back({ segment->first_parent, segment->parent_count, segment->parents });
  }
  std::sort(ranges.begin(), ranges.end(), [](range_t const& a, range_t const& b) { return a.first < b.first; });
  bool const disjoint = std::adjacent_find(ranges.begin(), ranges.end(), [](range_t const& a, range_t const& b) {
    return uint64_t(a.first) + a.count > b.first;
  }) == ranges.end();
  parents.reserve(ids.size());
  size_t cursor = 0;
  int32_t previous = INT32_MIN;
  for(int32_t id : ids)
  {
    int32_t parent = 0;
    if(id < previous)
      cursor = 0;
    previous = id;
    if(disjoint)
    {
      while(cursor < ranges.size() && uint64_t(ranges[cursor].first) + ranges[cursor].count <= uint64_t(std::max(id, 0)))
        ++cursor;
      if(cursor < ranges.size() && id >= 0 && uint32_t(id) >= ranges[cursor].first)
        parent = int32_t(words::read_u32(ranges[cursor].parents + size_t(uint32_t(id) - ranges[cursor].first) * 4));
    }
    else
    {
      for(range_t const& range : ranges)
      {
        uint32_t const at = uint32_t(id) - range.first;
        if(id >= 0 && uint32_t(id) >= range.first && at < range.count && (parent = int32_t(words::read_u32(range.parents + size_t(at) * 4))) != 0)
          break;
      }
    }
    parents.push_back(parent < 0 || parent >= id ? -1 : parent);
  }
}

void word_index_t::parent_added(int32_t id, header_string_t const& value)
{
  if(!_built || _changed_parts.contains(id))
    return;
  int32_t const parent = words::parent_in(value);
  if(parent == 0 || parent == id)
    return;
  // A second parent: the climb takes both, which only the column holds.
  // Damaged parents are not known either.
  if(stored_parent(id) != 0)
  {
    values_cleared(id);
    return;
  }
  _pending_parents.emplace(id, parent);
  report_change();
}

void word_index_t::build_from(std::vector<header_oracle_t*> const& columns, header_oracle_t* parents)
{
  discard();
  _built = true;
  _forget_on_disk = false;
  if(parents)
  {
    for(body_header_string_t const& slot : parents->entries())
    {
      if(!slot.forgotten() && slot.buf)
        parent_added(slot.id, slot);
    }
  }
  for(header_oracle_t* column : columns)
  {
    char const tag = tag_for(column->get_field_name());
    if(!tag)
      continue;
    for(body_header_string_t const& slot : column->entries())
    {
      if(!slot.forgotten() && slot.buf)
        add_words(tag, slot.id, std::string_view(slot.buf, slot.len));
    }
  }
  report_change();
}

bool word_index_t::ids_for_run(char tag, std::string_view run, bool whole_word, std::vector<int32_t>& found) const
{
  settle();
  std::string const key = tag + std::string(run);
  // Each word's ids ascend: merged run by run, they need no sort.
  size_t const before = found.size();
  size_t sorted_up_to = before;
  auto const take_in = [&] {
    // Unsaved ids come as values were added: a revived id comes late.
    if(!std::is_sorted(found.begin() + ptrdiff_t(sorted_up_to), found.end()))
      std::sort(found.begin() + ptrdiff_t(sorted_up_to), found.end());
    if(sorted_up_to != before && sorted_up_to != found.size())
      std::inplace_merge(found.begin() + ptrdiff_t(before), found.begin() + ptrdiff_t(sorted_up_to), found.end());
    sorted_up_to = found.size();
  };
  // Words behind their column's tag: a match never takes the tag in.
  auto const matches = [&](std::string_view word) {
    if(whole_word)
      return word == key;
    return word.size() > run.size() && word[0] == tag && word.find(run, 1) != std::string_view::npos;
  };
  for(auto const& segment : _segments)
  {
    // Words are written in byte order: the column's words are one range,
    // and a whole word is the first at or after its key.
    auto const first_at_or_after = [&](std::string_view text) {
      uint32_t first = 0;
      uint32_t last = segment->count;
      while(first < last)
      {
        uint32_t const middle = first + (last - first) / 2;
        if(segment->word(middle) < text)
          first = middle + 1;
        else
          last = middle;
      }
      return first;
    };
    uint32_t const first = first_at_or_after(whole_word ? std::string_view(key) : std::string_view(&tag, 1));
    char const next_tag = char(tag + 1);
    uint32_t const last = whole_word ? std::min(segment->count, first + 1) : first_at_or_after(std::string_view(&next_tag, 1));
    for(uint32_t i = first; i < last; ++i)
    {
      if(!matches(segment->word(i)))
        continue;
      if(!segment->ids(i, found))
      {
        std::fprintf(stderr, "Warning: Segment %u of the word index of body text is damaged; the index is built again.\n", segment->number);
        return false;
      }
      take_in();
    }
  }
  if(whole_word)
  {
    if(_pending.append_ids(key, found))
      take_in();
  }
  else
  {
    _pending.for_each([&](std::string_view word, uint32_t slot) {
      if(!matches(word))
        return;
      _pending.append_ids_of(slot, found);
      take_in();
    });
  }
  found.erase(std::unique(found.begin() + ptrdiff_t(before), found.end()), found.end());
  return true;
}

std::optional<id_set_t> word_index_t::candidates(std::string_view field, std::string_view constant)
{
  char const tag = tag_for(field);
  if(!tag)
    return std::nullopt;
  std::vector<std::string> runs;
  words::for_each_word(constant, [&](std::string_view run) {
    std::string lowered;
    words::lower_into(run, lowered);
    runs.push_back(std::move(lowered));
  });
  if(runs.empty())
    return std::nullopt;
  // The longest run first: it usually matches the fewest words.
  std::sort(runs.begin(), runs.end(), [](std::string const& a, std::string const& b) { return a.size() > b.size(); });
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
  // A damaged segment has the index built again once; a second failure
  // leaves the search to the columns alone.
  for(int attempt = 0; attempt != 2; ++attempt)
  {
    if(!_built && builder)
      builder();
    if(!_built)
      return std::nullopt;
    std::optional<id_set_t> result;
    bool damaged = false;
    for(std::string const& run : runs)
    {
      std::vector<int32_t> found;
      if(!ids_for_run(tag, run, false, found))
      {
        damaged = true;
        break;
      }
      if(!result)
      {
        result = id_set_t(ks::sorted_unique, std::move(found));
        continue;
      }
      std::vector<int32_t> both;
      std::set_intersection(result->begin(), result->end(), found.begin(), found.end(), std::back_inserter(both));
      result = id_set_t(ks::sorted_unique, std::move(both));
      if(result->empty())
        break;
    }
    if(!damaged)
    {
      ++_searches;
      return result;
    }
    discard();
  }
  return std::nullopt;
}

void word_index_t::drop_ids(std::vector<int32_t> const& ids)
{
  if(!_built || ids.empty())
    return;
  settle();
  vez::timer_t const timer(text::format("Drop %zu removed ids from the word index", ids.size()));
  bool any = false;
  for(std::shared_ptr<segment_t>& segment : _segments)
  {
    bool damaged = false;
    std::shared_ptr<segment_t> kept = without_ids(*segment, ids, damaged);
    if(damaged)
    {
      std::fprintf(stderr, "Warning: Segment %u of the word index of body text is damaged; the index is built again.\n", segment->number);
      discard();
      report_change();
      return;
    }
    if(!kept)
      continue;
    if(segment->scheduled)
      _obsolete_files.push_back(segment->name());
    segment = std::move(kept);
    any = true;
  }
  // Segments left without a word or a parent are files for nothing.
  std::erase_if(_segments, [this](std::shared_ptr<segment_t> const& segment) {
    if(segment->count != 0 || segment->parent_count != 0)
      return false;
    if(segment->scheduled)
      _obsolete_files.push_back(segment->name());
    return true;
  });
  for(int32_t id : ids)
    any |= _changed_parts.erase(id) != 0;
  if(any)
    report_change();
}

std::shared_ptr<word_index_t::segment_t> word_index_t::without_ids(segment_t const& segment, std::vector<int32_t> const& ids,
  bool& damaged)
{
  auto const dropped = [&](int32_t id) { return std::binary_search(ids.begin(), ids.end(), id); };
  bool touched = false;
  std::vector<std::pair<std::string_view, std::vector<int32_t>>> kept_words;
  kept_words.reserve(segment.count);
  for(uint32_t i = 0; i != segment.count; ++i)
  {
    std::vector<int32_t> list;
    if(!segment.ids(i, list))
    {
      damaged = true;
      return nullptr;
    }
    size_t const before = list.size();
    std::erase_if(list, dropped);
    touched |= list.size() != before;
    if(!list.empty())
      kept_words.emplace_back(segment.word(i), std::move(list));
  }
  std::vector<std::pair<int32_t, int32_t>> parents;
  if(!segment.append_parents(parents))
  {
    damaged = true;
    return nullptr;
  }
  size_t const before = parents.size();
  std::erase_if(parents, [&](auto const& entry) { return dropped(entry.first); });
  touched |= parents.size() != before;
  if(!touched)
    return nullptr;

  auto rewritten = std::make_shared<segment_t>();
  rewritten->number = _next_segment++;
  rewritten->bytes = std::make_shared<std::string>(words::encode_segment(kept_words, parents));
  rewritten->data = rewritten->bytes->data();
  rewritten->size = rewritten->bytes->size();
  rewritten->valid();
  return rewritten;
}

void word_index_t::discard()
{
  settle();
  for(auto const& segment : _segments)
  {
    if(segment->scheduled)
      _obsolete_files.push_back(segment->name());
  }
  _segments.clear();
  _pending.clear();
  _pending_parents.clear();
  _changed_parts.clear();
  _built = false;
  _forget_on_disk = true;
}

namespace {

// Where each merged word comes from: its entry in the older segment, the
// newer one or both (`none` for the other), and its ids' size.
struct merge_step_t {
  static constexpr uint32_t none = UINT32_MAX;
  uint32_t older = none;
  uint32_t newer = none;
  // Both lists, the newer one all after the older one: the newer one's
  // first id less the older one's last, and where its second id begins.
  // 0 when they overlap (both decoded and merged as they are written).
  uint32_t gap = 0;
  uint32_t second = 0;
  uint32_t size = 0;
};

// One merged word's ids as encode_segment asks for them: read from the two
// segments where they lie and joined as they are written, so that a merge
// holds no copy of every id list beside the segment it makes (at half a
// million messages that copy was the largest thing in memory at its turn).
struct planned_ids_t {
  std::string_view older;
  std::string_view newer;
  merge_step_t step;
};

size_t encoded_size(planned_ids_t const& ids)
{
  return ids.step.size;
}

void append_ids(std::string& out, planned_ids_t const& ids)
{
  if(ids.newer.empty() || ids.older.empty())
  {
    out.append(ids.newer.empty() ? ids.older : ids.newer);
    return;
  }
  if(ids.step.gap != 0)
  {
    out.append(ids.older);
    words::append_varint(out, ids.step.gap);
    out.append(ids.newer.substr(ids.step.second));
    return;
  }
  // Both were read whole before the plan was made.
  words::id_list_t older;
  words::id_list_t newer;
  words::scan_ids(ids.older, older);
  words::scan_ids(ids.newer, newer);
  words::join_ids(out, older, newer);
}

// The merged words as encode_segment walks them, each (word, ids) made
// from its step by `Lookup` as it is read.
template <typename Lookup>
struct planned_words_t {
  std::vector<merge_step_t> const& steps;
  Lookup const& lookup;

  struct iterator {
    planned_words_t const* all;
    size_t at;
    std::pair<std::string_view, planned_ids_t> operator*() const { return all->lookup(all->steps[at]); }
    iterator& operator++() { ++at; return *this; }
    bool operator!=(iterator const& other) const { return at != other.at; }
  };
  size_t size() const { return steps.size(); }
  iterator begin() const { return { this, 0 }; }
  iterator end() const { return { this, steps.size() }; }
};

} // namespace

bool word_index_t::merge_newest()
{
  std::shared_ptr<segment_t> const newer = _segments.back();
  _segments.pop_back();
  std::shared_ptr<segment_t> const older = _segments.back();
  _segments.pop_back();

  auto const damaged = [&](segment_t const* segment) {
    std::fprintf(stderr, "Warning: Segment %u of the word index of body text is damaged; the index is built again.\n", segment->number);
    _segments.push_back(older);
    _segments.push_back(newer);
    discard();
    return false;
  };
  // Both segments list their words in byte order: one walk over the two
  // plans the merged segment (where each word comes from, its ids' size);
  // the segment is then written from the two as planned.
  std::vector<merge_step_t> steps;
  steps.reserve(size_t(older->count) + newer->count);
  std::string scratch;
  uint32_t in_older = 0;
  uint32_t in_newer = 0;
  std::string_view previous;
  while(in_older < older->count || in_newer < newer->count)
  {
    bool const from_older = in_older < older->count;
    bool const from_newer = in_newer < newer->count;
    std::string_view const a = from_older ? older->word(in_older) : std::string_view();
    std::string_view const b = from_newer ? newer->word(in_newer) : std::string_view();
    bool const take_older = from_older && (!from_newer || a <= b);
    bool const take_newer = from_newer && (!from_older || b <= a);
    words::id_list_t older_ids;
    words::id_list_t newer_ids;
    if(take_older && !scan_ids(older->id_bytes(in_older), older_ids))
      return damaged(older.get());
    if(take_newer && !scan_ids(newer->id_bytes(in_newer), newer_ids))
      return damaged(newer.get());
    std::string_view const word = take_older ? a : b;
    // Out of order, a segment would be searched wrongly from now on.
    if(!steps.empty() && word <= previous)
      return damaged(take_older ? older.get() : newer.get());
    previous = word;
    merge_step_t step;
    if(take_older && !older_ids.bytes.empty())
      step.older = in_older;
    if(take_newer && !newer_ids.bytes.empty())
      step.newer = in_newer;
    if(step.older != merge_step_t::none && step.newer != merge_step_t::none)
    {
      if(newer_ids.first > older_ids.last)
      {
        step.gap = newer_ids.first - older_ids.last;
        step.second = uint32_t(newer_ids.second - newer_ids.bytes.data());
        step.size = uint32_t(older_ids.bytes.size() + words::varint_size(step.gap) + newer_ids.bytes.size() - step.second);
      }
      else
      {
        scratch.clear();
        words::join_ids(scratch, older_ids, newer_ids);
        step.size = uint32_t(scratch.size());
      }
    }
    else if(step.older == merge_step_t::none && step.newer == merge_step_t::none)
    {
      // A word without ids keeps its entry, as a join of two empty lists.
      step.older = take_older ? in_older : merge_step_t::none;
      step.newer = take_older ? merge_step_t::none : in_newer;
    }
    else
    {
      step.size = uint32_t(step.older != merge_step_t::none ? older_ids.bytes.size() : newer_ids.bytes.size());
    }
    steps.push_back(step);
    in_older += take_older;
    in_newer += take_newer;
  }
  auto const lookup = [&](merge_step_t const& step) {
    planned_ids_t ids{ {}, {}, step };
    if(step.older != merge_step_t::none)
      ids.older = older->id_bytes(step.older);
    if(step.newer != merge_step_t::none)
      ids.newer = newer->id_bytes(step.newer);
    std::string_view const word = step.older != merge_step_t::none ? older->word(step.older) : newer->word(step.newer);
    return std::pair<std::string_view, planned_ids_t>(word, ids);
  };
  planned_words_t<decltype(lookup)> const merged{ steps, lookup };
  // A part has its parent from one segment only (a second one makes it a
  // changed part), so the two lists just merge.
  std::vector<std::pair<int32_t, int32_t>> parents;
  if(!older->append_parents(parents))
    return damaged(older.get());
  size_t const older_parents = parents.size();
  if(!newer->append_parents(parents))
    return damaged(newer.get());
  std::inplace_merge(parents.begin(), parents.begin() + ptrdiff_t(older_parents), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end(), [](auto const& a, auto const& b) { return a.first == b.first; }),
    parents.end());

  auto segment = std::make_shared<segment_t>();
  segment->number = _next_segment++;
  segment->bytes = std::make_shared<std::string>(words::encode_segment(merged, parents));
  segment->data = segment->bytes->data();
  segment->size = segment->bytes->size();
  // Reads its own header back: the counts and where the parents lie.
  segment->valid();
  for(segment_t const* old : { older.get(), newer.get() })
  {
    if(old->scheduled)
      _obsolete_files.push_back(old->name());
  }
  _segments.push_back(std::move(segment));
  return true;
}

void word_index_t::save(atomic_saving::atomic_saving_t& saving, int32_t largest_used_id)
{
  settle();
  _changed = false;
  if(!_built)
  {
    // What is on disk no longer describes the columns: a later open must
    // not take it up.
    if(_obsolete_files.empty() && !_forget_on_disk)
      return;
    for(std::string const& name : _obsolete_files)
      saving.add_file(_saved_prefix + name, atomic_saving::data_t());
    _obsolete_files.clear();
    saving.add_file(_saved_prefix + words::index_file, atomic_saving::data_t());
    _forget_on_disk = false;
    return;
  }
  if(!_pending.empty() || !_pending_parents.empty())
  {
    auto const sorted = _pending.words_with_ids();
    std::vector<std::pair<int32_t, int32_t>> parents(_pending_parents.begin(), _pending_parents.end());
    std::sort(parents.begin(), parents.end());
    auto segment = std::make_shared<segment_t>();
    segment->number = _next_segment++;
    segment->bytes = std::make_shared<std::string>(words::encode_segment(sorted, parents));
    segment->data = segment->bytes->data();
    segment->size = segment->bytes->size();
    segment->valid();
    _segments.push_back(std::move(segment));
    _pending.clear();
    _pending_parents.clear();
  }
  while(_segments.size() >= 2 && _segments[_segments.size() - 2]->size <= 2 * _segments.back()->size)
  {
    // A damaged segment leaves the index to be built again; what is on
    // disk stays as the last save left it until then.
    if(!merge_newest())
      return;
  }

  std::string list;
  std::vector<uint32_t> written;
  for(auto const& segment : _segments)
  {
    if(!list.empty())
      list += ' ';
    list += std::to_string(segment->number);
    if(segment->scheduled)
      continue;
    written.push_back(segment->number);
    // The save shares the buffer: it stays what this segment reads.
    atomic_saving::data_t content;
    content.text = segment->bytes;
    content.begin = segment->bytes->data();
    content.end = content.begin + segment->bytes->size();
    content.size = segment->bytes->size();
    saving.add_file(_saved_prefix + segment->name(), content);
    saving.set_file_mode(_saved_prefix + segment->name(), 0600);
    segment->scheduled = true;
  }
  for(std::string const& name : _obsolete_files)
    saving.add_file(_saved_prefix + name, atomic_saving::data_t());
  _obsolete_files.clear();
  // A download's index would otherwise stay in memory for the whole run,
  // tens of megabytes at half a million messages.
  if(!written.empty())
  {
    saving.after_commit([this, alive = std::weak_ptr<int>(_alive), written] {
      if(alive.lock())
        read_from_files(written);
    });
  }

  plist::dictionary_t plist;
  plist["version"] = plist::any_t(std::string(words::index_version));
  plist["segments"] = plist::any_t(list);
  plist::insert_integer(plist, "nextSegment", _next_segment);
  plist::insert_integer(plist, "largestUsedBodyPartID", uint32_t(largest_used_id));
  plist["changedParts"] = plist::any_t(words::changed_parts_text(_changed_parts));
  // A save without new words or ids (flags changed, messages removed) would
  // write the same text again, at the cost of a sync of the file and three
  // of its folder.
  std::string text = plist::to_s(plist::any_t(plist));
  if(text == _saved_index_text)
    return;
  _saved_index_text = text;
  saving.add_file(_saved_prefix + words::index_file, text);
}

void word_index_t::read_from_files(std::vector<uint32_t> const& numbers)
{
  for(std::shared_ptr<segment_t>& segment : _segments)
  {
    if(!segment->bytes || std::find(numbers.begin(), numbers.end(), segment->number) == numbers.end())
      continue;
    // A new segment object: a search holding the old one keeps its bytes.
    auto mapped = segment_t::mapped(segment->number, _database_path + "Words/");
    mapped->parents_sound = segment->parents_sound;
    if(mapped->size != segment->size || !mapped->valid() || std::memcmp(mapped->data, segment->data, words::header_size) != 0)
    {
      std::fprintf(stderr, "Warning: Segment %u of the word index of body text reads back other than it was written; it stays in memory.\n",
        segment->number);
      continue;
    }
    segment = std::move(mapped);
  }
}

size_t word_index_t::segments_in_memory() const
{
  return size_t(std::count_if(_segments.begin(), _segments.end(), [](auto const& segment) { return segment->bytes != nullptr; }));
}

std::optional<int32_t> word_index_t::find_wrong_parent(header_oracle_t* parents, id_set_t const& parts) const
{
  // Removed parts keep their entries, as they keep their words: they climb
  // only to removed messages.
  int32_t const largest = parts.empty() ? 0 : std::max(parts.back(), 0);
  std::vector<int32_t> expected(size_t(largest) + 1, 0);
  std::vector<uint8_t> several(expected.size(), 0);
  if(parents)
  {
    for(body_header_string_t const& slot : parents->entries())
    {
      if(slot.forgotten() || !slot.buf || slot.id < 0 || size_t(slot.id) >= expected.size())
        continue;
      int32_t const parent = words::parent_in(slot);
      if(parent == 0 || parent == slot.id)
        continue;
      several[size_t(slot.id)] |= expected[size_t(slot.id)] != 0;
      expected[size_t(slot.id)] = parent;
    }
  }
  for(int32_t id : parts)
  {
    if(id < 1)
      continue;
    std::optional<int32_t> const indexed = indexed_parent(id);
    // Not knowing is always sound; a part with two parents must not be known.
    if(indexed && (several[size_t(id)] || *indexed != expected[size_t(id)]))
      return id;
  }
  return std::nullopt;
}

std::optional<std::pair<int32_t, std::string>> word_index_t::find_missing_word(std::vector<header_oracle_t*> const& columns)
{
  settle();
  // Every word's ids as the columns give them, then one lookup per word.
  std::map<std::pair<char, std::string>, std::vector<int32_t>> expected;
  std::string lowered;
  for(header_oracle_t* column : columns)
  {
    char const tag = tag_for(column->get_field_name());
    for(body_header_string_t const& slot : column->entries())
    {
      if(slot.forgotten() || !slot.buf || !tag)
        continue;
      words::for_each_word(std::string_view(slot.buf, slot.len), [&](std::string_view word) {
        words::lower_into(word, lowered);
        expected[{ tag, lowered }].push_back(slot.id);
      });
    }
  }
  for(auto& [key, ids] : expected)
  {
    auto const& [tag, word] = key;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<int32_t> indexed;
    if(!ids_for_run(tag, word, true, indexed))
      return std::make_pair(ids.front(), word);
    std::vector<int32_t> missing;
    std::set_difference(ids.begin(), ids.end(), indexed.begin(), indexed.end(), std::back_inserter(missing));
    if(!missing.empty())
      return std::make_pair(missing.front(), word);
  }
  return std::nullopt;
}
