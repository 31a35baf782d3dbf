/*
 * Builds the toolkit's labels, check boxes, buttons, pop-ups and combo boxes with common settings,
 * and paints two things itself: the close cross and the shortened text of a label. A label keeps
 * its full text and works out what fits at each paint, so a resize needs no stored state. The
 * pop-up and combo factories hand their label view to set_title_element, which ties label and
 * control together for keyboard and screen readers. The close button gets three icons from one
 * engine class, which differ only in the kind they were made with.
 */
#include "control_factories.h"

#include "pop_up_button.h"
#include "rollover_button.h"

#include <foundation/user_defaults.h>

#include <QtGui/QIconEngine>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>

namespace {

// A template image: drawn anew in the current palette, so dark mode and any
// scale factor get a sharp cross in the right colours.
class close_icon_engine_t final : public QIconEngine {
public:
  explicit close_icon_engine_t(vez::toolkit::close_image_t kind) : _kind(kind) { }

  void paint(QPainter* painter, QRect const& rect, QIcon::Mode mode, QIcon::State) override
  {
    QPalette const palette = QApplication::palette();
    QColor cross = palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active, QPalette::WindowText);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // One unit in on each side keeps the disc's smoothed edge inside the rect.
    QRectF const box = QRectF(rect).adjusted(1, 1, -1, -1);
    if(_kind != vez::toolkit::close_image_t::regular) {
      QColor disc = cross;
      disc.setAlphaF(_kind == vez::toolkit::close_image_t::pressed ? 0.75 : 0.5);
      painter->setPen(Qt::NoPen);
      painter->setBrush(disc);
      painter->drawEllipse(box);
      // On a disc the cross takes the window colour and looks cut out of it; the regular kind has
      // no disc, so its cross keeps the text colour.
      cross = palette.color(QPalette::Window);
    } else {
      cross.setAlphaF(0.65);
    }
    // In a rect 16 wide the box is 14, the inset 4.2 and the arms 5.6 across, with a pen of about
    // 1.56. Below a box of 10.8 the pen stays at 1.2, so a small cross does not fade.
    qreal const inset = box.width() * 0.3;
    QPen pen(cross, std::max<qreal>(1.2, box.width() / 9.0), Qt::SolidLine, Qt::RoundCap);
    painter->setPen(pen);
    QRectF const arms = box.adjusted(inset, inset, -inset, -inset);
    painter->drawLine(arms.topLeft(), arms.bottomRight());
    painter->drawLine(arms.topRight(), arms.bottomLeft());
    painter->restore();
  }

  QPixmap pixmap(QSize const& size, QIcon::Mode mode, QIcon::State state) override
  {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the cross covers only part of them.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    // The painter must let go of the image before it is converted.
    painter.end();
    return QPixmap::fromImage(image);
  }

  // QIcon clones its engine when a shared icon is about to change; the kind is all the state there
  // is to carry over.
  QIconEngine* clone() const override { return new close_icon_engine_t(_kind); }

private:
  vez::toolkit::close_image_t _kind;
};

// The accessible name wins over the label's text, and a widget with neither gives an empty string.
// "&Folder:" becomes "Folder".
QString title_text(QWidget* label)
{
  QString text = label->accessibleName();
  if(text.isEmpty())
    if(auto* plain = qobject_cast<QLabel*>(label))
      text = plain->text();
  text.remove(QLatin1Char('&'));
  if(text.endsWith(QLatin1Char(':')))
    text.chop(1);
  return text.trimmed();
}

} // namespace

VezLabel::VezLabel(QString const& text, QWidget* parent) : QLabel(text, parent)
{
  // Labels show names and texts from outside as they are (no label is markup).
  setTextFormat(Qt::PlainText);
  setTextInteractionFlags(Qt::NoTextInteraction);
  setWordWrap(false);
}

void VezLabel::set_elide_mode(Qt::TextElideMode mode)
{
  _elide_mode = mode;
  // The minimum size hint depends on the mode, so layouts must ask for it again.
  updateGeometry();
  update();
}

QSize VezLabel::minimumSizeHint() const
{
  QSize hint = QLabel::minimumSizeHint();
  // An eliding label may shrink to a few characters.
  if(_elide_mode != Qt::ElideNone)
    hint.setWidth(std::min(hint.width(), fontMetrics().horizontalAdvance(QStringLiteral("M\u2026M"))));
  // Taking the smaller width means a short text such as "OK" never asks for more room than it
  // needs.
  return hint;
}

