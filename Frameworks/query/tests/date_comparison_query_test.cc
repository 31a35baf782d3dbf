// Relative-date queries: what each comparison matches at a pinned moment
// (by a full evaluation and incrementally), how the result follows the clock
// without any store change, and how floored queries follow the time zone.
#include "query_fixture.h"

#include <query/date_comparison_query.h>

#include <foundation/time_zone_watch.h>
#include <test_support/tz_pin.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>

namespace {

using query::date_comparison_query_t;
using query::query_t;
using testing::UnorderedElementsAre;

// Wednesday 2026-12-16 12:00:00 UTC.
constexpr int64_t now = 1797422400;
constexpr int64_t day = 86400;

std::string utc(int64_t seconds)
{
  time_t const when = time_t(seconds);
  struct tm t = {};
  gmtime_r(&when, &t);
  char text[32];
  std::strftime(text, sizeof(text), "%F %T", &t);
  return text;
}

class DateComparison : public ks::test::query_test_t {
protected:
  void SetUp() override
  {
    query_test_t::SetUp();
    clock->set(double(now));
  }

  date_comparison_query_t* compile(std::string const& text)
  {
    auto* query = dynamic_cast<date_comparison_query_t*>(store->queries.query_for_query_string(text));
    EXPECT_NE(query, nullptr) << text;
    return query;
  }
  // Message i+1 gets dates[i] in "#date-received" (an empty text clears it).
  void put(std::vector<std::string> const& dates)
  {
    auto const s = scope();
    for(size_t i = 0; i < dates.size(); ++i)
    {
      int32_t const id = int32_t(i + 1);
      store->msgs->add_msg_id(id, query::change_with_callbacks);
      store->set_header(id, "#date-received", dates[i].empty() ? std::string(no_header_value) : dates[i]);
    }
  }
  std::string ids(query_t* query) { return ks::test::describe(query->current_set()); }

