#pragma once
// A view that paints its background with a colour or a vertical gradient,
// one for when its window is active and one for when it is not (the active
// value serves both when no inactive one is set), or, in style 1, with the
// header look of the desktop's palette. The base of status bars, the path
// bar and the find bar. Main thread.
#include <QtGui/QColor>
#include <QtGui/QLinearGradient>
#include <QtWidgets/QWidget>

#include <optional>
#include <variant>

class VezBackgroundFillView : public QWidget {
public:
  // Colour, or a gradient from its first colour at the top to its second at
  // the bottom.
  struct gradient_t {
    QColor top, bottom;
    bool operator==(gradient_t const&) const = default;
  };
  using fill_t = std::variant<std::monostate, QColor, gradient_t>;

  explicit VezBackgroundFillView(QWidget* parent = nullptr);

  void set_style(unsigned style);
  unsigned style() const { return _style; }

  // Setting an equal value does nothing; a change repaints only when it is
  // the value shown now.
  void set_active_fill(fill_t fill);
  void set_inactive_fill(fill_t fill);
  fill_t const& active_fill() const { return _active; }
  fill_t const& inactive_fill() const { return _inactive; }

  // Full screen, or the active window.
  bool is_active() const { return _is_active; }

  // The fill painted now.
  fill_t const& shown_fill() const;

protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

private:
  void update_active();

  unsigned _style = 0;
  fill_t _active;
  fill_t _inactive;
  bool _is_active = false;
};
