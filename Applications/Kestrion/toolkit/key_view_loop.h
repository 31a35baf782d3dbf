#pragma once
// Hand-made keyboard loops: Tab and Shift+Tab walk the given views, and the
// focusable views inside each of them, in one closed loop, whatever order
// the widgets were made in and whatever else the window holds.
//
// The loop is built from the views in order: each view, then the views that
// follow it in the window's focus chain for as long as they lie inside it and
// were not met before. Tab from a view of the loop goes to the next view that
// can take focus, Shift+Tab to the previous one (the loop decides which view
// precedes, not the window). A single view gets no next view. A text editor
// of the loop types its Tab as it always does.
// Main thread.
#include <vector>

class QWidget;

void VezSetupKeyViewLoop(std::vector<QWidget*> const& views);

namespace vez::toolkit {

// The loop's order for `views` (what VezSetupKeyViewLoop links).
std::vector<QWidget*> key_view_order(std::vector<QWidget*> const& views);

// The next view of the loop a view is in; null when it is in none, or alone.
QWidget* next_key_view(QWidget const* view);
QWidget* previous_key_view(QWidget const* view);

} // namespace vez::toolkit
