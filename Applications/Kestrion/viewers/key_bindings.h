#pragma once
// The application's key bindings: keys, and sequences of keys, that the
// window's viewers did not take run action lists (action_sequence.h) in the
// window in front.
//
// The bindings, first match winning: the tags' key equivalents (each
// toggles its tag, ["toggleTag:", keyword]); the tags editor's key
// ("KsTagsEditorShortcut", "t" when unset; empty turns it off); when
// "KsCustomKeyBindingsEnabled" is on, the sets named in
// "KsCustomKeyBindingsName" (comma-separated, each "KeyBindings/<name>.plist"
// and then "KeyBindings/<name>.dict", the user's copy in the support folder's
// "Resources" before the shipped one); then "KeyBindings/Standard.plist".
//
// A binding maps a key's event string (key_mapping.h) to what it does, or
// to a dictionary of the keys that may follow it. A key of the numeric pad
// that has no binding of its own runs the binding of the same key without
// "#". The bindings are read again at the first key of each sequence, so a
// changed tag, setting or file counts from the next key on, without a
// restart. "KsDebugKeyHandling" logs the handling of each key.
//
// Main thread only.
#include <foundation/plist.h>

#include <functional>
#include <string>

namespace ks::key_bindings {

// A key the window did not take; true when it was used (an action ran, or
// the key continues a sequence). A key that matches nothing ends the
// sequence and is left to the window.
bool handle_key(std::string const& event_string);

// The bindings as they read now, in the order they are tried.
plist::array_t current_bindings();

// Where the actions of a matched binding go: by default the front window's
// router (ks::actions::perform); tests replace it (null: the default).
using performer_t = std::function<void(plist::any_t const& actions)>;
void set_performer(performer_t performer);

// Forgets a sequence begun.
void reset();

} // namespace ks::key_bindings
