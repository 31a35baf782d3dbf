#pragma once
// The distinct values of a stored column, each with the ids that hold it: a
// comparison over every message of the store ("from ~ anna", "#flags !~
// seen", "#date-sent > '2025-06-01'") tests each distinct text once and
// takes its ids, instead of testing every record of the column. Senders,
// flags and mailboxes repeat over thousands of messages; even where most
// values differ (subjects, dates) the texts lie packed, one test each, with
// no record to walk.
//
// The file, "Headers/<name>.values" beside the column's files
// (header_file_name.h), describes the column's files up to sizes it names
// (its cover), little-endian:
//
//    0  "KSVALUE2"
//    8  uint64  offsets bytes covered (whole 12-byte records)
//   16  uint64  strings bytes covered
//   24  uint64  CityHash64 of those offsets bytes
//   32  uint64  CityHash64 of those strings bytes
//   40  uint64  the offsets file's inode, 48 uint64 its time of birth (ns)
//   56  uint64  the strings file's inode, 64 uint64 its time of birth (ns)
//               (0 where the file system keeps no time of birth)
//   72  uint32  number of distinct values
//   76  uint32  number of ids
//   80  uint32  1 when no text holds a NUL byte, else 0; 84 uint32 0
//   88  uint64  the file's check: CityHash64 of the 88 bytes before it
//               times 0x9E3779B97F4A7C15, xor CityHash64 of the blocks'
//               checks that follow
//   96  uint64 per block of 4,096 bytes of the body (the last one shorter):
//       CityHash64 of the block
//       then the body: per value, in byte order of the texts: uint32 offset
//       of the text in the strings file, uint32 its length, uint32 index of
//       its first id, uint32 its number of ids;
//       then the ids, int32, ascending within each value;
//       then uint32 per value: the values' numbers (in the order above) in
//       the order their texts lie in the strings file.
//
// A block is checked when an answer first reads from it, not at the open:
// a date range reads a run of a few thousand of a hundred thousand values,
// and hashing the whole file was most of its cold answer.
//
// The live values of the covered records (clear records applied) are in
// it, of removed ids too: those are dead whatever the files say, and their
// owner leaves them out as it leaves them out of a walk.
//
// It is written by the column's save, on the save queue, from the files the
// save has just appended to, and committed by the same crash-safe save as
// the column's ".plist": after a crash both are of the last completed save.
// Records appended after the cover are read from the offsets file at each
// use (the column's changes since, in order); the file is written again
// once they pass an eighth of the cover, and at every rewrite of the
// column's files. Its owner trusts it only when it checks out against the
// files as they are: whole (its own hash, and each block's as it is read),
// of this format, and covering
// what the column's files still begin with. The column's files are only
// ever appended to until a rewrite replaces them by new ones, so the same
// files (inode and time of birth) begin as they did; other files (copied,
// or on a file system that keeps no time of birth) must hash as recorded
// over both covered prefixes. So a column rewritten by a program that
// keeps no such file is not taken for the one described. An untrusted,
// damaged or missing file is never an answer: the column is walked as
// before, and the next save writes the file anew.
//
// Which columns have one: indexes_field. Thread: any (one column's file is
// read on the main thread and written on the save queue, whose commits
// the main thread waits for before it reads).
#include <store/body_header_string.h>

#include <foundation/function_ref.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vez::strict_io {
class file_mmap_t;
}

namespace column_values {

// Whether a column of this name keeps a values file: the lower-cased
// companions of addresses and subjects, and the pseudo-headers that
// mailboxes and searches compare (flags, mailbox, dates).
bool indexes_field(std::string_view name);

// The file's path beside the column's files.
std::string path_for(std::string const& database_path, std::string_view field_name);

// The column's files as committed: their paths and their committed bytes.
struct files_t {
  std::string const& offsets_path;
  std::string const& strings_path;
  std::span<char const> offsets;
  std::span<char const> strings;
};

// The file's content for `slots`: the live values of the column's committed
// records, in id order (each id's in file order), pointing into the
// committed strings. The slots go as soon as they are read: the caller
// moves them in.
std::vector<char> encode(std::vector<body_header_string_t> slots, files_t const& files);

// The body is checked a block of this many bytes at a time.
inline constexpr uint64_t block_size = 4096;

// A file checked against the column's committed files.
class reader_t {
public:
  // What the open checks beside the header, the blocks' checks and its
  // cover: every block and every value's entry and place (whole), or only
  // the blocks, entries and places an answer reads, as it reads them
  // (damaged() tells).
  enum class check_t { whole, as_read };
  // Null when the file is missing, damaged, of another format or does not
  // describe the first bytes of the column's committed files.
  static std::unique_ptr<reader_t> open(std::string const& path, files_t const& files, check_t check = check_t::whole);
  ~reader_t();
  reader_t(reader_t const&) = delete;
  reader_t& operator=(reader_t const&) = delete;

  // The records it covers: those behind them are not in it.
  uint64_t covered_records() const { return _covered_records; }
  // The distinct texts in byte order (pointing into the strings file), and
  // the ids holding each, ascending.
  size_t value_count() const { return _value_count; }
  header_string_t text(size_t index) const;
  std::span<int32_t const> ids(size_t index) const;
  // Whether no text holds a NUL byte: then hstrcmp orders the texts as they
  // lie, and the texts that compare below a constant come first.
  bool in_hstrcmp_order() const { return _in_hstrcmp_order; }
  // How many texts from the first compare as the first does under `test`,
  // an order with a constant (`leading` says whether the first passes it):
  // where the run of passing texts ends or begins, found by halving.
  size_t end_of_run(ks::function_ref<bool(header_string_t const&)> test, bool leading) const;
  // Every value's ids, one value after the other.
  std::span<int32_t const> all_ids() const;
  // Whether an entry or place read since the open (check_t::as_read) lay
  // outside the file or its cover, or in a block that fails its check:
  // what was read from it is no answer. Such an entry reads as an empty
  // text without ids.
  bool damaged() const { return _damaged; }
  // Calls `visit` once with the number of each value whose text holds
  // `bytes`, from one search of the strings file.
  void for_each_containing(std::string_view bytes, ks::function_ref<void(size_t index)> visit) const;

private:
  reader_t() = default;

  std::unique_ptr<vez::strict_io::file_mmap_t> _map;
  char const* _strings = nullptr;
  uint64_t _covered_records = 0;
  size_t _value_count = 0;
  size_t _id_count = 0;
  bool _in_hstrcmp_order = false;
  char const* _block_checks = nullptr;
  char const* _body = nullptr;
  uint64_t _body_size = 0;
  char const* _entries = nullptr;
  char const* _ids = nullptr;
  char const* _by_place = nullptr;
  uint64_t _strings_size = 0;

  size_t place_order(size_t rank) const;
  // Whether the blocks holding [first, first + size) of the body check out;
  // each is hashed once. Inline for the one block already checked: a run
  // of dates asks it twice for each of thousands of values.
  bool checked(char const* first, uint64_t size) const
  {
    uint64_t const offset = uint64_t(first - _body);
    uint64_t const block = offset / block_size;
    if(size != 0 && block == (offset + size - 1) / block_size && ((_checked_blocks[size_t(block / 64)] >> (block % 64)) & 1))
      return true;
    return check_blocks(offset, size);
  }
  bool check_blocks(uint64_t offset, uint64_t size) const;
  bool read_entry(size_t index, void* entry) const;
  // Every entry inside the cover and the ids, and every place once in order.
  bool structure_holds() const;

  mutable bool _damaged = false;
  mutable std::vector<uint64_t> _checked_blocks;
};

} // namespace column_values
