/*
 * Cleans, checks and spells out IMAP keywords, and reads the sort setting of a tag list.
 * keyword_atomize and is_legal_imap_keyword share is_illegal and exempt a backslash at the very
 * start, so what the first returns passes the second.
 */
#include "tags_keyword.h"

#include <foundation/text.h>
#include <foundation/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace tags {

namespace {

bool is_atom_special(unsigned char byte)
{
  switch(byte)
  {
    case '(': case ')': case '{': case ' ': case '%': case '*': case '"': case '\\': case ']':
      return true;
    default:
      return false;
  }
}

// Bytes of 128 and above are not caught here; both callers test them separately, which lets the
// checker give them their own warning.
bool is_illegal(unsigned char byte)
{
  return byte < 32 || byte == 127 || is_atom_special(byte);
}

} // namespace

std::string keyword_atomize(std::string_view text)
{
  std::string result;
  result.reserve(text.size());
  size_t first = 0;
  if(!text.empty() && text.front() == '\\')
  {
    result.push_back('\\');
    first = 1;
  }
  // Only the very first byte is exempt: "\Se\en" gives "\Seen", while "(\Seen" gives "Seen".
  for(size_t i = first; i < text.size(); ++i)
  {
    auto const byte = static_cast<unsigned char>(text[i]);
    if(!is_illegal(byte) && byte < 128)
      result.push_back(text[i]);
  }
  return result;
}

bool is_legal_imap_keyword(std::string_view keyword)
{
  size_t const first = !keyword.empty() && keyword.front() == '\\' ? 1 : 0;
  for(size_t i = first; i < keyword.size(); ++i)
  {
    auto const byte = static_cast<unsigned char>(keyword[i]);
    std::string const shown(keyword);
    if(is_illegal(byte))
    {
      std::fprintf(stderr, "Warning: Illegal character '%d' in IMAP keyword: '%s'\n", byte, shown.c_str());
      return false;
    }
    if(byte >= 128)
    {
      std::fprintf(stderr, "Warning: Non-ASCII character '%d' in IMAP keyword: '%s'\n", byte, shown.c_str());
      return false;
    }
  }
  return true;
}

std::string keyword_spelling_out(std::string_view name)
{
  char const* const end = name.data() + name.size();
  std::string keyword;
  for(utf8::iterator_t<char const*> it(name.data(), end), last(end, end); it != last; ++it)
  {
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%s%04X", keyword.empty() ? "U+" : "+", *it);
    // A code point is added whole or not at all: six of five digits take 7 + 5 * 6 = 37 bytes, and
    // a seventh would make 43, so the spelling stops there.
    if(keyword.size() + std::strlen(digits) > longest_keyword)
      break;
    keyword += digits;
  }
  return keyword;
}

bool has_meaning_of_its_own(std::string_view keyword)
{
  static char const* const meaningful[] = {
    "$Junk", "Junk", "$NotJunk", "NotJunk", "$NonJunk", "NonJunk", "$Phishing",
    "$Forwarded", "Forwarded", "$Redirected", "$Muted", "$MDNSent",
    "$MailFlagBit0", "$MailFlagBit1", "$MailFlagBit2",
  };
  if(!keyword.empty() && keyword.front() == '\\')
    return true;
  return std::any_of(std::begin(meaningful), std::end(meaningful),
    [keyword](char const* each) { return text::ascii_iequals(keyword, each); });
}

bool alpha_sorted(plist::dictionary_t const& settings)
{
  auto const sorting = settings.find("sorting");
  if(sorting == settings.end())
    return false;
  // A "sorting" value that is not a string gives null here and counts as not sorted.
  auto const* text = std::get_if<std::string>(&sorting->second);
  return text && *text == "alpha";
}

} // namespace tags