  ks::test::tz_pin_t zone{ "XST-2" }; // two hours east of UTC, no daylight saving
};

TEST_F(DateComparison, MatchesAtAPinnedMomentFullyAndIncrementally)
{
  // Local (UTC+2) today began at 2026-12-15 22:00:00 UTC.
  std::vector<std::string> const dates = {
    utc(now - 6 * day),              // 1
    utc(now - 8 * day),              // 2
    utc(now - 14 * 3600),            // 3: 00:00 local today
    utc(now - 14 * 3600 - 1),        // 4: 23:59:59 local yesterday
    utc(now - 30 * 3600),            // 5: 06:00 local yesterday
    utc(now + 60),                   // 6: a minute ahead
    "2026-12-16 13:30:00 +0200",     // 7: 11:30 UTC, in its own zone
    "2026-12-16",                    // 8: not the store's date text
    "",                              // 9: no date
    utc(now - 3 * 3600 - 1800),      // 10: 08:30 UTC, 10:30 local
  };
  struct case_t {
    std::string query;
    std::string expected;
  } const cases[] = {
    { "#date-received > 7 days ago", "1 3 4 5 6 7 10" },
    { "#date-received < 7 days ago", "2" },
    { "#date-received !> 7 days ago", "2" },
    { "#date-received !< 7 days ago", "1 3 4 5 6 7 10" },
    { "#date-received > 1 days ago", "3 4 6 7 10" },
    { "#date-received >[f] 1 days ago", "3 6 7 10" },
    { "#date-received >[f] 2 days ago", "3 4 5 6 7 10" },
    { "#date-received <[f] 1 days ago", "1 2 4 5" },
    // Floored to the hour: 10:00 UTC onwards lies within "2 hours".
    { "#date-received >[f] 2 hours ago", "6 7" },
    { "#date-received >[f] 4 hours ago", "6 7 10" },
    { "#date-received > 1 weeks ago", "1 3 4 5 6 7 10" },
    { "#date-received > 1 months ago", "1 2 3 4 5 6 7 10" },
    // A unit the calendar does not know spans nothing: now and later.
    { "#date-received > 1 day ago", "6" },
    { "#date-received > 0 days ago", "6" },
    // Equality and containment mean nothing for a moment relative to now.
    { "#date-received = 6 days ago", "" },
    { "#date-received != 6 days ago", "" },
    { "#date-received ~ 6 days ago", "" },
    { "#date-received !~[f] 6 days ago", "" },
  };
  put(dates);
  for(case_t const& c : cases)
  {
    date_comparison_query_t* query = compile(c.query);
    ASSERT_NE(query, nullptr);
    query->add_report_change_callback("keep", recorder.callback(c.query), query_t::deferred_callback);
    EXPECT_EQ(ids(query), c.expected) << "full: " << c.query;
  }
  // The same, arriving while the queries are live.
  put(std::vector<std::string>(dates.size(), ""));
  for(case_t const& c : cases)
    EXPECT_EQ(ids(compile(c.query)), "") << c.query;
  put(dates);
  for(case_t const& c : cases)
  {
    date_comparison_query_t* query = compile(c.query);
    EXPECT_EQ(ids(query), c.expected) << "incremental: " << c.query;
    id_set_t full;
    query->perform_full_query(full);
    EXPECT_EQ(ks::test::describe(full), c.expected) << c.query;
  }
}

TEST_F(DateComparison, ResultsFollowTheClockWithoutStoreChanges)
{
  put({ utc(now - 6 * day), utc(now - 5 * day), utc(now - 9 * day) });
  auto* within = compile("#date-received > 7 days ago");
  auto* before = compile("#date-received < 7 days ago");
  recorder.watch(within, "within");
  recorder.watch(before, "before");
  EXPECT_EQ(ids(within), "1 2");
  EXPECT_EQ(ids(before), "3");
  // One timer each, for the earliest crossing.
  EXPECT_EQ(within->pending_crossing(), now + day);
  EXPECT_EQ(before->pending_crossing(), now + day);

  // Until the boundary has passed by a whole second nothing changes.
  pass_time(double(day));
  EXPECT_EQ(ids(within), "1 2");
  EXPECT_TRUE(recorder.take().empty());

  pass_time(1);
  EXPECT_EQ(ids(within), "2");
  EXPECT_EQ(ids(before), "1 3");
  EXPECT_THAT(recorder.take(), UnorderedElementsAre("within + -1", "before +1 -"));
  EXPECT_EQ(within->pending_crossing(), now + 2 * day) << "the next crossing is scheduled";

  // A jump over several crossings is one re-evaluation.
  pass_time(double(5 * day));
  EXPECT_EQ(ids(within), "");
  EXPECT_EQ(ids(before), "1 2 3");
  EXPECT_THAT(recorder.take(), UnorderedElementsAre("within + -2", "before +2 -"));
  EXPECT_EQ(within->pending_crossing(), 0);

  // A message that arrives later schedules an earlier crossing.
  put({ "", "", "", utc(int64_t(clock->seconds()) - 7 * day + 100) });
  EXPECT_EQ(ids(within), "4");
  EXPECT_EQ(within->pending_crossing(), int64_t(clock->seconds()) + 100);
  recorder.take();
  pass_time(101);
  EXPECT_EQ(ids(within), "");
  EXPECT_THAT(recorder.take(), UnorderedElementsAre("within + -4", "before +4 -"));

  // Exactly on the boundary a date is still within; a second later it is not.
  put({ "", "", "", "", utc(int64_t(clock->seconds()) - 7 * day) });
  EXPECT_EQ(ids(within), "5");
  recorder.take();
  pass_time(1);
  EXPECT_EQ(ids(within), "");
  EXPECT_THAT(recorder.take(), UnorderedElementsAre("within + -5", "before +5 -"));
}

TEST_F(DateComparison, FlooredQueriesFollowMidnightAndTheTimeZone)
{
  // 23:30 UTC yesterday is 01:30 today two hours east, and yesterday in UTC.
  put({ utc(now - 12 * 3600 - 1800), utc(now - 2 * 3600) });
  auto* today = compile("#date-received >[f] 1 days ago");
  auto* hours = compile("#date-received >[f] 3 hours ago");
  recorder.watch(today, "today");
  EXPECT_EQ(ids(today), "1 2");
  EXPECT_TRUE(today->follows_time_zone());
  EXPECT_FALSE(hours->follows_time_zone()) << "an hour is an hour in every zone";
  EXPECT_EQ(today->title(), "Received today");

  {
    ks::test::tz_pin_t const utc_zone("UTC0");
    time_zone::did_change();
    EXPECT_EQ(today->offset(), 0);
    EXPECT_EQ(ids(today), "2");
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{ "today + -1" }));
  }
  time_zone::did_change();
  EXPECT_EQ(ids(today), "1 2");
  recorder.take();

  // Local midnight (22:00 UTC) plus a second: yesterday's messages leave.
  pass_time(double(10 * 3600));
  EXPECT_EQ(ids(today), "1 2");
  pass_time(1);
  EXPECT_EQ(ids(today), "");
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{ "today + -1 2" }));
}

