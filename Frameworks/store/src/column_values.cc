#include <store/column_values.h>

#include <store/header_file_name.h>

#include <VezMIME/cityhash.h>
#include <foundation/file_mmap.h>
#include <foundation/strict_io.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(std::endian::native == std::endian::little, "values files are little-endian");

namespace column_values {
namespace {

constexpr char magic[] = "KSVALUE2";
constexpr size_t magic_size = 8;
constexpr size_t header_size = 96;
constexpr size_t entry_size = 16;
constexpr size_t record_size = 12;
constexpr size_t block_check_size = sizeof(uint64_t);

uint64_t body_size_for(uint64_t value_count, uint64_t id_count)
{
  return uint64_t(entry_size) * value_count + uint64_t(sizeof(int32_t)) * id_count + uint64_t(sizeof(uint32_t)) * value_count;
}

uint64_t block_count_for(uint64_t body_size)
{
  return (body_size + block_size - 1) / block_size;
}

// The columns whose files a search compares over the whole store; the
// paragraph columns have the word index instead (word_index.h).
constexpr char const* indexed_fields[] = {
  "from#lc", "to#lc", "cc#lc", "bcc#lc", "subject#lc",
  "#flags", "#source", "#date-sent", "#date-received",
};

struct identity_t {
  uint64_t inode = 0;
  uint64_t birth = 0; // nanoseconds since 1970; 0 when the file system keeps none
  bool operator==(identity_t const&) const = default;
};

struct header_t {
  char magic[magic_size];
  uint64_t offsets_size;
  uint64_t strings_size;
  uint64_t offsets_hash;
  uint64_t strings_hash;
  identity_t offsets_identity;
  identity_t strings_identity;
  uint32_t value_count;
  uint32_t id_count;
  uint32_t without_nul;
  uint32_t unused;
  uint64_t body_hash;
};
static_assert(sizeof(header_t) == header_size);

struct entry_t {
  uint32_t first;
  uint32_t length;
  uint32_t ids_begin;
  uint32_t id_count;
};
static_assert(sizeof(entry_t) == entry_size);

// A file is only ever appended to (and cut back to its committed size)
// until it is replaced by a new one: the same file, by inode and time of
// birth, still begins with the bytes it held.
identity_t identity_of(std::string const& path)
{
  struct statx status{};
  if(::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &status) != 0 || !(status.stx_mask & STATX_BTIME))
    return {};
  uint64_t const birth = uint64_t(status.stx_btime.tv_sec) * 1000000000u + status.stx_btime.tv_nsec;
  return birth == 0 ? identity_t{} : identity_t{ status.stx_ino, birth };
}

uint64_t hash_of(std::span<char const> bytes)
{
  return CityHash64(bytes.empty() ? "" : bytes.data(), bytes.size());
}

// The file's own check: the header before it and the blocks' checks.
uint64_t check_of(char const* file, uint64_t block_count)
{
  constexpr size_t checked_head = offsetof(header_t, body_hash);
  return hash_of({ file, checked_head }) * 0x9E3779B97F4A7C15ull ^ hash_of({ file + header_size, block_count * block_check_size });
}

bool bytes_less(header_string_t const& lhs, header_string_t const& rhs)
{
  int const order = std::memcmp(lhs.buf, rhs.buf, std::min(lhs.len, rhs.len));
  return order != 0 ? order < 0 : lhs.len < rhs.len;
}

bool same_text(header_string_t const& a, header_string_t const& b)
{
  return a.len == b.len && (a.len == 0 || std::memcmp(a.buf, b.buf, a.len) == 0);
}

// Numbers the distinct texts in the order they first come, appending each
// new one to `texts`. A slot holds 32 bits of its text's hash and the text's
// number plus one (0: free): 8 bytes where a table of the texts themselves
// takes 32, and that table, at most half full and twice over while it grew,
// was the largest of the encoding's arrays (50 MB for the subjects of a
// first download of 500,000 messages), on each of the save's preparing
// threads at once. Open addressing, linear probing, at most half full.
class text_numbers_t {
public:
  explicit text_numbers_t(std::vector<header_string_t>& texts) : _texts(texts) { }

