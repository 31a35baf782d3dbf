// The two headers documents: the frame is the generator's, the content the
// headers block's.
#include <display/generator.h>

#include <display/headers_block.h>

#include <VezMIME/body_part.h>
#include <VezMIME/values_data_source.h>

namespace html {

void generator_t::generate_headers(body_part_t& part)
{
  if(skips_formatted_headers(printing, mime_depth))
    return;
  auto out = create_output_iterator(part, type_t::headers);
  copy_html_wrapper_begin(part, out, true, false);
  if(values_generator)
  {
    std::string content;
    write_formatted_headers(&values_generator->get_for_id(part.unique_id), printing, level, content);
    std::copy(content.begin(), content.end(), out);
  }
  copy_html_wrapper_end(part, out);
}

void generator_t::generate_all_headers(body_part_t& part, bool own_block)
{
  auto out = create_output_iterator(part, type_t::headers);
  copy_html_wrapper_begin(part, out, true, false);
  std::string content;
  write_all_headers(part, own_block, level, content);
  std::copy(content.begin(), content.end(), out);
  copy_html_wrapper_end(part, out);
}

} // namespace html
