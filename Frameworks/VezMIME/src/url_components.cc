/*
 * Cuts URL pieces out of a byte range by searching for separators, without decoding or copying in
 * this code. Each value function saves the cursor before moving it to the end, then builds its
 * match from the saved start.
 */
#include "url_components.h"

#include <cstring>
#include <string_view>

namespace header {

namespace {

// Returns last when nothing is found, so the result can serve directly as the end of a piece. The
// first test also keeps memchr away from an empty or null range.
char const* find(char const* first, char const* last, char c)
{
  if(first >= last)
    return last;
  void const* found = std::memchr(first, c, last - first);
  return found ? static_cast<char const*>(found) : last;
}

// Where the server begins: two bytes after the first "/", or null when that
// is not before the end.
char const* server_start(char const* first, char const* last)
{
  char const* slash = find(first, last, '/');
  if(last - slash <= 2)
    return nullptr;
  return slash + 2;
}

} // namespace

match_t protocol_function(char const*& cursor, char const* end)
{
  char const* first = cursor;
  cursor = end;
  return make_match(first, find(first, end, ':'));
}

match_t server_function(char const*& cursor, char const* end)
{
  char const* first = cursor;
  cursor = end;
  char const* server = server_start(first, end);
  if(!server)
    return {};
  return make_match(server, find(server, end, '/'));
}

match_t path_function(char const*& cursor, char const* end)
{
  char const* first = cursor;
  cursor = end;
  char const* server = server_start(first, end);
  if(!server)
    return {};
  char const* slash = find(server, end, '/');
  if(slash == end)
    return {};
  return make_match(slash + 1, end);
}

match_t mailbox_function(char const*& cursor, char const* end)
{
  char const* first = cursor;
  cursor = end;
  for(char const* p = end; p > first; --p)
  {
    // A text ending in "/" matches at once with an empty range.
    if(p[-1] == '/')
      return make_match(p, end);
  }
  return make_match(first, end);
}

match_t mailto_function(char const*& cursor, char const* end)
{
  static constexpr std::string_view scheme = "mailto:";
  char const* first = cursor;
  cursor = end;
  // The length test must come before the view, which reads seven bytes.
  if(!first || static_cast<std::size_t>(end - first) < scheme.size() || std::string_view(first, scheme.size()) != scheme)
    return {};
  return make_match(first + scheme.size(), end);
}

} // namespace header
