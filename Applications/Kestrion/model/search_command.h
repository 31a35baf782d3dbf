#pragma once
// The searches of the toolbar field and of the quick search: the text is
// handed to the shipped search command (a bundle command of the default
// bundle) in KS_SEARCH_TEXT, and the "search" actions it answers with become
// search dictionaries for the window. The command, not this code, turns text
// into a filter (the text only ever as a quoted literal), so every place that
// searches for a text from a person or from outside takes the same road.
//
// Every filter is checked before a window sees it: a "search" action
// without a filter, or whose filter does not compile on its own and as a
// parenthesised member of a longer filter, is reported ("Warning: ") with
// where and why, and gives no search; nothing here ever ends the process.
//
// Main thread only; running the command blocks until the child has exited.
#include <foundation/plist.h>

#include <QtCore/QString>

#include <optional>
#include <vector>

namespace KsSearchCommand {

// The UUID of the shipped search command.
extern char const* const UUID;

// What a run gave: the search dictionaries of its "search" actions, and,
// when one was refused, the command is missing or its run failed, the
// reason in words for the person.
struct KsSearchAnswer {
  std::vector<plist::dictionary_t> searches;
  QString problem;
};

// Readies the command ahead of a search: the bundles are indexed on first
// use, and the command's script is saved to its file unless it is there. The
// field calls it when its window opens and when it takes the focus.
void prepare();

// Why a text cannot be searched for at all: it holds a NUL (which no
// child's environment can carry) or half of a surrogate pair (which has no
// UTF-8 and would be searched for as another character), and no message
// holds either; or it is longer than one variable of a child's environment
// may be (32 pages as UTF-8, name and NUL included), so the command would
// not start. Nothing when it can.
std::optional<QString> problemWithText(QString const& text);

// Runs the search command for the text (KS_SEARCH_TEXT set for this run
// only, with the other variables of KsController); a text that cannot be
// searched for runs nothing and answers why.
KsSearchAnswer run(QString const& text);

// The search dictionary of one "search" action: {"filter", "type":
// "searchField", "titleSymbol": "magnifyingglass"} and its "title" when it
// has one; nothing, reported, when its filter is missing or does not
// compile (`problem` then says why).
std::optional<plist::dictionary_t> searchForAction(plist::dictionary_t const& action, QString* problem = nullptr);

// Why a filter of a search may not narrow a list (it does not compile
// alone, or not inside parentheses); nothing when it may.
std::optional<QString> problemWithFilter(QString const& filter);

} // namespace KsSearchCommand
