#pragma once
// The stored column of one header or pseudo-header field ("subject",
// "#flags", "#parent-body-part", "subject#lc" ...). Its values survive
// restarts in three files in the folder "Headers" of the store folder,
// named after the field (header_file_name.h):
//
//   <name>.cache    the value texts, each followed by one newline byte; no
//                   header, no padding. Readers take a text's extent from its
//                   record, never from the newlines (texts may hold any byte).
//                   One text may serve many records.
//   <name>.offsets  12-byte records in the order written, little-endian:
//                     0  int32   body-part id
//                     4  uint32  first: offset of the value's first byte
//                     8  uint32  last:  offset of the newline ending it
//                                       (first + length)
//                   first = 1 and last = 0 is a clear record: it cancels
//                   every earlier record of the id. Later records of the id
//                   are live again. Clear records need no strings: those of
//                   a column without values may be committed beside an
//                   empty or missing strings file (an earlier build's
//                   rewrite of a dead column left them so).
//   <name>.plist    the commit point: "stringsFileSize" and "offsetsFileSize",
//                   the sizes of the two files as of the last completed save.
//                   Bytes behind them are not part of the column; the next
//                   start cuts them off. It exists (committing nothing)
//                   before the column's first data is written, so a column
//                   whose ".plist" is missing, empty or unreadable beside
//                   data is damaged, not cut short by a crash
//                   (store_check.h).
//
//   <name>.values  for the columns a search compares over the whole store
//                  (column_values.h): their distinct values and the ids
//                  holding each, written by a save when the records it
//                  does not cover grow past a bound, committed with the
//                  ".plist"; never needed, and never believed unless it
//                  checks out against the files.
//
// Values are only ever appended. A save appends the changes since the last
// save to the two data files at once (and has them synced to disk before the
// commit), then hands the new ".plist" to the crash-safe save, which commits
// it. The appending is the writer's: on the main thread a save only takes
// the changes (the bytes they point to stay where they are: copies never
// move, and the job holds them and the mapping), and the save queue appends
// them and adds the ".plist" before it commits, one save after the other.
// Until the commit is reported back, the main thread sees the column as
// before (the committed sizes, the changes in its slots), and slots read in
// meanwhile take those changes from the job. A write that fails (a full
// disk) cuts the files back, reports an "Error: " line and asks, as every
// write of a commit does, before the save commits anything: "Retry" writes
// the same changes again, "Quit" ends the process (the save belongs to the
// rest of its batch, which must not reach the disk without the column).
// Should a job still come back unwritten, the jobs queued behind it for the
// column write nothing, and all their changes come back in order.
//
// When too much of a column is dead (cleared records, or values copied
// into memory since the last load) a save rewrites the column into fresh
// files (compaction); the old files wait as "<file>_temp" until the save that
// commits the new sizes completes, and a start that finds them puts them
// back. Copies alone need no rewrite: the save appends them and the column
// is read again from its files, so that the slots point into the mapping.
// Both are the writer's, in the job of a save that finds none of the
// column's appends in flight (past a bound of kept copies, queued behind
// them instead): the main thread hands over the live slots (for a rewrite)
// and the copies made so far, and the writer writes the files, syncs them
// and reads the records back into fresh slots. When the commit is reported,
// the main thread takes those slots and places on them the changes made
// meanwhile (values, clears, removals), as reading the slots in does, so the
// column ends as if it had been compacted at once. While a compaction is in
// flight the column keeps its slots, values added copy their texts (they
// borrow no bytes that the compaction lets go), and a later save's job
// writes its texts anew instead of pointing into the old mapping. A column
// without slots, children or reverse map whose copies are due to go needs
// neither: its job takes the copies along and they go with its commit.
// Saves that could reach the 32-bit limits stay the main thread's, once the
// column's earlier saves are written.
//
// Offsets are 32-bit: a strings file can never pass 4 GiB. A save whose
// values would not fit compacts the column first; values that still do not
// fit are refused with an "Error: " line and forgotten (values committed
// earlier are never among them).
//
// Values added since the last load are copied into blocks that never move,
// so slot pointers stay valid as the column grows.
//
// Slots stay on disk until something reads them: the column opens without
// them and without looking at its records; the first use checks every
// committed record and finds the largest id (a walk in place, a clear, the
// slots), and the slots are read in at the first read (the values added meanwhile are placed behind
// them in the order added). Values added to new ids, the bulk of a download,
// never need the slots. A column that nothing read over its last two saves,
// from which nothing derives and that has no reverse map, frees its slots
// again once a save has written every change; the bytes it handed out stay
// mapped until its next reload, as before. So memory holds the slots of the
// columns in use, not of every column the store has. A caller that knows a
// read is coming (a long list about to open) can have a worker read the
// committed records meanwhile (`read_slots_in_background`); the first read
// takes them over only while they are still the committed ones.
//
// Removed ids: the values of an id in the store's removal log (removed_ids.h)
// are dead whatever the files say. Reading the slots in leaves them out (and
// counts their records as obsolete, for the compaction), a save appends no
// value of such an id, and the removal itself (`forget_removed`) writes
// nothing: it only forgets the slots in memory. A column without a log (a
// column opened on its own) clears as before.
#include <store/header_oracle.h>
#include <store/text_table.h>
#include <store/value_blocks.h>