  uint32_t number_of(header_string_t const& text)
  {
    if((_texts.size() + 1) * 2 > _slots.size())
      grow();
    uint32_t const hash = hash_of(text);
    size_t const mask = _slots.size() - 1;
    for(size_t at = hash & mask;; at = (at + 1) & mask)
    {
      uint64_t const slot = _slots[at];
      if(slot == 0)
      {
        _texts.push_back(text);
        _slots[at] = uint64_t(hash) << 32 | uint64_t(_texts.size());
        return uint32_t(_texts.size() - 1);
      }
      uint32_t const number = uint32_t(slot) - 1;
      if(uint32_t(slot >> 32) == hash && same_text(_texts[number], text))
        return number;
    }
  }

private:
  static uint32_t hash_of(header_string_t const& text) { return uint32_t(CityHash64(text.buf ? text.buf : "", text.len)); }

  void grow()
  {
    std::vector<uint64_t> const old = std::move(_slots);
    _slots.assign(std::max<size_t>(64, old.size() * 2), 0);
    size_t const mask = _slots.size() - 1;
    for(uint64_t const slot : old)
    {
      if(slot == 0)
        continue;
      size_t at = size_t(slot >> 32) & mask;
      while(_slots[at] != 0)
        at = (at + 1) & mask;
      _slots[at] = slot;
    }
  }

  std::vector<header_string_t>& _texts;
  std::vector<uint64_t> _slots;
};

} // namespace

bool indexes_field(std::string_view name)
{
  return std::find(std::begin(indexed_fields), std::end(indexed_fields), name) != std::end(indexed_fields);
}

std::string path_for(std::string const& database_path, std::string_view field_name)
{
  return header_files::path_for_field(database_path, field_name, ".values");
}

