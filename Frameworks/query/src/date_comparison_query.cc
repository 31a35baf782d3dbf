#include "date_comparison_query.h"
#include "field_query.h"
#include "id_set_ops.h"

#include <store/header_oracle.h>

#include <foundation/date.h>
#include <foundation/dispatch_timer.h>
#include <foundation/text.h>
#include <foundation/time_zone_watch.h>
#include <foundation/user_defaults.h>
#include <platform/clock.h>
#include <platform/clock_set_watch.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <tuple>

namespace query {

namespace {

// Date texts as the store writes them, without and with a zone offset.
constexpr uint32_t date_length = 19;
constexpr uint32_t zoned_date_length = 25;

// Counts beyond this (about a hundred million years) all mean "forever";
// capping keeps the span and every boundary moment far from overflowing.
constexpr uint64_t max_count = 100'000'000;

int64_t now_seconds()
{
  return int64_t(std::floor(vez::clock::now_since_1970()));
}

epoch_floor_t floor_unit_for(std::string const& unit)
{
  static char const* const units[] = { "years", "months", "weeks", "days", "hours", "minutes" };
  for(int i = 0; i < 6; ++i)
  {
    if(unit == units[i])
      return epoch_floor_t(i);
  }
  return epoch_floor_none;
}

// The zone's offset at `when`; `fallback` when the C library cannot tell.
int64_t offset_at(int64_t when, int64_t fallback)
{
  time_t const moment = time_t(when);
  struct tm local = {};
  if(int64_t(moment) != when || !localtime_r(&moment, &local))
    return fallback;
  return int64_t(local.tm_gmtoff);
}

int64_t local_offset_now()
{
  return offset_at(now_seconds(), 0);
}

// The first local midnight after `now`, by the zone's own rules (on the
// day the clocks change it is not a whole day after the one before); 0 when
// the C library cannot tell.
int64_t next_local_midnight(int64_t now)
{
  time_t const when = time_t(now);
  struct tm local = {};
  if(!localtime_r(&when, &local))
    return 0;
  local.tm_mday += 1;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  time_t const next = mktime(&local);
  return next == time_t(-1) ? 0 : int64_t(next);
}

std::string utc_date_text(int64_t seconds)
{
  time_t const when = time_t(seconds);
  struct tm utc = {};
  char buffer[64] = "";
  if(gmtime_r(&when, &utc))
    std::strftime(buffer, sizeof(buffer), "%F %T", &utc);
  return buffer;
}

// Seconds since 1 January 2001 UTC, as the trace has always shown them.
double absolute_time()
{
  return vez::date_t::now().value();
}

} // namespace

bool debug_time_bug()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugTimeQueryBug");
  return enabled;
}

std::string time_string()
{
  time_t const now = time_t(now_seconds());
  struct tm utc = {};
  char buffer[256] = "";
  if(gmtime_r(&now, &utc))
    std::strftime(buffer, sizeof(buffer), "%H:%M:%S", &utc);
  return buffer;
}

date_comparison_query_t::date_comparison_query_t(oracle_manager_t* manager, field_query_t* field_query, ComparisonType type,
  bool negated, uint64_t count, std::string unit, bool floored)
  : single_field_query_source_query_t(field_query), _negated(negated), _oracle_manager(manager), _type(type)
  , _count(count), _unit(std::move(unit)), _floored(floored)
{
}

date_comparison_query_t::~date_comparison_query_t()
{
  if(_clock_token != 0)
    vez::clock::remove_set_observer(_clock_token);
  if(_registered)
    time_zone::remove_observer(_zone_token);
  _crossing_timer.reset();
  _epoch_timer.reset();
}

void date_comparison_query_t::init()
{
  single_field_query_source_query_t::init();
  _span = int64_t(seconds_in_time_unit(std::min(_count, max_count), _unit));
  _floor_unit = floor_unit_for(_unit);
  _pending_crossing = 0;
  if(debug_time_bug())
    std::fprintf(stderr, " seconds in unit: %zu\n", size_t(_span));
  // "=" and "~" match nothing and never change with time.
  if(!is_ordering())
    return;

  // Floors of a day or longer fall on local midnights: a new zone moves them.
  if(_floored && _floor_unit <= epoch_floor_day)
  {
    _zone_token = time_zone::add_observer([this] { epoch_timer_triggered(); });
    _registered = true;
  }
  // A clock set back crosses no boundary the timers wait for: dates that had
  // left the span would stay out until the next crossing, a day or more.
  if(_clock_token == 0)
  {
    _clock_token = vez::clock::add_set_observer([this] {
      if(_registered)
        epoch_timer_triggered();
      else
        timer_triggered();
    });
  }
  if(_floor_unit == epoch_floor_none)
    return;
  _offset = local_offset_now();
  _boundary_wall = std::numeric_limits<int64_t>::min();
  _date_day = std::numeric_limits<int64_t>::min();
  if(_floored && _count != 0)
  {
    int64_t const now = now_seconds();
    int64_t const epoch = floored_optimized_seconds_since_epoch(utc_date_text(now + _span), 0, _floor_unit);
    if(epoch > now)
    {
      if(debug_time_bug())
        std::fprintf(stderr, " diff: %zu\n", size_t(epoch - now));
      start_epoch_timer(epoch);
    }
  }
}