#include <foundation/changes.h>
#include <foundation/plist.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vez::strict_io {
class file_mmap_t;
}
namespace column_values {
class reader_t;
}

// Hears every value stored into a column and every id whose values are
// cleared (the word index of body text keeps its words from them).
class column_value_listener_t {
public:
  virtual ~column_value_listener_t() = default;
  virtual void column_value_added(int32_t id, header_string_t const& value) = 0;
  virtual void column_values_cleared(int32_t) { }
};

class removed_ids_t;

class database_header_oracle_t : public header_oracle_t, public changes_t {
public:
  // Creates and loads the column. `database_path` is the store folder
  // (ending in "/"); `info` is the store's changes callback (called at once
  // when the column is already marked changed).
  database_header_oracle_t(std::string const& database_path, std::string const& field_name, changes_callback_info_t const& info);
  ~database_header_oracle_t() override;

  // Reads the data files again, dropping every copy (after a compaction; the
  // changes must all be written). The slots come back at once when the
  // column was read since its last save, otherwise at the next read.
  void load();

  // The id's run without its leading forgotten slots.
  range_t get_values_for_msg_id(int32_t id);
  bool exists_header(int32_t id) override;
  bool finds_ids_by_value() const override { return true; }
  // Orders ids by their first live values (hstrcmp); ids without a value
  // come first and are equal among themselves.
  bool is_less_than(int32_t a, int32_t b);
  void prepare_values_for_msg_ids(id_set_t const& ids) override;
  // The base walk, except that a walk over many ids of a column whose slots
  // wait on disk reads the values where they lie, in the mapped files,
  // instead of reading every slot in first: when the records are in id order
  // without clear records and nothing is added since (a cold search over the
  // whole store). The values, their order and the options are the base's.
  bool apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options) override;
  // The ids among `ids` with a value that passes (as a walk over them would
  // find), from the column's values file (column_values.h) and the records
  // and changes since it, while the slots wait on disk; false, with nothing
  // appended, when the file cannot answer (missing, untrusted, a save in
  // flight) or a walk is cheaper.
  // `hint` may tell where the passing values lie (header_options.h).
  // `few_ids`: answer even for ids far fewer than the records, for a reader
  // that asks once and would otherwise read every slot in for them.
  bool ids_passing_from_values(std::span<int32_t const> ids, value_predicate_t predicate, std::vector<int32_t>& passing,
    header::value_hint_t const& hint = {}, bool few_ids = false);
  // The ids among `ids` with values that pass `from` and `to` (as an "and"
  // of the two walks finds them), where `from` passes the texts from some
  // place on in hstrcmp order ("> a") and `to` those up to some place ("<
  // b"): one run of the values file between two halvings. False as above,
  // and when an id of the file may hold values on both sides of the run (it
  // holds two), where the run is not the answer.
  bool ids_between_from_values(id_set_t const& ids, value_predicate_t from, value_predicate_t to, std::vector<int32_t>& passing,
    bool few_ids = false);
  // How many answers came from the values file.
  size_t answers_from_values() const { return _answers_from_values; }
  // How many of them were ranges (ids_between_from_values).
  size_t ranges_from_values() const { return _ranges_from_values; }
  // The values file is read and checked again at its next use (after a
  // commit, a reload, or a test that changed it).
  void forget_values_file();

  // Adds a value behind the id's values (silent: no notification).
  void silent_add_header(int32_t id, std::string const& value);
  void add_header(int32_t id, std::string const& value) override;
  // Clears every value of the id; false when there was none.
  bool silent_clear_header(int32_t id);
  void clear_header(int32_t id, header::callbacks_type_t callbacks) override;
  // Replaces all values of the id by one. A negative id is fatal.
  void silent_set_header(int32_t id, std::string const& value);
  // Clears every value of the column; only inside a coalescing scope.
  void truncate();

  // The store's removal log, consulted from now on; null for none. Not owned.
  void set_removed_ids(removed_ids_t* removed) { _removed = removed; }
  // The id was removed and logged: its values leave the slots in memory
  // (when they are in), without notification and without writing anything.
  // Without a log (or for a column never saved) it is silent_clear_header.
  void forget_removed(int32_t id);
  // Queues a clear record for every id that the column may hold (the fold of
  // the removal log, and the revival of an id); marks the column changed.
  void append_clear_records(std::vector<int32_t> const& ids);
  // Whether clear records queued by append_clear_records wait to be
  // committed (unsaved, or in a save not yet committed).
  bool clear_records_pending() const;
  // Many values died at once (the fold of the removal log): reads the slots
  // in, which counts the dead records, so that a save compacts the column
  // when they are too many. Without this a column nothing reads never
  // learns its dead share and keeps the dead values on disk for ever. A
  // compaction that must wait for appends in flight is asked for again when
  // they are committed.
  void reclaim_dead_records();

  // Hands the changes to the save, whose writer appends them to the data
  // files and adds the ".plist" (both as header_oracle_t::save and as
  // changes_t::save); a compaction goes the same way. A save that could
  // reach the 32-bit limits runs here on the main thread, once the column's
  // earlier saves are written.
  void save(atomic_saving::atomic_saving_t& saving) override;
  // Saves handed to the writer whose commit was not reported back yet.
  size_t saves_in_flight() const { return _in_flight.size(); }
  // Whether one of them compacts the column.
  bool compaction_in_flight() const { return _compacting; }
  size_t dump_space_usage() override;

  std::string const& plist_path() const { return _plist_path; }
  std::string const& strings_path() const { return _strings_path; }
  std::string const& offsets_path() const { return _offsets_path; }
  std::string const& values_path() const { return _values_path; }
  uint64_t obsolete_records() const { return _obsolete_records; }
  uint64_t copied_bytes() const { return _copied_bytes; }
  uint64_t copied_values() const { return _copied_values; }
  uint64_t strings_bytes() const { return _strings_bytes; }
  size_t unsaved_change_count() const { return _unsaved_changes.size(); }
  // Whether the slots are in memory (they are read in at the first read).
  bool loaded() const { return _loaded; }
  // Starts reading the committed records into slots on a worker when the
  // slots wait on disk (nothing when they are in or coming already). The
  // first read waits for the worker and takes its slots when they still
  // describe the committed records (no save committed, no reload since),
  // leaving out the ids removed meanwhile and placing the changes made
  // meanwhile as reading them on the spot does; otherwise it reads them on
  // the spot as before.
  void read_slots_in_background() override;
  // A background read was started and not taken over or dropped yet.
  bool reading_slots_in_background() const { return _background != nullptr; }
  // It was, and the worker has finished it.
  bool background_read_finished() const;
  // How many first reads took a background read's slots (tests tell them
  // from reads on the spot).
  size_t background_reads_taken() const { return _background_reads_taken; }
  // No id above this one holds a value (on disk or added since).
  int32_t largest_id_bound();
  // Told of each value stored from now on; null for none. Not owned.
  void set_value_listener(column_value_listener_t* listener) { _value_listener = listener; }

