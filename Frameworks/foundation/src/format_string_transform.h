#pragma once
// The named transformations of a variable change, ${name:/upcase/number}: each
// set bit (parser::transform) changes the value of a defined variable, in
// ascending bit order. None of them fails; a value a transformation cannot read
// (no date, no number) comes out of that step unchanged.
//
// "asciify" is ICU's transliterator "NFD; [:Nonspacing Mark:] Remove; NFC;
// Any-Latin; Latin-ASCII", one per thread; what stays outside ASCII becomes "?".
#include <cstdint>
#include <string>
#include <string_view>

namespace format_string::transformation {

// Applies the transformations of `bits` one after the other.
std::string apply(std::string value, uint16_t bits);

// "THE LORD OF THE RINGS" and "the lord of the rings" give "The Lord of the Rings".
std::string capitalize(std::string const& value);
// Latin letters lose their marks, other scripts are transliterated to Latin;
// anything left outside ASCII becomes "?". Invalid UTF-8 stays as it is.
std::string asciify(std::string const& value);
// Quoted so that a POSIX shell reads back exactly `value` as one word.
std::string shell_escape(std::string const& value);
// A date ("%F %T %z", "%F %T", "%F" or "%T") as "3 hours ago" and the like,
// relative to vez::clock::now().
std::string relative_date(std::string const& value);
// Thousands separators in every run of digits: "1234567.891" gives "1,234,567.891".
std::string number(std::string const& value);
// Seconds in words: "3725" gives "1 hour, 2 minutes".
std::string duration(std::string const& value);
// As POSIX dirname and basename.
std::string dirname(std::string const& path);
std::string basename(std::string const& path);

} // namespace format_string::transformation
