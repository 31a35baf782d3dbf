#pragma once
// VezMinimalStatusBar: the small overlay with rounded corners that shows the
// address of the link under the pointer at the bottom of the message viewer.
// Setting a text places and shows it, a null text hides it, the same text
// again does nothing. It never takes the mouse, so hovering goes on below it.
//
// The text is whatever the page's link said: it is drawn as plain text,
// elided in the middle when wider than the space between the side offsets.
//
// Ownership: a child of the view it floats over. Main thread only.
#include <QtCore/QPointF>
#include <QtCore/QSizeF>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtWidgets/QWidget>

#include <optional>

class VezMinimalStatusBar final : public QWidget {
public:
  explicit VezMinimalStatusBar(QWidget* parent);

  QString const& string_value() const { return _string; }
  // A null string hides the overlay.
  void set_string_value(QString const& text);

  // The text font; unset: the system font at no less than
  // KsMessagesWebViewMinimumFontSize points.
  void set_font(std::optional<QFont> font) { _font = std::move(font); update(); }
  QFont text_font() const;
  // Unset: a light grey (a dark grey under a dark palette).
  void set_background_color(std::optional<QColor> color) { _background = std::move(color); update(); }
  // Distance from the parent's lower-left corner.
  void set_offset(QPointF offset) { _offset = offset; }
  QPointF offset() const { return _offset; }

  // Where an overlay for text of `text_size` goes in a parent of `parent_size`
  // (y down): 5 points of padding all round, never wider than the parent less
  // both side offsets, whole pixels, even width and height.
  static QRect frame_for(QSizeF text_size, QSizeF parent_size, QPointF offset);

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QString _string;
  std::optional<QFont> _font;
  std::optional<QColor> _background;
  QPointF _offset { 10, 10 };
};
