#pragma once
// The search bar of a messages window, as the window asks it: the path bar
// ("pathControl") holds the window's active searches, one component each,
// and narrows what the message list shows to the messages that pass them
// all. The window hands it every search it performs (`add_search`), asks
// how many are active and what the current one filters, and clears them.
//
// A search dictionary carries "filter" (query language), "title", "type",
// "titleImage", "titleSymbol", "set", "mailboxSelection",
// "skipHistory", "trigger", "messageSelection", and, added by the window,
// "historyIndex" and "previouslySelectedMailbox".
//
// The path bar viewer implements it; tests set a double. Cancelling is the
// command "cancelSearch:", which the path bar registers. Main thread only.
#include <model/ids.h>

#include <foundation/plist.h>

#include <QtCore/QString>

#include <cstddef>
#include <cstdint>

class KsSearchPath {
public:
  virtual ~KsSearchPath() = default;
  // The number of active searches.
  virtual std::size_t count() const = 0;
  // The filter text of the current search; empty for none.
  virtual QString filter() const = 0;
  // Adds the search as the newest component. `mailbox` is where it
  // searches: empty for the mailboxes selected now, else "ALL_MESSAGES" or
  // a mailbox identifier.
  virtual void add_search(plist::dictionary_t const& search, QString const& mailbox) = 0;
  // The one message selected in the path bar's own display, if any.
  virtual KsMessageRef selected_body_part() const = 0;
  virtual void clear_search() = 0;
  // "Search all messages" when the toolbar has no search field.
  virtual void search_all_messages() = 0;
  // The "historyIndex" of the newest search (0 for none), and dropping the
  // searches after the one of an index: a search that opened no history
  // entry is stepped back to in the bar itself.
  virtual std::int64_t last_history_index() const { return 0; }
  virtual void drop_searches_after(std::int64_t history_index) { (void)history_index; }
};