private:
  struct written_t {
    uint32_t first;
    uint32_t last;
  };
  using written_strings_t = text_table::text_table_t<written_t>;
  // Whether a column's appends look up each text among those written
  // before: not where texts hardly ever repeat (ids, dates, trace headers),
  // as each look-up is a hash of the text and an entry kept for nothing.
  // The look-ups since the last decision, those that found their text, and
  // the texts written without looking since it.
  struct repeats_t {
    bool looks_up = true;
    uint64_t looked_up = 0;
    uint64_t found = 0;
    uint64_t unlooked = 0;
  };
  class writer_t;
  // What the writer keeps from one save of the column to the next: only the
  // save queue touches it while a save of the column is in flight.
  struct append_state_t {
    written_strings_t written;
    // A job failed: the column's jobs queued behind it write nothing until
    // the main thread has taken their changes back.
    std::atomic<bool> failed{ false };
    // The records the values file covers as this process last wrote or
    // checked it (column_values.h); unknown (-1) until the first save.
    int64_t values_cover = -1;
    // The file was due and waited for another one being written (set on
    // the save thread, taken on the main thread after the commit).
    std::atomic<bool> values_waiting{ false };
    repeats_t repeats;
  };
  struct append_job_t;
  enum class job_kind_t { append, reload, rewrite };
  enum class compaction_t { not_started, done, failed };
  static void append(append_job_t& job, atomic_saving::atomic_saving_t& saving);
  // Writes the values file into the save when it is due: the files are
  // written up to the sizes given, and `rewritten` says that they are new.
  static void refresh_values(std::string const& field_name, std::string const& values_path, std::string const& offsets_path,
    std::string const& strings_path, uint64_t offsets_size, uint64_t strings_size, bool rewritten, append_state_t& state,
    atomic_saving::atomic_saving_t& saving);
  // The writer's part of a rewrite: the old files aside, the live values
  // into new ones. not_started when the old files could not be moved aside;
  // failed when the new ones could not be written (the old ones are back).
  static compaction_t rewrite_files(append_job_t& job);
  // False after a failed write (the files are cut back).
  static bool append_changes(append_job_t& job);
  void did_append(std::shared_ptr<append_job_t> const& job);
  // Makes the save's job a compaction (the writer's).
  void start_compaction(append_job_t& job, bool rewrite);
  // Takes the slots a compaction read back, with the changes made since.
  void adopt_compaction(append_job_t& job);
  // Applies changes made while the slots were elsewhere, in order;
  // `count_cleared` counts what their clears leave dead.
  void place_changes(std::vector<body_header_string_t> const& changes, bool count_cleared);
  // The old way, on the main thread: compactions and saves near the limits.
  void save_here(atomic_saving::atomic_saving_t& saving, bool slot_condition, bool memory_condition, bool can_compact);
  bool unwritten_clears() const;

  void read_plist();
  void recover_compaction();
  // Checks every committed record as a load would and finds the largest
  // id, without making slots.
  // `mapped_offsets`: the offsets file as the caller mapped it, or empty.
  void scan_records(uint32_t offsets_size, uint32_t strings_size, std::span<char const> mapped_offsets);
  // The committed records checked once, when first needed (a walk, the
  // slots, the largest id).
  void ensure_scanned(std::span<char const> mapped_offsets = {});
  void read_records(uint32_t offsets_size, uint32_t strings_size);
  struct background_read_t;
  // Takes the slots a background read made of these committed sizes;
  // false when it read other records than they commit.
  bool take_background_read(background_read_t& background, uint32_t offsets_size, uint32_t strings_size);
  // Maps the strings file when the mapping is missing or shorter than the
  // committed size (a shorter one stays alive for the bytes handed out).
  void map_strings(uint32_t strings_size);
  bool walks_in_place(id_set_t const& ids, header::apply_options_t options) const;
  // The walk for ids that no record outside the unsaved changes can hold
  // (new messages since the last save), from those changes alone; nullopt
  // when it does not apply.
  std::optional<bool> apply_from_changes(id_set_t const& ids, predicate_t predicate, header::apply_options_t options);
  // Whether nothing but the unsaved changes can hold an id above `floor`,
  // and a pass over them of `lookups` ids is small.
  bool changes_alone_above(int32_t floor, size_t lookups);
  // The values file when it may answer for `ids` (checked at its first use
  // after a commit or reload, with the records behind its cover); null
  // when it cannot (see ids_passing_from_values).
  column_values::reader_t const* values_for(std::span<int32_t const> ids, bool few_ids);
  // The ids among `ids` that changed since the file's cover, each once with
  // its state: change_touched, change_cleared when a clear came (dropping
  // what came before it) and the bits `passes` gave the values since.
  static constexpr uint8_t change_touched = 1;
  static constexpr uint8_t change_cleared = 2;
  // Once an id holds every bit of `all`, its later values need not be
  // tested.
  template <typename Passes>
  std::vector<std::pair<int32_t, uint8_t>> changes_since(column_values::reader_t const& values, std::span<int32_t const> ids,
    uint8_t all, Passes const& passes) const;
  // How many changes for_each_change_since would give.
  size_t change_count(column_values::reader_t const& values) const;
  // Whether the values file read a damaged entry (it is let go then).
  bool values_damaged();
  // Each change since the file's cover, in order: the records appended
  // behind it, then the unsaved ones; a clear comes without a value.
  template <typename Note>
  void for_each_change_since(column_values::reader_t const& values, Note const& note) const;
  // The walk over the mapped files; nothing (before any value is reported)
  // when the records turn out not to allow it.
  std::optional<bool> apply_in_place(id_set_t const& ids, predicate_t predicate, header::apply_options_t options);
  // Reads the slots in when they wait on disk, the values added since
  // behind them; marks the column in use.
  void will_read_slots() override;
  void ensure_slots();
  // Frees the slots of a column not in use over the last saves.
  void release_unused_slots();
  // The id's run without its leading forgotten slots (the slots must be in).
  range_t live_run(int32_t id);
  bool transient() const;
  bool removed(int32_t id) const;
  // The slots a rewrite keeps, in order: neither forgotten nor removed.
  void for_each_live_slot(std::function<void(body_header_string_t const&)> const& visit) const;
  bool inside_mapping(header_string_t const& value) const;
  header_string_t stored_copy(std::string const& value);
  void mark_changed() { report_change(); }

  bool needs_slot_compaction() const;
  bool needs_memory_compaction() const;
  bool compaction_pending() const;
  // Refuses the newest unsaved values until what the save must write fits
  // the 32-bit limits; `compacting` counts the live values instead of the
  // changes.
  void refuse_values_beyond_limits(uint64_t strings_size, uint64_t offsets_size, bool compacting);
  uint64_t bytes_to_append(uint64_t& records) const;
  uint64_t bytes_to_rewrite(uint64_t& records) const;
  bool forget_slot(header_string_t const& value, int32_t id);
  // False after a failed write (nothing written; the changes stay).
  bool write_changes();
  // not_started when the old files could not be moved aside; failed when
  // the new files could not be written (the old ones are back).
  compaction_t compact(atomic_saving::atomic_saving_t& saving);
  void commit_sizes(uint64_t strings_size, uint64_t offsets_size);
  // Writes a ".plist" that commits nothing when there is none yet; false
  // (after an "Error: " line) when it cannot be written.
  bool ensure_plist();

  plist::dictionary_t _plist;
  std::string _plist_path;
  std::string _strings_path;
  std::string _offsets_path;
  std::string _values_path;
  // The values file as checked against the committed files (null when it
  // could not be trusted), once checked.
  std::unique_ptr<column_values::reader_t> _values;
  bool _values_checked = false;
  size_t _answers_from_values = 0;
  size_t _ranges_from_values = 0;
  bool _loaded = false;
  // The slots being read on a worker, taken over at the next read.
  std::shared_ptr<background_read_t> _background;
  size_t _background_reads_taken = 0;
  // The committed records were checked and _top_id covers them.
  bool _scanned = false;
  int32_t _top_id = 0;
  // The largest id a record on disk or in a save in flight may hold: the
  // ids above it have values among the unsaved changes only.
  int32_t _top_stored_id = 0;
  unsigned _saves_since_use = 0;
  std::shared_ptr<vez::strict_io::file_mmap_t> _strings_map;
  // Mappings replaced while the slots were out: bytes handed out before
  // point into them until the next reload.
  std::vector<std::shared_ptr<vez::strict_io::file_mmap_t>> _retired_maps;
  uint64_t _obsolete_records = 0;
  uint64_t _copied_bytes = 0;
  uint64_t _copied_values = 0;
  uint64_t _strings_bytes = 0;
  std::shared_ptr<value_blocks_t> _value_copies;
  // Copies that a job took while the slots were out, kept because the
  // slots were read in before its commit came back; freed at the next load.
  std::vector<std::shared_ptr<value_blocks_t>> _kept_copies;
  std::shared_ptr<append_state_t> _append_state;
  written_strings_t& _written_strings;
  std::vector<body_header_string_t> _unsaved_changes;
  // Saves handed to the writer, oldest first, until their commit is back.
  std::deque<std::shared_ptr<append_job_t>> _in_flight;
  // Lets a completion that comes after the column is gone do nothing.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
  column_value_listener_t* _value_listener = nullptr;
  removed_ids_t* _removed = nullptr;
  bool _clear_records_pending = false;
  // reclaim_dead_records found a compaction due that no save started yet.
  bool _reclaim_wanted = false;
  // A job in flight compacts the column.
  bool _compacting = false;
  // How far the committed records were found in ascending id order, without
  // clear records and inside the strings file (a walk in place checks only
  // the records appended since); a reload starts again.
  size_t _ordered_records = 0;
  int32_t _last_ordered_id = INT32_MIN;
  bool _records_in_order = true;
};

