#pragma once
// The searches of a path bar as data: each component is a search dictionary
// ("filter", "type", "title", "titleSymbol", "operator", "historyIndex",
// "previouslySelectedMailbox" and what the window adds), oldest first. This
// is the arithmetic of the path: adding a search (replacing the newest one
// of the same type), composing the filter the path applies, titling a
// component and proposing a name for saving. No widgets, no store.
//
// Filters are composed as texts: "(x)" after the first item, "(A) and (y)"
// after a further one, "((A) or (y))" for an item whose "operator" is "or".
// An item with "set" (a search moved onto other mailboxes) is not composed
// here: callers refuse it before it reaches a path.
#include <foundation/plist.h>

#include <QtCore/QString>

#include <vector>

namespace KsSearchItems {

using items_t = std::vector<plist::dictionary_t>;

// The separator of the names proposed for saving.
extern QString const nameSeparator;

QString stringFor(plist::dictionary_t const& item, char const* key);

// The path after adding `item`: a search of the same non-empty "type" as the
// newest replaces it (in a one-component path keeping its
// "previouslySelectedMailbox"); an item without "filter" adds nothing (the
// replacement still happens).
items_t added(items_t items, plist::dictionary_t item);

// The filter the path applies; "" for an empty path.
QString filter(items_t const& items);

// The filter with its "from" fields reading "#recipient": the conditions
// of a search in sent mail or drafts are about whom the mail went to.
// Quoted strings and words that merely contain "from" are left alone.
QString fromAsRecipient(QString const& filter);

// The component's text: its "title", else its filter.
QString title(plist::dictionary_t const& item);

// The titles of the items not of type "mailboxes", oldest first, joined by
// the separator; items without a title are skipped.
QString proposedMailboxName(items_t const& items);

} // namespace KsSearchItems
