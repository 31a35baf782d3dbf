// The relative dates of a list's rows stay current: the next repaint is due
// at the next minute for texts relative to now and at the next local
// midnight for day names, and it repaints the rows on screen without a
// reload of the list.
#include "list_fixture.h"

#include <message_list/date_refresh.h>

#include <toolkit/resources.h>

#include <foundation/plist_writer.h>
#include <foundation/time_zone_watch.h>
#include <platform/main_loop.h>
#include <test_support/fixed_clock.h>
#include <test_support/tz_pin.h>

#include <QtCore/QEvent>
#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace ks::test {
namespace {

using kind_t = KsDateRefresh::kind_t;

class DateRefresh : public list_test_t {};

TEST_F(DateRefresh, TheNextRepaintIsDueAtTheNextMinuteOrMidnight)
{
  struct row_t {
    kind_t kind;
    char const* now;
    char const* next;
  };
  row_t const rows[] = {
    { kind_t::minutes, "2026-12-18T10:15:42", "2026-12-18T10:16:00" },
    { kind_t::minutes, "2026-12-18T10:15:00", "2026-12-18T10:16:00" },
    { kind_t::minutes, "2026-12-31T23:59:30", "2027-01-01T00:00:00" },
    { kind_t::days, "2026-12-18T10:15:42", "2026-12-19T00:00:01" },
    { kind_t::days, "2026-12-18T23:59:59", "2026-12-19T00:00:01" },
    { kind_t::days, "2026-12-19T00:00:00", "2026-12-20T00:00:01" },
  };
  for(row_t const& row : rows) {
    QDateTime const now = QDateTime::fromString(QString::fromLatin1(row.now), Qt::ISODate);
    EXPECT_EQ(KsDateRefresh::nextRefresh(row.kind, now), QDateTime::fromString(QString::fromLatin1(row.next), Qt::ISODate)) << row.now;
  }
  EXPECT_FALSE(KsDateRefresh::nextRefresh(kind_t::none, QDateTime::currentDateTime()).isValid());
}

TEST_F(DateRefresh, OnlyShownDateColumnsArmItAndARefreshRepaintsWithoutAReload)
{
  KsColumnSet const columns = columnSet({
    { "subject", plist::dictionary_t{ { "title", "Subject" }, { "type", "text" }, { "formatting", "%{subject}" } } },
    { "received", plist::dictionary_t{ { "title", "Received" }, { "type", "dateAndTime" }, { "formatting", "%{#date-received}" } } },
    { "age", plist::dictionary_t{ { "title", "Age" }, { "type", "relativeDate" }, { "formatting", "%{#date}" } } },
    { "clock", plist::dictionary_t{ { "title", "Time" }, { "type", "time" }, { "formatting", "%{#date}" } } },
  });
  auto const column = [&](char const* identifier) -> KsMessageTableColumn const* {
    for(KsMessageTableColumnRef const& c : columns.columns)
      if(c->identifier() == QLatin1String(identifier))
        return c.get();
    return nullptr;
  };
  ASSERT_TRUE(column("subject") && column("received") && column("age") && column("clock"));
  EXPECT_EQ(KsDateRefresh::kindForColumns({ column("subject") }), kind_t::none);
  EXPECT_EQ(KsDateRefresh::kindForColumns({ column("subject"), column("clock") }), kind_t::none) << "a time has no day name";
  EXPECT_EQ(KsDateRefresh::kindForColumns({ column("subject"), column("received") }), kind_t::days);
  EXPECT_EQ(KsDateRefresh::kindForColumns({ column("received"), column("age") }), kind_t::minutes);

  // The shipped list shows a date column: armed for the next midnight.
  KsMessageList list;
  list.setMessageIDs({ add_with_headers("Subject: Dated\nDate: Thu, 17 Dec 2026 08:30:00 +0000") });
  list.outlineView()->resize(600, 200);
  list.outlineView()->show();
  QApplication::processEvents();
  KsDateRefresh* const refresh = list.dateRefresh();
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->kind(), kind_t::days);
  EXPECT_GT(refresh->secondsToNext(), 0);
  EXPECT_LE(refresh->secondsToNext(), 3600);
  QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
  refresh->refresh();
  EXPECT_EQ(resets.count(), 0);
  EXPECT_GT(refresh->secondsToNext(), 0) << "armed again";

  // Without date columns nothing is armed.
  list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "subject" } } });
  EXPECT_EQ(refresh->kind(), kind_t::none);
  EXPECT_LT(refresh->secondsToNext(), 0);
}

