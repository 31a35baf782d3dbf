#pragma once
// A mailbox set: one mailbox UUID, or an operator ("Any", "All", "None")
// over sub-sets, in order; and its query string. A UUID enters the string
// only as the quoted reference "$'<uuid>'" of the alias its node defines,
// so a name from a server (quotes, backslashes, parentheses, "$") never
// changes what the query means.
#include <foundation/plist.h>

#include <QtCore/QString>

#include <optional>
#include <vector>

struct KsMailboxSet {
  QString uuid;
  QString op;
  std::vector<KsMailboxSet> subSets;
  bool isDictionary = false;

  static KsMailboxSet mailbox(QString uuid) { return KsMailboxSet{ std::move(uuid), {}, {}, false }; }
  static KsMailboxSet combination(QString op, std::vector<KsMailboxSet> subSets)
  {
    return KsMailboxSet{ {}, std::move(op), std::move(subSets), true };
  }
  bool operator==(KsMailboxSet const&) const = default;

  // From the dictionary form (a UUID string or {"operator", "subSets"});
  // nothing for a value of another kind. Elements of "subSets" that are
  // neither are skipped.
  static std::optional<KsMailboxSet> fromPlist(plist::any_t const& value);
  plist::any_t toPlist() const;
};

// The query string of a set: a UUID gives "$'<uuid>'" (quotes doubled),
// the alias declared when its mailbox has not arrived yet; a
// combination its sub-sets' strings joined by " or " (" and " for "All")
// in parentheses, with "!" before for "None"; a combination without
// sub-sets gives the empty string.
QString KsMailboxSetString(KsMailboxSet const& set);
// With no set: the filter. Else the set's string, with ".filter(<filter>)"
// when both are not empty; the empty string when the set's is.
QString KsMailboxSetStringWithFilter(KsMailboxSet const* set, QString const& filter);