TEST_F(DateComparison, FlooredQueriesFollowTheClocksChangingWhileTheyAreLive)
{
  // Central Europe: the clocks change at 01:00 UTC on the last Sundays of
  // March (an hour further east of UTC from then on) and October (back).
  ks::test::tz_pin_t const central("CET-1CEST,M3.5.0,M10.5.0/3");
  time_zone::did_change();
  struct case_t {
    char const* what;
    // A field of its own: each case's query is made when it starts.
    char const* field;
    int64_t friday_noon;
    // 23:50 on Sunday and 00:10 on Monday, local time after the change.
    std::vector<std::string> dates;
    // Monday 00:30, local time after the change.
    int64_t monday_half_past_midnight;
    int64_t before;
    int64_t after;
  };
  case_t const cases[] = {
    { "summer time begins", "#date-received", 1806062400, { "2027-03-28 21:50:00", "2027-03-28 22:10:00" }, 1806273000, 3600, 7200 },
    { "summer time ends", "#date-sent", 1824811200, { "2027-10-31 22:50:00", "2027-10-31 23:10:00" }, 1825025400, 7200, 3600 },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.what);
    clock->set(double(c.friday_noon));
    {
      auto const s = scope();
      for(int32_t id : { 1, 2 })
      {
        store->msgs->add_msg_id(id, query::change_with_callbacks);
        store->set_header(id, c.field, c.dates[size_t(id - 1)]);
      }
    }
    auto* today = compile(std::string(c.field) + " >[f] 1 days ago");
    recorder.watch(today, "today");
    EXPECT_EQ(ids(today), "1 2") << "both lie ahead";
    EXPECT_EQ(today->offset(), c.before);

    // To Monday, an hour at a time, as a running program lives through it.
    while(vez::clock::now_since_1970() + 3600 <= double(c.monday_half_past_midnight))
      pass_time(3600);
    pass_time(double(c.monday_half_past_midnight) - vez::clock::now_since_1970());
    EXPECT_EQ(today->offset(), c.after);
    EXPECT_EQ(ids(today), "2") << "Sunday's message is yesterday's";
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{ "today + -1" }));
    today->remove_report_change_callback("today", query::query_t::deferred_callback);
  }
}

TEST_F(DateComparison, FlooredDatesFallOnTheDayTheirOwnMomentHadLocally)
{
  // Sunday noon, local time, after the clocks changed at 01:00 UTC; the dates
  // lie on either side of the local midnight before the change, when the
  // other offset was in force. Each moment has a field of its own, so its
  // queries are made at that moment.
  ks::test::tz_pin_t const central("CET-1CEST,M3.5.0,M10.5.0/3");
  time_zone::did_change();
  struct moment_t {
    char const* what;
    char const* field;
    int64_t sunday_noon;
    // Local 23:30 on the Saturday, 00:30 on the Sunday, 23:30 on the Friday.
    std::vector<std::string> dates;
  } const moments[] = {
    { "summer time began", "#date-received", 1806228000,
      { "2027-03-27 22:30:00", "2027-03-27 23:30:00", "2027-03-26 22:30:00" } },
    { "summer time ended", "#date-sent", 1824980400,
      { "2027-10-30 21:30:00", "2027-10-30 22:30:00", "2027-10-29 21:30:00" } },
  };
  struct case_t {
    char const* comparison;
    char const* expected;
  } const cases[] = {
    { " >[f] 1 days ago", "2" },
    { " >[f] 2 days ago", "1 2" },
    { " <[f] 1 days ago", "1 3" },
  };
  for(moment_t const& m : moments)
  {
    clock->set(double(m.sunday_noon));
    {
      auto const s = scope();
      for(size_t i = 0; i < m.dates.size(); ++i)
      {
        int32_t const id = int32_t(i + 1);
        store->msgs->add_msg_id(id, query::change_with_callbacks);
        store->set_header(id, m.field, m.dates[i]);
      }
    }
    for(case_t const& c : cases)
    {
      std::string const text = m.field + std::string(c.comparison);
      SCOPED_TRACE(std::string(m.what) + ": " + text);
      auto* query = compile(text);
      ASSERT_NE(query, nullptr);
      id_set_t full;
      query->perform_full_query(full);
      EXPECT_EQ(ks::test::describe(full), c.expected);
    }
  }
}

