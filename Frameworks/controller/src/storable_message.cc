/*
 * Makes a message parsed from its own generated text, or hands back the very object it was given.
 */
#include <controller/storable_message.h>

#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>

namespace ks {

std::shared_ptr<body_part_t> storable_message(std::shared_ptr<body_part_t> const& built, bool write_out)
{
  // Null comes back as null, even with `write_out`.
  if(!built || (!write_out && (built->raw_data || (built->header_begin && built->body_end))))
    return built;
  byte_vector_t bytes;
  built->generate_rfc822(generate::none, bytes);
  std::shared_ptr<body_part_t> const stored = copy_body_part(bytes);
  for(auto const& [name, value] : built->headers)
  {
    // "#source" is carried over, "##filepath" is not.
    if(name.starts_with("#") && !name.starts_with("##"))
      stored->add_header(name, value);
  }
  return stored;
}

} // namespace ks
