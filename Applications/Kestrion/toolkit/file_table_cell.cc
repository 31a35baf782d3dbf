/*
 * Draws one chooser row from a stored value and a background style. Setting either one ends in
 * show_value, which works out texts, colours and the accessible name afresh from both, so the
 * setters may come in either order. The stored value keeps its ordinary match colours; an
 * emphasized row hands recoloured copies to the labels, so going back needs no undoing. Each label
 * elides its line while painting and fits the format runs to the shortened string there, which
 * leaves the full text intact.
 */
#include "file_table_cell.h"

#include "colors.h"

#include <QtGui/QAccessible>
#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>
#include <QtGui/QPaintEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>

namespace {

QChar const ellipsis(0x2026);

// The runs of `formats` moved by `shift` and cut to [from, to).
QList<QTextLayout::FormatRange> moved_formats(QList<QTextLayout::FormatRange> const& formats, int shift, int from, int to)
{
  // Works on half-open spans: a run at 6 of length 5, with shift 0 and limits 0 and 8, spans 6 to
  // 11, is cut to 6 to 8 and comes out with length 2.
  QList<QTextLayout::FormatRange> moved;
  for(QTextLayout::FormatRange range : formats) {
    int start = std::max(range.start + shift, from);
    int const end = std::min(range.start + range.length + shift, to);
    // A run wholly outside the limits would get a zero or negative length, so it is dropped.
    if(end <= start)
      continue;
    range.start = start;
    range.length = end - start;
    moved << range;
  }
  return moved;
}

} // namespace

static QAccessibleInterface* match_text_label_accessible(QString const&, QObject* object)
{
  // Read as the static text it shows (its accessible name is the text).
  if(auto* label = dynamic_cast<VezMatchTextLabel*>(object))
    return new QAccessibleWidget(label, QAccessible::StaticText);
  // Null tells Qt that this factory does not handle the object, so other factories get their turn.
  return nullptr;
}

