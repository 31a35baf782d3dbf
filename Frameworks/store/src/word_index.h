#pragma once
// The word index of body text: for every word of the paragraph columns
// ("#unquoted", "#quoted" and their "#lc" companions) and of the lower-cased
// subjects ("subject#lc") the body-part ids whose values in that column hold
// it. A substring search of one of those columns reads the ids of the words
// that contain its constant instead of every paragraph or subject of the
// store.
//
// A word is a longest run of ASCII letters and digits and bytes of 0x80 or
// above (so any UTF-8 sequence), kept with its ASCII letters lowered. Every
// other byte separates words. A constant made only of such bytes (one word,
// is_one_word) can only occur inside one word of a value, also when the
// search folds ASCII case (folding never turns a separator into a word byte
// or back), so the parts holding a word that contains the lowered constant
// are all the parts that can match. For a search that folds ASCII case and
// nothing else (the comparison's own folding: comparison_query.h) they are
// also exactly the parts that do match, except the parts whose values
// changed after they were indexed (changed_parts: the words of their old
// values stay in the segments): there the index decides, and only those
// parts compare their values. A constant with separators gives, for each of
// its runs of word bytes, the parts of the words containing that run, and
// keeps the parts found for every run: the runs must still be adjacent, so
// those parts compare their values. A case-sensitive search compares them
// too. A constant without any word byte cannot use the index.
//
// The index also keeps each part's parent as the column "#parent-body-part"
// gave it when the part was indexed, so that the climb from the matching
// parts to their messages reads only the matches' entries instead of the
// whole parent column. A part whose parent value was cleared, or which got
// a second one, is a changed part: its parent is the column's to tell.
//
// Files, in the folder "Words" of the store folder:
//
//   <n>.words    one segment: "KSWORDS2", the number of words (uint32),
//                the parents' first id, their count and their offset
//                (uint32 each), their hash (uint64, FNV-1a over the
//                uint32 values; checked at their first use), per word in byte order four uint32 (word
//                offset, word length, ids offset, ids length), the words,
//                then each word's ids ascending as LEB128 differences from
//                the previous id (from 0), then the parents: one uint32 per
//                id from the first on (0: none known to this segment).
//                Little-endian; written once, never changed. Each word is
//                stored behind one byte naming its column (1 to 5, in the
//                order above).
//   Index.plist  the commit point: "version" ("3"), "segments" (the
//                segment numbers, oldest first, separated by spaces),
//                "nextSegment", "largestUsedBodyPartID" (the store's
//                largest id when the index was saved) and "changedParts"
//                (the changed parts, as decimal ids separated by spaces).
//
// Words added since the last save are kept in memory; a save writes them as
// a new segment and merges the newest segments while the older of the last
// two is at most twice the size of the newer (a few segments at any size).
// Everything is written through the store's crash-safe save, in the same
// save as the column values it describes: after a crash the index and the
// columns are both of the last completed save. Ids removed from the store
// stay in the segments until the store folds its removal log (their values
// are dead meanwhile, so they climb to no message and are in no column's set
// of messages); the fold has every segment that names them written anew
// without them (drop_ids), in the save that writes the fold's clear records.
//
// An index that cannot be trusted (missing, unreadable, another version, or
// saved with a largest id other than the store's: a program without the index
// added messages) is not used: it is built again from the columns when the
// first search needs it, and saved with the next save. So is one whose
// changed parts grow past a limit (a rebuild forgets them). A store that
// opens empty starts with an empty index.
//
// Main thread only, like the store. The words of the values added are put
// into the unsaved words on a helper thread, in the order the values came
// (a copy of each value is handed over in batches): tokenizing and hashing
// the paragraphs of an import would otherwise be a quarter of the main
// thread's add. Everything that reads the unsaved words (a search, a save,
// a discard) first waits until the helper has taken in every value handed
// to it; between those moments only the helper touches them.
#include <store/database_header_oracle.h>
#include <store/unsaved_words.h>

#include <foundation/flat_set.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace atomic_saving {
class atomic_saving_t;
}
class oracle_manager_t;

namespace words {

// Letters and digits of ASCII, and every byte of a longer UTF-8 sequence:
// looked up, as every byte of every paragraph added is.
inline constexpr std::array<bool, 256> word_bytes = [] {
  std::array<bool, 256> table{};
  for(int c = 0; c != 256; ++c)
    table[size_t(c)] = c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return table;
}();

inline bool is_word_byte(unsigned char c)
{
  return word_bytes[c];
}

// Calls `function` with each word of the text, as it stands in the text.
template <typename F>
void for_each_word(std::string_view text, F&& function)
{
  size_t at = 0;
  size_t const size = text.size();
  while(at < size)
  {
    while(at < size && !is_word_byte(static_cast<unsigned char>(text[at])))
      ++at;
    size_t const start = at;
    while(at < size && is_word_byte(static_cast<unsigned char>(text[at])))
      ++at;
    if(at > start)
      function(text.substr(start, at - start));
  }
}

} // namespace words

class word_index_t {
public:
  // `database_path` is the store folder ("…/Database.noindex/"); the files
  // are saved under `saved_prefix` ("Database.noindex/Words/"), relative to
  // the folder of the crash-safe save.
  word_index_t(std::string database_path, std::string saved_prefix);
  ~word_index_t();
  word_index_t(word_index_t const&) = delete;
  word_index_t& operator=(word_index_t const&) = delete;

  // Whether the column of this field feeds the index.
  // The fields it indexes, in the order of their tags.
  static std::span<char const* const> indexed_fields();
  static bool indexes_field(std::string_view name);

