#pragma once
// Small controls of list cells, above all the mailbox list's:
// - VezBadgeButton: a number (a mailbox's unread count, say) cut out of a
//   rounded capsule of a colour; its font follows the row height (the bold
//   application font whose cap height stays below half the height), and its
//   width fits the number, never narrower than high. A right click shows the
//   menu of the row or list it sits in.
// - VezTrackingTableCellView: a cell that tells a delegate when the pointer
//   enters and leaves it (the mailbox cell shows its show/hide button then).
// - VezShowHideButton: the flat, initially hidden button of a group row's
//   "Show"/"Hide" toggle; its owner sets the title and shows it.
//
// User default "KsBadgeButtonMinimumWidthString": a text (say "000") whose
// width is the least any badge's number takes; read once per process.
//
// Main thread only.
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class VezBadgeButton final : public QWidget {
  Q_OBJECT
public:
  explicit VezBadgeButton(QWidget* parent = nullptr);

  void set_count(std::uint64_t count);
  std::uint64_t count() const { return _count; }
  // Invalid: the palette's secondary text colour.
  void set_primary_color(QColor const& color);
  QColor primary_color() const { return _color; }

  // The number's font for the current height; nothing before a height.
  std::optional<QFont> const& number_font() const { return _font; }
  double text_margin() const { return _margin; }
  double text_width() const { return _text_width; }
  // How many times a change asked for a repaint (tests).
  std::uint64_t redisplay_count() const { return _redisplays; }

  // The largest bold size, in pixels, of at most `height` whose cap height
  // is below floor(height / 2) − 1; 0 when none is. Kept per target for the
  // process.
  static double font_size_for_height(double height);
  // How many fonts were measured to fill that cache (tests).
  static std::uint64_t fonts_measured();
  // Reads "KsBadgeButtonMinimumWidthString" again at the next use (tests).
  static void forget_minimum_width_string();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void choose_font();
  void measure();

  std::uint64_t _count = 0;
  QColor _color;
  std::optional<QFont> _font;
  double _last_height = 0;
  double _margin = 0;
  double _text_width = 0;
  double _min_text_width = 0;
  std::uint64_t _redisplays = 0;
};

class VezTrackingTableCellView : public QWidget {
  Q_OBJECT
public:
  // Either may be empty.
  struct tracking_delegate_t {
    std::function<void(VezTrackingTableCellView*)> did_enter;
    std::function<void(VezTrackingTableCellView*)> did_leave;
  };

  explicit VezTrackingTableCellView(QWidget* parent = nullptr);
  // An empty delegate stops the tracking.
  void set_tracking_delegate(tracking_delegate_t delegate);
  bool is_tracking() const { return _tracking; }

protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

private:
  tracking_delegate_t _delegate;
  bool _tracking = false;
};

class VezShowHideButton final : public QPushButton {
  Q_OBJECT
public:
  explicit VezShowHideButton(QWidget* parent = nullptr);
};
