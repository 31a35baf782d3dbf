// The two headers documents: the frame is the generator's, the content the
// headers block's.
#include <display/generator.h>

#include <display/headers_block.h>

#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>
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
    values_data_source_t& source = values_generator->get_for_id(part.unique_id);
    if(part.unique_id < -1 && !draft)
    {
      // Outside a draft only decrypted content keeps a temporary id; the
      // store holds none of its values, the part's own headers have them.
      body_part_values_data_source_t own(part);
      own.header_limit = source.header_limit;
      own.disabled_limits = source.disabled_limits;
      write_formatted_headers(&own, printing, level, content);
    }
    else
    {
      write_formatted_headers(&source, printing, level, content);
    }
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
