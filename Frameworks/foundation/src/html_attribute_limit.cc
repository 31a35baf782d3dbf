/*
 * Walks the tags once to collect the byte ranges of surplus attributes, then copies only the text
 * between those ranges.
 */
#include "html_attribute_limit.h"
#include "html_tag_walk.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace html {

bool limit_attributes(std::string_view text, std::string& out)
{
  std::vector<std::pair<size_t, size_t>> excess;
  walk_tags(
    text,
    [&](tag_t const& tag) {
      // Zero can stand for "no surplus", since an attribute lies after its tag's "<".
      if(tag.marked)
        excess.emplace_back(tag.marked, tag.end);
      return true;
    },
    max_attributes_per_tag);
  if(excess.empty())
    return false;
  std::fprintf(stderr, "Warning: Left out the attributes after the first %zu of %zu HTML tags\n", max_attributes_per_tag,
    excess.size());
  out.clear();
  out.reserve(text.size());
  size_t kept = 0;
  for(auto const& [first, last] : excess)
  {
    out.append(text.substr(kept, first - kept));
    // `last` is where ">" or "/>" stands, so a shortened tag still closes.
    kept = last;
  }
  out.append(text.substr(kept));
  return true;
}

} // namespace html
