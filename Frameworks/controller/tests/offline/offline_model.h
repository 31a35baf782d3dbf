#pragma once
// What the user did offline, as the server should end up holding it: each
// message (or copy) with its mailbox and flags, and the mailboxes. The
// random test drives the headless core and this model side by side; the
// other client's changes on the server are merged in by the rules the
// synchronisation follows:
//
// - flags merge three-way per flag: what changed here since the last
//   synchronisation wins, every other flag is the server's;
// - a message whose server copy another client expunged is gone, unless the
//   user moved it meanwhile, even back to where it was (a move back is a
//   move of its own, and a move whose old copy is gone is uploaded from
//   here, with the flags it has here); one moved away and back again may
//   end either way (whether the synchronisation saw the expunge before it
//   planned the move); a copy made here is a new message of its own;
// - a message deleted here for good is gone whatever the server did to it;
// - a mailbox deleted here goes from the server once nothing is left in it:
//   a message moved out of it before, whose move a deletion for good takes
//   back and whose deletion is then undone, lies in it again and keeps it.
//
// Plain data, no I/O; one test thread.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ks::test::offline {

using flags_t = std::set<std::string>;

struct message_t {
  std::string message_id;
  int32_t id = 0;          // the store's id; 0 for one made by the other client
  std::string mailbox;     // where it is now (the server's name, "." between levels)
  flags_t flags;           // its flags here
  bool on_server = false;  // it had a server copy at the last synchronisation
  // Where its server copy is, renamed as its mailbox is renamed here: a
  // message in another mailbox has moved.
  std::string synced_mailbox;
  std::string server_mailbox; // its server copy's mailbox as the server names it now
  flags_t synced_flags;    // what both agreed on then
  flags_t server_flags;    // the server copy's flags, the other client's changes included
  bool server_expunged = false;
  bool moved = false;        // the user moved it since the last synchronisation
  bool expunge_here = false; // deleted here for good
  // The last thing the user did to it was a deletion: into the trash from
  // this mailbox, or for good.
  std::optional<std::string> deleted_from;
  bool deleted_for_good = false;
  // A deletion for good that an undo can take back: the message is still
  // stored, at its server copy's place.
  bool undoable = false;
};

// One stored message as the comparison reads it.
struct located_t {
  std::string message_id;
  std::string mailbox;
  std::string flags; // sorted, blank-separated
  auto operator<=>(located_t const&) const = default;
};

class model_t {
public:
  std::vector<message_t> messages;
  std::set<std::string> mailboxes; // the server's names
  // Deleted by the user, and on the server while a message lies in them;
  // the user no longer chooses them.
  std::set<std::string> deleted;

  // Where every message should end up, sorted; `optional` (sorted) those
  // that may or may not be there.
  std::vector<located_t> expected(std::vector<located_t>* optional = nullptr) const;
  // `found` without the optional messages that are there (each once),
  // beyond the ones `expected` holds alike: an optional message may be the
  // twin of one that must be there (a copy made here of a message that was
  // moved away and back after another client expunged it), and a single
  // one found is the one that must be.
  static std::vector<located_t> without(std::vector<located_t> found, std::vector<located_t> const& optional,
    std::vector<located_t> const& expected);
  // The final flags of a message by the merge rules above.
  static flags_t merged(message_t const& message);
  // The messages the user still sees here (deleted for good ones excepted).
  std::vector<message_t*> visible();
  // Renames a mailbox and every mailbox below it.
  void rename(std::string const& from, std::string const& to);
  void delete_mailbox(std::string const& name);
  // The mailboxes the server should have once its messages are `found`:
  // those the user keeps, and those deleted that still hold one of them.
  std::set<std::string> server_mailboxes(std::vector<located_t> const& found) const;
  // After a synchronisation: what is expected is what both agree on, every
  // message with its server copy, nothing pending; of the optional ones,
  // those `found` on the server beyond the expected ones alike; a deleted
  // mailbox none of them lies in is gone.
  void rebase(std::vector<located_t> const& found);
  // Nothing here lives in the mailbox.
  bool is_empty(std::string const& mailbox) const;
};

std::string joined(flags_t const& flags);

} // namespace ks::test::offline