std::vector<char> encode(std::vector<body_header_string_t> slots, files_t const& files)
{
  std::span<char const> const offsets = files.offsets;
  std::span<char const> const strings = files.strings;
  // Each distinct text once, numbered as it first comes, with its ids in the
  // order of the slots (id order); an id holding one text twice lists it
  // once. The ids lie text after text in one array, counted first, then
  // placed: no list of its own for each of hundreds of thousands of texts.
  // Each step's scratch goes before the next one's arrays are made: this
  // runs on several save threads at once while a download grows the
  // columns.
  std::vector<header_string_t> texts;
  std::vector<uint32_t> number_of_slot(slots.size());
  std::vector<uint32_t> id_count_of_text;
  {
    text_numbers_t numbers(texts);
    std::vector<int32_t> last_id_of_text;
    for(size_t at = 0; at != slots.size(); ++at)
    {
      body_header_string_t const& slot = slots[at];
      uint32_t const number = numbers.number_of(slot);
      if(number == id_count_of_text.size())
      {
        id_count_of_text.push_back(0);
        last_id_of_text.push_back(0);
      }
      number_of_slot[at] = number;
      if(id_count_of_text[number] == 0 || last_id_of_text[number] != slot.id)
      {
        ++id_count_of_text[number];
        last_id_of_text[number] = slot.id;
      }
    }
  }
  texts.shrink_to_fit();
  std::vector<uint32_t> first_id_of_text(texts.size());
  size_t id_count = 0;
  for(size_t number = 0; number != texts.size(); ++number)
  {
    first_id_of_text[number] = uint32_t(id_count);
    id_count += id_count_of_text[number];
  }
  std::vector<int32_t> ids_of_texts(id_count);
  {
    std::vector<uint32_t> placed(texts.size(), 0);
    for(size_t at = 0; at != slots.size(); ++at)
    {
      uint32_t const number = number_of_slot[at];
      int32_t* const ids = ids_of_texts.data() + first_id_of_text[number];
      if(placed[number] == 0 || ids[placed[number] - 1] != slots[at].id)
        ids[placed[number]++] = slots[at].id;
    }
  }
  std::vector<uint32_t>().swap(number_of_slot);
  std::vector<body_header_string_t>().swap(slots);
  std::vector<uint32_t> order(texts.size());
  for(uint32_t i = 0; i != order.size(); ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return bytes_less(texts[a], texts[b]); });

  uint64_t const body_size = body_size_for(texts.size(), id_count);
  uint64_t const block_count = block_count_for(body_size);
  size_t const body_start = header_size + block_count * block_check_size;
  std::vector<char> out(body_start + body_size);
  char* entry_at = out.data() + body_start;
  char* const ids_start = entry_at + entry_size * texts.size();
  char* id_at = ids_start;
  uint32_t ids_begin = 0;
  for(uint32_t const number : order)
  {
    uint32_t const count = id_count_of_text[number];
    entry_t const entry{ uint32_t(texts[number].buf - strings.data()), texts[number].len, ids_begin, count };
    std::memcpy(entry_at, &entry, entry_size);
    entry_at += entry_size;
    std::memcpy(id_at, ids_of_texts.data() + first_id_of_text[number], count * sizeof(int32_t));
    id_at += count * sizeof(int32_t);
    ids_begin += count;
  }
  std::vector<int32_t>().swap(ids_of_texts);
  std::vector<uint32_t>().swap(first_id_of_text);
  // The values again, in the order their texts lie in the strings file.
  std::vector<uint32_t> rank_of(texts.size());
  for(uint32_t rank = 0; rank != order.size(); ++rank)
    rank_of[order[rank]] = rank;
  // The byte order is written; the same numbers sorted again by place.
  std::vector<uint32_t>& by_place = order;
  std::sort(by_place.begin(), by_place.end(), [&](uint32_t a, uint32_t b) {
    return texts[a].buf != texts[b].buf ? texts[a].buf < texts[b].buf : texts[a].len < texts[b].len;
  });
  for(uint32_t const number : by_place)
  {
    std::memcpy(id_at, &rank_of[number], sizeof(uint32_t));
    id_at += sizeof(uint32_t);
  }

  header_t header{};
  std::memcpy(header.magic, magic, magic_size);
  header.offsets_size = offsets.size() / record_size * record_size;
  header.strings_size = strings.size();
  header.offsets_hash = hash_of(offsets.first(header.offsets_size));
  header.strings_hash = hash_of(strings);
  header.offsets_identity = identity_of(files.offsets_path);
  header.strings_identity = identity_of(files.strings_path);
  header.without_nul = std::none_of(texts.begin(), texts.end(),
    [](header_string_t const& text) { return text.len != 0 && std::memchr(text.buf, 0, text.len) != nullptr; });
  header.value_count = uint32_t(texts.size());
  header.id_count = uint32_t(id_count);
  for(uint64_t block = 0; block != block_count; ++block)
  {
    uint64_t const first = block * block_size;
    uint64_t const check = hash_of({ out.data() + body_start + first, size_t(std::min<uint64_t>(block_size, body_size - first)) });
    std::memcpy(out.data() + header_size + block * block_check_size, &check, block_check_size);
  }
  std::memcpy(out.data(), &header, header_size);
  header.body_hash = check_of(out.data(), block_count);
  std::memcpy(out.data(), &header, header_size);
  return out;
}