TEST_F(DateComparison, FlooredDatesWithTheirOwnZoneFallOnTheLocalDayInUtcToo)
{
  // "#date" keeps the sender's zone. With the local zone UTC, 01:00 east of
  // UTC by two hours is 23:00 yesterday here, and 23:00 west by two hours
  // is 01:00 tomorrow.
  ks::test::tz_pin_t const utc_zone("UTC0");
  time_zone::did_change();
  {
    auto const s = scope();
    char const* const dates[] = { "2026-12-16 01:00:00 +0200", "2026-12-15 23:00:00 -0200", "2026-12-16 10:00:00 +0200" };
    for(int32_t id = 1; id <= 3; ++id)
    {
      store->msgs->add_msg_id(id, query::change_with_callbacks);
      store->set_header(id, "#date", dates[id - 1]);
    }
  }
  struct case_t {
    char const* query;
    char const* expected;
  } const cases[] = {
    { "#date >[f] 1 days ago", "2 3" },
    { "#date <[f] 1 days ago", "1" },
    { "#date >[f] 2 days ago", "1 2 3" },
  };
  for(case_t const& c : cases)
  {
    auto* query = compile(c.query);
    ASSERT_NE(query, nullptr);
    id_set_t full;
    query->perform_full_query(full);
    EXPECT_EQ(ks::test::describe(full), c.expected) << c.query;
  }
}

TEST_F(DateComparison, FlooredMonthsAndYearsEndWhereTheCalendarEndsThem)
{
  // Each "now" is 22:00 local (UTC+2) on the last day of a month longer than
  // the one before it, or of a year after a leap year (later dates match
  // ">" too). Each moment has a field of its own, so its queries are made
  // at that moment.
  struct case_t {
    int64_t now;
    char const* query;
    char const* expected;
  } const cases[] = {
    // Thursday 2026-12-31 20:00:00 UTC, after a November of 30 days.
    { 1798747200, "#date-received >[f] 1 months ago", "1 2 6 8 9" },
    { 1798747200, "#date-received <[f] 1 months ago", "3 4 5 7" },
    { 1798747200, "#date-received >[f] 2 months ago", "1 2 3 4 6 8 9" },
    { 1798747200, "#date-received <[f] 2 months ago", "5 7" },
    // Wednesday 2027-03-31 20:00:00 UTC, after a February of 28 days.
    { 1806523200, "#date-sent >[f] 1 months ago", "6 8 9" },
    { 1806523200, "#date-sent <[f] 1 months ago", "1 2 3 4 5 7" },
    // Monday 2029-12-31 20:00:00 UTC; 2028 had 366 days.
    { 1893441600, "#date >[f] 1 years ago", "9" },
    { 1893441600, "#date >[f] 2 years ago", "6 9" },
    { 1893441600, "#date <[f] 1 years ago", "1 2 3 4 5 6 7 8" },
  };
  std::vector<std::string> const dates = {
    "2026-12-01 10:00:00", // 1: this December
    "2026-12-31 12:00:00", // 2: today
    "2026-11-30 12:00:00", // 3: November
    "2026-11-01 10:00:00", // 4: November
    "2026-10-31 12:00:00", // 5: October
    "2028-03-01 10:00:00", // 6: last year, seen from 2029
    "2026-10-01 10:00:00", // 7: October
    "2027-03-02 10:00:00", // 8: March 2027
    "2029-06-01 10:00:00", // 9: this year, seen from 2029
  };
  {
    auto const s = scope();
    for(size_t i = 0; i < dates.size(); ++i)
    {
      int32_t const id = int32_t(i + 1);
      store->msgs->add_msg_id(id, query::change_with_callbacks);
      for(char const* field : { "#date-received", "#date-sent", "#date" })
        store->set_header(id, field, dates[i]);
    }
  }
  for(case_t const& c : cases)
  {
    clock->set(double(c.now));
    auto* query = compile(c.query);
    ASSERT_NE(query, nullptr);
    id_set_t full;
    query->perform_full_query(full);
    EXPECT_EQ(ks::test::describe(full), c.expected) << c.query << " at " << utc(c.now);
  }
}

