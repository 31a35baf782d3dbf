/*
 * Judges a store by reading its files and comparing them with the committed sizes and with each
 * other. The search goes from the columns to the removal log and then to the id sets, and stops at
 * the first damage, so each later step can rely on what the earlier ones have proved. While
 * checking "#source" and "#root-body-part" the column pass also collects the ids that still have a
 * value. Once the removed ids are taken out, these are looked up in the sets, which is how a
 * shortened or lost set shows. A single column can be checked alone, by the same code but without
 * collecting ids.
 */
#include "store_check.h"
#include "header_file_name.h"
#include "removed_ids.h"

#include <foundation/file_mmap.h>
#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/plist.h>
#include <foundation/text.h>
#include <platform/read_all.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Records and ids are copied from the files straight into integers, with no byte swapping.
static_assert(std::endian::native == std::endian::little, "store files are little-endian");

namespace store_check {

namespace {

constexpr uint32_t record_size = 12;
constexpr char temp_suffix[] = "_temp";

// One record as it lies in ".offsets". The text is the bytes from `first` up to but not including
// `last`, and `last` is the position of its newline: 0 and 4 mean four bytes of text with the
// newline at position 4. An empty text has `first` equal to `last`.
struct record_t {
  int32_t id;
  uint32_t first;
  uint32_t last;
};
// Padding would shift every record after the first when the file's bytes are copied over an array
// of these.
static_assert(sizeof(record_t) == record_size);

// Any failure of stat gives nothing, so a file that cannot be reached counts as missing here.
std::optional<uint64_t> size_of(std::string const& path)
{
  struct stat st;
  if(::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return uint64_t(st.st_size);
}

// At most `size` bytes from the start of the file; nothing when it cannot be
// opened.
std::optional<std::string> read_start(std::string const& path, uint64_t size)
{
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if(fd == -1)
    return std::nullopt;
  std::string bytes(size, '\0');
  // Cut to what was really read. Callers compare the length with the one they asked for, which is
  // how a file that ends early is noticed.
  bytes.resize(vez::file::read_all(fd, bytes.data(), size));
  ::close(fd);
  return bytes;
}

// A committed size as the column writes it: a number, or its decimal text
// in the old-style text form.
std::optional<uint64_t> size_value(plist::dictionary_t const& dictionary, char const* key)
{
  auto const found = dictionary.find(key);
  if(found == dictionary.end())
    return std::nullopt;
  // The cast undoes the sign of a size of 2 GiB or more kept in 32 bits: -2147483648 is read as
  // 2147483648.
  if(int32_t const* number = std::get_if<int32_t>(&found->second))
    return uint64_t(uint32_t(*number));
  if(uint64_t const* large = std::get_if<uint64_t>(&found->second))
    return *large <= UINT32_MAX ? std::optional<uint64_t>(*large) : std::nullopt;
  std::string const* text = std::get_if<std::string>(&found->second);
  // Digits only, and at most ten of them, so std::stoull below can neither throw nor overflow. Ten
  // digits can still be too large: 9999999999 gets past this line and is refused by the UINT32_MAX
  // comparison.
  if(!text || text->empty() || text->size() > 10 || !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t const value = std::stoull(*text);
  return value <= UINT32_MAX ? std::optional<uint64_t>(value) : std::nullopt;
}

struct column_files_t {
  std::string label;  // "Headers/<stem>", for the report
  std::string plist;
  std::string cache;
  std::string offsets;
};

column_files_t files_of(std::string const& database_folder, std::string const& stem)
{
  std::string const base = database_folder + "Headers/" + stem;
  return { "Headers/" + stem, base + ".plist", base + ".cache", base + ".offsets" };
}

// The data file the open will use: a compaction whose commit never happened
// left the committed file under "_temp", and the open puts it back.
std::string file_in_use(std::string const& path)
{
  // The mere presence of the "_temp" file decides, even when it is empty: size_of returns an
  // optional, and it is tested for having a value, not for being above 0.
  std::string const temp = path + temp_suffix;
  return size_of(temp) ? temp : path;
}

// Checks one column; `live` (when given) receives the ids that end with a
// value, ascending.
std::optional<std::string> check_column(column_files_t const& files, std::vector<int32_t>* live)
{
  // Each file is chosen by itself, so one may come from "_temp" while the other does not.
  std::string const cache = file_in_use(files.cache);
  std::string const offsets = file_in_use(files.offsets);
  std::optional<uint64_t> const cache_size = size_of(cache);
  std::optional<uint64_t> const offsets_size = size_of(offsets);
  // A missing file and an empty one are alike here: neither holds data.
  bool const holds_data = cache_size.value_or(0) != 0 || offsets_size.value_or(0) != 0;

  uint64_t committed_strings = 0;
  uint64_t committed_offsets = 0;
  std::optional<uint64_t> const plist_size = size_of(files.plist);
  if(!plist_size)
  {
    // Written before the column's first data, so a column with data has it.
    if(holds_data)
      return files.label + ".plist is missing while its data files hold values";
    return std::nullopt;
  }
  if(*plist_size == 0)
  {
    if(holds_data)
      return files.label + ".plist is empty while its data files hold values";
    return std::nullopt;
  }
  plist::dictionary_t const committed = plist::load(files.plist);
  std::optional<uint64_t> const strings = size_value(committed, "stringsFileSize");
  // The offsets size must be whole records: 240 bytes are 20 records, 250 would end inside the
  // 21st.
  std::optional<uint64_t> const records = size_value(committed, "offsetsFileSize");
  if(!strings || !records || *records % record_size != 0)
    return files.label + ".plist is unreadable (no committed sizes)";
  committed_strings = *strings;
  committed_offsets = *records;

  std::string const offsets_label = files.label + ".offsets";
  std::string const cache_label = files.label + ".cache";
  if(committed_offsets != 0 && !offsets_size)
    return offsets_label + " is missing";
  // The size can be dereferenced in the message: a missing file with a committed size above 0 has
  // returned already, and with a committed size of 0 this comparison is false. The same holds for
  // the cache below.
  if(offsets_size.value_or(0) < committed_offsets)
    return text::format("%s is shorter than committed (%llu < %llu bytes)", offsets_label.c_str(),
      static_cast<unsigned long long>(*offsets_size), static_cast<unsigned long long>(committed_offsets));
  if(committed_strings != 0 && !cache_size)
    return cache_label + " is missing";
  if(cache_size.value_or(0) < committed_strings)
    return text::format("%s is shorter than committed (%llu < %llu bytes)", cache_label.c_str(),
      static_cast<unsigned long long>(*cache_size), static_cast<unsigned long long>(committed_strings));
  // Without committed records there is no value to check, and `live` gets no ids.
  if(committed_offsets == 0)
    return std::nullopt;

  // Only the committed part is read, so bytes behind it are not judged.
  std::optional<std::string> const bytes = read_start(offsets, committed_offsets);
  if(!bytes || bytes->size() != committed_offsets)
    return offsets_label + " cannot be read";
  std::vector<record_t> records_read(committed_offsets / record_size);
  std::memcpy(records_read.data(), bytes->data(), committed_offsets);

  std::optional<vez::strict_io::file_mmap_t> strings_map;
  // Without committed strings nothing is mapped. The loop below then never reaches for the map, as
  // no value record can have `last` below 0.
  if(committed_strings != 0)
  {
    strings_map.emplace(cache);
    if(!strings_map->data())
      return cache_label + " cannot be read";
  }
  // A later record of an id overrides an earlier one, so only the last state counts: a value for
  // id 7 followed by a clear record for 7 leaves 7 out of `live`.
  std::unordered_map<int32_t, bool> has_value;
  for(size_t i = 0; i != records_read.size(); ++i)
  {
    record_t const& record = records_read[i];
    // A cleared value is written as 1 to 0, which no real range can be, as `first` is never above
    // `last` there.
    bool const clear = record.first == 1 && record.last == 0;
    // This must come before the newline check: it keeps `last` inside the committed strings, and
    // so inside the mapped file.
    if(record.id <= 0 || (!clear && !(record.first <= record.last && record.last < committed_strings)))
      return text::format("%s holds an impossible record at index %zu (id %d, %u to %u)", offsets_label.c_str(), i,
        record.id, record.first, record.last);
    if(!clear && strings_map->data()[record.last] != '\n')
      return text::format("%s does not match its offsets (the value of record %zu has no newline behind it)",
        cache_label.c_str(), i);
    if(live)
      has_value[record.id] = !clear;
  }
  if(live)
  {
    for(auto const& [id, valued] : has_value)
    {
      if(valued)
        live->push_back(id);
    }
    // The map gives its ids in no set order, while the set difference in find_damage needs them
    // ascending.
    std::sort(live->begin(), live->end());
  }
  return std::nullopt;
}

// The ids of one set file (ascending), or the damage found.
std::optional<std::string> read_set(std::string const& database_folder, char const* name, std::vector<int32_t>& ids)
{
  std::string const path = database_folder + "Sets/" + name + ".ids";
  std::string const label = std::string("Sets/") + name + ".ids";
  // A missing set file leaves `ids` empty and is not reported here. If it held anything that
  // matters, the comparisons at the end of find_damage find ids that no set holds.
  std::optional<uint64_t> const size = size_of(path);
  if(!size)
    return std::nullopt;
  // Ids take four bytes each: 10 bytes would be two ids and half of a third.
  if(*size % 4 != 0)
    return text::format("%s ends inside an id (%llu bytes)", label.c_str(), static_cast<unsigned long long>(*size));
  std::optional<std::string> const bytes = read_start(path, *size);
  if(!bytes || bytes->size() != *size)
    return label + " cannot be read";
  ids.resize(*size / 4);
  std::memcpy(ids.data(), bytes->data(), *size);
  for(size_t i = 0; i != ids.size(); ++i)
  {
    // Strictly ascending also rules out duplicates. The binary searches in missing_from depend on
    // this order.
    if(ids[i] <= 0 || (i != 0 && ids[i] <= ids[i - 1]))
      return text::format("%s holds an impossible id at index %zu (%d)", label.c_str(), i, ids[i]);
  }
  return std::nullopt;
}

// The union of the sets, ascending and without duplicates, ready for missing_from.
std::vector<int32_t> merged(std::initializer_list<std::vector<int32_t> const*> sets)
{
  std::vector<int32_t> all;
  for(auto const* set : sets)
    all.insert(all.end(), set->begin(), set->end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

// Counts the `ids` that `set` lacks. `set` must be ascending; the order of `ids` does not matter.
size_t missing_from(std::vector<int32_t> const& ids, std::vector<int32_t> const& set)
{
  size_t missing = 0;
  for(int32_t id : ids)
    missing += std::binary_search(set.begin(), set.end(), id) ? 0 : 1;
  return missing;
}

} // namespace

std::optional<std::string> column_damage(std::string const& database_folder, std::string const& field)
{
  // No ids are collected, as only the damage is wanted.
  return check_column(files_of(database_folder, header_files::encode_field_name(field)), nullptr);
}

std::optional<std::string> find_damage(std::string const& support_folder)
{
  std::string const database_folder = support_folder + "Database.noindex/";
  if(!path::is_directory(database_folder))
    return std::nullopt;

  std::vector<int32_t> sources;
  std::vector<int32_t> subparts;
  std::string const headers = database_folder + "Headers";
  if(path::is_directory(headers))
  {
    // Every column that has a file; each is checked once.
    std::vector<std::string> stems;
    for(dirent const* entry : path::entries(headers))
    {
      std::string name = entry->d_name;
      // "_temp" goes first, so that "subject.cache_temp" becomes "subject.cache" and then the stem
      // "subject". A column with nothing but "_temp" files is thus found too.
      if(name.ends_with(temp_suffix))
        name.resize(name.size() - std::strlen(temp_suffix));
      for(char const* suffix : { ".plist", ".cache", ".offsets" })
      {
        if(name.ends_with(suffix))
          stems.push_back(name.substr(0, name.size() - std::strlen(suffix)));
      }
    }
    // A column shows up once for each of its files, and duplicates must be neighbours for
    // std::unique to drop them.
    std::sort(stems.begin(), stems.end());
    stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
    for(std::string const& stem : stems)
    {
      // Only these two columns say which messages and parts are stored; the others are checked
      // without collecting ids.
      std::vector<int32_t>* const live = stem == "#source" ? &sources : stem == "#root-body-part" ? &subparts : nullptr;
      if(std::optional<std::string> damage = check_column(files_of(database_folder, stem), live))
        return damage;
    }
  }

  // Values of removed ids are dead, whatever the columns hold.
  std::vector<int32_t> removed;
  std::string removed_damage;
  if(!removed_ids_t::read(database_folder + "Removed.ids", removed, removed_damage))
    return removed_damage;
  for(std::vector<int32_t>* live : { &sources, &subparts })
  {
    std::vector<int32_t> kept;
    kept.reserve(live->size());
    // Both ranges must be ascending: check_column sorts the live ids, and the removal log is kept
    // in that order. Live ids 3, 5 and 9 with 5 removed leave 3 and 9.
    std::set_difference(live->begin(), live->end(), removed.begin(), removed.end(), std::back_inserter(kept));
    live->swap(kept);
  }

  std::vector<int32_t> parts, new_parts, deleted_parts, msgs, new_msgs, deleted_msgs;
  struct set_file_t {
    char const* name;
    std::vector<int32_t>* ids;
  };
  // All six sets are read before any are compared, so the comparisons below work on ids known to
  // be in order.
  for(set_file_t const& set : { set_file_t{ "Parts", &parts }, set_file_t{ "NewParts", &new_parts },
        set_file_t{ "DeletedParts", &deleted_parts }, set_file_t{ "Msgs", &msgs }, set_file_t{ "NewMsgs", &new_msgs },
        set_file_t{ "DeletedMsgs", &deleted_msgs } })
  {
    if(std::optional<std::string> damage = read_set(database_folder, set.name, *set.ids))
      return damage;
  }

  // The files carry no count: a set cut short at an id boundary, or lost,
  // shows as stored messages and parts that no set holds.
  struct subset_t {
    std::vector<int32_t> const* subset;
    std::vector<int32_t> const* superset;
    char const* superset_name;
    char const* subset_name;
  };
  // A message is also a part, so its id must be in the parts set of the same kind. With 4 and 8 in
  // "Msgs" but only 4 and 5 in "Parts", one is missing.
  for(subset_t const& check : { subset_t{ &msgs, &parts, "Parts", "Msgs" }, subset_t{ &new_msgs, &new_parts, "NewParts", "NewMsgs" },
        subset_t{ &deleted_msgs, &deleted_parts, "DeletedParts", "DeletedMsgs" } })
  {
    if(size_t const missing = missing_from(*check.subset, *check.superset))
      return text::format("Sets/%s.ids lacks %zu of the messages of Sets/%s.ids (cut short or lost)", check.superset_name,
        missing, check.subset_name);
  }
  // Which of the three sets holds a stored message does not matter here, so they are searched as
  // one. The pairs were compared first, so a parts set that lacks messages is reported by its own
  // name.
  if(size_t const missing = missing_from(sources, merged({ &msgs, &new_msgs, &deleted_msgs })))
    return text::format("Sets/Msgs.ids lacks %zu of the %zu stored messages (cut short or lost)", missing, sources.size());
  if(size_t const missing = missing_from(subparts, merged({ &parts, &new_parts, &deleted_parts })))
    return text::format("Sets/Parts.ids lacks %zu stored body parts (cut short or lost)", missing);
  return std::nullopt;
}

} // namespace store_check
