#pragma once
// The factories every window builds its controls with, so that labels,
// check boxes, buttons, pop-ups, combo boxes and close buttons look and
// behave the same everywhere, and the two fonts of status bars and controls.
// Each returns a new control without parent, place or action: the caller
// adds it to a layout and connects it.
//
// A label view given to a factory names the control for screen readers and
// becomes the buddy of a QLabel, so its mnemonic reaches the control.
//
// Main thread only.
#include <QtCore/QString>
#include <QtGui/QFont>
#include <QtWidgets/QLabel>

#include <optional>

class QCheckBox;
class QComboBox;
class QPushButton;
class VezPopUpButton;
class VezRolloverButton;

// A label that shortens its text with an ellipsis where the elide mode says
// when it is narrower than the text (Qt::ElideNone: cut at the edge). A
// click on it (press and release inside) emits `toggled` with the label, for
// owners that let a label switch something, as the rule editor's does.
class VezLabel final : public QLabel {
  Q_OBJECT
public:
  explicit VezLabel(QString const& text, QWidget* parent = nullptr);
  Qt::TextElideMode elide_mode() const { return _elide_mode; }
  void set_elide_mode(Qt::TextElideMode mode);
  QSize minimumSizeHint() const override;
  // The text as drawn `width` points wide: whole when it fits, else
  // shortened by the elide mode. An "&" marks a shortcut key only in a
  // label with a buddy; elsewhere it is a name's own ("AT&T").
  QString shown_text(int width) const;

Q_SIGNALS:
  void toggled(VezLabel* label);

protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  Qt::TextElideMode _elide_mode = Qt::ElideMiddle;
};

namespace vez::toolkit {
// Push-button looks: the standard one, a rounded rectangle, recessed (flat
// until hovered or on).
enum class bezel_style_t { rounded, round_rect, recessed };
} // namespace vez::toolkit

// A label with the text; the control font unless a font is given.
VezLabel* VezCreateLabel(QString const& text, std::optional<QFont> const& font = std::nullopt,
  Qt::Alignment alignment = Qt::AlignLeft, Qt::TextElideMode elide_mode = Qt::ElideMiddle);
// A check box; a null title gives an empty one.
QCheckBox* VezCreateCheckBox(QString const& title);
// A push button; a style other than rounded is set as the button's
// "vezBezelStyle" property and look.
QPushButton* VezCreateButton(QString const& title, vez::toolkit::bezel_style_t style = vez::toolkit::bezel_style_t::rounded);
// A pop-up button, or a pull-down when `pulls_down`; a title becomes the
// pull-down's face (kept whatever items come later) or the pop-up's title
// until an item is selected.
VezPopUpButton* VezCreatePopUpButton(bool pulls_down, QString const& title = {}, QWidget* label_view = nullptr);
// An editable combo box in the control font.
QComboBox* VezCreateComboBox(QWidget* label_view = nullptr);
// A small close cross (VezRolloverButton) named for screen readers.
VezRolloverButton* VezCreateCloseButton(QString const& accessibility_label);

// The font of status-bar controls: the "statusBarFontSize" user default, 11
// when unset or 0, as a pixel size (the sizes of the settings are the other
// platform's points, one per device-independent pixel).
QFont VezStatusBarFont();
// The standard control font (the application's).
QFont VezControlFont();

namespace vez::toolkit {
// Makes `label` the title of `control` for screen readers and keyboard.
void set_title_element(QWidget* control, QWidget* label);
// The close cross's images, drawn in the palette's colours at any scale.
enum class close_image_t { regular, pressed, rollover };
QIcon close_icon(close_image_t kind);
} // namespace vez::toolkit
