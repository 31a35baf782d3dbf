/*
 * Holds the two constant name tables and tests membership in the shorter one by binary search.
 */
#include <store/database_tables.h>

#include <algorithm>

namespace database {

// These names are not in byte order ("#uid" stands before "#old-source"), so a bisection would
// miss entries here.
std::array<std::string_view, 52> const all_virtual_database_headers = {
  "#source", "#uid", "#old-source", "#old-uid", "#old-source-stale", "#flags", "#server-flags", "#old-server-flags",
  "#parse-error", "#relay", "#relayed", "#size", "#imap-size", "#date", "#date-received", "#date-sent",
  "#date-last-viewed", "#attachment-name", "#reply-type", "#root-body-part", "#subpart-number", "#imap-expunge",
  "#verify", "#draft-edition", "#relay-date", "#relay-delay", "#send-later-string", "#send-later-date",
  "#quoted-markup", "#imap-protocol-error", "#smtp-protocol-error", "#dummy-message", "#derive-identity",
  "#smtp-account", "#signature", "#signature-uuid", "#posting-style", "#selected-range", "#wrote-string",
  "#security-protocol", "#security", "##blocked-count", "##imap-blocked", "##security-problem",
  "##security-problem-2", "##edit-mode", "#mime-preamble", "#mime-epilogue", "#unquoted", "#quoted",
  "#parent-body-part", "#sender-dummy-marker",
};

// A name added out of byte order can make itself or others impossible to find. The size is fixed
// as well: a 17th name does not compile, and one name fewer leaves an empty view at the end, which
// breaks the order.
std::array<std::string_view, 16> const standard_headers = {
  "bcc", "cc", "content-description", "content-disposition", "content-id", "content-transfer-encoding",
  "content-type", "date", "embedded-html", "from", "in-reply-to", "message-id", "references", "reply-to",
  "subject", "to",
};

// The comparison is exact and knows no case folding: "subject" is found, "Subject" is not.
bool is_standard_header(std::string_view name)
{
  return std::binary_search(standard_headers.begin(), standard_headers.end(), name);
}

} // namespace database
