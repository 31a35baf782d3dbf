#include "public_suffix.h"

#include <foundation/text.h>

#include <libpsl.h>

#include <string>

namespace header {

namespace {

psl_ctx_t const* suffix_list()
{
  // The library's built-in list is immutable; taking it once is enough and
  // the function-local static makes the first use thread-safe.
  static psl_ctx_t const* const list = psl_builtin();
  return list;
}

bool is_public_suffix(char const* first, char const* last)
{
  psl_ctx_t const* list = suffix_list();
  if(!list)
    return false;
  // The list is lower case and domain names are not case-sensitive.
  std::string const candidate = text::ascii_lowercase(std::string_view(first, last - first));
  return psl_is_public_suffix(list, candidate.c_str()) != 0;
}

// The label that ends just before `suffix` (skipping the "." between them),
// or an empty match when `suffix` is at the start.
match_t label_before(char const* first, char const* suffix)
{
  if(suffix <= first)
    return {};
  char const* label_end = suffix[-1] == '.' ? suffix - 1 : suffix;
  char const* label_start = label_end;
  while(label_start > first && label_start[-1] != '.')
    --label_start;
  return make_match(label_start, label_end);
}

} // namespace

char const* get_public_suffix(char const* first, char const* last)
{
  if(!first || first >= last)
    return last;

  char const* accepted = last;
  char const* label_end = last;
  for(;;)
  {
    // Grow the candidate by one label: back to the previous "." or the start.
    char const* start = label_end;
    while(start > first && start[-1] != '.')
      --start;
    if(!is_public_suffix(start, last))
      break;
    accepted = start;
    if(start == first)
      break;
    label_end = start - 1;
  }
  return accepted;
}

match_t psl_top_level_function(char const*& cursor, char const* end)
{
  char const* first = cursor;
  cursor = end;
  return make_match(get_public_suffix(first, end), end);
}

match_t psl_second_level_function(char const*& cursor, char const* end)
{
  char const* first = cursor;
  cursor = end;
  return label_before(first, get_public_suffix(first, end));
}

match_t psl_third_level_function(char const*& cursor, char const* end)
{
  char const* first = cursor;
  cursor = end;
  match_t const second = label_before(first, get_public_suffix(first, end));
  if(second.first == nullptr || second.first <= first)
    return {};
  return label_before(first, second.first);
}

} // namespace header
