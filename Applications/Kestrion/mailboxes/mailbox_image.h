#pragma once
// The images of mailbox nodes: the model decides each node's image name,
// symbol and colour as text (model/mailbox.h); this draws them with the
// desktop's icons. Symbols go through the toolkit's one symbol table
// (freedesktop icon names, bundled images where the theme has none);
// template and service names are the application's shipped images; a name
// beginning with "/" is an image file.
//
// The node keeps the symbol name its image was made from (symbolImage) and
// drops it when its colour, symbol or type changes; the icons themselves are
// cached by the icon theme. Main thread only.
#include <model/mailbox.h>

#include <QtGui/QColor>
#include <QtGui/QIcon>
#include <QtGui/QImage>

#include <optional>

namespace ks::mailboxes {

// The node's image; a null icon when its kind gives none.
QIcon image(KsMailbox& mailbox);
// The image at 14 and 16 points, as the outline's small and regular rows
// draw it.
QIcon smallImage(KsMailbox& mailbox);
QIcon regularImage(KsMailbox& mailbox);

// The image at a point size in the node's colour: `override_color` first,
// else the node's colour, else the colour of its kind (blue for universal
// mailboxes and their account children and for server mailboxes, grey for
// virtual and "noselect" ones), else `fallback_color`. An empty colour name
// asks for the symbol's own colours. Sets the node's isColored. Weight and
// scale shape a symbol font where there is one; the desktop's icons have a
// single drawing, so they are accepted and have no effect.
QIcon coloredImage(KsMailbox& mailbox, double point_size, double weight = 0, int scale = 0,
  std::optional<QColor> const& override_color = std::nullopt, std::optional<QColor> const& fallback_color = std::nullopt);

// The old-style image: folders, a disk, the network, the smart folder.
QIcon oldImage(KsMailbox& mailbox);

// An image by name: "/path" reads the file once and keeps it under its path
// (an unreadable file gives a null image and is looked for again); any other
// name is an image of the application's resources.
QImage LoadImage(QString const& name);
// Whether the application ships an image of that name (service images).
bool hasApplicationImage(QString const& name);

} // namespace ks::mailboxes