  // Reads the committed index at the store's open (see above); removes
  // segment files no commit names. With `empty_store` and nothing to read,
  // the index starts empty and built.
  void open(int32_t largest_used_id, bool empty_store);
  bool built() const { return _built; }
  // Builds the index when it is not: installed by the store, which owns
  // the columns it reads.
  std::function<void()> builder;
  // Told whenever the index gains something to save.
  std::function<void()> changed;
  // Indexes every live value of the columns, and the parents of the parent
  // column when there is one (the store's builder calls it).
  void build_from(std::vector<header_oracle_t*> const& columns, header_oracle_t* parents);

  // What a column of the field tells the index (the values it stores and
  // clears); null for a field the index does not serve. Owned by the index.
  column_value_listener_t* listener_for(std::string_view field);
  // What the parent column tells the index. Owned by the index.
  column_value_listener_t* parent_listener();
  static bool is_parent_field(std::string_view name);

  // The part's parent as the parent column holds it (0 for none), or
  // nothing when the index cannot tell (not built, the part changed, an
  // entry that cannot be one): then the column answers.
  std::optional<int32_t> indexed_parent(int32_t id) const;
  // The same for each of the ids, -1 where the index cannot tell.
  void indexed_parents(std::vector<int32_t> const& ids, std::vector<int32_t>& parents) const;

  // Whether the constant is all word bytes (see above), and not empty.
  static bool is_one_word(std::string_view constant);
  // The body-part ids whose values of `field` may contain `constant` (with
  // ASCII case folded), building the index first if need be; nothing when
  // the constant holds no word byte or the field is not indexed.
  std::optional<id_set_t> candidates(std::string_view field, std::string_view constant);
  // Parts whose values of an indexed column were cleared since they were
  // indexed: the words of their old values may still name them.
  id_set_t const& changed_parts() const { return _changed_parts; }

  // Writes what was added since the last save (and the merges it calls
  // for) into the save, with the index's commit point.
  void save(atomic_saving::atomic_saving_t& saving, int32_t largest_used_id);
  // The ids left the store for good (a fold of its removal log): their
  // words and parents leave the segments, which are written anew with the
  // next save, so that the index follows what the store holds instead of
  // everything it ever held. `ids` ascending.
  void drop_ids(std::vector<int32_t> const& ids);

  // For tests: the first (id, word) of an indexed value that the index
  // does not give for that word, or nothing when the index holds every word.
  std::optional<std::pair<int32_t, std::string>> find_missing_word(std::vector<header_oracle_t*> const& columns);
  // For tests: the first of the stored parts that the index gives another
  // parent than the parent column does (not knowing one is sound).
  std::optional<int32_t> find_wrong_parent(header_oracle_t* parents, id_set_t const& parts) const;
  size_t segment_count() const { return _segments.size(); }
  // For tests: how many segments are read from memory, not from their files.
  size_t segments_in_memory() const;
  // How many searches the index answered, and how many of them it decided
  // (a search tells it so).
  size_t searches() const { return _searches; }
  size_t decided_searches() const { return _decided; }
  void note_decided() { ++_decided; }

private:
  struct segment_t;
  class column_t;
  class parent_column_t;
  using parents_t = std::unordered_map<int32_t, int32_t>;

  struct feed_t;

  // The column's tag byte (1 to 5), or 0 for a field not indexed.
  static char tag_for(std::string_view field);
  // Queues the text's words for the unsaved words (see above).
  void add_words(char tag, int32_t id, std::string_view text);
  // Returns once every queued word is in the unsaved words.
  void settle() const;
  void value_added(char tag, int32_t id, header_string_t const& value);
  void values_cleared(int32_t id);
  void parent_added(int32_t id, header_string_t const& value);
  // The parent the segments or the unsaved parents give, 0 when none does,
  // nothing when the segment that would tell is damaged.
  std::optional<int32_t> stored_parent(int32_t id) const;
  // Appends the ids of the column's words containing `run` (lower case;
  // with `whole_word` only the word equal to it), over all segments and the
  // unsaved words, sorted and once each; false for a damaged segment.
  bool ids_for_run(char tag, std::string_view run, bool whole_word, std::vector<int32_t>& found) const;
  // Forgets the index (its files go with the next save) until it is built.
  void discard();
  // Merges the two newest segments; false (the index discarded) when one
  // of them is damaged.
  bool merge_newest();
  // The segment without the ids' words and parents: null when nothing of
  // them is in it, or when it is damaged (`damaged` set).
  std::shared_ptr<segment_t> without_ids(segment_t const& segment, std::vector<int32_t> const& ids, bool& damaged);
  // The segments of these numbers, written and committed, are read from
  // their files from now on instead of the buffers the save was given.
  void read_from_files(std::vector<uint32_t> const& numbers);
  void report_change();

  std::string _database_path;
  std::string _saved_prefix;
  bool _built = false;
  bool _changed = false;
  uint32_t _next_segment = 1;
  std::vector<std::shared_ptr<segment_t>> _segments;
  std::vector<std::string> _obsolete_files;
  // The text of "Index.plist" the last save wrote (empty before the first).
  std::string _saved_index_text;
  words::unsaved_words_t _pending;
  parents_t _pending_parents;
  id_set_t _changed_parts;
  // Discarded since the last save: the commit point on disk goes.
  bool _forget_on_disk = false;
  std::vector<std::unique_ptr<column_t>> _columns;
  std::unique_ptr<parent_column_t> _parent_listener;
  size_t _searches = 0;
  size_t _decided = 0;
  // What a save's completion holds to know the index still exists.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
  // Last: it goes first, while the unsaved words it fills still exist.
  std::unique_ptr<feed_t> _feed;
};
