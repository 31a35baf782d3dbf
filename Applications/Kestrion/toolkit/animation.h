#pragma once
// Durations of the toolkit's own animations (tool tip fades, pane
// transitions), scaled by one factor: 1 normally, 0 in tests, which then
// see every animation end at once. Main thread.

namespace vez::toolkit {

void set_animation_scale(double scale);
double animation_scale();
// `milliseconds` scaled, never negative.
int animation_duration(int milliseconds);
// Whether this desktop lets a program place its own windows (not Wayland,
// where the compositor places them).
bool can_place_windows();

} // namespace vez::toolkit
