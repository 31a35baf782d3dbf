#pragma once
// A point in time as property lists carry it: seconds since 2001-01-01 00:00:00 UTC.
//
// The store, property lists and account state count from 2001; time(), the
// platform clock and the C library count from 1970. Every conversion between
// the two goes through from_seconds_since_1970 / seconds_since_1970 here, so
// the offset lives in one place.
//
// Texts in "%F %T %z" are read with strptime, then timegm minus the parsed
// offset (mktime would ignore the offset).
#include <optional>
#include <string>
#include <string_view>

namespace vez {

struct date_t {
  // Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
  static constexpr double reference_offset = 978307200.0;

  date_t() = default;
  constexpr explicit date_t(double seconds) : _seconds(seconds) {}

  // Reads "%F %T %z" text such as "2024-05-01 14:30:00 +0200"; text after the
  // offset is ignored. Unreadable text is logged and gives 0; the missing-value
  // marker gives 0 silently.
  explicit date_t(std::string_view text);

  // The same rule without a log line: nothing when the text does not parse.
  static std::optional<date_t> parse(std::string_view text);

  double value() const { return _seconds; }

  static constexpr date_t from_seconds_since_1970(double seconds) { return date_t(seconds - reference_offset); }
  constexpr double seconds_since_1970() const { return _seconds + reference_offset; }
  // The current time of the platform clock (<platform/clock.h>), which tests pin.
  static date_t now();

  friend bool operator==(date_t const& lhs, date_t const& rhs) { return lhs._seconds == rhs._seconds; }

private:
  double _seconds = 0;
};

// The date rounded to whole seconds (halves away from zero) in the local time
// zone, formatted with strftime. Empty when the date lies outside what the C
// library can break down.
std::string to_s(date_t date, char const* format = "%F %T %z");

} // namespace vez
