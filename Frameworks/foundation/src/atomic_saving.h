#pragma once
// Crash-safe saving of several files as one logical save. The changes of a
// save (new and replaced files, deletions, moves, extended attributes and file
// tags) are collected in an atomic_saving_t and committed in the background,
// in order, on one serial queue. The commit writes marker files into the save's
// folder before it touches anything, keeps the previous version of every
// replaced file as "<file>_backup" until the save is complete, and renames one
// marker at the single point of no return; the recovery at the next start
// (atomic_saving_recovery.h) completes or rolls back an interrupted save. A
// file that did not exist needs no backup: the first marker lists it as new,
// and a roll-back deletes it. The files of a save reach the disk together,
// before the point of no return, not one sync after the other: a save of a
// few hundred new messages costs a few syncs per folder, not several per
// message (atomic_saving_commit.cc says why that is as safe).
//
// detail::step (atomic_saving_steps.h) names every change the commit is about
// to make; the crash test kills a real commit before each of them and checks
// that the recovery leaves exactly the old or exactly the new folder, and the
// durability test does the same for a power loss before each of them, on a
// model of the disk that keeps only what was synced. Moves share storage
// through FICLONE, then a hard link, then a copy that keeps the extended
// attributes.
//
// Work that only the writer should do (the store's columns append their
// changes to their data files there, not on the main thread) is handed to a
// save as a preparation: the commit runs the preparations first, in the order
// given, on the save queue, and they add their files and paths to sync then.
// What they report back runs on the main thread once the save is committed
// (after_commit): through the main queue, or at once when the main thread
// waits for the saves (wait_for_pending_saves).
#include <foundation/plist.h>
#include <platform/dispatch_queue.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace atomic_saving {

// The content of one file. It takes over the caller's buffer (leaving it
// empty) instead of copying it; copies share that buffer. Size 0 means that
// the file is to be deleted.
struct data_t {
  data_t() = default;
  explicit data_t(std::string& text);
  explicit data_t(std::vector<char>& bytes);

  char const* begin = nullptr;
  char const* end = nullptr;
  uint64_t size = 0;
  std::shared_ptr<std::string> text;
  std::shared_ptr<std::vector<char>> bytes;
};

class atomic_saving_t {
public:
  // `folder` is the support folder and ends in "/"; relative paths are
  // taken inside it and the markers are kept in it.
  explicit atomic_saving_t(std::string folder);

  std::string const& folder() const { return _folder; }
  std::string absolute_path(std::string const& path) const;

  // Schedules a file to be written, or deleted when the content is empty.
  // add_file keeps content scheduled earlier for the same path; set_file
  // replaces it.
  void add_file(std::string const& path, data_t const& content);
  void add_file(std::string const& path, std::vector<char>& bytes);
  void add_file(std::string const& path, std::string& text);
  void add_file(std::string const& path, std::string&& text) { add_file(path, text); }
  void set_file(std::string const& path, data_t const& content);
  void set_file(std::string const& path, std::vector<char>& bytes);
  void set_file(std::string const& path, std::string& text);
  void set_file(std::string const& path, std::string&& text) { set_file(path, text); }

  // Schedules a move and returns where the file lies on disk before this
  // save (chains of moves collapse into one; moving a file back to where it
  // lies cancels its move).
  std::string move_file_to_file(std::string const& source, std::string const& destination);
  std::string move_file(std::string const& source, std::string const& folder);

  // Sets one extended attribute (no_header_value removes it) or replaces the
  // file tags of a file.
  void set_attr(std::string const& path, std::string const& name, std::string const& value);
  void set_tags(std::string const& path, std::vector<std::string> const& tags);
  // The permission bits a file written by this save gets (for files that
  // hold private data, 0600); without one, the usual 0664 less the umask.
  void set_file_mode(std::string const& path, unsigned mode);
  std::map<std::string, unsigned> const& file_modes() const { return _file_modes; }

  // Files written in place before the save (the store's append-only column
  // files) that the commit must have on disk before its point of no return:
  // the commit flushes each, and the folders holding them, before it
  // changes anything. A path that no longer exists is skipped.
  void sync_before_commit(std::string const& path);
  std::set<std::string> const& paths_to_sync() const { return _paths_to_sync; }

  // Work for the writer before the commit (see above); it may add files
  // and paths to sync to this save, and nothing else may change the save
  // once it is handed to the writer. Kept in the order given, unless every
  // preparation of the save is `independent`: one that shares nothing with
  // the others but this save (its files and its state are its own), and so
  // may run beside them. A store's columns append to files of their own,
  // and a save of many new messages then spends a fraction of the time in
  // them. While preparations run beside each other, add_file, set_file and
  // sync_before_commit take a lock.
  void before_commit(std::function<void(atomic_saving_t&)> preparation, bool independent = false);
  // Runs on the main thread once the save committed (see above), in the
  // order given. Not run for a save that is never committed.
  void after_commit(std::function<void()> completion);

  // Whether anything is scheduled.
  bool empty() const;

  // Runs the preparations once (commit starts with it). For tests that
  // leave a save uncommitted, as a crash would after the writer's appends.
  void prepare();

