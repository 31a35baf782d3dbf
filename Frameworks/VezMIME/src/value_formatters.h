#pragma once
// Small text transformations between stored header values and what a user
// sees: the date steps of field paths ("#relative", "#local", "time"), the
// capture types of field parsers (formatted dates and sizes, no tabs), the
// reading of stored dates, the cleaning of disguised addresses and the
// single-quote escapers used for query strings and quoted texts.
//
// Stored dates are "yyyy-MM-dd HH:mm:ss" in UTC, or that form followed by a
// space and a numeric zone offset. The locale-dependent formatters follow
// ICU's default locale and the process's TZ, and never hard-code a language.
#include <foundation/date.h>

#include <string>
#include <string_view>

// The moment that stands for "no date": 1969-08-20 08:04:16 UTC.
inline constexpr double no_date_seconds_since_2001 = -989855744;

inline bool is_no_date(vez::date_t date)
{
  return date.value() == no_date_seconds_since_2001;
}

// Reads a stored date: exactly 19 characters as UTC, anything else with its
// zone. Unreadable text gives the no-date value after a line on stderr.
vez::date_t date_for_string(std::string_view text);

// Long date with short time, and the long date alone, in the user's locale;
// "unknown" for a date that does not read.
std::string formatted_date(char const* first, char const* last);
std::string formatted_date_without_time(char const* first, char const* last);

// "3 days ago", "15 months ago", "now", "future time"; "unknown" for a date
// that does not read. Counts whole calendar units up to vez::clock::now().
std::string relative_date(char const* first, char const* last);

// The same moment in the local time zone as "%F %T"; "unknown" when the date
// does not read.
std::string local_date(char const* first, char const* last);

// The text between the first space and the next one (the hh:mm:ss of a
// stored date); "00:00:00" when there is no space.
std::string time_of_date(char const* first, char const* last);

// Every tab becomes a space.
std::string no_tabs(char const* first, char const* last);

// The leading decimal number as a size text ("1.0 KiB"); a negative number
// counts as 0 and one past the 32-bit range as its largest value.
std::string formatted_size(char const* first, char const* last);

inline std::string formatted_date(std::string_view text) { return formatted_date(text.data(), text.data() + text.size()); }
inline std::string formatted_date_without_time(std::string_view text) { return formatted_date_without_time(text.data(), text.data() + text.size()); }
inline std::string relative_date(std::string_view text) { return relative_date(text.data(), text.data() + text.size()); }
inline std::string local_date(std::string_view text) { return local_date(text.data(), text.data() + text.size()); }
inline std::string time_of_date(std::string_view text) { return time_of_date(text.data(), text.data() + text.size()); }
inline std::string no_tabs(std::string_view text) { return no_tabs(text.data(), text.data() + text.size()); }
inline std::string formatted_size(std::string_view text) { return formatted_size(text.data(), text.data() + text.size()); }

// Undoes the usual disguises of an address written to fool harvesters:
// "john at example dot com", "(at)", "NOSPAM", "REMOVE_THIS", a leading
// "mailto:" and a trailing ".invalid". Blanks around the text are trimmed.
std::string demunge_address_string(std::string const& text);

namespace text {

// Every "'" doubled (for single-quoted query strings).
std::string escape_single_quotes(std::string const& text);
// A backslash before every "'" and every backslash.
std::string backslash_escape_single_quotes(std::string const& text);

} // namespace text
