#pragma once
// The user's counters as tray items: one `QSystemTrayIcon` per counter
// position, showing the count in a pill of the counter's colour, dimmed when
// the count is 0 and hidden then unless zero counts are shown, with a menu
// the counter fills when it opens. Where the desktop has no tray the items
// are kept and refreshed all the same but nothing is shown, silently.
//
// Items are made once per position and never removed: a counter that goes
// away hides its item, and one that comes back with that position shows it
// again, with the colour of the counter that first made it. The counters are
// walked from last to first, so of two counters sharing a position the
// earlier one decides the item's title, visibility and menu.
//
// User default "KsStatusBarShowZeroCounts" (read once per process): zero
// counts always stay visible and `set_show_zero_counts` is ignored.
//
// The refresh and the painting are pure functions below. Main thread only.
#include "counter.h"

#include <QtCore/QObject>
#include <QtGui/QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QMenu;
class QSystemTrayIcon;

namespace vez::toolkit::tray_counters {

struct item_t {
  QString position;
  QColor color;       // set when the item is made, then kept
  bool visible = false;
  bool dimmed = false;
  QString title;      // the count in decimal
  int counter = -1;   // index of the counter that owns the menu; -1: none
  friend bool operator==(item_t const&, item_t const&) = default;
};

// Brings the items up to date with the counters; items for new positions are
// appended.
void refresh(std::vector<item_t>& items, std::vector<counter_t> const& counters, bool show_zero_counts);

// The item's icon: the title in a pill of the item's colour, at half opacity
// when dimmed; `side` is the tray's icon size in device-independent pixels.
QImage paint(item_t const& item, int side, qreal device_pixel_ratio);

} // namespace vez::toolkit::tray_counters

class VezStatusBarCountersController final : public QObject {
  Q_OBJECT
public:
  using data_source_t = std::function<std::vector<vez::toolkit::counter_t>()>;

  static VezStatusBarCountersController& shared();
  static bool always_show_zero_counts();
  // Reads "KsStatusBarShowZeroCounts" again at the next use (tests).
  static void forget_always_show_zero_counts();

  // Refreshes at once; an empty source leaves the items as they are.
  void set_data_source(data_source_t source);
  void set_show_zero_counts(bool show);
  void did_update_counter();
  // Opens the menu of one item (the first made) on the next turn of the
  // event loop; nothing without items. The index is not used: any single
  // item will do.
  void pop_up_status_item_menu(int index);

  std::vector<vez::toolkit::tray_counters::item_t> const& items() const { return _items; }
  // The menu of an item, which its counter fills as it opens; kept with or
  // without a tray (null past the end).
  QMenu* menu(std::size_t index) const;
  // Whether items reach the desktop (false where it has no tray).
  bool shows_tray_icons() const { return _tray; }
  // How many item icons were painted (benchmarks, tests).
  std::uint64_t paint_count() const { return _paints; }

private:
  VezStatusBarCountersController();
  ~VezStatusBarCountersController() override;
  void show_item(std::size_t index);

  struct shown_t;
  data_source_t _source;
  std::vector<vez::toolkit::counter_t> _counters;
  std::vector<vez::toolkit::tray_counters::item_t> _items;
  std::vector<std::unique_ptr<shown_t>> _shown;
  bool _show_zero = false;
  bool _tray = false;
  std::uint64_t _paints = 0;
};
