// Attachment parts and the table that lists them.
#include <display/generator.h>

#include <VezMIME/body_part.h>
#include <foundation/distortion.h>
#include <foundation/html_entities.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <utility>

namespace html {

namespace {

// Pass true for text that goes between the quotes of an attribute and false for text between tags.
std::string escaped(std::string const& text, bool attribute)
{
  std::string result;
  html_copy(text.begin(), text.end(), std::back_inserter(result), attribute);
  return result;
}

// A sender's file name without bidirectional embeddings, overrides and
// isolates (U+202A-U+202E, U+2066-U+2069): with one, "invoice<RLO>fdp.exe"
// is drawn "invoiceexe.pdf", hiding the ending that says what opening the
// attachment does. Right-to-left letters keep their own direction.
std::string without_reordering_controls(std::string const& name)
{
  std::string result;
  result.reserve(name.size());
  for(std::size_t i = 0; i < name.size(); ++i)
  {
    // The call gives the control's length in bytes, or 0 when there is none at i. These controls
    // take three bytes in UTF-8: i moves on by two here and by one more in the loop header.
    if(std::size_t const control = text::reordering_control_at(name, i))
      i += control - 1;
    else
      result += name[i];
  }
  return result;
}

// Tries the disposition's filename, then the content type's name, and last builds a label such as
// "Attachment (application/pdf)". The comparison is with a marker for a missing header, so a name
// that is present but empty is kept as it is.
std::string attachment_name(body_part_t& part)
{
  std::string name = part.get_header("content-disposition.parameter.split.filename", no_header_value);
  if(name == no_header_value)
    name = part.get_header("content-type.parameter.split.name", no_header_value);
  if(name == no_header_value)
    return "Attachment (" + part.type() + "/" + part.get_header_lowercased("content-type.subtype", "plain") + ")";
  name = without_reordering_controls(name);
  return distortion_singleton.enabled() ? distortion_singleton.distort(name) : name;
}

std::size_t attachment_size(body_part_t& part)
{
  // The decoded body when one is held, else the body as it travels.
  if(!part.decoded_body.empty())
    return part.decoded_body.size();
  // This size includes the transfer encoding: base64 takes four characters for three bytes.
  // Without both pointers it is 0.
  return part.body_begin && part.body_end ? part.body_end - part.body_begin : 0;
}

} // namespace

void generator_t::generate_attachment(body_part_t& part)
{
  create_output_iterator(part, type_t::attachments);
  current_part().body_part = &part;
}

std::string generator_t::generate_attachments_html(mime::parts_t const& attachments)
{
  if(attachments.empty())
    return { };

  // Puts the generator's parts aside, so that the table is written into a list of its own and
  // current_part() below refers to it. The indentation level is saved for the same reason, and
  // both must be put back before returning.
  mime::parts_t const held = std::exchange(parts, { });
  std::size_t const outer = level;
  body_part_t& first = *attachments.front()->body_part;
  auto out = create_output_iterator(first, type_t::attachments);
  copy_html_wrapper_begin(first, out, true, false);
  copy_line("<table class=\"attachments\">", out);
  ++level;
  for(auto const& attachment : attachments)
  {
    body_part_t& part = *attachment->body_part;
    std::string const type = part.type();
    std::string const subtype = part.get_header_lowercased("content-type.subtype", "plain");
    copy_line("<tr class=\"bodypart\" unique_id=\"" + std::to_string(part.unique_id) + "\" type=\"" +
        escaped(type, true) + "\" subtype=\"" + escaped(subtype, true) + "\" disposition=\"attachment\">",
      out);
    ++level;
    copy_line("<td class=\"filename\">\xF0\x9F\x93\x8E " + escaped(attachment_name(part), false) + "</td>", out);
    copy_line("<td class=\"size\">" + text::format_size(attachment_size(part)) + "</td>", out);
    --level;
    copy_line("</tr>", out);
  }
  --level;
  copy_line("</table>", out);
  copy_html_wrapper_end(first, out);
  level = outer;

  // The text has to be moved out first, since restoring the held parts discards the one it was
  // written to.
  std::string document = std::move(current_part().html);
  parts = held;
  return document;
}

} // namespace html