void date_comparison_query_t::start_epoch_timer(int64_t epoch)
{
  _epoch_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::wall_clock, double(epoch + 1),
    vez::dispatch::qos_user_initiated, [this] { epoch_timer_triggered(); });
}

void date_comparison_query_t::setup_offset()
{
  _offset = local_offset_now();
  _boundary_wall = std::numeric_limits<int64_t>::min();
  _date_day = std::numeric_limits<int64_t>::min();
  if(debug_time_bug())
    std::fprintf(stderr, "setup_offset: %s\n", to_string().c_str());
}

// ---------------------------------------------------------------------------
// Comparing

bool date_comparison_query_t::compare(header_string_t const& value)
{
  if(value.len != date_length && value.len != zoned_date_length)
    return false;
  if(!is_ordering())
    return false;
  std::string_view const text(value.buf, value.len);
  int64_t const instant = floored_optimized_seconds_since_epoch(text, 0, epoch_floor_none);
  int64_t boundary = instant + _span;
  if(_floored && _floor_unit != epoch_floor_none)
  {
    // Hours and minutes start at the same moments under either offset of a
    // change of the clocks: they keep the current one.
    int64_t const zone = _floor_unit <= epoch_floor_day ? offset_of_date(instant) : _offset;
    // A zone of 0 tells the reader to floor in the text's own zone: a date
    // written with the sender's zone is floored in UTC through its UTC text.
    std::string const utc_text = zone == 0 && text.size() == zoned_date_length ? utc_date_text(instant) : std::string();
    std::string_view const floored_text = utc_text.empty() ? text : std::string_view(utc_text);
    boundary = floored_boundary(floored_optimized_seconds_since_epoch(floored_text, zone, _floor_unit), zone);
  }
  int64_t const distance = boundary - now_seconds();
  bool const result = _type == comparison_less ? distance < 0 : distance >= 0;
  // At distance 0 the date still lies within the span, and one second later
  // it no longer does: that is a crossing to wait for too.
  if(distance >= 0)
    schedule_crossing(boundary);
  return result != _negated;
}

// A fixed span from the months before this one ended "this month" early
// after a shorter month (on 31 December no December date was within "1
// months"), and a day the clocks go back on lasts 25 hours: the boundary is
// counted on the calendar from the start of the date's own unit, and placed
// by the offset in force there.
int64_t date_comparison_query_t::floored_boundary(int64_t start, int64_t zone)
{
  if(_floor_unit == epoch_floor_hour || _floor_unit == epoch_floor_minute)
    return start + _span;
  int64_t const count = int64_t(std::min(_count, max_count));
  civil_time_t local = civil_from_seconds(start + zone);
  if(_floor_unit == epoch_floor_year)
    local.year += count;
  else if(_floor_unit == epoch_floor_month)
    local.month += count;
  else if(_floor_unit == epoch_floor_week)
    local.day += 7 * count;
  else
    local.day += count;
  int64_t const wall = seconds_from_civil(local);
  if(wall != _boundary_wall)
  {
    _boundary_wall = wall;
    _boundary_offset = offset_at(wall - _offset, _offset);
  }
  return wall - _boundary_offset;
}

int64_t date_comparison_query_t::offset_of_date(int64_t when)
{
  int64_t const day = when / 86400;
  if(day == _date_day)
    return _date_day_offset;
  int64_t const first = offset_at(day * 86400, _offset);
  int64_t const last = offset_at(day * 86400 + 86399, _offset);
  if(first != last)
    return offset_at(when, _offset);
  _date_day = day;
  _date_day_offset = first;
  return first;
}

void date_comparison_query_t::schedule_crossing(int64_t crossing)
{
  if(_pending_crossing != 0 && crossing >= _pending_crossing)
    return;
  _pending_crossing = crossing;
  // Replacing the pointer cancels the later timer.
  _crossing_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::wall_clock, double(crossing + 1),
    vez::dispatch::qos_user_initiated, [this] { timer_triggered(); });
}

