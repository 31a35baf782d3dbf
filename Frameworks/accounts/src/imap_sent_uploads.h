#pragma once
// Which messages of an account went out in an upload, or in a move or copy
// between its mailboxes, whose answer may not be on the disk: uploaded or
// moved again, such a message is first looked for in its destination by
// Message-ID, and a copy fetched from the server that is such a message is
// recognised as it instead of being stored a second time.
//
// The record is a small file in the account's folder, on the disk before the
// upload it names goes out: a crash or power loss between the APPEND and
// its answer, or between the answer and the save of the store that keeps the
// UID, is remembered after the restart too. An upload is therefore settled
// only by what the store held when the program started (its UID there, or
// the message gone): `settle` drops those once, as the account is made, and
// nothing leaves the file while the program runs, whatever it learns, since
// the store may not have saved it when the process dies. An answer that came
// during the run only stops the search before a later upload (`contains`).
//
// File: one id a line in decimal, each line ended by "\n". Ids are appended
// as their uploads are recorded and the file is synced once per batch; it is
// written whole only when something leaves it (`settle`) or when its last
// line was cut short by a crash. A write that failed (no room) is cut off
// the file and tried again by the next wait: an upload waiting on it does
// not go out (the connection fails it for a later run) until it is there.
// A last line without its "\n" is an append the crash interrupted: it is
// left out with a "Warning: " line, never read as a shorter id. Records
// written whole by earlier versions have the same form.
//
// The first start after an upload was recorded adds, for each upload still
// open, a line "start ID FLAGS": the flags the store opened with (FLAGS as
// the store writes them, space-separated, possibly none). The store saves
// seconds after a change, so those are the flags the message had when the
// killed run began, or were made then; a change of the user's in a later
// run (offline, before the copy is met) is one against them, not part of
// what the server holds. An id recorded again after its answer came (it
// goes again on purpose) has its id line appended again, which ends that
// line; one recorded again while its answer is still open keeps it, since
// the copy met may be the earlier upload's. Such a
// line is not a line of digits: versions that know only ids pass over it,
// and a record they wrote whole has none; an id without one is met as
// before, with the flags the store opens with.
//
// The file is written on a writer queue, never on the main thread: `record`
// hands back a `durable_t` that the connection waits on before the first
// APPEND of the batch, so the upload still goes only once its ids are on
// the disk, while the main thread goes on.
//
// Thread: the main thread for the record itself; `durable_t::wait` on any.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ks {

class sent_uploads_t {
  struct journal_t;

public:
  // Stands for what was given to the record up to a point; a copy may be
  // taken to another thread.
  class durable_t {
  public:
    durable_t() = default; // nothing to wait for
    // Returns once that is on the disk (true), or could not be put there
    // (false, after an "Error: " line; the ids stay in memory and queued,
    // and the next wait tries again). Writes and syncs it itself when the
    // writer has not come to it yet.
    bool wait() const;

  private:
    friend class sent_uploads_t;
    durable_t(std::shared_ptr<journal_t> journal, std::uint64_t sequence)
      : _journal(std::move(journal)), _sequence(sequence)
    {
    }
    std::shared_ptr<journal_t> _journal;
    std::uint64_t _sequence = 0;
  };

  // `file` empty: kept in memory only (an account without a store folder).
  explicit sent_uploads_t(std::string file);
  // Waits until what was recorded is on the disk.
  ~sent_uploads_t();
  sent_uploads_t(sent_uploads_t const&) = delete;
  sent_uploads_t& operator=(sent_uploads_t const&) = delete;

  // Once, with the store as it was opened: drops the ids `settled` names and
  // has the record written again without them when any went.
  durable_t settle(std::function<bool(std::int32_t)> const& settled);
  // Whether an upload of the id may have reached the server without its UID
  // reaching us in this run.
  bool contains(std::int32_t id);
  // Adds the ids (their upload goes out once the result's `wait` returns);
  // ids `settled` names stop counting for `contains` but stay in the file.
  // Only ids whose answer is still open are asked about: once an answer is
  // known it stays known until the id is recorded again, so a run that
  // uploads 100,000 messages does not ask about all of them at every batch.
  durable_t record(std::vector<std::int32_t> const& ids, std::function<bool(std::int32_t)> const& settled);
  // The flags the store opened with at the first start after the id's
  // upload was recorded, where the record has them.
  std::optional<std::string> flags_at_first_start(std::int32_t id);
  // Keeps the flags the store opened with (`flags`, by id) for each id
  // there that has none in the record yet; the result stands for the lines
  // added.
  durable_t note_first_start(std::map<std::int32_t, std::string> const& flags);
  // Every id in the record, settled in this run or not.
  std::set<std::int32_t> const& ids();
  // The server's answer named the copy the id's upload made: nothing is
  // open about it any more.
  void answered(std::int32_t id);
  // The message left the upload's destination (moved back before the
  // upload was recognised) while its answer was still open: a copy the
  // upload made there is a stray (`withdrawn`). Kept in memory only: after a
  // restart the message, back at its old place with its UID, is settled.
  void withdraw(std::int32_t id);
  bool withdrawn(std::int32_t id) const { return _withdrawn.contains(id); }

  std::string const& file() const { return _file; }

private:
  void load();
  // Has the writer put every id in place of the file's content.
  void rewrite();
  durable_t queue(std::string appended);

  std::string _file;
  bool _loaded = false;
  std::set<std::int32_t> _ids;
  // By id of `_ids`: the flags of its "start" line since its last id line.
  std::map<std::int32_t, std::string> _start;
  // The ids of `_ids` whose answer this run has not seen (an answer seen is
  // on the disk only with the store's next save).
  std::set<std::int32_t> _open;
  // Open ids whose message left the destination before the answer came.
  std::set<std::int32_t> _withdrawn;
  std::shared_ptr<journal_t> _journal; // null without a file
};

} // namespace ks
