#pragma once
// Import of message files: single RFC 5322 files, ".emlx" files, mbox files
// and whole folder trees (import_readers.h), added to the store as messages
// of one destination mailbox.
//
// A job collects its files when it is made, on the calling thread: each path
// the caller gave is taken whatever its name (a folder is scanned: files
// named "*.mbox", "*.eml", "*.emlx" or "*.msgd", case-sensitively, hidden
// ones not (hidden folders are still gone through); ".partial.emlx"
// files are left out with a warning; "<digits>/<digits>/Attachments" folders
// are passed over; links to folders are not followed). run_in_background then
// reads and parses them on a background thread, in slices of half a second,
// readying each for the add there (store/add_preparation.h: decoding and the
// canonical text the paragraph index reads, no store state), and the main
// thread adds the parsed messages to the store, each piece of
// the hand-over in one coalescing scope ("import"):
//   - a message without "#flags" is marked read ("\Seen");
//   - with a destination, "#source" = destination, or destination + "/" +
//     the sub-mailbox path of the file (with create_submailboxes: the
//     file's folder below the folder the caller chose, ".mbox"/".mailbox"
//     extensions and a trailing "Messages" folder dropped);
//   - "#import-date" = now.
// Header fields of the files whose names start with "#" never reach the
// store (import_text.h), so a file cannot say where its message goes or move
// any file. The date pseudo-headers the parser derives from the message's own
// Date and Received fields ("#date-received", "#date-sent", "#date"; the time
// of the parse as "#date-received" when it names no date) are kept, as a
// download keeps them.
//
// Unlike a single hand-over per slice, the main thread takes the parsed
// messages in pieces of at most 8 ms or 100 messages, and the background
// thread waits while more than a bounded number of parsed messages are
// waiting for it: the program stays responsive and the memory of a large
// import stays bounded. Each piece comes due as a main-queue timer, so a
// timer that came due during one piece (a window's frame, the import
// window's counters) runs before the next piece, not after it.
//
// Progress (counters, the file being read) may be read from the main thread
// at any time; the log lines are taken with take_log_lines. The counts of
// the log are what the store took, written on the main thread as it adds
// them: "Imported N messages (size)" (per sub-mailbox, when there are some),
// then, once everything was handed over, "Completed import of N messages
// (size)", "Read N entries: M stored, K passed over" (entries the readers
// found, empty ones included; passed over is every one not stored) and,
// when files were passed over, "Skipped N files that held no message"
// (unreadable, empty, not a regular file, or not a message file; a named
// pipe is never waited on); a file that starts like no message file gets a
// "Warning: " line naming it. An entry stored without a header block, and empty
// entries gone over, each get a "Note: " line. A file that shrank or could
// no longer be read while it was read gets a "Warning: " line naming it (its
// entries read whole are stored, the one the change cut is not) and the job
// goes on with the next file; one that grew gets a "Note: " line (what was
// added after the open is not read).
//
// A job ends when every file was read (`completed`) or when it is stopped
// (terminate): messages read but not yet added to the store are dropped,
// earlier ones stay in the store. wait() at quit stops every running job and waits
// for their threads: what was not handed over is not added (the files are
// only read, so nothing is lost).
//
// Subclasses (the store's rebuild, rebuild_import.h) override setup_headers,
// did_add_message and did_finish.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class body_part_t;
class database_t;

namespace atomic_saving {
class trim_hold_t;
}

namespace import {

class importer_t;

class import_t : public std::enable_shared_from_this<import_t> {
public:
  explicit import_t(std::vector<std::string> paths);
  virtual ~import_t();
  import_t(import_t const&) = delete;
  import_t& operator=(import_t const&) = delete;

  // On the main thread, after the store added the message.
  virtual void did_add_message(std::shared_ptr<body_part_t> const& message);
  // On the background thread, for every message read; false drops it.
  virtual bool setup_headers(std::shared_ptr<body_part_t> const& message, std::string const& submailbox, std::string const& file);
  // On the main thread, once, when the last message of a job that ended
  // without being stopped was handed over (`completed` tells whether it read
  // everything).
  virtual void did_finish();

  // Any thread.
  void log_line(std::string line);
  std::vector<std::string> take_log_lines();
  // On the main thread: the line of the sub-mailbox whose stored messages
  // end before one of `name` (an empty name ends the last).
  void log_if_completed_mailbox(std::string const& name);
  void terminate();
  // Every file was read or the job was stopped, and everything was handed over.
  bool is_finished() const { return finished.load(std::memory_order_acquire); }
  // The sub-mailbox path of files[index], read by a reader of that kind.
  std::string submailbox_path(size_t index, bool is_mailbox) const;

