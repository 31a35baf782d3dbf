// The raw source of a message, and the raw layout that other steps use for
// text they cannot show otherwise.
#include <display/generator.h>

#include <VezMIME/body_part.h>
#include <VezMIME/canonical_text.h>
#include <VezMIME/reencode.h>
#include <foundation/html_entities.h>

#include <string_view>

namespace html {

void generator_t::raw_to_html(char const* first, char const* last, std::string& out)
{
  out += "<pre class=\"raw\">\n<code>";
  if(first && last)
    html_copy(first, last, std::back_inserter(out));
  out += "</code></pre>\n";
}

// The raw source goes to a text view as it is: the document is the plain
// text, never HTML, so nothing in the message can become markup there. Long
// base64 bodies are shortened to their first and last lines.
void generator_t::generate_raw(body_part_t& message)
{
  create_output_iterator(message, type_t::raw);
  mime::part_t& display = current_part();
  display.plain_text = true;

  std::string_view text;
  byte_vector_t generated, converted;
  if(message.edit_mode)
  {
    message.generate_rfc822(0, generated);
    text = std::string_view(generated.data(), generated.size());
  }
  else if(message.header_begin && message.body_end)
  {
    text = std::string_view(message.header_begin, message.body_end - message.header_begin);
    if(canonicalize(message, text.data(), text.data() + text.size(), "message", "rfc822", "UTF-8", false, false,
         converted, nullptr))
      text = std::string_view(converted.data(), converted.size());
  }

  if(!reencode(text, abbreviate, display.html))
  {
    display.html.clear();
    display.html.assign(text);
  }
  display.complete = true;
}

} // namespace html