TEST_F(DateComparison, TodayLastsUntilLocalMidnightOnDaysOf23And25Hours)
{
  ks::test::tz_pin_t const central("CET-1CEST,M3.5.0,M10.5.0/3");
  time_zone::did_change();
  struct case_t {
    char const* what;
    char const* field;
    int64_t friday_noon;
    std::string sunday_morning;
    // 23:30 local on the Sunday, and the following local midnight (UTC).
    int64_t late_evening;
    int64_t midnight;
  } const cases[] = {
    { "a day of 23 hours", "#date-received", 1806062400, "2027-03-28 08:00:00", 1806269400, 1806271200 },
    { "a day of 25 hours", "#date-sent", 1824811200, "2027-10-31 08:00:00", 1825021800, 1825023600 },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.what);
    clock->set(double(c.friday_noon));
    {
      auto const s = scope();
      store->msgs->add_msg_id(1, query::change_with_callbacks);
      store->set_header(1, c.field, c.sunday_morning);
    }
    auto* today = compile(std::string(c.field) + " >[f] 1 days ago");
    recorder.watch(today, "today");
    while(vez::clock::now_since_1970() + 3600 <= double(c.late_evening))
      pass_time(3600);
    pass_time(double(c.late_evening) - vez::clock::now_since_1970());
    EXPECT_EQ(ids(today), "1") << "Sunday's message at 23:30 on Sunday";
    recorder.take();
    pass_time(double(c.midnight) - vez::clock::now_since_1970());
    EXPECT_EQ(ids(today), "1") << "at midnight itself";
    pass_time(1);
    EXPECT_EQ(ids(today), "") << "a second into Monday";
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{ "today + -1" }));
    today->remove_report_change_callback("today", query::query_t::deferred_callback);
  }
}

TEST_F(DateComparison, ResultsFollowTheClockBeingSetEitherWay)
{
  // 11:00 UTC today, 12:00 UTC yesterday, eight days ago.
  put({ utc(now - 3600), utc(now - day), utc(now - 8 * day) });
  auto* today = compile("#date-received >[f] 1 days ago");
  auto* week = compile("#date-received > 7 days ago");
  recorder.watch(today, "today");
  recorder.watch(week, "week");
  EXPECT_EQ(ids(today), "1");
  EXPECT_EQ(ids(week), "1 2");

  // A clock that ran ahead is set back two days: every date has yet to come,
  // or lies within the week again; no boundary is crossed on the way back.
  clock->set(double(now - 2 * day));
  vez::dispatch::main_loop::pump_until([&] { return ids(week) == "1 2 3"; }, std::chrono::milliseconds(500));
  EXPECT_EQ(ids(today), "1 2");
  EXPECT_EQ(ids(week), "1 2 3");
  EXPECT_THAT(recorder.take(), UnorderedElementsAre("today +2 -", "week +3 -"));

  // And forward again, by a set rather than time passing.
  clock->set(double(now));
  vez::dispatch::main_loop::pump_until([&] { return ids(week) == "1 2"; }, std::chrono::milliseconds(500));
  EXPECT_EQ(ids(today), "1");
  EXPECT_EQ(ids(week), "1 2");
  EXPECT_THAT(recorder.take(), UnorderedElementsAre("today + -2", "week + -3"));
}