void VezLabel::mouseReleaseEvent(QMouseEvent* event)
{
  QLabel::mouseReleaseEvent(event);
  // Qt sends the release to the widget that was pressed, even when the pointer has left it, so the
  // position decides whether this was a click.
  if(event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    Q_EMIT toggled(this);
}

QString VezLabel::shown_text(int width) const
{
  // With a buddy, "&Name" is measured without its ampersand; without one, "AT&T" is measured as it
  // stands. paintEvent uses the same rule, so measured and drawn widths agree.
  int const mnemonic = buddy() ? Qt::TextShowMnemonic : 0;
  if(_elide_mode == Qt::ElideNone || fontMetrics().size(mnemonic, text()).width() <= width)
    return text();
  return fontMetrics().elidedText(text(), _elide_mode, width, mnemonic);
}

void VezLabel::paintEvent(QPaintEvent* event)
{
  QRect const area = contentsRect();
  // Rich text is never shortened, as a cut could fall inside a tag. The constructor sets plain
  // text, so this matters only once an owner changes the format.
  QString const shown = textFormat() == Qt::RichText ? text() : shown_text(area.width());
  // Unshortened text is left to QLabel; only a shortened one is drawn below.
  if(shown == text()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  // Mirrors left and right in right-to-left layouts.
  int const flags = static_cast<int>(QStyle::visualAlignment(layoutDirection(), alignment())) | (buddy() ? Qt::TextShowMnemonic : 0);
  style()->drawItemText(&painter, area, flags, palette(), isEnabled(), shown, foregroundRole());
}

namespace vez::toolkit {

void set_title_element(QWidget* control, QWidget* label)
{
  // Either may be null, so factories can pass on an absent label view unchecked.
  if(!control || !label)
    return;
  if(auto* plain = qobject_cast<QLabel*>(label))
    plain->setBuddy(control);
  // A name the control already has is kept.
  if(control->accessibleName().isEmpty())
    control->setAccessibleName(title_text(label));
}

QIcon close_icon(close_image_t kind)
{
  // The icon takes ownership of the engine.
  return QIcon(new close_icon_engine_t(kind));
}

} // namespace vez::toolkit

VezLabel* VezCreateLabel(QString const& text, std::optional<QFont> const& font, Qt::Alignment alignment, Qt::TextElideMode elide_mode)
{
  auto* label = new VezLabel(text);
  label->set_elide_mode(elide_mode);
  // Centres vertically only when the caller named no vertical alignment: AlignLeft gains
  // AlignVCenter, while AlignRight with AlignTop stays as given.
  label->setAlignment(alignment | (alignment & Qt::AlignVertical_Mask ? Qt::Alignment() : Qt::AlignVCenter));
  if(font)
    label->setFont(*font);
  return label;
}

QCheckBox* VezCreateCheckBox(QString const& title)
{
  auto* box = new QCheckBox(title.isNull() ? QString(QLatin1String("")) : title);
  box->setSizePolicy(box->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  return box;
}

QPushButton* VezCreateButton(QString const& title, vez::toolkit::bezel_style_t style)
{
  auto* button = new QPushButton(title);
  if(style != vez::toolkit::bezel_style_t::rounded) {
    button->setProperty("vezBezelStyle", style == vez::toolkit::bezel_style_t::round_rect ? QStringLiteral("roundRect") : QStringLiteral("recessed"));
    if(style == vez::toolkit::bezel_style_t::recessed)
      button->setFlat(true);
  }
  return button;
}

VezPopUpButton* VezCreatePopUpButton(bool pulls_down, QString const& title, QWidget* label_view)
{
  auto* button = new VezPopUpButton(pulls_down);
  // Tests for null, not empty: an empty title that is not null is still set.
  if(!title.isNull())
    button->set_face_title(title);
  vez::toolkit::set_title_element(button, label_view);
  return button;
}

QComboBox* VezCreateComboBox(QWidget* label_view)
{
  auto* box = new QComboBox;
  box->setEditable(true);
  box->setFont(VezControlFont());
  vez::toolkit::set_title_element(box, label_view);
  return box;
}

VezRolloverButton* VezCreateCloseButton(QString const& accessibility_label)
{
  auto* button = new VezRolloverButton;
  button->set_image(VezRolloverButton::regular, vez::toolkit::close_icon(vez::toolkit::close_image_t::regular));
  button->set_image(VezRolloverButton::pressed, vez::toolkit::close_icon(vez::toolkit::close_image_t::pressed));
  button->set_image(VezRolloverButton::rollover, vez::toolkit::close_icon(vez::toolkit::close_image_t::rollover));
  button->setAccessibleName(accessibility_label);
  button->setToolTip(accessibility_label);
  return button;
}

QFont VezStatusBarFont()
{
  int size = 0;
  if(std::optional<std::string> const text = vez::defaults::get_string("statusBarFontSize"))
    size = QString::fromStdString(*text).toInt();
  // toInt gives 0 for text that is no number, so "abc", "0" and "-3" all end at 11, while "13"
  // gives 13. setPixelSize needs a size above zero.
  if(size <= 0)
    size = 11;
  QFont font = QApplication::font();
  font.setPixelSize(size);
  return font;
}

QFont VezControlFont()
{
  return QApplication::font();
}
