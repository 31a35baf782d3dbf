#pragma once
// VezCachedScrollBar: the scroll bar of the message scroll view, painted from
// two cached pictures while the pointer is elsewhere. Scrolling a stack of
// message views repaints the bar at every step, and the style draws its
// groove and handle with gradients each time (about 0.4 ms on a quiet
// machine, several ms when the renderers share the cores); the groove, the
// arrow buttons and the handle are drawn by the style once per size,
// palette and state, and a step copies them. A hovered or pressed bar, a transient
// one and a style this is not known to be exact for are drawn by the style
// as usual, and so is a bar at a fractional scale.
// Ownership: a QWidget like any scroll bar. Main thread.
#include <QtGui/QPixmap>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyle>

class QStyleOptionSlider;

class VezCachedScrollBar : public QScrollBar {
  Q_OBJECT
public:
  explicit VezCachedScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

  // Whether the next paint copies the cached pictures.
  bool paints_from_cache() const;
  // How often the style drew a groove or handle picture (for tests).
  int pictures_drawn() const { return _pictures_drawn; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QPixmap picture(QStyleOptionSlider option, QStyle::SubControls parts, QSize size, QPoint offset);

  // The look the pictures were drawn for; anything else draws them anew.
  struct look_t {
    QSize size;
    qreal ratio = 0;
    qint64 palette = 0;
    int state = 0;
    QString style;
    bool operator==(look_t const&) const = default;
  };
  look_t _look;
  QPixmap _groove, _buttons, _handle;
  QSize _handle_size;
  int _pictures_drawn = 0;
};
