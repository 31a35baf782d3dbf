#pragma once
// A window's frame kept in the user defaults under "NSWindow Frame <name>"
// as the text "x y width height", so a panel opens where it was left. A
// window left maximised keeps its normal frame there, followed by the word
// "maximized" (which older runs pass over), and comes back maximised, to
// be restored to that frame. A stored text that is no frame (or smaller
// than 100 by 100) is reported and ignored; a stored frame is brought onto
// the screens present (the screen it was left on may be gone, or smaller
// now, or the scale larger), and stays stored while the window stands where
// that put it, so that back on the larger screen the window comes back as
// the user left it. Main thread.
#include <QtCore/QMargins>
#include <QtCore/QRect>

#include <string>

class QWidget;

namespace vez::toolkit {

std::string window_frame_key(std::string const& name);
void save_window_frame(QWidget const& window, std::string const& name);
// False when nothing usable is stored; the window then keeps its frame.
bool restore_window_frame(QWidget& window, std::string const& name);

// The frame moved, and shrunk if need be, into the available area of the
// screen it overlaps most, or of the primary screen when it overlaps none.
// `margins` is the window's frame around it (title bar and borders), kept
// in that area too. Without any screen the frame is answered as it is.
QRect frame_on_screens(QRect const& frame, QMargins const& margins = {});
// A shown window, its title bar and borders included, moved (and shrunk)
// into the screen area frame_on_screens() gives; its frame is known only
// once the desktop has shown it. A maximised or full-screen window is left
// where the desktop put it.
void keep_on_screens(QWidget& window);

} // namespace vez::toolkit
