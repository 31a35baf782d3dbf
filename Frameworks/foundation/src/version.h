#pragma once
// Ordering of version strings close to semantic versioning: numeric components
// compare as numbers, trailing ".0" components do not count, a "-" suffix marks a
// pre-release that sorts before the release, and anything after "+" is ignored.
//
// Numeric components of any length compare by value (leading zeros dropped,
// then length, then digits), so numbers past 64 bits never make a comparison
// fail.
#include <string>
#include <vector>

namespace cf {
class string_t;
}

namespace version {

// True when `a` orders before `b`. The missing-value marker stands for a missing
// version, which orders before every version.
bool less(std::string const& a, std::string const& b);

// Splits at ".", "-" and "+", keeping each separator as a component of its own:
// "1.2-beta" gives 1 . 2 - beta.
std::vector<std::string> components(std::string const& text);

// Drops trailing zero components (with their ".") from the leading run of numbers and
// dots: 1.0.0 gives 1, 1.2.0-beta gives 1 . 2 - beta, 0.0 gives nothing.
std::vector<std::string> strip_trailing_zeroes(std::vector<std::string> const& components);

// Not empty and only the digits 0-9.
bool is_numeric(std::string const& component);

} // namespace version

// -1, 0 or 1 for ascending, same or descending order. A nil platform string, or a
// null pointer, stands for a missing version.
int VezCompareVersionStrings(cf::string_t const& x, cf::string_t const& y);
int VezCompareVersionStrings(char const* x, char const* y);
