/*
 * Walks the tree of body parts and gathers what it yields in one body_data_t. get_text_body_parts
 * sorts a part by type and recurses through read_multipart and read_alternative until a leaf
 * reaches read_plain_text or read_html. Leaves append to text that may already hold earlier parts,
 * so the stripping boundaries and the canonical extent travel with it: stripping runs first and
 * may pull the extent back, then make_canonical lowers the boundaries and rewrites the tail.
 * Embedded HTML goes into data.segments, and the text receives a line with the segment's
 * identifier.
 */
#include "text_parts.h"
#include "markdown_to_html.h"
#include "quoting.h"
#include "stripping.h"

#include <VezMIME/body_part.h>
#include <VezMIME/canonical_text.h>
#include <VezMIME/error_handler.h>
#include <VezMIME/openpgp_armour.h>
#include <VezMIME/sanitized_markdown.h>
#include <VezMIME/tidy_html.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <foundation/uuid.h>

#include <cstdarg>
#include <cstdio>

namespace composition {

namespace {

bool debugging()
{
  return vez::defaults::get_bool("KsDebugHTMLEmbedding");
}

void debug(char const* format, ...) __attribute__((format(printf, 1, 2)));
void debug(char const* format, ...)
{
  if(!debugging())
    return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}

std::string canonical_text_of(body_part_t& part)
{
  char const* const first = part.canonical_begin();
  return first ? std::string(first, part.canonical_end()) : std::string();
}

// The user's rules apply to the whole text; what they take out may lie in
// the part that is canonical already, which is then made canonical again
// from the start of the line it began in.
void strip_plain_text(body_data_t& data)
{
  std::size_t const erased = plain_text_stripper(data.text, data.stripped);
  // npos is the largest size_t, so a run that erased nothing returns here, like one whose first
  // erasure lies behind the canonical part.
  if(erased >= data.canonical.size)
    return;
  // With erased at 0, erased - 1 would wrap round and rfind would search the whole text. Example:
  // "ab\ncd\n" after an erasure at 5 has its line feed at 2, so both offsets become 3 and "cd" is
  // made canonical again.
  std::size_t const newline = erased == 0 ? std::string::npos : data.text.rfind('\n', erased - 1);
  std::size_t const line = newline == std::string::npos ? 0 : newline + 1;
  data.canonical = { line, line, false };
}

// Canonical text from what the last part added on; the stripping rules search
// again where that rewrote the text.
void make_canonical(body_data_t& data)
{
  canonical_extent_t const& extent = data.canonical;
  // An extent that does not fit the text proves nothing, so the boundaries drop to 0. Otherwise,
  // with line_start 6, a boundary of 9 becomes 6 and one of 4 stays. This comes before the
  // rewriting, which is handed the same extent.
  bool const covers = extent.size <= data.text.size() && extent.line_start <= extent.size;
  data.stripped.rewritten_from(covers ? extent.line_start : 0);
  canonicalize_plain_text(data.text, data.canonical);
}

void append_line(std::string const& value, std::string& text)
{
  text += value;
  if(!value.empty() && value.back() != '\n')
    text += '\n';
}

// True when the selection decided the whole reading of this part (a reply);
// otherwise the rest of the message gives attachments only.
bool read_selection(std::string const& purpose, body_part_t& part, bool& embed, bool& skip_text, body_data_t& data)
{
  bool const reply = purpose == "email.reply";
  bool const none_selected = !has_header_value(part.selected_html) && !has_header_value(part.selected_text);
  // Without a selection the part is read in full, except for a reply with
  // KsNoTextForRepliesByDefault set: that goes on, appends nothing and returns true, so no text of
  // this part is quoted.
  if(none_selected && !(reply && vez::defaults::get_bool("KsNoTextForRepliesByDefault")))
    return false;
  std::string selection = part.selected_text;
  if(!has_header_value(selection) && has_header_value(part.selected_html))
    selection = part.selected_html;
  if(has_header_value(selection))
    append_line(selection, data.text);
  if(reply)
    return true;
  embed = false;
  skip_text = true;
  return false;
}

void read_plain_text(std::string const& purpose, body_part_t& part, body_data_t& data)
{
  debug(" Get text from body part (%s)\n", part.mime_type().c_str());
  part.decode_body();
  if(part.num_subparts() != 0)
  {
    for(auto& subpart : part.subparts)
      data.text += canonical_text_of(subpart);
  }
  else
  {
    data.markups.insert(part.get_header("content-type.parameter.split.markup", no_header_value));
    std::string const text = canonical_text_of(part);
    bool const armoured = holds_openpgp_armour(text);
    std::string const format = part.get_header_lowercased("content-type.parameter.split.format", no_header_value);
    // The order of the cases matters: armoured text in a reply or command is not unwrapped, while
    // for other purposes it is treated like any text. A missing format parameter counts as neither
    // "flowed" nor "fixed", so such text may be unwrapped.
    if((purpose == "email.reply" || purpose == "command.canonical") && armoured)
      reply::pgp_stripped_copy(text, data.text);
    else if(vez::defaults::get_bool("KsAutomaticUnwrapEnabled") && format != "flowed" && format != "fixed")
      unwrap(text.data(), text.data() + text.size(), data.text);
    else
      data.text += text;
  }
  strip_plain_text(data);
}

std::string quoted_continuation(std::string const& markdown)
{
  std::string quoted;
  reply::quote_canonical_text(text::trim(markdown, " \n\t") + "\n", quoted, true, true);
  return quoted;
}

void embed_html(body_part_t& part, std::string const& html, reply::options options, body_data_t& data)
{
  debug(" Embedding HTML body part\n");
  bool const has_id = part.unique_id != -1;
  // Text that read_alternative left here is used as it stands; otherwise the HTML is converted,
  // and if that fails it serves as its own Markdown. A part whose unique_id is -1 adds neither
  // segment nor text.
  if(data.embedded_markdown.empty() && has_id)
  {
    if(non_async_html_to_sanitized_markdown(0, html, data.embedded_markdown))
      data.markups.insert("markdown");
    else
      data.embedded_markdown = html;
  }
  if(data.embedded_markdown.empty() || !has_id)
    return;
  std::string markdown = text::trim(data.embedded_markdown, "\n");
  std::string ignored;
  // Just the verdict is wanted, not the HTML. It is taken before quoting, which would change the
  // Markdown being judged.
  bool const nontrivial = commonmark_to_html(markdown.data(), markdown.data() + markdown.size(), ignored, false);
  if(options & reply::kQuoteEmbeddedText)
    markdown = quoted_continuation(markdown);

  auto segment = std::make_shared<html_segment_t>();
  segment->uuid = vez::to_s(vez::uuid_t::random());
  segment->html = html;
  segment->markdown = markdown;
  segment->renders_as_markdown = !nontrivial;
  segment->trailing = no_header_value;
  data.segments.push_back(segment);
  data.text += segment->uuid + "\n";
}

void read_html(body_part_t& part, bool embed, reply::options options, body_data_t& data)
{
  debug(" Get text from body part (%s)\n", part.mime_type().c_str());
  part.decode_body();
  std::string html = canonical_text_of(part);
  vez::error::handler_t dropped;
  tidy_html(html, &dropped);
  // Tidying comes first because the HTML rules expect tidied UTF-8.
  html_stripper(html);
  if(embed)
  {
    embed_html(part, html, options, data);
    return;
  }
  std::string markdown;
  if(non_async_html_to_sanitized_markdown(0, html, markdown))
  {
    data.markups.insert("markdown");
    data.text += markdown;
  }
  else
  {
    data.text += html;
  }
  strip_plain_text(data);
}

// The order of the subparts decides, not that of `types`: a multipart/related standing before a
// text/html is found first, even if "text/html" is listed first. Looks at direct subparts only;
// null when none fits.
body_part_t* first_of_type(body_part_t& part, std::initializer_list<char const*> types)
{
  for(auto& subpart : part.subparts)
  {
    std::string const type = subpart.mime_type();
    for(char const* candidate : types)
    {
      if(type == candidate)
        return &subpart;
    }
  }
  return nullptr;
}

void read_alternative(std::string const& purpose, body_part_t& part, reply::options options,
                      event_callback_t const* callback, body_data_t& data, bool embed, bool skip_text)
{
  bool const forward = purpose == "email.forward";
  if(forward)
  {
    // Collected before the skip_text check, so that forwarding a selection still carries calendars
    // and attached PDFs.
    for(auto& subpart : part.subparts)
    {
      std::string const type = subpart.mime_type();
      if(type == "text/calendar"
         || (type == "application/pdf" && subpart.get_header_lowercased("content-disposition.type", "") == "attachment"))
        data.parts.push_back(&subpart);
    }
  }
  if(skip_text)
    return;

  // Without the embedding bits an HTML fallback arrives as text, not as a segment. The separate
  // body_data_t lets the check for blank text see this part alone; just its text is taken over.
  reply::options const reduced = options & ~(reply::kEmbedHTML | reply::kEmbedHTMLHeuristic);
  body_data_t alternative;
  if(body_part_t* const plain = first_of_type(part, { "text/plain" }))
    get_text_body_parts(purpose, *plain, reduced, callback, alternative, false);
  if(text::trim(alternative.text, " \t\r\n").empty())
  {
    debug(" no plain text found\n");
    // Each multipart/mixed before the first HTML or related subpart is read too, and that subpart
    // ends the search: of mixed, html, mixed the last is not reached.
    for(auto& subpart : part.subparts)
    {
      std::string const type = subpart.mime_type();
      debug(" subpart: %s\n", type.c_str());
      if(type == "multipart/mixed")
      {
        get_text_body_parts(purpose, subpart, reduced, callback, alternative, false);
      }
      else if(type == "text/html" || type == "multipart/related")
      {
        get_text_body_parts(purpose, subpart, reduced, callback, alternative, false);
        break;
      }
    }
  }
  if(forward)
  {
    // A second reading, of which only the parts are kept. Those collected in `alternative` are not
    // copied, so the two readings do not list an attachment twice.
    body_data_t attachments;
    for(auto& subpart : part.subparts)
    {
      if(subpart.mime_type() == "multipart/mixed")
        get_text_body_parts(purpose, subpart, reduced, callback, attachments, false);
    }
    data.parts.insert(data.parts.end(), attachments.parts.begin(), attachments.parts.end());
  }
  if(embed)
  {
    if(body_part_t* const html = first_of_type(part, { "text/html", "multipart/related" }))
    {
      // Hands the text found above to embed_html, which converts the HTML itself when this is
      // empty. Clearing it afterwards keeps a later HTML part from picking it up, and the return
      // keeps the text from being appended beside the segment.
      data.embedded_markdown = alternative.text;
      get_text_body_parts(purpose, *html, options, callback, data, false);
      data.embedded_markdown.clear();
      return;
    }
  }
  data.text += alternative.text;
}

void read_multipart(std::string const& purpose, body_part_t& part, std::string subtype, reply::options options,
                    event_callback_t const* callback, body_data_t& data, bool embed, bool skip_text)
{
  part.decode_body();
  std::size_t const count = part.num_subparts();
  if(count == 0)
    return;
  std::size_t index = 0;
  // The subtype may turn out to be a signed or encrypted one, with `index` telling where its pair
  // of subparts begins.
  if(subtype == "mixed")
    subtype = part.get_security_subtype(&index);
  debug(" multipart subtype: %s\n", subtype.c_str());

  if(subtype == "alternative")
  {
    read_alternative(purpose, part, options, callback, data, embed, skip_text);
  }
  else if(subtype == "signed")
  {
    // Content and signature must both be present from `index` on: with index 1 that takes three
    // subparts. The content alone is read.
    if(count >= index + 2)
      get_text_body_parts(purpose, part.subpart(index), options, callback, data, skip_text);
  }
  else if(subtype == "encrypted")
  {
    // The decrypted content is the single subpart below the second of the pair; without it the
    // container adds nothing.
    if(count >= index + 2 && part.subpart(index + 1).num_subparts() == 1)
      get_text_body_parts(purpose, part.subpart(index + 1).subpart(0), options, callback, data, skip_text);
  }
  else if(subtype == "related" && part.subpart(0).mime_type() != "multipart/alternative")
  {
    if(embed)
    {
      for(std::size_t i = 1; i < count; ++i)
      {
        debug("Cached related body part: %s\n", part.subpart(i).mime_type().c_str());
        data.related_parts.push_back(&part.subpart(i));
      }
    }
    get_text_body_parts(purpose, part.subpart(0), options, callback, data, skip_text);
  }
  else
  {
    // A multipart/related that opens with a multipart/alternative comes here too and has all its
    // subparts walked, without the warning.
    if(subtype != "mixed" && subtype != "related")
      std::fprintf(stderr, "Warning: Treating unknown multipart subtype as mixed (%s)\n", subtype.c_str());
    for(auto& subpart : part.subparts)
      get_text_body_parts(purpose, subpart, options, callback, data, skip_text);
  }
}

} // namespace

void get_text_body_parts(std::string const& purpose, body_part_t& part, reply::options options,
                         event_callback_t const* callback, body_data_t& data, bool skip_text)
{
  bool embed = options & reply::kEmbedHTML;
  if(debugging())
  {
    std::size_t const count = part.num_subparts();
    std::fprintf(stderr, "get_text_body_parts (%s), mime: %s, embed: %d, #subparts: %zu\n", purpose.c_str(),
                 part.mime_type().c_str(), embed ? 1 : 0, count);
  }

  if(!(options & reply::kIgnoreSelection) && vez::defaults::get_bool("KsUseSelectedTextForReplies"))
  {
    if(read_selection(purpose, part, embed, skip_text, data))
      return;
  }

  std::string const type = part.get_header_lowercased("content-type.type", "text");
  std::string const subtype = part.get_header_lowercased("content-type.subtype", "plain");
  std::string const disposition = part.get_header_lowercased("content-disposition.type", "");

  if(type == "application" && (subtype == "pkcs7-mime" || subtype == "x-pkcs7-mime"))
  {
    part.decode_body();
    if(part.num_subparts() == 1)
      get_text_body_parts(purpose, part.subpart(0), options, callback, data, skip_text);
    return;
  }
  if(disposition != "attachment" && type == "text" && (subtype == "plain" || subtype == "html"))
  {
    if(skip_text)
      return;
    if(subtype == "plain")
      read_plain_text(purpose, part, data);
    else
      read_html(part, embed, options, data);
    make_canonical(data);
    return;
  }
  if(type == "multipart")
  {
    read_multipart(purpose, part, subtype, options, callback, data, embed, skip_text);
    return;
  }
  // Text marked as an attachment ends up here as well, and skip_text makes no difference.
  if(purpose == "email.forward")
    data.parts.push_back(&part);
}

std::string markup_language(std::vector<body_part_t*> const& parts, event_callback_t const* callback)
{
  std::string result = "markdown";
  body_data_t data;
  for(body_part_t* part : parts)
  {
    if(!has_header_value(part->selected_html) || has_header_value(part->selected_text))
      continue;
    if(part->markup() == "markdown")
      continue;
    result = "unknown";
    // Options of 0 leave kIgnoreSelection clear, so the HTML selection is what gets read when
    // KsUseSelectedTextForReplies is on. `data` gathers the text of all such messages for one
    // verdict.
    get_text_body_parts("email.reply", *part, 0, callback, data, false);
  }
  if(result == "unknown" && !data.text.empty())
  {
    std::string ignored;
    bool const nontrivial = commonmark_to_html(data.text.data(), data.text.data() + data.text.size(), ignored, false);
    // Both conditions are needed to return to "markdown": the text renders as nothing nontrivial,
    // and it holds a backslash, Markdown's escape character.
    if(!nontrivial && data.text.find('\\') != std::string::npos)
      result = "markdown";
  }
  return result;
}

} // namespace composition
