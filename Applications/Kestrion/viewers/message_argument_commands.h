#pragma once
// The selection's commands that read an argument, as key bindings and
// action lists send them (action_sequence.h): a keyword to toggle, set or
// clear on the selection ("toggleTag:", "internalSetTag:", "removeTag:"),
// and the name or URL of a mailbox to move or copy the selection, its
// threads or the messages it answers to, or to move answered messages to
// after sending the selected drafts.
//
// A nil argument (a plain menu item or key of the name) moves nothing and
// tags nothing; the moves say so on standard error, since a key binding
// without its mailbox is a mistake in the binding.
//
// Main thread only.
class KsMessageSelectionViewController;

namespace KsMessageArgumentCommands {

void register_commands(KsMessageSelectionViewController& viewer);

} // namespace KsMessageArgumentCommands
