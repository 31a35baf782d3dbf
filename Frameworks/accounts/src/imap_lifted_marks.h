#pragma once
// Other clients' messages whose \Deleted marks a deletion took off, on the
// disk before the marks come off.
//
// On a server without UIDPLUS an EXPUNGE removes every message marked
// deleted, so a deletion takes the marks off the messages other clients
// marked, expunges, and puts the marks back. A process killed (or a power
// loss) in between leaves those messages unmarked for good: the other
// clients' deletions are undone, and the next synchronisation takes the
// missing mark for the messages' own state. So they are recorded here
// first; the next start hands back those never marked again (`earlier`),
// and the synchronisation of their mailbox puts the marks back before it
// reads the flags. Entries recorded in this run are handed back only once
// their deletion ended without putting the marks back: before, it may still
// be between its steps, and an early mark would be expunged with ours.
//
// File: one message a line, "<UIDVALIDITY> <UID> <mailbox>\n", the numbers
// in decimal. A line is appended and synced before the marks come off; the
// file is written whole when marks are back (`forget`), or when its last
// line was cut short by a crash (those marks never came off): such a line is
// left out with a "Warning: " line.
//
// Thread: any (the connections' threads record and forget, the main thread
// asks `earlier`). Failure: a record that cannot be written says so with an
// "Error: " line and returns false, and the marks stay on; a forget that
// cannot be written says so with a "Warning: " line, and the marks are put
// back once more at the next start.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace ks {

class lifted_marks_t {
public:
  // `file` empty: kept in memory only (an account without a store folder).
  explicit lifted_marks_t(std::string file);
  lifted_marks_t(lifted_marks_t const&) = delete;
  lifted_marks_t& operator=(lifted_marks_t const&) = delete;

  // Returns once the messages are on the disk (true), or false when they
  // could not be put there.
  bool record(std::string const& mailbox, std::uint32_t uidvalidity, std::vector<std::uint32_t> const& uids);
  // The marks are back on the server (or the mailbox they named is gone).
  void forget(std::string const& mailbox, std::uint32_t uidvalidity, std::vector<std::uint32_t> const& uids);
  // Their deletion ended without putting the marks back (its connection
  // lost): handed back by `earlier` from now on, as if left by an earlier
  // run. Work on one mailbox runs one action at a time, so no deletion is
  // between its steps there meanwhile.
  void left(std::string const& mailbox, std::uint32_t uidvalidity, std::vector<std::uint32_t> const& uids);
  // Left by an earlier run and not forgotten since: the UIDVALIDITY of the
  // mailbox's first such entries and their UIDs, ascending; (0, none) when
  // there are none.
  std::pair<std::uint32_t, std::vector<std::uint32_t>> earlier(std::string const& mailbox);

  std::string const& file() const { return _file; }

private:
  using entry_t = std::tuple<std::string, std::uint32_t, std::uint32_t>; // mailbox, UIDVALIDITY, UID

  void load();
  bool rewrite();

  std::string const _file;
  std::mutex _lock;
  bool _loaded = false;
  std::set<entry_t> _entries;
  std::set<entry_t> _earlier; // those of `_entries` read from the file at the first use
};

} // namespace ks
