#pragma once
// The freedesktop icon theme the program's icons come from. A desktop's
// platform plugin names the user's theme and its folders; where none does
// (a bare window manager, Qt's offscreen platform), the folders of the XDG
// base directories are searched ("$XDG_DATA_HOME/icons", each
// "$XDG_DATA_DIRS/icons", "~/.icons") with the "Adwaita" theme when one is
// installed, else "hicolor". A theme the desktop names is left alone.
// Main thread; cheap after the first call.
namespace vez::toolkit {

void ensure_icon_theme();

} // namespace vez::toolkit