  std::vector<std::string> files;
  std::set<std::string> rebuild_mailboxes;
  // A rebuild reads only the ".eml" files of the store folders of
  // `rebuild_mailboxes`: none when the set is empty (no configured account
  // has a folder there), rather than the whole tree as an import would.
  bool rebuilding = false;
  std::atomic<bool> completed = false;
  bool create_submailboxes = false;
  std::vector<std::string> bases;
  std::atomic<int64_t> file_index = -1;
  // Messages read (and their raw bytes), on the background thread.
  std::atomic<uint64_t> message_count = 0;
  std::atomic<uint64_t> message_bytes = 0;
  // Entries the readers found, empty ones included.
  std::atomic<uint64_t> entries_read = 0;
  // Messages the store took, on the main thread.
  std::atomic<uint64_t> stored_count = 0;
  std::atomic<uint64_t> stored_bytes = 0;
  uint64_t total_bytes = 0;
  std::atomic<uint64_t> processed_bytes = 0;
  int64_t start_time = 0;
  std::atomic<bool> stopped = false;
  std::shared_ptr<importer_t> importer;
  std::atomic<bool> has_importer = false;
  // Files that yielded no message, and files left out while collecting.
  std::atomic<uint64_t> skipped_files = 0;
  std::atomic<bool> finished = false;
  // The longest piece of hand-over on the main thread, in microseconds.
  std::atomic<int64_t> longest_handover_us = 0;
  // What the pieces hold to whatever a loaded machine does to their wall
  // time: the most processor time one piece took on the main thread (in
  // microseconds), the most messages one piece added, and how many pieces
  // added any (main thread only, read anywhere).
  std::atomic<int64_t> longest_handover_cpu_us = 0;
  std::atomic<size_t> largest_piece = 0;
  std::atomic<uint64_t> pieces = 0;
  // How long the commit of the last piece took (main thread only): the next
  // piece leaves that much of its time for its own.
  std::chrono::steady_clock::duration last_commit{};
  // On the main thread, once everything was handed over: saves what the
  // job added and calls `done` on the main thread when it is on disk. The
  // job reports itself finished (and writes its closing lines) only then,
  // so an import never says it is done with messages a crash would lose.
  // Without it the job finishes as soon as everything was handed over.
  std::function<void(std::function<void()> done)> make_durable;
  // While a job runs, its reading waits whenever more than one save is
  // queued, so the messages it added but the disk does not hold yet stay
  // bounded (in memory and in the work left for the last save).
  bool waits_for_saves = false;
  // Made by run_in_background and let go when the job finishes: the saves
  // of a running import leave the allocator's free pages alone
  // (atomic_saving.h says why).
  std::unique_ptr<atomic_saving::trim_hold_t> trim_hold;

protected:
  // For subclasses that set `rebuild_mailboxes` first: nothing is collected.
  struct deferred_t {};
  import_t(std::vector<std::string> paths, deferred_t);
  // Collects `files`, `bases` and `total_bytes` from the caller's paths.
  void init();
  void scan_directory(std::string const& folder, std::string const& base);
  // Files of the folder being scanned that are of no kind the import reads
  // (hidden ones aside), so that a folder holding only such files is named.
  uint64_t passed_over_in_scan = 0;
  // Readers hand over the file's bytes untouched (the rebuild).
  bool verbatim = false;

private:
  friend struct loop_t;
  std::string current_mailbox;
  uint64_t logged_bytes = 0;
  uint64_t logged_count = 0;
  std::mutex log_mutex;
  std::vector<std::string> log_lines;

  // Parsed messages waiting for the main thread, each with its sub-mailbox
  // path. The reading thread appends to `pending`; the main thread takes
  // the whole list at once into `taken` and adds from there. What the
  // reading thread made (the trees, the lists) is let go on a background
  // queue, not on the main thread: freeing it there takes the lock of the
  // reading thread's allocator arena, which that busy thread holds
  // often, and on a loaded machine a turn waited for it for tens of ms.
  struct handed_t {
    std::shared_ptr<body_part_t> message;
    std::string submailbox;
  };
  std::mutex pending_mutex;
  std::vector<handed_t> pending;
  // Messages read and not yet added (in `pending` or `taken`): the reading
  // pauses while they are many.
  std::atomic<size_t> waiting = 0;
  // Main thread only.
  std::vector<handed_t> taken;
  size_t taken_at = 0;
  bool drain_scheduled = false;
  bool loop_ended = false;
};

// Starts the job's background loop; returns at once. The loop holds the job
// strongly and the store weakly; `destination` is a mailbox URL, or the
// missing-value marker to leave "#source" to the job.
void run_in_background(std::shared_ptr<database_t> const& database, std::string destination, std::shared_ptr<import_t> job);
// Stops every running job and waits until their loops have ended.
void wait();
// Wall-clock time in hundredths of a second since 1970.
int64_t get_real_time();

} // namespace import
