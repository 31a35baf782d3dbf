// A message of any shape through the viewer's generator. First byte: bits 0-1
// pick where attachments go (in place, first, last), bit 2 the raw source,
// bit 3 printing, bit 4 a draft. The rest is the message. Besides crashes it
// checks what every run promises: the levels are back at 0, no display part
// is lost or invented by the regrouping (the generator aborts on that
// itself), every document but the raw text is a balanced frame, the raw
// source is the only plain text, and attachments tables can be made for
// every attachment part.
#include "support/fuzz_support.h"

#include <display/generator.h>

#include <VezMIME/body_part.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  if(size < 1)
    return 0;
  unsigned const flags = data[0];
  byte_vector_t bytes(reinterpret_cast<char const*>(data) + 1, reinterpret_cast<char const*>(data) + size);
  auto root = create_body_part(bytes, true);
  int32_t id = 1;
  bool const draft = flags & 16;
  foreach_body_part(*root, [&](body_part_t& part, bool&) { part.unique_id = draft ? -(++id) : id++; });
  root->edit_mode = draft;

  html::generator_t generator;
  generator.attachments_location = static_cast<html::attachments_location_t>((flags & 3) % 3);
  generator.raw_source = flags & 4;
  generator.printing = flags & 8;
  mime::parts_t const parts = generator.run(*root);
  fuzz::check(generator.level == 0 && generator.mime_depth == 0 && generator.message_level == 0);
  fuzz::check(generator.parts.empty());

  mime::parts_t attachments;
  for(auto const& part : parts)
  {
    fuzz::check(part->plain_text == (part->type == html::type_t::raw && generator.raw_source));
    if(part->type == html::type_t::attachments && part->body_part)
      attachments.push_back(part);
    else if(!part->plain_text && !part->own_html)
      fuzz::check(part->html.find("<div id=\"main\">") != std::string::npos &&
        part->html.size() >= 8 && part->html.compare(part->html.size() - 8, 8, "</html>\n") == 0);
  }
  if(!attachments.empty())
  {
    std::string const table = generator.generate_attachments_html(attachments);
    fuzz::check(table.find("<table class=\"attachments\">") != std::string::npos);
    fuzz::check(generator.parts.empty() && generator.level == 0);
  }
  return 0;
}