VezMatchTextLabel::VezMatchTextLabel(Qt::TextElideMode elide, QWidget* parent) : QWidget(parent), _elide(elide)
{
  // The static installs the factory once for the process, however many labels are built.
  static bool const installed = [] {
    QAccessible::installFactory(match_text_label_accessible);
    return true;
  }();
  (void)installed;
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void VezMatchTextLabel::set_text(attributed_text_t text)
{
  _text = std::move(text);
  setAccessibleName(_text.text);
  // The size hint depends on the text, so the layout has to ask for it again.
  updateGeometry();
  update();
}

void VezMatchTextLabel::set_color(QColor const& color)
{
  _color = color;
  update();
}

QSize VezMatchTextLabel::sizeHint() const
{
  QFontMetrics const metrics(font());
  return QSize(metrics.horizontalAdvance(_text.text) + 2, metrics.height());
}

QSize VezMatchTextLabel::minimumSizeHint() const
{
  QFontMetrics const metrics(font());
  // Room for four ellipses whatever the text, so a long name does not force the row to stay wide.
  return QSize(metrics.horizontalAdvance(ellipsis) * 4, metrics.height());
}

void VezMatchTextLabel::paintEvent(QPaintEvent*)
{
  QFontMetrics const metrics(font());
  QString const& full = _text.text;
  QString shown = metrics.elidedText(full, _elide, width());
  QList<QTextLayout::FormatRange> formats = _text.formats;
  // For a left elision, "/home/ana/mail" shown as "…/ana/mail" keeps 9 of 14 letters, so the shift
  // is 1 - 5 = -4: a run on "mail" moves from 10 to 6, and the limits 1 and 10 leave index 0, the
  // ellipsis, without a format.
  if(shown != full) {
    // The runs follow the letters that stay; the ellipsis carries none.
    int const kept = std::max<int>(0, static_cast<int>(shown.size()) - 1);
    if(_elide == Qt::ElideLeft)
      formats = moved_formats(formats, 1 - static_cast<int>(full.size() - kept), 1, kept + 1);
    else
      formats = moved_formats(formats, 0, 0, kept);
  }
  QTextLayout layout(shown, font());
  layout.setFormats(formats);
  layout.beginLayout();
  // Only this one line is laid out and drawn. Its width is doubled because text that wrapped over
  // a rounding difference between elision and layout would be lost.
  QTextLine line = layout.createLine();
  if(line.isValid())
    line.setLineWidth(std::max(width(), 1) * 2);
  layout.endLayout();
  QPainter painter(this);
  painter.setPen(_color.isValid() ? _color : palette().color(QPalette::Text));
  layout.draw(&painter, QPointF(0, (height() - (line.isValid() ? line.height() : 0)) / 2));
}

VezFileTableCellView::VezFileTableCellView(QAbstractButton* close_button, QWidget* parent) : QWidget(parent), _close(close_button)
{
  // Made in the order assistive technologies read them: name, folder,
  // close button, icon.
  _name = new VezMatchTextLabel(Qt::ElideRight, this);
  _folder = new VezMatchTextLabel(Qt::ElideLeft, this);
  QFont small = _folder->font();
  small.setPointSizeF(small.pointSizeF() * 10.0 / 13.0);
  _folder->setFont(small);
  // The button becomes a child of the cell and is deleted with it, although the caller made it.
  _close->setParent(this);
  _close->setFixedSize(16, 16);
  _icon = new QLabel(this);
  _icon->setFixedWidth(30);
  _icon->setAlignment(Qt::AlignCenter);
  _icon->setAccessibleName(QStringLiteral("Icon"));

  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(4, 4, 8, 5);
  layout->setHorizontalSpacing(4);
  layout->setVerticalSpacing(2);
  layout->addWidget(_icon, 0, 0, 2, 1, Qt::AlignVCenter);
  layout->addWidget(_name, 0, 1);
  layout->addWidget(_folder, 1, 1);
  layout->addWidget(_close, 0, 2, 2, 1, Qt::AlignVCenter);
  layout->setColumnStretch(1, 1);
  show_value();
}

void VezFileTableCellView::set_object_value(object_value_t value)
{
  _value = std::move(value);
  show_value();
}

void VezFileTableCellView::set_background_style(background_style_t style)
{
  _style = style;
  show_value();
}

attributed_text_t VezFileTableCellView::selected_string_for_string(attributed_text_t const& text)
{
  attributed_text_t selected = text;
  for(QTextLayout::FormatRange& range : selected.formats) {
    // Only a property the run already has is replaced, so a run without a background or an
    // underline colour gains none.
    if(range.format.hasProperty(QTextFormat::BackgroundBrush))
      range.format.setBackground(vez::toolkit::matched_text_selected_background_color());
    if(range.format.hasProperty(QTextFormat::TextUnderlineColor))
      range.format.setUnderlineColor(vez::toolkit::matched_text_selected_underline_color());
  }
  return selected;
}

void VezFileTableCellView::show_value()
{
  bool const emphasized = _style == background_style_t::emphasized;
  _icon->setPixmap(_value.icon.isNull() ? QPixmap() : _value.icon.pixmap(QSize(24, 24), devicePixelRatioF()));
  _name->set_text(emphasized ? selected_string_for_string(_value.name) : _value.name);
  _folder->set_text(emphasized ? selected_string_for_string(_value.folder) : _value.folder);
  _name->set_color(emphasized ? palette().color(QPalette::Active, QPalette::HighlightedText) : QColor());
  // The folder line: light grey on the highlight, mid grey elsewhere.
  _folder->set_color(emphasized ? QColor::fromRgbF(0.9, 0.9, 0.9) : QColor::fromRgbF(0.5, 0.5, 0.5));
  setAccessibleName(_value.folder.text.isEmpty() ? _value.name.text : _value.name.text + QStringLiteral(", ") + _value.folder.text);
}
