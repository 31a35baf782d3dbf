#pragma once
// What a window offers its searches: the path bar, the toolbar search
// field, the high-score viewer and bundle commands' "search" answers all
// hand a search dictionary (search_items.h) to the window, which records it
// in its history and has the path bar add it; ending, stepping back and
// jumping go through the window the same way.
//
// `KsSearchWindowFor` finds the one a window offers: the messages window
// (its history, messages_window_history.cc); a window that is none gets its
// path bar's, which keeps one entry per search (`historyIndex` is the
// number of searches before it, plus 1).
// Main thread only.
#include <foundation/plist.h>

#include <cstddef>

class KsWindowController;
class KsPathControlViewController;

class KsSearchWindow {
public:
  virtual ~KsSearchWindow() = default;
  // Adds the search (no "filter": ends a one-search path).
  virtual void perform_search(plist::dictionary_t const& search) = 0;
  // Ends every search of the window.
  virtual void cancel_search() = 0;
  // Back to the state a component's "historyIndex" names.
  virtual void jump_to_state(std::size_t index) = 0;
  // A search ended in the toolbar (a toolbar shown only for it may go).
  virtual void did_finish_search() { }
};

// The path bar of the window ("pathControl"); null without one.
KsPathControlViewController* KsPathBarFor(KsWindowController* window);
// The window's search entry; null when it has no path bar.
KsSearchWindow* KsSearchWindowFor(KsWindowController* window);