// Counts the paints of a widget.
class paint_counter_t final : public QObject {
public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override
  {
    if(event->type() == QEvent::Paint)
      ++paints;
    return false;
  }
};

// A clock set (by hand, by the network time, or a wake from sleep, which the
// kernel reports as a set) or a new time zone moves "Today" at once: the rows
// repaint then, not at the next midnight the timer was armed for (up to an
// hour later).
TEST_F(DateRefresh, AClockSetOrANewZoneRepaintsAtOnce)
{
  KsMessageList list;
  list.setMessageIDs({ add_with_headers("Subject: Dated\nDate: Thu, 17 Dec 2026 08:30:00 +0000") });
  list.outlineView()->resize(600, 200);
  list.outlineView()->show();
  QApplication::processEvents();
  ASSERT_TRUE(list.dateRefresh());
  ASSERT_EQ(list.dateRefresh()->kind(), kind_t::days);

  paint_counter_t counter;
  list.outlineView()->viewport()->installEventFilter(&counter);
  QApplication::processEvents();
  counter.paints = 0;

  struct step_t {
    char const* what;
    std::function<void()> change;
  } const steps[] = {
    { "clock set back", [] {
      ks::test::fixed_clock_t clock(1'798'000'000);
      clock.set(1'797'996'400);
    } },
    { "zone changed", [] { time_zone::did_change(); } },
  };
  for(step_t const& step : steps) {
    counter.paints = 0;
    step.change();
    vez::dispatch::main_loop::run_ready();
    QApplication::processEvents();
    EXPECT_GT(counter.paints, 0) << step.what;
    EXPECT_GT(list.dateRefresh()->secondsToNext(), 0) << step.what << ": armed again";
  }
  list.outlineView()->viewport()->removeEventFilter(&counter);
}

// A column of times alone names no day and needs no timer, but a new zone
// moves every time it shows: its rows repaint then, in the new zone.
TEST_F(DateRefresh, ANewZoneRepaintsAColumnOfTimes)
{
  std::string const file = vez::toolkit::resources::user_path("KsMessageListView/outlineColumns.plist");
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  plist::dictionary_t const columns{
    { "subject", plist::dictionary_t{ { "title", "Subject" }, { "formatting", plist::dictionary_t{ { "formatString", "${subject}" } } } } },
    { "clock", plist::dictionary_t{ { "title", "Time" }, { "type", "time" }, { "formatting", plist::dictionary_t{ { "formatString", "${#date-sent}" } } } } },
  };
  ASSERT_TRUE(plist::save(file, plist::dictionary_t{ { "columns", columns } }, plist::plist_format_xml));
  struct cleanup_t {
    std::string file;
    ~cleanup_t() { std::filesystem::remove(file); }
  } const cleanup{ file };

  tz_pin_t const utc("UTC");
  time_zone::did_change();
  KsMessageList list;
  list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "subject", "clock" } } });
  list.setMessageIDs({ add_with_headers("Subject: Timed\nDate: Thu, 17 Dec 2026 08:30:00 +0000") });
  list.outlineView()->resize(600, 200);
  list.outlineView()->show();
  QApplication::processEvents();
  ASSERT_TRUE(list.dateRefresh());
  EXPECT_EQ(list.dateRefresh()->kind(), kind_t::none) << "no timer for times alone";
  int const column = list.model()->columnOfIdentifier(QStringLiteral("clock"));
  ASSERT_GE(column, 0);
  QModelIndex const cell = list.model()->index(0, column);
  QString const in_utc = list.model()->data(cell, Qt::DisplayRole).toString();
  ASSERT_TRUE(in_utc.contains(QStringLiteral("8"))) << in_utc.toStdString();

  paint_counter_t counter;
  list.outlineView()->viewport()->installEventFilter(&counter);
  QApplication::processEvents();
  counter.paints = 0;
  {
    tz_pin_t const tokyo("Asia/Tokyo");
    time_zone::did_change();
    vez::dispatch::main_loop::run_ready();
    QApplication::processEvents();
    EXPECT_GT(counter.paints, 0);
    QString const in_tokyo = list.model()->data(cell, Qt::DisplayRole).toString();
    EXPECT_NE(in_tokyo, in_utc);
    // "5:30 PM" or "17:30", as the machine's language writes times.
    EXPECT_TRUE(in_tokyo.contains(QStringLiteral("5:30")) || in_tokyo.contains(QStringLiteral("17:30"))) << in_tokyo.toStdString();
  }
  list.outlineView()->viewport()->removeEventFilter(&counter);
  time_zone::did_change();
}

} // namespace
} // namespace ks::test
