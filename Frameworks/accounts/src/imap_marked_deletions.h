#pragma once
// Which server copies of an account a deletion's UID STORE +FLAGS (\Deleted)
// may have marked, on the disk before the STORE goes out.
//
// A deletion marks its copies, then expunges them. While the program runs,
// a deletion cut short between the two tells the account that it marked
// (deletion_marks.h). A process killed (or a power loss) there tells nothing:
// after the restart the mark on a copy looks like any other client's, and
// the next synchronisation takes it over as the message's own flag. Should
// the user then take the deletion back, the message stays hidden as
// deleted, and the next expunge of deleted messages, ours or another
// client's, erases the message the user kept. So the copies are recorded
// here first; at the next start `settle` hands back those still waiting for
// their deletion (or for the move whose old copy it was), and the account
// counts the mark among the flags the server is known to hold for them,
// so that it comes off the server should the message keep the copy. A
// synchronisation that finds the mark on a recorded copy whose deletion
// stands does the same (`contains`), whether in this run (an IDLE
// connection hearing the STORE made on another) or after a restart.
//
// Like the record of sent uploads (imap_sent_uploads.h), nothing leaves the
// file while the program runs, since the store may not have saved what
// ended a deletion when the process dies: only what the store held when
// the program started settles an entry.
//
// File: one copy a line, "<message id> <UID>\n" in decimal. A line is
// appended and synced before its STORE goes out; the file is written whole
// when `settle` drops entries, or when its last line was cut short by a
// crash (that STORE never went out): such a line is left out with a
// "Warning: " line, never read as another copy.
//
// Thread: `record` and `contains` on any thread (the connections' threads);
// `settle` on the main thread, before any connection runs. Failure: a record that cannot be
// written says so with an "Error: " line and returns false, and the STORE
// does not go out.
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ks {

class marked_deletions_t {
public:
  using copy_t = std::pair<std::int32_t, std::uint32_t>; // (message id, UID)

  // `file` empty: kept in memory only (an account without a store folder).
  explicit marked_deletions_t(std::string file);
  marked_deletions_t(marked_deletions_t const&) = delete;
  marked_deletions_t& operator=(marked_deletions_t const&) = delete;

  // Returns once the copies are on the disk (true), or false when they could
  // not be put there (the next call tries again).
  bool record(std::vector<copy_t> const& copies);

  // Whether the copy's deletion may have marked it, in this run or before.
  bool contains(copy_t const& copy);

  // Once, with the store as opened: the entries `pending` holds to still wait
  // on their deletion stay and are returned; the others leave the file.
  std::vector<copy_t> settle(std::function<bool(copy_t const&)> const& pending);

  std::string const& file() const { return _file; }

private:
  void load();
  bool rewrite();

  std::string const _file;
  std::mutex _lock;
  bool _loaded = false;
  std::set<copy_t> _copies;
};

} // namespace ks
