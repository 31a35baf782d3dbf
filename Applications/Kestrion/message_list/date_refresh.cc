#include "date_refresh.h"

#include <toolkit/named_timer.h>

#include <foundation/time_zone_watch.h>
#include <platform/clock_set_watch.h>

#include <QtWidgets/QAbstractItemView>

#include <algorithm>

KsDateRefresh::KsDateRefresh(QAbstractItemView* view, std::function<std::vector<KsMessageTableColumn const*>()> shown)
  : QObject(view), _view(view), _shown(std::move(shown))
{
  // A clock set (also a wake from sleep) or a new zone moves the day under
  // the armed timer: repaint now rather than at the midnight it was armed for.
  _clockToken = vez::clock::add_set_observer([this] {
    if(_kind != kind_t::none)
      refresh();
  });
  // A new zone also moves the times of day, which arm no timer of their own.
  _zoneToken = time_zone::add_observer([this] {
    if(_kind != kind_t::none || showsDates())
      refresh();
  });
}

bool KsDateRefresh::showsDates() const
{
  if(!_shown)
    return false;
  for(KsMessageTableColumn const* column : _shown())
    if(column)
      for(KsValueSettings const& value : column->allValueSettings())
        if(IsDateRelatedType(value.type))
          return true;
  return false;
}

KsDateRefresh::~KsDateRefresh()
{
  vez::clock::remove_set_observer(_clockToken);
  time_zone::remove_observer(_zoneToken);
}

KsDateRefresh::kind_t KsDateRefresh::kindForColumns(std::vector<KsMessageTableColumn const*> const& columns)
{
  kind_t kind = kind_t::none;
  for(KsMessageTableColumn const* column : columns) {
    if(!column)
      continue;
    for(KsValueSettings const& value : column->allValueSettings()) {
      if(value.type == QLatin1String("relativeDate"))
        return kind_t::minutes;
      // Day names only come with a date part ("time" has none).
      if(value.type == QLatin1String("date") || value.type == QLatin1String("dateAndTime"))
        kind = kind_t::days;
    }
  }
  return kind;
}

QDateTime KsDateRefresh::nextRefresh(kind_t kind, QDateTime const& now)
{
  switch(kind) {
  case kind_t::minutes: {
    QDateTime next = now.addSecs(60);
    next.setTime(QTime(next.time().hour(), next.time().minute(), 0));
    return next;
  }
  case kind_t::days:
    // A second past midnight, so the new day has begun whatever the rounding.
    return QDateTime(now.date().addDays(1), QTime(0, 0, 1), now.timeSpec());
  case kind_t::none:
    break;
  }
  return QDateTime();
}

void KsDateRefresh::update()
{
  _kind = _shown ? kindForColumns(_shown()) : kind_t::none;
  _timer.reset();
  _seconds = -1;
  if(_kind == kind_t::none || !_view)
    return;
  QDateTime const now = QDateTime::currentDateTime();
  // The clock may jump (a sleep, a zone change): never more than an hour ahead.
  _seconds = std::clamp(double(now.msecsTo(nextRefresh(_kind, now))) / 1000.0, 0.05, 3600.0);
  _timer = vez::toolkit::named_timer_t::schedule("KsMessageListDateRefresh", _seconds, false,
    [this](vez::toolkit::named_timer_t&) { refresh(); });
}

void KsDateRefresh::refresh()
{
  if(_view)
    _view->viewport()->update();
  update();
}