std::unique_ptr<reader_t> reader_t::open(std::string const& path, files_t const& files, check_t check)
{
  std::span<char const> const offsets = files.offsets;
  std::span<char const> const strings = files.strings;
  // An empty file is damage too, but not worth the mapping's warning.
  struct stat status;
  if(::stat(path.c_str(), &status) != 0 || status.st_size < off_t(header_size))
    return nullptr;
  std::unique_ptr<reader_t> reader(new reader_t());
  reader->_map = std::make_unique<vez::strict_io::file_mmap_t>(path);
  char const* const bytes = reader->_map->data();
  uint64_t const size = reader->_map->size();
  if(!bytes || size < header_size)
    return nullptr;
  header_t header;
  std::memcpy(&header, bytes, header_size);
  if(std::memcmp(header.magic, magic, magic_size) != 0)
    return nullptr;
  uint64_t const body_size = body_size_for(header.value_count, header.id_count);
  uint64_t const block_count = block_count_for(body_size);
  uint64_t const body_start = header_size + block_count * block_check_size;
  if(size != body_start + body_size)
    return nullptr;
  // The cover must lie inside the column's committed files, and be them.
  if(header.offsets_size % record_size != 0 || header.offsets_size > offsets.size() || header.strings_size > strings.size())
    return nullptr;
  if(check_of(bytes, block_count) != header.body_hash)
    return nullptr;
  // The files it was written for need no reading; others (copied, or
  // where no time of birth is kept) must hold the same bytes.
  bool const same_files = header.offsets_identity != identity_t{} && header.strings_identity != identity_t{}
    && identity_of(files.offsets_path) == header.offsets_identity && identity_of(files.strings_path) == header.strings_identity;
  if(!same_files
    && (hash_of(offsets.first(header.offsets_size)) != header.offsets_hash
      || hash_of(strings.first(header.strings_size)) != header.strings_hash))
    return nullptr;
  reader->_strings = strings.data();
  reader->_covered_records = header.offsets_size / record_size;
  reader->_value_count = header.value_count;
  reader->_id_count = header.id_count;
  reader->_in_hstrcmp_order = header.without_nul == 1;
  reader->_block_checks = bytes + header_size;
  reader->_body = bytes + body_start;
  reader->_body_size = body_size;
  reader->_checked_blocks.assign(size_t(block_count + 63) / 64, 0);
  reader->_entries = reader->_body;
  reader->_ids = reader->_entries + entry_size * header.value_count;
  reader->_by_place = reader->_ids + sizeof(int32_t) * uint64_t(header.id_count);
  reader->_strings_size = header.strings_size;
  if(check == check_t::whole && (!reader->checked(reader->_body, body_size) || !reader->structure_holds()))
    return nullptr;
  return reader;
}

reader_t::~reader_t() = default;

bool reader_t::structure_holds() const
{
  // Each value's text inside the cover, its ids in turn behind the last.
  uint64_t next_id = 0;
  for(size_t i = 0; i != _value_count; ++i)
  {
    entry_t entry;
    std::memcpy(&entry, _entries + entry_size * i, entry_size);
    if(uint64_t(entry.first) + entry.length > _strings_size || entry.ids_begin != next_id)
      return false;
    next_id += entry.id_count;
  }
  if(next_id != _id_count)
    return false;
  // Every value once, in the order its text lies.
  uint64_t previous_place = 0;
  for(size_t i = 0; i != _value_count; ++i)
  {
    uint32_t index;
    std::memcpy(&index, _by_place + sizeof(uint32_t) * i, sizeof(uint32_t));
    if(index >= _value_count)
      return false;
    entry_t entry;
    std::memcpy(&entry, _entries + entry_size * index, entry_size);
    uint64_t const place = (uint64_t(entry.first) << 32 | entry.length) + 1;
    if(place <= previous_place)
      return false;
    previous_place = place;
  }
  return true;
}


// Kept out of line: inlined, its loop made every read save registers.
[[gnu::noinline]] bool reader_t::check_blocks(uint64_t offset, uint64_t size) const
{
  if(size == 0)
    return true;
  for(uint64_t block = offset / block_size; block <= (offset + size - 1) / block_size; ++block)
  {
    uint64_t& word = _checked_blocks[size_t(block / 64)];
    uint64_t const bit = uint64_t(1) << (block % 64);
    if(word & bit)
      continue;
    uint64_t const begin = block * block_size;
    uint64_t expected;
    std::memcpy(&expected, _block_checks + block * block_check_size, block_check_size);
    if(hash_of({ _body + begin, size_t(std::min<uint64_t>(block_size, _body_size - begin)) }) != expected)
    {
      _damaged = true;
      return false;
    }
    word |= bit;
  }
  return true;
}

bool reader_t::read_entry(size_t index, void* entry) const
{
  if(index >= _value_count || !checked(_entries + entry_size * index, entry_size))
  {
    _damaged = true;
    return false;
  }
  std::memcpy(entry, _entries + entry_size * index, entry_size);
  return true;
}

