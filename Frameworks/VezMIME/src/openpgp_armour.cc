/*
 * Decides by comparing whole lines whether a text holds a complete armour block. After a substring
 * test, HTML is stripped of its tags, the text is cut into lines, and each opening marker is tried
 * until one has its closing markers after it in order. The lines are views into the text or its
 * stripped copy, so that copy must live as long as they do.
 */
#include "openpgp_armour.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

std::string_view const begin_message = "-----BEGIN PGP MESSAGE-----";
std::string_view const end_message = "-----END PGP MESSAGE-----";
std::string_view const begin_signed = "-----BEGIN PGP SIGNED MESSAGE-----";
std::string_view const begin_signature = "-----BEGIN PGP SIGNATURE-----";
std::string_view const end_signature = "-----END PGP SIGNATURE-----";

std::string without_tags(std::string_view html)
{
  std::string text;
  for(std::size_t at = 0; at < html.size();)
  {
    // A "<" with no ">" anywhere after it is kept as text: "a < b" stays whole, while "<b>x</b>"
    // gives "x".
    std::size_t const close = html[at] == '<' ? html.find('>', at) : std::string_view::npos;
    if(close != std::string_view::npos)
      at = close + 1;
    else
      text += html[at++];
  }
  return text;
}

std::vector<std::string_view> lines_of(std::string_view text, bool trim)
{
  std::vector<std::string_view> lines;
  // With <=, a text that is empty or ends in a line feed still yields a last, empty line: "a\n"
  // gives "a" and "".
  for(std::size_t begin = 0; begin <= text.size();)
  {
    std::size_t const end = std::min(text.find('\n', begin), text.size());
    std::string_view line = text.substr(begin, end - begin);
    if(trim)
    {
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      // For a line of blanks only, already emptied above, npos + 1 wraps to 0 and nothing more is
      // removed.
      line.remove_suffix(line.size() - std::min(line.find_last_not_of(' ') + 1, line.size()));
    }
    lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

// The markers occur in this order among the lines from `from` on.
bool follow(std::vector<std::string_view> const& lines, std::size_t from, std::initializer_list<std::string_view> markers)
{
  for(std::string_view const marker : markers)
  {
    while(from < lines.size() && lines[from] != marker)
      ++from;
    if(from == lines.size())
      return false;
    ++from;
  }
  return true;
}

} // namespace

bool holds_openpgp_armour(std::string_view text, bool html)
{
  // Cheap refusal first: most texts hold no marker at all.
  if(text.find("-----BEGIN PGP ") == std::string_view::npos)
    return false;
  std::string const stripped = html ? without_tags(text) : std::string();
  std::vector<std::string_view> const lines = lines_of(html ? std::string_view(stripped) : text, html);
  for(std::size_t i = 0; i < lines.size(); ++i)
  {
    if(lines[i] == begin_message && follow(lines, i + 1, { end_message }))
      return true;
    if(lines[i] == begin_signed && follow(lines, i + 1, { begin_signature, end_signature }))
      return true;
  }
  return false;
}
