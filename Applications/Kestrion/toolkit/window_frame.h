#pragma once
// A window's frame kept in the user defaults under "NSWindow Frame <name>"
// as the text "x y width height", so a panel opens where it was left. A
// stored text that is no frame (or smaller than 100 by 100) is reported and
// ignored. Main thread.
#include <string>

class QWidget;

namespace vez::toolkit {

std::string window_frame_key(std::string const& name);
void save_window_frame(QWidget const& window, std::string const& name);
// False when nothing usable is stored; the window then keeps its frame.
bool restore_window_frame(QWidget& window, std::string const& name);

} // namespace vez::toolkit
