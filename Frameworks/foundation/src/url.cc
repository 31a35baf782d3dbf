#include "url.h"

#include "platform_string.h"
#include "regexp.h"
#include "text.h"
#include "utf16.h"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace url {

std::string replace_percent_escapes(std::string_view text)
{
  // The detour through a platform string is what turns stray bytes into
  // ISO 8859-1 characters, so raw text and escapes are read the same way
  // everywhere a URL is decoded.
  std::string const utf8 = cf::to_s(cf::string_t(text));

  auto const encoded = boost::urls::make_pct_string_view(utf8);
  if(!encoded)
    return std::string();

  std::string decoded = encoded->decode();
  if(!utf16::from_utf8(decoded))
    return std::string();
  return decoded;
}

std::map<std::string, std::string> url_to_query_map(std::string_view url)
{
  std::map<std::string, std::string> result;
  std::string_view::size_type const question = url.find('?');
  if(question == std::string_view::npos)
    return result;

  for(std::string const& piece : text::split(url.substr(question + 1), "&"))
  {
    std::vector<std::string> const parts = text::split(piece, "=");
    std::string key = replace_percent_escapes(parts[0]);
    std::string value = parts.size() > 1 ? replace_percent_escapes(parts[1]) : std::string();
    result[std::move(key)] = std::move(value);
  }
  return result;
}

int64_t count_unmatched_parentheses(char const* first, char const* last)
{
  int64_t const opening = std::count(first, last, '(');
  int64_t const closing = std::count(first, last, ')');
  if(closing <= opening)
    return 0;

  int64_t trailing = 0;
  for(char const* it = last; it != first && it[-1] == ')'; --it)
    ++trailing;
  return std::min(trailing, closing - opening);
}

bool find(char const* first, char const* last, char const*& begin, char const*& end)
{
  static regexp::pattern_t const pattern(
    "(((?i:[a-z][a-z0-9+.-]{1,31})://|mailto:)[-:@![:word:].,~%*+/?=&()#;$]+(?<![.,?:#;(]))");

  regexp::match_t const match = regexp::search(pattern, first, last);
  if(!match)
    return false;

  char const* const match_first = first + match.begin();
  char const* const match_last = first + match.end();
  begin = match_first;
  end = match_last - count_unmatched_parentheses(match_first, match_last);
  return true;
}

bool is_linkable(std::string_view url)
{
  std::string_view::size_type const colon = url.find(':');
  if(colon == std::string_view::npos)
    return false;
  std::string_view const scheme = url.substr(0, colon);
  for(char const* linkable : { "http", "https", "ftp", "ftps", "sftp", "news", "nntp", "webcal", "webcals", "mailto" })
  {
    if(text::ascii_iequals(scheme, linkable))
      return true;
  }
  return false;
}

bool find_linkable(char const* first, char const* last, char const*& begin, char const*& end)
{
  char const* found_begin = nullptr;
  char const* found_end = nullptr;
  for(char const* from = first; from < last && find(from, last, found_begin, found_end); from = found_end)
  {
    if(is_linkable(std::string_view(found_begin, found_end - found_begin)))
    {
      begin = found_begin;
      end = found_end;
      return true;
    }
  }
  return false;
}

char const* relocate(char const* first, char const* last, char const* needle_first, char const* needle_last)
{
  std::string_view const haystack(first, last - first);
  std::string_view const needle(needle_first, needle_last - needle_first);
  // An empty needle occurs everywhere; stepping by at least one byte keeps the
  // search moving through a tag.
  size_t const step = std::max<size_t>(needle.size(), 1);

  // Every occurrence up to the ">" that closed the last tag seen lies inside
  // that same tag, so each byte is scanned for "<" and ">" at most once.
  size_t tag_end = 0;
  bool inside_known_tag = false;
  for(size_t from = 0; from <= haystack.size(); )
  {
    size_t const at = haystack.find(needle, from);
    if(at == std::string_view::npos)
      break;

    if(!inside_known_tag || at > tag_end)
    {
      size_t const bracket = haystack.find_first_of("<>", at);
      if(bracket == std::string_view::npos || haystack[bracket] == '<')
        return first + at;
      tag_end = bracket;
      inside_known_tag = true;
    }
    from = at + step;
  }
  return last;
}

std::string from_path(std::string const& path)
{
  if(path.empty())
    return std::string();
  if(path.find('\0') != std::string::npos)
  {
    fputs("Warning: Cannot make a file URL of a path holding a NUL byte.\n", stderr);
    return std::string();
  }

  std::string absolute = path;
  if(path.front() != '/')
  {
    std::vector<char> buffer(4096);
    while(!getcwd(buffer.data(), buffer.size()))
    {
      if(errno != ERANGE || buffer.size() >= (1u << 20))
        return std::string();
      buffer.resize(buffer.size() * 2);
    }
    absolute = std::string(buffer.data());
    if(absolute.empty() || absolute.back() != '/')
      absolute += '/';
    absolute += path;
  }

  constexpr auto path_characters = boost::urls::pchars + '/';
  return "file://" + boost::urls::encode(absolute, path_characters);
}

std::string to_path(std::string_view file_url)
{
  constexpr std::string_view scheme = "file://";
  if(!file_url.starts_with(scheme))
    return std::string();
  auto const escapes = boost::urls::make_pct_string_view(file_url.substr(scheme.size()));
  if(!escapes)
    return std::string();
  std::string path = escapes->decode();
  if(path.find('\0') != std::string::npos)
    return std::string();
  return path;
}

} // namespace url
