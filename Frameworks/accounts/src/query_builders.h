#pragma once
// Query texts that select messages by the values of one field, as the
// managers build them for standard mailboxes and Gmail accounts.
#include <set>
#include <string>

namespace ks {

// `base` + ".filter(" + "<field> =[c] '<value>'" for every value in set order,
// joined by " or ", + ")". Single quotes in values are doubled, so a value
// never ends its literal early.
std::string generate_query_for_values(std::string const& base, std::string const& field_path,
  std::set<std::string> const& values);

// The undeleted messages whose "#source" is one of the mailbox URLs;
// "$EmptySet" for none.
std::string generate_query_for_mailboxes(std::set<std::string> const& mailbox_urls);

} // namespace ks
