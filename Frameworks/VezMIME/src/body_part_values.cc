/*
 * Looks up header values for one part at a time, with a cache keyed by part id in front of the
 * tree search.
 */
#include "body_part_values.h"

#include <foundation/distortion.h>

#include <cstdio>
#include <cstdlib>

std::vector<std::string> body_part_values_data_source_t::get_values_for_key(field_path_t const& path, plist::dictionary_t const*) const
{
  std::vector<std::string> values;
  // The result can be ignored: on failure nothing is appended, so the caller gets an empty list.
  _part.get_header_bodies(path, values);
  if(distortion_singleton.enabled())
  {
    for(auto& value : values)
      value = distortion_singleton.distort(value);
  }
  return values;
}

values_data_source_t& body_part_values_data_source_generator_t::get_for_id(int id)
{
  if(auto const it = _cache.find(id); it != _cache.end())
    return it->second;
  body_part_t const* const part = _root.find_body_part([id](body_part_t& candidate) {
    // Asking for -1 matches no part, even one whose unique_id is -1.
    return candidate.unique_id != -1 && candidate.unique_id == id;
  });
  if(!part)
  {
    std::fprintf(stderr, "Fatal: No body part with id %d in the message\n", id);
    std::abort();
  }
  // Map nodes don't move, so references handed out earlier survive later insertions.
  return _cache.emplace(id, *part).first->second;
}
