#pragma once
// Dates that a user types (send later, the composer's date field) or that a
// pseudo-header holds as text: a relative time ("2 hours", "in 3 days"), a
// date in the user's long date and time format, or a short English phrase
// naming one future moment ("tomorrow 9am", "next friday", "May 3 at 14:30").
//
// The platform this design was drawn for detected dates in free text; there
// is no such detector here, so the phrases are a small grammar of our own:
//
//   phrase := day [","] ["at"] [time] | time [","] ["on"] day | ["at"] time
//   day    := "today" | "tomorrow" | ["next" | "this"] weekday
//           | month day-number [","] [year] | day-number ["of"] month [","] [year]
//           | yyyy-mm-dd
//   time   := "noon" | "midday" | "midnight" | hour [":" minutes] ["am" | "pm"]
//
// Words are English, in any letter case; a bare hour needs "at" or am/pm; a
// day without a time means noon. The phrase must be the whole text and name a
// moment after the present.
#include <cstdint>
#include <string>

namespace date_interpreter {

// Seconds since 1970-01-01 00:00:00 UTC, or 0 when no reading succeeds (also
// for the missing-value marker and blank text).
int64_t string_to_time(std::string const& text);

} // namespace date_interpreter