std::span<int32_t const> reader_t::all_ids() const
{
  if(!checked(_ids, sizeof(int32_t) * uint64_t(_id_count)))
    return {};
  return { reinterpret_cast<int32_t const*>(_ids), _id_count };
}

header_string_t reader_t::text(size_t index) const
{
  entry_t entry;
  if(!read_entry(index, &entry))
    return header_string_t(_strings, 0);
  if(uint64_t(entry.first) + entry.length > _strings_size)
  {
    _damaged = true;
    return header_string_t(_strings, 0);
  }
  return header_string_t(_strings + entry.first, entry.length);
}

size_t reader_t::end_of_run(ks::function_ref<bool(header_string_t const&)> test, bool leading) const
{
  size_t low = 0;
  size_t high = _value_count;
  while(low < high)
  {
    size_t const middle = low + (high - low) / 2;
    if(test(text(middle)) == leading)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

void reader_t::for_each_containing(std::string_view bytes, ks::function_ref<void(size_t index)> visit) const
{
  // Every place the bytes stand in the strings file, in turn, against the
  // texts in the order they lie: a value whose text holds a place is
  // visited once.
  if(bytes.empty() || _value_count == 0)
    return;
  char const* const begin = _strings;
  char const* const end = _strings + _strings_size;
  // The places are found by the constant's least common byte in a sample
  // of the texts, each compared whole.
  constexpr size_t sample_size = 4096;
  uint32_t counts[256] = {};
  for(char const* at = begin; at != std::min(end, begin + sample_size); ++at)
    ++counts[static_cast<unsigned char>(*at)];
  size_t key = 0;
  for(size_t i = 1; i != bytes.size(); ++i)
  {
    if(counts[static_cast<unsigned char>(bytes[i])] < counts[static_cast<unsigned char>(bytes[key])])
      key = i;
  }
  size_t cursor = 0;
  char const* cursor_text = text(place_order(0)).buf;
  size_t last_visited = SIZE_MAX;
  for(char const* at = begin + key; at + (bytes.size() - key) <= end;)
  {
    auto const* const key_at = static_cast<char const*>(std::memchr(at, bytes[key], size_t(end - at)));
    if(!key_at)
      break;
    at = key_at + 1;
    char const* const found = key_at - key;
    if(found + bytes.size() > end || std::memcmp(found, bytes.data(), bytes.size()) != 0)
      continue;
    uint64_t const place = uint64_t(found - begin);
    // The last text that begins at or before the place.
    while(cursor + 1 < _value_count)
    {
      char const* const next = text(place_order(cursor + 1)).buf;
      if(next - begin > ptrdiff_t(place))
        break;
      // The places ascend: a text that lies before the last is damage.
      if(next < cursor_text)
        _damaged = true;
      cursor_text = next;
      ++cursor;
    }
    size_t const index = place_order(cursor);
    header_string_t const holder = text(index);
    if(holder.buf - begin <= ptrdiff_t(place) && place + bytes.size() <= uint64_t(holder.buf - begin) + holder.len
      && index != last_visited)
    {
      visit(index);
      last_visited = index;
    }
  }
}

size_t reader_t::place_order(size_t rank) const
{
  uint32_t index;
  char const* const at = _by_place + sizeof(uint32_t) * rank;
  if(!checked(at, sizeof(uint32_t)))
    return 0;
  std::memcpy(&index, at, sizeof(uint32_t));
  if(index >= _value_count)
  {
    _damaged = true;
    return 0;
  }
  return index;
}

std::span<int32_t const> reader_t::ids(size_t index) const
{
  entry_t entry;
  if(!read_entry(index, &entry))
    return {};
  if(uint64_t(entry.ids_begin) + entry.id_count > _id_count)
  {
    _damaged = true;
    return {};
  }
  char const* const first = _ids + sizeof(int32_t) * uint64_t(entry.ids_begin);
  if(!checked(first, sizeof(int32_t) * uint64_t(entry.id_count)))
    return {};
  return { reinterpret_cast<int32_t const*>(first), entry.id_count };
}

} // namespace column_values
