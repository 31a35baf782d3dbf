#pragma once
// A tool tip window of our own: shows a short text at a point of the screen
// and goes away as soon as the user acts. A click, a key press or scrolling
// closes it at once (a short fade); moving the pointer closes it only once
// the pointer has clearly moved away (a slower fade): never during the
// first "VezToolTipMouseMoveIgnorePeriod" seconds (1), and then only beyond
// "VezToolTipMouseDistanceThreshold" points (5) from where the pointer was
// first seen, outside the tool tip and a 5-point border around it.
//
// One showing per window: after fading it stays hidden. On Wayland the
// compositor places it.
//
// Main thread only.
#include <QtCore/QElapsedTimer>
#include <QtCore/QPointF>
#include <QtCore/QRect>
#include <QtWidgets/QWidget>

#include <optional>

class QLabel;
class QScreen;

namespace vez::toolkit {

// The closing rule for the pointer at `pointer` (screen coordinates), given
// the seconds since showing and the tool tip's frame; records the pointer's
// first position after the ignore period in `recorded`.
struct tool_tip_rule_t {
  bool enforce_threshold = true;
  double ignore_period = 1.0;
  double distance_threshold = 5.0;
};
bool tool_tip_should_close(tool_tip_rule_t const& rule, double seconds_shown, std::optional<QPointF>& recorded,
  QPointF pointer, QRectF frame);

// The top-left corner of a tool tip of `size` asked for at `point`, kept
// whole on the visible area (its top edge wins when it is taller).
QPoint tool_tip_origin(QPoint point, QSize size, QRect visible);

} // namespace vez::toolkit

class VezToolTip final : public QWidget {
  Q_OBJECT
public:
  VezToolTip();
  ~VezToolTip() override;

  void set_font(QFont const& font);
  void set_string_value(QString const& text);
  QString string_value() const;

  // Sizes (at most the visible area), places its top-left corner at the
  // point kept on the screen (`screen`, else the one under the point, else
  // the primary one) and shows it until the user acts.
  void show_at_location(QPoint point, QScreen* screen = nullptr);
  void show_until_user_activity();
  bool should_close_for_mouse_position(QPointF point);
  void fade_out_slowly(bool slowly);

  bool enforce_mouse_threshold() const { return _rule_enforced; }
  void set_enforce_mouse_threshold(bool enforce) { _rule_enforced = enforce; }

  // Whether it is watching the user, and how it last faded (tests).
  bool watching() const { return _watching; }
  std::optional<bool> last_fade_was_slow() const { return _last_fade_slow; }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  void stop_watching();

  QLabel* _label;
  QElapsedTimer _shown;
  std::optional<QPointF> _recorded;
  bool _rule_enforced = true;
  bool _watching = false;
  std::optional<bool> _last_fade_slow;
};
