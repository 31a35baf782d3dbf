#pragma once
// Keeps the dates of a message list's rows current without reloading it:
// texts relative to now ("5 minutes ago") are painted again at each new
// minute, and dates named by their day ("Today", "Yesterday") at each local
// midnight. Only the rows on screen repaint (values are computed when a cell
// is painted); nothing runs while no shown column holds a date. A clock set
// (a wake from sleep included) or a change of time zone repaints at once;
// a change of zone also repaints a column of times of day alone.
//
// Owned by its list; main thread only.
#include <message_list/column_set.h>

#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <cstdint>
#include <functional>
#include <memory>

class QAbstractItemView;

namespace vez::toolkit {
class named_timer_t;
}

class KsDateRefresh final : public QObject {
  Q_OBJECT
public:
  enum class kind_t { none, minutes, days };
  // `shown` answers the columns on screen now.
  KsDateRefresh(QAbstractItemView* view, std::function<std::vector<KsMessageTableColumn const*>()> shown);
  ~KsDateRefresh() override;

  // What the shown columns need, and the next time it is due after `now`.
  static kind_t kindForColumns(std::vector<KsMessageTableColumn const*> const& columns);
  static QDateTime nextRefresh(kind_t kind, QDateTime const& now);

  // Looks at the shown columns again (after they changed) and arms the timer.
  void update();
  kind_t kind() const { return _kind; }
  // Seconds until the next repaint; negative when none is armed.
  double secondsToNext() const { return _seconds; }
  // Repaints now and arms the next one (the timer's work; tests call it).
  void refresh();

private:
  // Whether a shown column holds a value that a zone moves (times included).
  bool showsDates() const;
  QPointer<QAbstractItemView> _view;
  std::function<std::vector<KsMessageTableColumn const*>()> _shown;
  std::unique_ptr<vez::toolkit::named_timer_t> _timer;
  kind_t _kind = kind_t::none;
  double _seconds = -1;
  std::uint64_t _clockToken = 0;
  std::uint64_t _zoneToken = 0;
};