bool date_comparison_query_t::compare_for_msg_id(int32_t id)
{
  bool matches = false;
  field_query()->column()->apply_no_return(id, [&](header_string_t const& value) {
    if(!matches && compare(value))
      matches = true;
  }, 0);
  return matches;
}

void date_comparison_query_t::perform_full_query(id_set_t& result)
{
  _crossing_timer.reset();
  _pending_crossing = 0;
  field_query()->insert_if(result, [this](header_string_t const& value) { return compare(value); }, 0, nullptr);
}

void date_comparison_query_t::compute_changed_msg_ids(id_set_ptr_t& added, id_set_ptr_t& removed)
{
  if(!carries_change())
  {
    single_field_query_source_query_t::compute_changed_msg_ids(added, removed);
    return;
  }
  // A re-evaluation is queued (the clock or the zone moved). Alone it stands;
  // when the store changed in the same scope as well, one full evaluation
  // against the result from before both.
  if(!field_query()->updated() && !field_query()->added_set())
    return;
  id_set_t fresh;
  perform_full_query(fresh);
  added = std::make_shared<id_set_t const>(ids::difference(fresh, own_result()));
  removed = std::make_shared<id_set_t const>(ids::difference(own_result(), fresh));
}

// ---------------------------------------------------------------------------
// Time passing

void date_comparison_query_t::timer_triggered()
{
  if(debug_time_bug())
    std::fprintf(stderr, "%s: timer_triggered: %s\n", time_string().c_str(), to_string().c_str());
  _crossing_timer.reset();
  _pending_crossing = 0;
  if(!is_live())
    return;
  // A floored crossing falls on a local midnight, where the clocks may just
  // have changed: the dates of the new day floor by the offset from now on.
  if(_registered)
    setup_offset();
  id_set_t fresh;
  perform_full_query(fresh);
  if(carries_change())
  {
    // Queued already in the running scope (a second zone change): the
    // queued change becomes the whole difference from the result.
    set_change_sets(std::make_shared<id_set_t const>(ids::difference(fresh, own_result())),
      std::make_shared<id_set_t const>(ids::difference(own_result(), fresh)));
    return;
  }
  replace_msg_ids(_oracle_manager, own_result(), fresh, change_with_callbacks);
}

void date_comparison_query_t::epoch_timer_triggered()
{
  if(debug_time_bug())
    std::fprintf(stderr, "%s: %f, epoch_timer_triggered: %s\n", time_string().c_str(), absolute_time(), to_string().c_str());
  _epoch_timer.reset();
  setup_offset();
  timer_triggered();
  // The offset read at one midnight holds until the clocks change: read
  // again at every local midnight, the days floor where the calendar has
  // them from the first one after a change on (it was an hour off for the
  // rest of the program's run).
  if(_floored && _count != 0 && _floor_unit <= epoch_floor_day)
  {
    int64_t const now = now_seconds();
    if(int64_t const midnight = next_local_midnight(now); midnight > now)
      start_epoch_timer(midnight);
  }
}

// ---------------------------------------------------------------------------
// Identity and wording

bool date_comparison_query_t::blindly_less_than(query_t const& other) const
{
  auto const& rhs = static_cast<date_comparison_query_t const&>(other);
  if(_type != rhs._type)
    return _type < rhs._type;
  if(field_query()->global_id() != rhs.field_query()->global_id())
    return field_query()->global_id() < rhs.field_query()->global_id();
  return std::tie(_negated, _count, _unit, _floored) < std::tie(rhs._negated, rhs._count, rhs._unit, rhs._floored);
}

std::string date_comparison_query_t::derive_query_string() const
{
  static char const symbols[] = { '=', '<', '>', '~' };
  std::string text = field_query()->to_string() + " " + (_negated ? "!" : "") + symbols[_type & 3];
  if(_floored)
    text += "[f]";
  return text + " " + std::to_string(_count) + " " + _unit + " ago";
}

std::string date_comparison_query_t::title(bool, std::string&) const
{
  if(to_s(field_query()->field_path()) != "#date-received")
    return std::string();
  if(_type == comparison_greater && _unit == "days" && _count == 1)
    return "Received today";
  std::string const amount = _count == 1 && !_unit.empty() ? "this " + _unit.substr(0, _unit.size() - 1)
                                                           : text::format("%zu %s", size_t(_count), _unit.c_str());
  if(_type == comparison_less)
    return text::format("Not received within %s", amount.c_str());
  if(_type == comparison_greater)
    return text::format("Received within %s", amount.c_str());
  return std::string();
}

} // namespace query
