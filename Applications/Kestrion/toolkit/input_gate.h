#pragma once
// The gate in front of the windows' user input, and the input event being
// handled now.
//
// While the core holds the main loop (main_loop_qt.h), user input (mouse,
// keys, input-method text, wheel, touch, gestures, shortcuts, context
// menus) that is not for the one allowed window is kept from every window:
// deferred input is delivered after the last hold ends, in the order it
// came; refused input is dropped.
// A drag brought over a window meanwhile is refused under either kind of
// hold (its data does not outlive the drag), as over a window that a modal
// dialog blocks.
//
// The gate also answers the core's questions about the current input event
// (platform/input_event.h): the kind of the last input event Qt delivered and
// the modifier keys held now, as the platform's masks (key_mapping.h).
//
// Main thread only.
#include <cstddef>

class QWidget;

namespace vez::toolkit {

// Installs the gate as an event filter of the application, and the core's
// current-event provider; idempotent.
void install_input_gate();

// The holds of main_loop_hold_t, innermost last.
void push_input_hold(bool defer, QWidget* allowed);
void pop_input_hold();

// Input events kept back now, for tests.
std::size_t deferred_input_count();

} // namespace vez::toolkit
