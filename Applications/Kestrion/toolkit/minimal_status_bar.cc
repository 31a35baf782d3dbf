/*
 * Draws one line of text in a rounded box that floats over its parent. A changed text is measured
 * with the current font, placed by frame_for() from the parent's size and the offset, then raised
 * and shown. Painting uses the same font and elides what the frame has no room for. The place is
 * worked out only when the text changes, so a new offset or parent size counts here from the next
 * different text.
 */
#include "minimal_status_bar.h"

#include <foundation/user_defaults.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QFontDatabase>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <cmath>
#include <cstdlib>

namespace {

bool is_dark(QPalette const& palette)
{
  return palette.color(QPalette::Window).lightness() < 128;
}

} // namespace

VezMinimalStatusBar::VezMinimalStatusBar(QWidget* parent)
  : QWidget(parent)
{
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(QCoreApplication::translate("VezMinimalStatusBar", "Link address"));
  setGeometry(0, 0, 50, 50);
  hide();
}

QFont VezMinimalStatusBar::text_font() const
{
  if(_font)
    return *_font;
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  std::optional<std::string> const minimum = vez::defaults::get_string("KsMessagesWebViewMinimumFontSize");
  // A value that is no number gives 0, which leaves the system font as it is; so does a minimum
  // below the font's own size.
  long const points = minimum ? std::strtol(minimum->c_str(), nullptr, 10) : 0;
  if(points > font.pointSizeF())
    font.setPointSizeF(double(points));
  return font;
}

QRect VezMinimalStatusBar::frame_for(QSizeF text_size, QSizeF parent_size, QPointF offset)
{
  double const room = parent_size.width() - 2 * offset.x();
  // With a side offset of 10, a text 100 wide in a parent 300 wide has room for 280 and gets 110;
  // in a parent 100 wide it gets the 80 there are.
  double const width = room > text_size.width() + 10 ? text_size.width() + 10 : room;
  double const height = text_size.height() + 10;
  // Whole pixels that cover the exact rectangle, then even sizes.
  int const left = int(std::floor(offset.x())), top = int(std::floor(offset.y()));
  int w = int(std::ceil(offset.x() + width)) - left, h = int(std::ceil(offset.y() + height)) - top;
  w += w % 2;
  h += h % 2;
  // Our parents count y downwards: keep the overlay at the bottom.
  return QRect(left, int(parent_size.height() - offset.y() - h), std::max(w, 0), h);
}

void VezMinimalStatusBar::set_string_value(QString const& text)
{
  // QString compares null and empty as equal, so nullness is compared as well: null hides the
  // overlay, while an empty text shows a bare box.
  if(text.isNull() == _string.isNull() && text == _string)
    return;
  _string = text;
  if(_string.isNull()) {
    hide();
    update();
    return;
  }
  QFontMetricsF const metrics(text_font());
  QSizeF const text_size(metrics.horizontalAdvance(_string), metrics.height());
  QSizeF const parent_size = parentWidget() ? QSizeF(parentWidget()->size()) : QSizeF();
  setGeometry(frame_for(text_size, parent_size, _offset));
  raise();
  show();
  update();
}

void VezMinimalStatusBar::paintEvent(QPaintEvent*)
{
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  bool const dark = is_dark(palette());
  QColor const fill = _background.value_or(dark ? QColor::fromRgbF(0.22f, 0.22f, 0.22f) : QColor::fromRgbF(0.937f, 0.937f, 0.937f));
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 5, 5);
  painter.fillPath(path, fill);
  painter.setPen(fill.lightness() < 128 ? QColor(235, 235, 235) : QColor(29, 29, 31));
  painter.setFont(text_font());
  QRectF const inner = QRectF(rect()).adjusted(5, 5, -5, -5);
  QString const shown = QFontMetricsF(text_font()).elidedText(_string, Qt::ElideMiddle, inner.width());
  painter.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}
