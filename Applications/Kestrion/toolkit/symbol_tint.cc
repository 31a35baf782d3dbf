#include "symbol_tint.h"

#include "icon_theme.h"
#include "symbols.h"

#include <QtGui/QPainter>
#include <QtGui/QPixmap>

namespace vez::toolkit {

QImage image_with_color(QImage const& image, QColor const& color)
{
  if(image.isNull())
    return {};
  QImage tinted(image.size(), QImage::Format_ARGB32_Premultiplied);
  tinted.setDevicePixelRatio(image.devicePixelRatio());
  tinted.fill(color);
  QPainter painter(&tinted);
  painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  painter.drawImage(QRectF(QPointF(0, 0), image.deviceIndependentSize()), image);
  return tinted;
}

QIcon icon_with_color(QIcon const& icon, QColor const& color, QSize size)
{
  if(icon.isNull())
    return {};
  QIcon tinted;
  // Both the plain and the double size, so HiDPI screens get sharp pixels.
  for(int scale : {1, 2}) {
    QPixmap const pixmap = icon.pixmap(size, static_cast<qreal>(scale));
    if(!pixmap.isNull())
      tinted.addPixmap(QPixmap::fromImage(image_with_color(pixmap.toImage(), color)));
  }
  return tinted;
}

QIcon icon_for_symbol(std::string const& symbol, std::optional<QColor> const& color, std::optional<QColor> const&)
{
  if(!color)
    return icon_for_symbol(symbol);
  // A colour is laid over the shape, so the theme's one-colour ("-symbolic")
  // form is the better source when it has one: a full-colour icon loses its
  // inner lines.
  symbol_icon_t const* entry = symbol_icon(symbol);
  if(entry && entry->freedesktop) {
    ensure_icon_theme();
    QString const symbolic = QString::fromLatin1(entry->freedesktop) + QStringLiteral("-symbolic");
    if(QIcon::hasThemeIcon(symbolic))
      return icon_with_color(QIcon::fromTheme(symbolic), *color);
  }
  return icon_with_color(icon_for_symbol(symbol), *color);
}

} // namespace vez::toolkit
