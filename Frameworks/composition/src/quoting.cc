/*
 * Prepares text for replies and forwards with three independent functions that share no state. Two
 * append to the caller's string line by line and leave what it already holds; the third formats a
 * date through the C library.
 */
#include "quoting.h"

#include <foundation/text.h>
#include <platform/clock.h>

#include <ctime>
#include <vector>

namespace reply {

void quote_canonical_text(std::string_view text, std::string& out, bool continuation, bool tabs)
{
  size_t start = 0;
  bool first = true;
  while(start < text.size())
  {
    size_t end = text.find('\n', start);
    size_t const next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    // `line` serves the tests, while `rest` with its line feed is what gets copied, so a last line
    // without one stays without.
    std::string_view rest = text.substr(start, next - start);
    if(!(first && continuation))
    {
      out += '>';
      // ">a" becomes ">>a", so quote marks stay together, while " a" becomes ">  a" and keeps its
      // own blank.
      if(line.empty() || line.front() == '>')
      {
      }
      else if(line.front() == ' ')
      {
        if(line.find_first_not_of(' ') != std::string_view::npos)
          out += ' ';
      }
      else
      {
        out += ' ';
        if(tabs && line.front() == '\t')
        {
          out += "    ";
          rest.remove_prefix(1);
        }
      }
    }
    out.append(rest);
    first = false;
    start = next;
  }
}

void pgp_stripped_copy(std::string_view text, std::string& out)
{
  std::vector<std::string> const pieces = text::split(text, "\n");
  bool copying = true;
  for(size_t i = 0; i < pieces.size(); ++i)
  {
    std::string const& piece = pieces[i];
    if(piece == "-----BEGIN PGP SIGNED MESSAGE-----")
    {
      // Stops at the blank line, which the loop's own step then passes; without a blank line
      // nothing more is copied.
      while(i < pieces.size() && !pieces[i].empty())
        ++i;
      if(i == pieces.size())
        return;
    }
    else if(piece == "-----BEGIN PGP SIGNATURE-----")
    {
      copying = false;
    }
    else if(piece == "-----END PGP SIGNATURE-----")
    {
      copying = true;
    }
    else if(copying)
    {
      out += piece;
      out += '\n';
    }
  }
}

std::string expand_date_in_format_string(std::string const& format, std::string const& date)
{
  time_t const now = std::chrono::system_clock::to_time_t(vez::clock::now());
  struct tm fields = { };
  localtime_r(&now, &fields);
  // Fields the date does not supply keep the current time's values.
  if(!date.empty())
    strptime(date.c_str(), "%F %T %z", &fields);

  std::vector<char> buffer(format.size() + 1024);
  size_t const length = strftime(buffer.data(), buffer.size(), format.c_str(), &fields);
  // strftime returns 0 both for an empty result and for one that does not fit.
  if(length == 0)
    return format;
  std::string result(buffer.data(), length);
  // "%e" and "%k" pad single digits with a space; the line reads better without.
  result = text::replace_all(result, "  ", " ");
  return text::trim(result, " ");
}

} // namespace reply
