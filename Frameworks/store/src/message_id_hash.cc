#include "message_id_hash.h"

#include <VezMIME/cityhash.h>

#include <algorithm>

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
      hash = CityHash64(token, size_t(close - token));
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
      hash = CityHash64(token, size_t(blank - token));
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
