#pragma once
// Recipients and threading fields of a reply: To and Cc for a reply to the
// sender, to all and a follow-up, the list address of a list reply,
// In-Reply-To and References. The Cc a reply to all would use ("#cc") and the
// kind of reply built ("#reply-type") go into the parameters, so the
// composer can switch between a reply and a reply to all. The user's own
// addresses are never added as further recipients.
#include <composition/message_history.h>
#include <composition/reply_options.h>
#include <foundation/no_header_value.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class body_part_t;

namespace reply {

using messages_t = std::vector<std::shared_ptr<body_part_t>>;
// "address" as written, and "name" (quoted for a header) when there is one.
using recipient_t = std::map<std::string, std::string>;

// `messages` holds at least one message; `own_addresses` are lower case.
void construct_reply_headers(body_part_t& message, messages_t const& messages, composition::headers_t& parameters,
                             std::set<std::string> const& own_addresses, options options);

// Appends an entry for every address under `field_path` of the messages that
// `seen` (lower-case addresses) does not hold yet, and records it there.
void filter_recipients(messages_t const& messages, std::string const& field_path, std::set<std::string>& seen,
                       std::vector<recipient_t>& entries);

// The authors a From names, one address text each: a From may list several
// (a Sender then names the one who sent it). A comma in a display name
// before its address splits nothing.
std::vector<std::string> authors(body_part_t const& message);

// The display name the message shows for a lower-case address, or the
// missing-value marker.
std::string get_name_for_address(body_part_t const& message, std::string const& address);

// The same for many addresses of one message: its fields are read once. Asking
// them again for each of a few thousand Reply-To addresses took a reply a
// time growing with their square (8,000: most of a minute).
class address_names_t {
public:
  explicit address_names_t(body_part_t const& message);
  std::string name_for(std::string const& lowercase_address) const;

private:
  struct entry_t {
    std::string name = no_header_value;
    bool has_text = false;
  };
  std::unordered_map<std::string, entry_t> _names;
};

// The entries through a format string ("${name:?...}"), joined.
std::string expand(std::string const& format, std::vector<recipient_t> const& entries, std::string const& separator);

} // namespace reply
