#pragma once
// Icons of files for menus (the open-with and attachment menus, recent
// files) through the desktop's MIME types and the freedesktop icon names of
// the user's theme:
//   1. a file that exists: the icon of its MIME type, read from its name and
//      content;
//   2. else, a path with an extension: the icon of the type of that
//      extension;
//   3. else: the generic file icon ("application-x-generic", in older
//      themes "unknown").
// Each type tries its own icon name, then its generic icon name
// ("text-x-generic", "image-x-generic"...), then the generic file icon; an
// item keeps its image when the theme has none of them.
// Main thread (icons).
#include <QtCore/QStringList>
#include <QtGui/QIcon>

#include <string>

class QAction;

namespace vez::toolkit {

// The freedesktop icon names for a path, the best first.
QStringList icon_names_for_file(std::string const& path);

// The icon for a path from the theme; a null icon when the theme has none.
QIcon icon_for_file(std::string const& path);

// The item's icon becomes the file's icon at 16 (small: 14) pixels square.
void set_icon_for_file(QAction* action, std::string const& path);
void set_small_icon_for_file(QAction* action, std::string const& path);

} // namespace vez::toolkit
