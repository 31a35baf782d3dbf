#include "message_id_hash.h"

#include <VezMIME/cityhash.h>

#include <algorithm>

namespace {

// An empty token ("<>") names no message: were it hashed, every message
// with such a Message-ID would share one and thread together.
uint64_t hash_token(char const* first, char const* last)
{
  return first == last ? 0 : CityHash64(first, size_t(last - first));
}

} // namespace

uint64_t parse_and_hash(char const*& pos, char const* end)
{
  while(pos < end)
  {
    uint64_t hash = 0;
    if(*pos == '<')
    {
      // "<<id1>" is the token id1.
      while(pos < end && *pos == '<')
        ++pos;
      char const* const token = pos;
      char const* const close = std::find(pos, end, '>');
      hash = hash_token(token, close);
      pos = close;
      while(pos < end && *pos == '>')
        ++pos;
      pos = std::find(pos, end, '<');
    }
    else
    {
      char const* const next = std::find(pos, end, '<');
      if(next != end)
      {
        // Text outside brackets is skipped while a bracketed token follows.
        pos = next;
        continue;
      }
      char const* const token = pos;
      char const* const blank = std::find(pos, end, ' ');
      hash = hash_token(token, blank);
      pos = blank;
    }
    while(pos < end && (*pos == '\0' || *pos == '\t' || *pos == ' '))
      ++pos;
    if(hash != 0)
      return hash;
  }
  return 0;
}

uint64_t parse_and_hash(std::string_view text)
{
  char const* pos = text.data();
  return parse_and_hash(pos, text.data() + text.size());
}
