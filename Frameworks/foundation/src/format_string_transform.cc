#include "format_string_transform.h"

#include <foundation/format_string.h>
#include <foundation/format_string_parser.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/utf16.h>
#include <platform/clock.h>

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

namespace format_string::transformation {

std::string apply(std::string value, uint16_t bits)
{
  using namespace parser::transform;
  static std::string (*const steps[])(std::string const&) = {
    [](std::string const& v) { return text::uppercase(v); },
    [](std::string const& v) { return text::lowercase(v); },
    capitalize,
    asciify,
    [](std::string const& v) { return encode::url_part(v, ""); },
    shell_escape,
    relative_date,
    number,
    duration,
    dirname,
    basename,
  };
  static_assert(sizeof(steps) / sizeof(steps[0]) == 11);

  for(size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i)
  {
    if(bits & (1u << i))
      value = steps[i](value);
  }
  return value;
}

// ==============
// = Title case =
// ==============

std::string capitalize(std::string const& value)
{
  // Words in capitals are lowered first: all of a value without lower-case
  // letters, else each capital that starts a word with no further capital in it
  // (so "Hello" is lowered but "McDonald" and "NASA" are kept).
  static regexp::pattern_t const capitals("\\A\\p{^Lower}+\\z|\\b\\p{Upper}\\p{^Upper}+?\\b");
  // Then the first and the last word of each line and every other word of four or
  // more characters, except a few short connecting words, get a capital.
  static regexp::pattern_t const words("^([\\W\\d]*)(\\w[-\\w]*)|\\b((?!(?:else|from|over|then|when)\\b)\\w[-\\w]{3,}|\\w[-\\w]*[\\W\\d]*$)");

  std::string const lowered = replace(value, capitals, format_string_t("${0:/downcase}"), true);
  return replace(lowered, words, format_string_t("${1:?$1\\u$2:\\u$0}"), true);
}

// ==========
// = Number =
// ==========

std::string number(std::string const& value)
{
  static regexp::pattern_t const numbers("(\\d+)(\\.\\d+)?");
  static format_string_t const grouped("${1/\\d{1,3}(?=\\d{3}+(?!\\d))/$0,/g}${2}");
  return replace(value, numbers, grouped, true);
}

// ===========
// = Asciify =
// ===========

namespace {

// Transliterators are costly to build and not meant to be shared between threads
// while in use, so each thread builds its own once.
icu::Transliterator const* ascii_transliterator()
{
  thread_local std::unique_ptr<icu::Transliterator> const transliterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> res(icu::Transliterator::createInstance(
      "NFD; [:Nonspacing Mark:] Remove; NFC; Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    return U_SUCCESS(status) ? std::move(res) : nullptr;
  }();
  return transliterator.get();
}

} // namespace

std::string asciify(std::string const& value)
{
  auto const utf16 = utf16::from_utf8(value);
  icu::Transliterator const* transliterator = ascii_transliterator();
  if(!utf16 || !transliterator)
    return value;

  icu::UnicodeString text(utf16->data(), int32_t(utf16->size()));
  transliterator->transliterate(text);

  // What has no ASCII form is replaced, as a transliterating conversion to ASCII does.
  std::string res;
  res.reserve(text.length());
  for(int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
  {
    UChar32 const ch = text.char32At(i);
    res += ch < 0x80 ? char(ch) : '?';
  }
  return res;
}

// ================
// = Shell escape =
// ================

std::string shell_escape(std::string const& value)
{
  // A POSIX shell gives these a meaning outside quotes. Besides the usual ones,
  // braces (reserved words, and brace expansion in some shells), "!" (pipeline
  // negation and history expansion), "^" (an old pipe symbol) and "]" are quoted
  // too, so that every value reads back as itself.
  static std::string_view const special = "|&;<>()$`\\\" \t\n*?[#~=%{}!^]";

  // The empty value has to be quoted as well, or it would vanish as a word.
  if(value.empty())
    return "''";

  std::string res;
  size_t from = 0;
  while(true)
  {
    size_t const quote = value.find('\'', from);
    std::string_view const piece = std::string_view(value).substr(from, quote == std::string::npos ? std::string::npos : quote - from);
    if(piece.find_first_of(special) != std::string_view::npos)
      res.append("'").append(piece).append("'");
    else
      res.append(piece);

    if(quote == std::string::npos)
      break;
    res += "\\'";
    from = quote + 1;
  }
  return res;
}

// =================
// = Relative date =
// =================

namespace {

// The instant the value names, or nothing when it is no date.
std::optional<double> parse_date(std::string const& value, double now)
{
  time_t const now_seconds = time_t(std::floor(now));
  struct tm today;
  gmtime_r(&now_seconds, &today);

  static char const* const formats[] = { "%F %T %z", "%F %T", "%F", "%T" };
  for(char const* format : formats)
  {
    struct tm tm = today;
    tm.tm_gmtoff = 0;
    if(!strptime(value.c_str(), format, &tm))
      continue;

    if(format == formats[0])
    {
      long const offset = tm.tm_gmtoff; // before timegm, which resets it
      return double(timegm(&tm) - offset);
    }
    if(value.size() < 21)
      return double(timegm(&tm));
    tm.tm_isdst = -1;
    return double(mktime(&tm));
  }
  return std::nullopt;
}

} // namespace

std::string relative_date(std::string const& value)
{
  double const now = vez::clock::now_since_1970();
  std::optional<double> const then = parse_date(value, now);
  if(!then)
    return value;

  double const d = std::round(now - *then);
  if(d < 0)        return "in the future";
  if(d < 2)        return "just now";
  if(d < 60)       return text::format("%.0f seconds ago", d);
  if(d < 90)       return "a minute ago";
  if(d < 3570)     return text::format("%.0f minutes ago", d / 60);
  if(d < 5400)     return "an hour ago";
  if(d < 84600)    return text::format("%.0f hours ago", d / 3600);
  if(d < 129600)   return "a day ago";
  if(d < 561600)   return text::format("%.0f days ago", d / 86400);
  if(d < 1036800)  return "a week ago";
  if(d < 2419200)  return text::format("%.0f weeks ago", d / 604800);
  if(d < 3952800)  return "a month ago";
  if(d < 30304800) return text::format("%.0f months ago", d / 2635200);
  if(d < 47304000) return "a year ago";
  return text::format("%.0f years ago", d / 31536000);
}

// ============
// = Duration =
// ============

std::string duration(std::string const& value)
{
  char const* start = value.c_str();
  char* end = nullptr;
  double const seconds = std::round(std::strtod(start, &end));

  // What is no count of seconds (no number, a negative one, or one beyond the
  // range of the count) is left as it is.
  if(end == start || !(seconds >= 0) || !(seconds < 18446744073709551616.0))
    return value;

  uint64_t const n = uint64_t(seconds);
  struct { uint64_t count; char const* singular; char const* plural; } const parts[] = {
    { n / 86400,        "day",    "days"    },
    { n / 3600 % 24,    "hour",   "hours"   },
    { n / 60 % 60,      "minute", "minutes" },
    { n < 600 ? n % 60 : 0, "second", "seconds" },
  };

  std::vector<std::string> words;
  for(auto const& part : parts)
  {
    if(part.count != 0)
      words.push_back(text::format("%zu %s", size_t(part.count), part.count == 1 ? part.singular : part.plural));
  }
  return text::join(words, ", ");
}

// =======================
// = Dirname and basename =
// =======================

// Both work on any length of path, so there is no case in which they cannot
// give a result.

std::string dirname(std::string const& path)
{
  size_t const last_non_slash = path.find_last_not_of('/');
  if(last_non_slash == std::string::npos)
    return path.empty() ? "." : "/";

  size_t const slash = path.rfind('/', last_non_slash);
  if(slash == std::string::npos)
    return ".";

  size_t const end_of_parent = path.find_last_not_of('/', slash);
  if(end_of_parent == std::string::npos)
    return "/";
  return path.substr(0, end_of_parent + 1);
}

std::string basename(std::string const& path)
{
  size_t const last_non_slash = path.find_last_not_of('/');
  if(last_non_slash == std::string::npos)
    return path.empty() ? "." : "/";

  size_t const slash = path.rfind('/', last_non_slash);
  size_t const start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, last_non_slash + 1 - start);
}

} // namespace format_string::transformation