TEST_F(DateComparison, ReplacingTheZoneFileIsNoticed)
{
  std::string const zones = "/usr/share/zoneinfo/";
  std::ifstream berlin(zones + "Etc/GMT-2", std::ios::binary);
  std::ifstream tokyo(zones + "Etc/GMT-9", std::ios::binary);
  if(!berlin || !tokyo)
    GTEST_SKIP() << "no zone files in " << zones;
  std::string const east2((std::istreambuf_iterator<char>(berlin)), {});
  std::string const east9((std::istreambuf_iterator<char>(tokyo)), {});
  std::string const file = support + "zone";
  ks::test::write_file(file, east2);
  ks::test::tz_pin_t const pinned(":" + file);

  put({ utc(now - 12 * 3600 - 1800) });
  auto* today = compile("#date-received >[f] 1 days ago");
  recorder.watch(today, "today");
  EXPECT_EQ(ids(today), "1");
  EXPECT_EQ(today->offset(), 7200);

  // 23:30 UTC yesterday is 08:30 today nine hours east as well.
  std::string const replacement = file + ".new";
  ks::test::write_file(replacement, east9);
  ASSERT_EQ(std::rename(replacement.c_str(), file.c_str()), 0);
  // The kernel's report arrives on its own time: bounded, and the pinned
  // clock moves on so that the watch's batching delay passes.
  for(int i = 0; i < 400 && today->offset() != 9 * 3600; ++i)
  {
    vez::dispatch::main_loop::pump_until([&] { return today->offset() == 9 * 3600; }, std::chrono::milliseconds(50));
    clock->advance(0.25);
  }
  EXPECT_EQ(today->offset(), 9 * 3600);
  EXPECT_EQ(ids(today), "1");

  ks::test::write_file(replacement, std::string("TZif"));
  ks::test::tz_pin_t const utc_zone("UTC0");
  time_zone::did_change();
  EXPECT_EQ(ids(today), "");
}

TEST_F(DateComparison, CreatorTitlesAndSharing)
{
  auto* weeks = compile("#date-received > 2 weeks ago");
  ASSERT_NE(weeks, nullptr);
  EXPECT_EQ(weeks->count(), 2u);
  EXPECT_EQ(weeks->unit(), "weeks");
  EXPECT_EQ(weeks->type(), query::comparison_greater);
  EXPECT_FALSE(weeks->floored());
  EXPECT_EQ(weeks->span(), 14 * day);
  EXPECT_EQ(weeks->field_query()->field_path(), field_path_t{ "#date-received" }) << "no lower-case companion";
  auto* floored = compile("#date-received >[f] 2 weeks ago");
  ASSERT_NE(floored, nullptr);
  EXPECT_TRUE(floored->floored());
  EXPECT_NE(floored, weeks);
  EXPECT_EQ(compile("#date-received  >  2 weeks  ago"), weeks) << "shared by structure";
  EXPECT_NE(compile("#date-received !> 2 weeks ago"), weeks);

  struct case_t {
    char const* query;
    char const* title;
  } const cases[] = {
    { "#date-received > 1 days ago", "Received today" },
    { "#date-received >[f] 1 days ago", "Received today" },
    { "#date-received > 1 weeks ago", "Received within this week" },
    { "#date-received > 1 months ago", "Received within this month" },
    { "#date-received < 3 days ago", "Not received within 3 days" },
    { "#date-received !< 3 days ago", "Not received within 3 days" },
    { "#date-received = 3 days ago", "" },
    { "#date-sent > 3 days ago", "" },
  };
  for(case_t const& c : cases)
  {
    auto* query = compile(c.query);
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(query->title(), c.title) << c.query;
  }
}

TEST_F(DateComparison, HugeCountsAndUnknownUnitsAreHarmless)
{
  put({ utc(now - 6 * day), utc(now + day) });
  EXPECT_EQ(ids(compile("#date-received > 18446744073709551615 years ago")), "1 2");
  EXPECT_EQ(ids(compile("#date-received < 18446744073709551615 months ago")), "");
  // Counted on the calendar when floored: a hundred million years ahead.
  EXPECT_EQ(ids(compile("#date-received >[f] 18446744073709551615 years ago")), "1 2");
  EXPECT_EQ(ids(compile("#date-received <[f] 18446744073709551615 weeks ago")), "");
  EXPECT_EQ(ids(compile("#date-received > 3 fortnights ago")), "2");
}

} // namespace