namespace header_files {

// The largest strings file and offsets file a column may write: the sizes
// are committed as 32-bit numbers and every offset must fit in 32 bits.
inline constexpr uint64_t strings_file_limit = 0xFFFFFFFFull;
inline constexpr uint64_t offsets_file_limit = 0x100000000ull - 12;

// While one exists, a save writes every values file that is due, even while
// another one is being written, rather than leaving it for a later save: for
// the saves that end a run (the quit, a tool's last save), after which no
// later save comes and every search of the next process would read the
// records behind the file. Those written beside another wait for each other,
// so that at most two are made at once. Main thread; the saves made while it
// exists read it on the save queue.
class values_catch_up_t {
public:
  values_catch_up_t();
  ~values_catch_up_t();
  values_catch_up_t(values_catch_up_t const&) = delete;
  values_catch_up_t& operator=(values_catch_up_t const&) = delete;
};

namespace detail {
// Lowers both limits so that tests can reach them; 0 restores them.
void set_file_limits(uint64_t strings_limit, uint64_t offsets_limit);
// Called on the save queue with the column's field name before a column's
// job appends anything (tests hold the writer there); empty for none. Set
// while no save is in flight.
void set_append_hook(std::function<void(std::string const& field_name)> hook);
// Called on the save queue at each step of a compaction's job: "started",
// "aside" (a rewrite's old files renamed), "written" (the new data closed),
// "prepared" (synced, read back and the ".plist" handed to the save, before
// its commit). Tests hold or kill the writer there; empty for none.
void set_compaction_hook(std::function<void(std::string const& field_name, char const* step)> hook);
// Lowers the share of dead records and the copied bytes past which a column
// compacts, and the copied bytes past which a due compaction no longer waits
// for a save with none of the column's appends in flight (16 times the
// first bound unless given), so that tests reach them with little data; 0
// restores each.
void set_compaction_bounds(double dead_share, uint64_t copied_bytes, uint64_t kept_copied_bytes = 0);
// Lowers the records appended behind a values file's cover (column_values.h)
// from which a save writes the file again (an eighth of the cover counts
// too), so that tests reach it with little data; 0 restores it.
void set_values_rewrite_floor(uint64_t records);
// Has a values file count as being written again on another thread for as
// long as `held`, so that a column due for its own waits for a later save.
void hold_values_rebuilds(bool held);
// Sets for how many ids at the least a question's changes since a values
// file are noted one by one instead of in a table by id (1: nearly always,
// SIZE_MAX: never); 0 restores it.
void set_ids_per_sparse_change(size_t ids);
} // namespace detail

} // namespace header_files
