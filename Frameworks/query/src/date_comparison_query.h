#pragma once
// A relative-date query: the messages whose stored date lies before or after
// a moment relative to now ("#date-received > 7 days ago", "#date-sent <[f]
// 1 months ago"). Unlike every other leaf its result changes with the clock,
// so it keeps one timer for the earliest moment at which some message crosses
// the boundary, and evaluates itself again then; the store need not change.
// A clock that is set (either way) makes it evaluate itself again too.
//
// Floored ("f") comparisons floor each date to the start of its local year,
// month, week (on the calendar's first weekday), day, hour or minute before
// comparing, so "> [f] 1 days ago" is "received today"; such a date stays
// within until the start of the unit `count` calendar units after its own
// (months of their own lengths, days of 23 or 25 hours). Floors of a day or
// longer depend on the time zone: those queries follow its changes
// (foundation/time_zone_watch.h) and read the offset again.
//
// Only "<" and ">" mean something for a relative date. "=" and "~" (and
// their negations) are accepted by the language but match no message, and
// such a query keeps no timer.
//
// Dates are the store's text "YYYY-MM-DD HH:MM:SS" with an optional " +HHMM";
// a value of any other length never matches, negated or not. "Now" comes
// from vez::clock, so a pinned clock drives the timers.
//
// Main thread only; the timers fire on the main queue.
#include <query/comparison_query.h>
#include <query/single_field_query.h>

#include <foundation/time_units.h>

#include <VezMIME/header_string.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

class oracle_manager_t;

namespace vez::dispatch {
class timer_t;
}

namespace query {

class date_comparison_query_t : public single_field_query_source_query_t {
public:
  date_comparison_query_t(oracle_manager_t* manager, field_query_t* field_query, ComparisonType type, bool negated,
    uint64_t count, std::string unit, bool floored);
  // Stops following the time zone and cancels the timers.
  ~date_comparison_query_t() override;

  // Links the field query; fixes the span, floor unit and offset; may start
  // following the time zone and the epoch timer.
  void init() override;
  using query_t::title;
  // Only "#date-received" has a title ("Received today", "Received within
  // 3 days", "Not received within this week").
  std::string title(bool value_only, std::string& prefix) const override;
  // Type, field query, negated, count, unit, floored.
  bool blindly_less_than(query_t const& other) const override;
  void compute_changed_msg_ids(id_set_ptr_t& added, id_set_ptr_t& removed) override;
  // Passing time changes the result too: no bound.
  bool change_bound(id_set_t&, int) const override { return false; }
  std::string derive_query_string() const override;
  // Drops the pending crossing; evaluating every message schedules the
  // earliest future one again.
  void perform_full_query(id_set_t& result) override;
  bool compare_for_msg_id(int32_t id) override;

  // Whether one stored date satisfies the comparison (negation included);
  // schedules the crossing timer when the date's result will flip later.
  bool compare(header_string_t const& value);

  // The crossing timer's action: a full evaluation that replaces the result.
  void timer_triggered();
  // The epoch timer's action and the reaction to a time-zone change: the
  // offset is read again, then as timer_triggered; a query floored to days
  // or longer waits for the next local midnight to read it again.
  void epoch_timer_triggered();
  void setup_offset();

  ComparisonType type() const { return _type; }
  bool negated() const { return _negated; }
  uint64_t count() const { return _count; }
  std::string const& unit() const { return _unit; }
  bool floored() const { return _floored; }
  int64_t span() const { return _span; }
  epoch_floor_t floor_unit() const { return _floor_unit; }
  int64_t offset() const { return _offset; }
  // The boundary moment (date + span, epoch seconds) the crossing timer waits
  // for; 0 when none.
  int64_t pending_crossing() const { return _pending_crossing; }
  bool has_epoch_timer() const { return _epoch_timer != nullptr; }
  bool follows_time_zone() const { return _registered; }

private:
  bool is_ordering() const { return _type == comparison_less || _type == comparison_greater; }
  // When a date floored to `start` stops being within the last `count`
  // units: the start of the unit that many calendar units after its own.
  int64_t floored_boundary(int64_t start, int64_t zone);
  // The local offset at a stored date's own moment, which the day it falls
  // on locally depends on; the current offset is an hour off for dates on
  // the far side of a change of the clocks.
  int64_t offset_of_date(int64_t when);
  void schedule_crossing(int64_t crossing);
  // Fires a second after `epoch`.
  void start_epoch_timer(int64_t epoch);

  bool _negated;
  oracle_manager_t* _oracle_manager;
  ComparisonType _type;
  uint64_t _count;
  std::string _unit;
  bool _floored;
  int64_t _span = 0;
  epoch_floor_t _floor_unit = epoch_floor_none;
  int64_t _offset = 0;
  std::shared_ptr<vez::dispatch::timer_t> _crossing_timer;
  std::shared_ptr<vez::dispatch::timer_t> _epoch_timer;
  int64_t _pending_crossing = 0;
  // The last boundary's local time and the offset in force there: dates of
  // one day share both, and the C library is asked once for them.
  int64_t _boundary_wall = std::numeric_limits<int64_t>::min();
  int64_t _boundary_offset = 0;
  // The UTC day of the last date asked for whose offset held all day, and
  // that offset: dates of one day cost one question to the C library.
  int64_t _date_day = std::numeric_limits<int64_t>::min();
  int64_t _date_day_offset = 0;
  bool _registered = false;
  uint64_t _zone_token = 0;
  // Observes the clock being set; 0 before init.
  uint64_t _clock_token = 0;
};

// Whether the user default "KsDebugTimeQueryBug" is on (read once): date
// queries then trace their timers on standard error.
bool debug_time_bug();

// The current UTC time of day, "HH:MM:SS".
std::string time_string();

} // namespace query