  // Performs the save: the preparations, then the commit. Runs on the save
  // queue (run_in_background); tests also run it on the main thread, which
  // then runs the completions at once. Every failure either asks the user,
  // repairs the file or ends the process with the markers left for the
  // recovery.
  void commit();

  // Called by commit() once the save is past its point of no return (or
  // found nothing to write), before it deletes the backups and its markers.
  void on_point_of_no_return(std::function<void()> notification);

  std::map<std::string, data_t> const& files_to_write() const { return _files_to_write; }
  std::map<std::string, std::string> const& moves_by_destination() const { return _moves_by_destination; }
  std::map<std::string, std::string> const& moves_by_source() const { return _moves_by_source; }
  std::map<std::string, plist::dictionary_t> const& attributes_to_set() const { return _attributes_to_set; }
  std::map<std::string, plist::array_t> const& tags_to_set() const { return _tags_to_set; }

private:
  void forget_move(std::string const& destination);
  // Held by the calling preparation while preparations run beside each
  // other; an empty lock otherwise.
  std::unique_lock<std::mutex> lock_while_preparing() const;
  void add_file_locked(std::string const& path, data_t const& content);
  // Returns the files it made a backup of.
  std::set<std::string> write_files(std::set<std::string> const& created);
  void make_move_destinations();
  void back_up(std::string const& path);
  // Writes one file with its attributes and tags and returns its open
  // descriptor, for the caller to sync; changes nothing of the save, so that
  // several threads may write files of it at once.
  int write_file(std::string const& path, data_t const& content, bool has_backup) const;
  void set_attributes_of_written_file(std::string const& path, bool has_backup) const;
  void sync_files() const;
  // Writes and syncs the marker naming the save's files; returns those that
  // do not exist yet.
  std::set<std::string> write_written_marker(std::string const& written) const;
  void run_completions_here();

  std::string _folder;
  std::map<std::string, data_t> _files_to_write;
  std::map<std::string, std::string> _moves_by_destination;
  std::map<std::string, std::string> _moves_by_source;
  std::map<std::string, plist::dictionary_t> _attributes_to_set;
  std::map<std::string, plist::array_t> _tags_to_set;
  std::map<std::string, unsigned> _file_modes;
  std::set<std::string> _paths_to_sync;
  std::vector<std::function<void(atomic_saving_t&)>> _preparations;
  bool _preparations_independent = true;
  // Set while preparations run beside each other.
  std::mutex* _preparing = nullptr;
  std::vector<std::function<void()>> _completions;
  std::function<void()> _point_of_no_return;

  void passed_point_of_no_return();

  friend void run_in_background(std::shared_ptr<atomic_saving_t> const& saving);
};

// The serial queue "com.zorvath.atomic-save-queue" on which saves commit,
// and the queue "com.zorvath.counting-queue" on which the count of queued
// saves changes. Both are made on first use.
vez::dispatch::queue_t serial_queue();
vez::dispatch::queue_t counting_queue();

// Saves queued or being committed. Readers on other threads only use it to
// wait until at most one save is pending.
extern std::atomic<uint64_t> atomic_saves_count;

// Counts the save and queues its commit; returns at once. Saves commit in
// the order in which they are handed over.
void run_in_background(std::shared_ptr<atomic_saving_t> const& saving);

// Waits until every save queued so far is committed. On the main thread the
// wait still answers the alerts that the commits raise (a failed write asks
// the user there), so it cannot deadlock with them, and then runs the
// completions of the committed saves. Not for the save queue.
void wait_for_pending_saves();

// Waits until every save queued so far is past its point of no return: its
// files and the rename that commits them are on disk, so a crash from then
// on leaves the new state (the recovery at the next start deletes what the
// commit had still to delete), while the save queue may still be deleting
// the replaced files' backups and the save's markers. For a caller that
// reports its changes saved, and goes on, as soon as that is true; the next
// save still commits after that clean-up. It runs the completions of the
// saves that have finished, as wait_for_pending_saves does, and serves the
// commits' alerts the same way. Not for the save queue.
void wait_for_committed_saves();

// Runs the completions of the saves committed so far that have not run yet,
// oldest first. Main thread only; the main queue calls it after each commit
// that has completions.
void run_completions();

// Waits, 50 ms at a time, until at most one save is pending; on the main
// thread it answers the commits' alerts meanwhile.
void wait_until_at_most_one_pending();

// After each commit the save queue hands the allocator's free pages back to
// the system (malloc_trim), which holds each allocator arena's lock while it
// walks the arena: on a large heap that is hundreds of ms in which the main
// thread's allocations wait. While a hold exists (an import, which saves
// every few seconds), commits leave the pages alone; when the last hold
// goes, the save queue hands them back once, after the saves queued by then.
class trim_hold_t {
public:
  trim_hold_t();
  ~trim_hold_t();
  trim_hold_t(trim_hold_t const&) = delete;
  trim_hold_t& operator=(trim_hold_t const&) = delete;
};

namespace detail {
// Called instead of malloc_trim on the save queue (null restores it); for
// tests.
void set_trim_hook(void (*hook)());
} // namespace detail

} // namespace atomic_saving
