#pragma once
// Shell-style file-name patterns (wildcards, character classes, brace
// alternatives) with exclusions after "!" or "~", compiled once to a regular
// expression and matched against the end of a path.
#include <foundation/regexp.h>

#include <string>

namespace path {

struct glob_t
{
  // Matches nothing.
  glob_t() = default;
  // With `matches_dot_names` false a wildcard does not match the leading "."
  // of a name; with `case_sensitive` false letters match either case.
  glob_t(std::string const& glob, bool matches_dot_names = false, bool case_sensitive = true);

  void setup(std::string const& glob, bool matches_dot_names = false, bool case_sensitive = true);

  bool does_match(std::string const& path) const;

  regexp::pattern_t const& pattern() const { return _pattern; }

private:
  regexp::pattern_t _pattern;
};

// The regular-expression text a glob compiles to; the missing-value marker for
// a glob that holds nothing (empty, or starting with a NUL byte).
std::string convert_glob_to_regexp(std::string const& glob, bool matches_dot_names);

} // namespace path
