#pragma once
// The freedesktop icon theme the program's icons come from. A desktop's
// platform plugin names the user's theme and its folders; where none does
// (a bare window manager, Qt's offscreen platform), the folders of the XDG
// base directories are searched ("$XDG_DATA_HOME/icons", each
// "$XDG_DATA_DIRS/icons", "~/.icons") with the "Adwaita" theme when one is
// installed, else "hicolor". A theme the desktop names is left alone; Qt's
// generic platform names "hicolor" where no desktop names anything, and
// that theme is only every theme's fallback (no mail, folder or action
// icons), so it counts as none named.
// Main thread; cheap after the first call.
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace vez::toolkit {

void ensure_icon_theme();

// The theme to use when the platform names `named` and themes are searched
// in `folders`: `named` when it is a theme of its own, else "Adwaita" where
// one of the folders has it, else "hicolor".
QString chosen_icon_theme(QString const& named, QStringList const& folders);

} // namespace vez::toolkit
