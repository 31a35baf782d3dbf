#pragma once
// The application's counters on its icon: the launcher entry's count badge
// (the desktop's own, over D-Bus "com.canonical.Unity.LauncherEntry", where
// the panel supports it) and badges painted into the window icon, one at
// each counter's corner.
//
// `VezApplicationIconController` is the one shared object that takes the
// counters from its data source whenever a counter changes and decides, for
// the top-right corner, between the launcher's own badge and a painted one:
// the launcher shows it when the counters are exactly one "topRight" counter,
// or when the user default "KsUseStandardBadgeLabel" is on. With that default
// on and no "topRight" counter, the launcher shows no badge and every counter
// is painted. It repaints the icon and updates the launcher only when what
// is shown changes, so a flag change that leaves the numbers alone costs
// nothing here.
//
// The painting and the choice are pure functions below, so they are tested
// without a display or a bus. User defaults: "KsDockCounterFontSize" (points
// of the number on a 128-pixel icon; 0 or unset: 26), "KsUseOldStyleCounters"
// (smaller margins), "KsUseStandardBadgeLabel".
//
// Main thread only.
#include "counter.h"

#include <QtCore/QObject>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtGui/QFont>
#include <QtGui/QImage>

class QPaintDevice;

#include <functional>
#include <optional>
#include <vector>

namespace vez::toolkit::icon_counters {

bool at_top(QString const& position);
bool at_right(QString const& position);

// The badge of a counter whose text measures `text`, on an icon of `icon`
// size, in Qt's coordinates (y downwards): (text + 16) by (text + 17) with the
// old-style margins off, (text + 14) by (text + 15) with them on, and never
// narrower than high, so a one-digit badge is a circle.
QRectF badge_rect(QSizeF icon, QSizeF text, QString const& position, bool old_style);

// A badge as it is painted: where, and the font of its number.
struct placed_badge_t {
  QRectF rect;
  QFont font;
  QString text;
  QString position;
  QColor color;
  bool clipped = false; // narrower than its number: the number is cut at its edges
};

// The badges of `counters` on an icon of `icon` size, in order; zero counts
// are left out unless shown. Each badge alone is `badge_rect` of its number in
// `font`. Two badges at different corners that would overlap or touch (a
// wide number at the bottom left running into the bottom right's, say) are
// drawn with both numbers in one smaller font, the largest that keeps them
// 4% of the icon's width apart, so both stay whole and readable. Only on an
// icon too small for even a tenth of the font does each keep to its half of
// the icon, its number cut at the badge's edges. Badges at one corner lie
// over one another, as before.
// Text is measured as on `device` (an image's resolution; null: the screen's).
std::vector<placed_badge_t> layout(QSizeF icon, std::vector<counter_t> const& counters, bool show_zero_counts,
  QFont const& font, bool old_style, QPaintDevice const* device = nullptr);

// What the launcher and the painted icon show.
struct plan_t {
  // The launcher's count; nothing: no launcher badge.
  std::optional<std::uint64_t> launcher_count;
  std::vector<counter_t> painted;
  friend bool operator==(plan_t const&, plan_t const&) = default;
};
plan_t plan(std::vector<counter_t> const& counters, bool use_standard_label);

// The number's font: the application font in bold at `points` (0: 26).
QFont counter_font(double points);

// The base icon with the badges of `counters` painted over it as `layout`
// places them, in order (later ones over earlier ones).
QImage paint(QImage const& base, std::vector<counter_t> const& counters, bool show_zero_counts, QFont const& font,
  bool old_style);

} // namespace vez::toolkit::icon_counters

class VezApplicationIconController final : public QObject {
  Q_OBJECT
public:
  using data_source_t = std::function<std::vector<vez::toolkit::counter_t>()>;
  // Where the launcher's count goes; the default sends the D-Bus signal.
  using launcher_sink_t = std::function<void(std::optional<std::uint64_t> count)>;

  static VezApplicationIconController& shared();

  // Refreshes at once; an empty source stops updates (the icon stays).
  void set_data_source(data_source_t source);
  void set_show_zero_counts(bool show);
  void set_launcher_sink(launcher_sink_t sink);
  // A counter changed: takes the counters again and shows them.
  void did_update_counter();

  QImage const& icon() const { return _icon; }
  // How many times the icon was painted (benchmarks, tests).
  std::uint64_t paint_count() const { return _paints; }

  // Sends the launcher's update for `count` on the session bus as the signal
  // "Update" of "com.canonical.Unity.LauncherEntry" from `object_path`.
  static void send_launcher_update(std::optional<std::uint64_t> count);

private:
  VezApplicationIconController();
  void will_terminate();

  data_source_t _source;
  launcher_sink_t _launcher;
  bool _show_zero = false;
  std::optional<vez::toolkit::icon_counters::plan_t> _shown;
  bool _shown_zero = false;
  QImage _base;
  QImage _icon;
  std::uint64_t _paints = 0;
};
