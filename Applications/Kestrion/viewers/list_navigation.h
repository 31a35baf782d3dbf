#pragma once
// What a window asks of another window's message list when it steers it
// from outside (the single-message window, a remote control of its mailbox
// window): whether the list can carry out a navigation or move command now,
// and carrying it out. The list's own commands ("nextMessage:",
// "previousUnreadThread:", …) answer; a list that does not register one
// cannot be steered by it.
//
// A move first selects the message that takes the place of the moved ones
// (the next row after them, else the one before), then moves them, so the
// list's selection, and a window that follows it, is on that message at once.
//
// Main thread only.
#include <model/ids.h>

#include <QtCore/QString>

#include <string>

class KsMessageSelectionViewController;

namespace ks::list_navigation {

// Whether the list answers the command and may perform it now.
bool can_perform(KsMessageSelectionViewController& list, std::string const& command);
bool perform(KsMessageSelectionViewController& list, std::string const& command);

// Moves the list's selected messages to a standard mailbox ("trash",
// "archive", "junk", "previousOrInbox", "toggleJunk") or a mailbox URL, or
// copies them there; false when nothing is selected.
bool move_selection(KsMessageSelectionViewController& list, QString const& destination, bool copy = false);

} // namespace ks::list_navigation
