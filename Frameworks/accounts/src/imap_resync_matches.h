#pragma once
// The stored messages a mailbox's resynchronisation must find again.
//
// A new UIDVALIDITY (or sizes that disagree) makes every UID of a mailbox
// meaningless, and the mailbox is fetched again from the server. Most of
// its stored copies simply go and come back; a few carry local work that
// must survive: a pending flag or keyword change, a deletion or a
// verification of a server copy, a move into the mailbox whose copy is not
// confirmed, a move out of it whose old copy is still there. Those messages
// stay in the store and are listed here; each re-fetched message of the
// mailbox is matched against the list (the same text, looked for among the
// entries of its Message-ID and a size that fits) and gives the stored
// message its new UID instead of being stored a second time. What is still
// listed once the mailbox is fetched again was not found on the server.
//
// The list lives in the mailbox's entry of the account state, so that it
// outlasts a restart in the middle of the resynchronisation.
#include <foundation/plist.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class body_part_t;

namespace ks::resync {

enum class role_t : std::int32_t {
  // Lay in the mailbox with a UID there (which is gone); it gets the new one.
  server_copy = 0,
  // Lies in the mailbox without a confirmed UID there (its upload or copy
  // may have reached the server); a match confirms it.
  local_copy = 1,
  // Moved out of the mailbox; its old copy there gets its new UID, so that
  // the move can still be carried out.
  moved_out = 2,
};

struct entry_t {
  std::int32_t id = 0;
  role_t role = role_t::server_copy;
  // Trimmed; empty when the message has none.
  std::string message_id;
  // Bytes of the stored text.
  std::uint64_t size = 0;

  bool operator==(entry_t const&) const = default;
};

class matches_t {
public:
  matches_t() = default;
  // Entries that do not read back (a damaged state file) are dropped.
  static matches_t from_plist(plist::array_t const& array);
  plist::array_t to_plist() const;

  void add(entry_t entry) { _entries.push_back(std::move(entry)); }
  bool empty() const { return _entries.empty(); }
  std::vector<entry_t> const& entries() const { return _entries; }

  // Takes the first entry, in the order they were added, that a re-fetched
  // message of `size` bytes with `message_id` is: the same Message-ID, a
  // fitting size and `same_text` saying yes. Without `same_text` (no text
  // to compare) the Message-ID and size decide, and a message without a
  // Message-ID is never found. Several stored copies of one message are
  // matched one by one.
  std::optional<entry_t> take(std::string_view message_id, std::uint64_t size,
    std::function<bool(entry_t const&)> const& same_text);

private:
  std::vector<entry_t> _entries;
};

// The Message-ID as compared: surrounding white space dropped.
std::string message_id_key(std::string_view header);

// The server's copy has the local text's size, or one byte more: servers
// end a message that lacks a final line break with one.
bool size_fits(std::uint64_t server, std::uint64_t stored);

// The raw text of a parsed message (headers and body), empty when it has
// none; and whether a server copy is that local text (see size_fits).
std::string_view raw_text(body_part_t const& part);
bool same_message(std::string_view server, std::string_view local);

} // namespace ks::resync
