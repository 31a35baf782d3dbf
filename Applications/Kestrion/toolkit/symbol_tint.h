#pragma once
// Symbols in a colour: a mailbox's or a flag's symbol drawn in the colour its
// settings name. The symbol comes from the one symbol table (symbols.h); the
// colour replaces the colour of every pixel and keeps its opacity, so the
// shape stays as the theme or the bundled image draws it. Main thread.
#include <QtGui/QColor>
#include <QtGui/QIcon>
#include <QtGui/QImage>

#include <optional>
#include <string>

namespace vez::toolkit {

// A copy of the image in one colour: the colour where the image is opaque,
// with the image's opacity times the colour's.
QImage image_with_color(QImage const& image, QColor const& color);

// Every pixmap of the icon in one colour.
QIcon icon_with_color(QIcon const& icon, QColor const& color, QSize size = QSize(16, 16));

// The symbol's icon, tinted when a colour is given. Symbol icons here are
// drawn in one colour, so a secondary colour has nothing to paint and is
// ignored. A null icon for an unknown symbol, as icon_for_symbol().
QIcon icon_for_symbol(std::string const& symbol, std::optional<QColor> const& color,
  std::optional<QColor> const& secondary_color = std::nullopt);

} // namespace vez::toolkit
