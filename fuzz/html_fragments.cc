// Any bytes as an HTML fragment for the tag scans, the element search and the
// wrapper removal, and as a stripping rule (the first line) with the text it
// runs over (the rest). Besides crashes, leaks and runaway loops it checks
// that positions stay inside the text and move the promised way, that the
// balance answer reopens what it closes, that a document wrapper round-trips,
// and that stripping only ever removes.
#include <composition/html_enclosing.h>
#include <composition/html_tags.h>
#include <composition/html_wrapper.h>
#include <composition/stripping.h>
#include <foundation/user_defaults.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

using fuzz::check;

namespace {

bool is_subsequence(std::string_view small, std::string_view large)
{
  size_t at = 0;
  for(char c : large)
  {
    if(at < small.size() && small[at] == c)
      ++at;
  }
  return at == small.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  if(size > 16 * 1024)
    return 0;
  std::string const input(reinterpret_cast<char const*>(data), size);
  char const* const first = input.data();
  char const* const last = first + input.size();

  for(auto const& [name, text] : get_all_html_tags(first, last, kHTMLTagsWithVoidElements))
  {
    check(!name.empty() && text.front() == '<' && text.back() == '>');
    check(input.find(text) != std::string::npos);
  }

  std::string closing, reopening;
  if(balance_html(first, last, closing, reopening))
  {
    // What is still open, closed and reopened, is balanced again.
    std::string const again = reopening + closing;
    std::string closing2, reopening2;
    check(balance_html(again.data(), again.data() + again.size(), closing2, reopening2));
    check(closing2.empty() && reopening2.empty());
  }
  else
  {
    check(closing.empty() && reopening.empty());
  }

  // Every position as the one to widen from.
  for(size_t at = 0; at <= input.size() && at < 512; ++at)
  {
    char const* from = first + at;
    char const* to = last;
    if(include_enclosing_tag(first, from, to, "div"))
    {
      check(first <= from && from < to && to <= last);
      check(std::string_view(from, 4) == "<div" && to[-1] == '>');
    }
    else
    {
      check(from == first + at && to == last);
    }
  }

  // The first line names the identifiers looked up, in order.
  auto const [marks, html] = fuzz::split_at_line_feed(input);
  char const* cursor = html.data();
  char const* const html_end = html.data() + html.size();
  size_t const n = marks.size();
  for(std::string_view mark : { marks.substr(0, 4), marks.substr(std::min<size_t>(4, n), 4), marks.substr(std::min<size_t>(8, n)) })
  {
    if(mark.empty())
      continue;
    std::string segment;
    char const* const before = cursor;
    if(html_for_uuid(cursor, html_end, std::string(mark), segment))
      check(before <= cursor && cursor <= html_end && segment.size() <= html.size());
    else
      check(cursor == before);
  }

  std::string const unwrapped = html::remove_simple_wrapper(input);
  check(unwrapped == input || unwrapped.starts_with("<div"));
  bool const plain_word_first = !input.empty() && ((input[0] >= 'a' && input[0] <= 'z') || (input[0] >= '0' && input[0] <= '9'));
  if(plain_word_first && input.find('<') == std::string::npos)
    check(html::remove_simple_wrapper(html::add_simple_wrapper("", "<body>" + input + "</body>")) == "<div>" + input + "\n</div>\n");

  vez::defaults::register_defaults({ { "KsHTMLStrippingRegexps", plist::array_t{ std::string(marks) } },
                                     { "KsPlainTextStrippingRegexps", plist::array_t{ std::string(marks) } } });
  std::string stripped(html);
  html_stripper(stripped);
  check(is_subsequence(stripped, html));
  stripped = html;
  plain_text_stripper(stripped);
  check(is_subsequence(stripped, html));
  return 0;
}
