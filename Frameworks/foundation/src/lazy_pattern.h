#pragma once
// A regular expression compiled the first time it is searched with, not when
// it is made: the field parsers' registry holds hundreds of patterns, and a
// process that answers from stored columns (a cold query) parses no header
// with most of them, while compiling one is most of a header's setup.
//
// Ownership: the owner keeps it where it was made (it does not move); the
// compiled pattern lives as long as it does.
// Thread: any; the first get() compiles, and concurrent callers wait for it.
// Failure: a pattern the engine rejects is logged at that first get(), as
// regexp::pattern_t logs it, and never matches.
#include <foundation/regexp.h>

#include <mutex>
#include <string>

namespace regexp {

class lazy_pattern_t {
public:
  explicit lazy_pattern_t(std::string text);
  lazy_pattern_t(lazy_pattern_t const&) = delete;
  lazy_pattern_t& operator=(lazy_pattern_t const&) = delete;

  pattern_t const& get() const;
  std::string const& source() const { return _text; }

private:
  std::string const _text;
  mutable std::once_flag _once;
  mutable pattern_t _pattern;
};

} // namespace regexp
