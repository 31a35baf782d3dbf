#pragma once
// One mailbox of an IMAP account: the UIDs that still need work there and
// the timer that polls it on its schedule ("connected": every 180 seconds
// beside its idling connection; a number of seconds; "never": not polled).
// The timer is a wall-clock timer on the main queue, so a poll that fell due
// while the machine slept or the clock was set runs when it wakes.
//
// The account owns its mailbox objects; the sets live in memory only (the
// UIDs to delete on the server are the account's, in the mailbox's entry of
// its state). Main thread only.
#include <foundation/flat_set.h>
#include <foundation/plist.h>
#include <foundation/text.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

class database_t;

namespace uid {
class uid_values_t;
}
namespace vez::dispatch {
class timer_t;
}

namespace ks {

class imap_account_t;

class imap_mailbox_t {
public:
  // The first mailbox made in a run whose support folder has not yet had
  // it removes, for every mailbox made in that run, the messages still
  // marked "#fetched" = "no" (what an older version left half fetched). The
  // done mark, the user default "KsFetchedCleanupDone", is written before
  // anything is removed, so a crash cannot repeat the clean-up.
  imap_mailbox_t(std::shared_ptr<database_t> const& database, imap_account_t& account, std::string name,
    std::shared_ptr<uid::uid_values_t> const& uid_values);
  ~imap_mailbox_t();
  imap_mailbox_t(imap_mailbox_t const&) = delete;
  imap_mailbox_t& operator=(imap_mailbox_t const&) = delete;

  // Long wait: a new timer 1800 seconds from now (while throttled).
  // Otherwise keeps an armed timer, else arms one at the mailbox's interval
  // (none for "never").
  void setup_timer(bool long_wait);
  // The timer's action: a quick synchronisation, or a full one when the last
  // full one is older than ten intervals.
  void synchronize();
  // What synchronize asks for: quick, unless the last full synchronisation
  // is older than ten intervals.
  bool wants_quick_synchronization() const;
  // Records the time of a completed synchronisation of either kind.
  void did_fast_synchronize();

  // "mailbox_flags" of the entry; "virtual" when there is no entry.
  std::string get_mailbox_flags() const;
  // Changes the flags and tells the manager; the caller marks the account changed.
  void set_mailbox_flags(std::string const& flags);
  // The keywords the mailbox refused ("refused_keywords" of the entry).
  std::set<std::string, less_than_strcasecmp> refused_keywords() const;
  bool do_create() const;
  bool do_delete() const;
  std::string rename_mailbox_name() const;

  bool has_timer() const { return timer != nullptr; }
  void drop_timer() { timer.reset(); }

  // Tests only: the next mailbox made reads "KsFetchedCleanupDone" again, as
  // in a new run.
  static void forget_fetched_cleanup_for_testing();

  // One array, not a tree: a first download schedules every message of the
  // mailbox here (a tree node per UID held about 48 bytes each), in
  // ascending order, and takes them back from the top.
  ks::flat_set<std::uint32_t> uids_to_fetch;
  std::set<std::uint32_t> ignored_uids;
  // UIDs outside the download window fetched only while the mailbox is
  // resynchronised, to find a kept message whose server copy is old: one
  // that is no kept message is not stored (the window keeps it out), and
  // none of them is scheduled as a new message. Emptied by the first
  // complete listing after the resynchronisation.
  std::set<std::uint32_t> resync_probes;
  imap_account_t& account;
  std::string name; // follows a local rename
  std::shared_ptr<vez::dispatch::timer_t> timer;

private:
  plist::dictionary_t const* entry() const;
  void arm(double seconds);
  void remove_unfetched_messages(database_t& database, uid::uid_values_t* uid_values);
};

} // namespace ks
