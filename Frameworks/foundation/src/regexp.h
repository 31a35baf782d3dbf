#pragma once
// The one regular-expression facility of the program: UTF-8 patterns in a single
// program-wide syntax (Ruby's, with \w, \d, \s, \b and POSIX brackets over all of
// Unicode), compiled once and shared by value, searched over byte ranges.
//
// The engine stays behind this header: callers see only our option numbers and
// opaque handles.
//
// The engine is Oniguruma 6.9. Its search range bounds the end of a match too;
// ours bounds only where a match starts, so a search runs to the end of the text
// and drops a match that starts at or after `to`; \G sits at `from`
// (no_gpos maps to ONIG_OPTION_NOT_BEGIN_POSITION). Backtracking is bounded: 10
// million retries per match attempt, and per search the larger of 10 million
// and 100 per byte; a search over the limit logs the engine's message and finds
// nothing. Forward scans escape that count, so a search of a text over 4 KiB
// also stops, with a "Warning: " on standard error and no match, once it has used
// 0.25 s of the thread's processor time plus 0.1 s per MiB of text. A text that ends inside a character is searched in a zero-padded
// copy, since the engine reads a character as long as its lead byte announces.
// libonig exports regcomp and regexec of its own: death tests match their output
// with matchers, never with GoogleTest's regular expressions.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>

namespace regexp {

// Option numbers callers pass; they are translated to the engine's own bits inside
// regexp.cc, so these values stay fixed whatever engine build we link against.
namespace options {
// Compile options.
inline constexpr unsigned none = 0;
inline constexpr unsigned ignore_case = 0x1;
inline constexpr unsigned extend = 0x2;            // free-spacing syntax
inline constexpr unsigned multiline = 0x4;         // dot matches a newline
inline constexpr unsigned singleline = 0x8;        // '$' matches only at the very end
inline constexpr unsigned find_longest = 0x10;
inline constexpr unsigned find_not_empty = 0x20;
inline constexpr unsigned negate_singleline = 0x40;
inline constexpr unsigned dont_capture_group = 0x80; // plain (…) groups do not capture
inline constexpr unsigned capture_group = 0x100;     // plain groups capture next to named ones
// Search options.
inline constexpr unsigned not_bol = 0x200;    // the text start is not a line start
inline constexpr unsigned not_eol = 0x400;    // the text end is not a line end
inline constexpr unsigned not_begin_string = 0x10000; // \A does not match at the text start
inline constexpr unsigned not_end_string = 0x20000;   // \z does not match at the text end
inline constexpr unsigned no_gpos = 0x40000;  // \G matches nowhere
} // namespace options

// Opaque engine objects; defined in regexp.cc.
struct compiled_t;
struct region_t;

class pattern_t {
public:
  // Never compiled; never matches.
  pattern_t();
  pattern_t(char const* text, unsigned opts = options::none);
  pattern_t(std::string const& text, unsigned opts = options::none);
  // Option letters: e extended, i ignore case, m multiline, s single line; any other
  // character is ignored.
  pattern_t(std::string const& text, std::string const& letters);

  // Compiles `text` (and makes it the source text). A pattern the engine rejects is
  // logged, left uncompiled and never matches.
  void init(std::string const& text, unsigned opts);

  // Patterns are equal when their source texts are; options are not compared.
  bool operator==(pattern_t const& rhs) const { return _source == rhs._source; }

  std::string const& source() const { return _source; }
  bool compiled() const { return static_cast<bool>(_compiled); }

private:
  friend class match_t;
  friend struct search_access_t;

  std::shared_ptr<compiled_t const> _compiled;
  std::string _source;
};

class match_t {
public:
  using captures_t = std::map<std::string, std::string>;
  using capture_indices_t = std::multimap<std::string, std::pair<size_t, size_t>>;

  match_t() = default;

  // True when the search found a match.
  bool matched() const;
  explicit operator bool() const { return matched(); }

  // Byte offsets from the start of the searched text. A group that took no part, or a
  // number past the pattern's groups, gives the end of the whole match; -1 when nothing
  // matched.
  ssize_t begin(size_t group = 0) const;
  ssize_t end(size_t group = 0) const;

  // Number of groups including group 0; 0 when nothing matched.
  size_t size() const;

  // True when the group took part in the match (an empty group counts).
  bool participated(size_t group) const;

  // Group number (decimal) and group name to text; built once, on first request.
  captures_t const& captures() const;
  // Group number and group name to (begin, end); a name defined twice may appear twice.
  capture_indices_t const& capture_indices() const;

  // The start of the searched text; the match does not own it.
  char const* buffer() const { return _buffer; }

private:
  friend struct search_access_t;
  struct cache_t;

  std::shared_ptr<region_t const> _region;
  std::shared_ptr<compiled_t const> _compiled;
  char const* _buffer = nullptr;
  std::shared_ptr<cache_t> _cache; // shared by copies, filled on first request
};

// Searches [first, last) for the first match starting in [from, to) (null: first and
// last), or at `from` when `from` equals `to`; a match may run past `to`. Text before `from` is still seen by look-behind, ^, \b and the like;
// \G matches at `from` unless options::no_gpos is given. Offsets in the result count
// from `first`. A range that does not lie inside the text finds nothing.
match_t search(pattern_t const& ptrn, char const* first, char const* last,
               char const* from = nullptr, char const* to = nullptr,
               unsigned opts = options::none);

// Builds the captures map of a match: numbered groups that took part, then each group
// name mapped to the concatenated text of its groups that took part.
match_t::captures_t extract_captures(char const* first, region_t const& region,
                                     compiled_t const& compiled);

} // namespace regexp
