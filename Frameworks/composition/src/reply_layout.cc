/*
 * Builds the composer text around the quoted or forwarded input and keeps track of where the
 * signature and the embedded HTML segments lie in it. A layout_t is used in the order top,
 * place_segments, bottom, attributes. Swapping markers for segment text changes the length of what
 * follows, so a bottom signature can be located only afterwards, while one written by top lies in
 * front and keeps its offset. Offsets and lengths count bytes of the string, not characters.
 * embedding_options stands apart from the object and settles, for one message, whether its HTML is
 * embedded.
 */
#include "reply_layout.h"

#include <VezMIME/body_part.h>
#include <VezMIME/canonical_text.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace reply {

namespace {

// Forwards do not count as replies here, and neither does kFollowUp unless one of these three bits
// is set with it.
bool is_reply(options options)
{
  return options & (kReplySender | kReplyAll | kReplyList);
}

// Tag names that any HTML mail uses; HTML made only of these says nothing
// that its text would not say.
bool is_trivial_tag(std::string const& name)
{
  static std::set<std::string> const trivial = { "html", "head", "meta", "body", "div", "span", "p", "blockquote",
                                                 "br", "font" };
  return trivial.count(name) != 0;
}

bool is_ascii_letter(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The lower-cased names of "<name ...>" tags: a "<" with letters after it
// and a ">" somewhere later.
std::set<std::string> tag_names(std::string const& html)
{
  std::set<std::string> names;
  std::size_t position = 0;
  while((position = html.find('<', position)) != std::string::npos)
  {
    std::size_t end = position + 1;
    while(end < html.size() && is_ascii_letter(html[end]))
      ++end;
    // No letter follows the "<", as in "</p>" or "<!--", so the search moves on by one character.
    // Closing tags thus add no names.
    if(end == position + 1)
    {
      ++position;
      continue;
    }
    std::size_t const close = html.find('>', end);
    // Without a ">" from here on, no later "<" could be closed either, so the scan can stop.
    if(close == std::string::npos)
      break;
    // The name ends at the first character that is no letter: "<BR/>" gives "br" and "<h1>" gives
    // "h", which is not in the trivial list.
    names.insert(text::ascii_lowercase(std::string_view(html).substr(position + 1, end - position - 1)));
    position = close + 1;
  }
  return names;
}

bool has_nontrivial_html(body_part_t& message)
{
  bool found = false;
  message.apply_to_mime_parts("text", "html", [&](body_part_t& part) {
    char const* const first = part.canonical_begin();
    // A part without canonical text gives a null pointer, from which no string may be built; it
    // counts as empty HTML.
    std::string const html = first ? std::string(first, part.canonical_end()) : std::string();
    for(auto const& name : tag_names(html))
      found = found || !is_trivial_tag(name);
  });
  return found;
}

std::string range_text(uint64_t location, uint64_t length)
{
  return std::to_string(location) + ":" + std::to_string(length);
}

} // namespace

text_attribute_t segment_attribute(html_segment_t const& segment, bool needs_sanitizing)
{
  text_attribute_t attribute;
  // Upper case matches the form in which place_segments looks for the marker.
  attribute.value = text::ascii_uppercase(segment.uuid);
  attribute.location = segment.location;
  attribute.length = segment.length;
  attribute.html = segment.html;
  attribute.name = "KsHTMLSegmentUUID";
  attribute.needs_sanitizing = needs_sanitizing;
  return attribute;
}

options embedding_options(body_part_t& message, options options)
{
  if(options & kEmbedHTML)
  {
    // Markdown text already carries its own formatting, so its HTML is embedded only if the
    // message has an embedded header. A message without a plain text part is not taken for
    // Markdown.
    body_part_t* const plain = message.get_plain_text_body_part();
    bool const markdown = plain && plain->get_header_lowercased("content-type.parameter.split.markup", no_header_value) == "markdown";
    if(markdown && !message.has_embedded_header())
    {
      options &= ~kEmbedHTML;
    }
    else if(message.has_suspicious_html_parts())
    {
      std::fputs("Warning: The message has a suspicious HTML/MIME structure. HTML embedding disabled.\n", stderr);
      options &= ~kEmbedHTML;
    }
  }
  // The heuristic runs last, as it has to scan the HTML, and is skipped once embedding was dropped
  // above. "<div><p>Hi</p></div>" drops it here; one "<table>" keeps it.
  if((options & kEmbedHTML) && (options & kEmbedHTMLHeuristic) && !has_nontrivial_html(message))
    options &= ~(kEmbedHTML | kEmbedHTMLHeuristic);
  return options | kQuoteEmbeddedText;
}

layout_t::layout_t(composition::headers_t const& parameters, options options)
  : _reply(is_reply(options))
{
  std::string const signature = composition::first_value(parameters, "###signature");
  // A missing signature becomes an empty one, so later code has to test only for empty.
  std::string const given = has_header_value(signature) ? signature : "";
  _signature = canonicalize_plain_text(given);
  if(_signature != given)
    std::fputs("Warning: Canonicalizing plain text changed the signature used\n", stderr);
  std::string const style = composition::first_value(parameters, "#posting-style");
  _posting_style = has_header_value(style) ? style : "bottom";
  _caret_placement = get_cf_preferences_string("KsCaretPlacement", "aboveSignature");
}

// Records the range before appending, as the current size is where the signature will start. It
// runs at most once per layout: top and bottom call it under conditions that exclude each other.
void layout_t::place_signature(std::string& text)
{
  _signature_location = text.size();
  _signature_length = _signature.size();
  text += _signature;
  _signature_placed = true;
}

void layout_t::top(std::string& text, composition::headers_t& parameters, bool has_input_messages)
{
  bool const with_newlines = _caret_placement == "alwaysOnTopWithNewlines";
  // A reply that does not post on top gets nothing here, unless the caret setting asks for the
  // blank lines; bottom sets its caret.
  if(_reply && _posting_style != "top" && !with_newlines)
    return;
  parameters.emplace("#selected-range", "0:0");
  // Leaves room to type above what follows. Starting from an empty text with input messages and
  // the signature "Bob", the result is "\n\nBob\n", with the signature at 2 and length 3.
  if(has_input_messages || !_signature.empty() || with_newlines)
    text += "\n\n";
  if((!_reply || _posting_style == "top") && !_signature.empty())
  {
    place_signature(text);
    if(has_input_messages)
      text += '\n';
  }
}

void layout_t::place_segments(std::string& text, composition::body_data_t& data) const
{
  // The search resumes where the last segment went in, so the segments must be listed in the order
  // of their markers in the text.
  std::size_t search = 0;
  for(auto const& segment : data.segments)
  {
    std::string const marker = text::ascii_uppercase(segment->uuid);
    std::size_t const found = text.find(marker, search);
    if(found == std::string::npos)
    {
      // Without its marker the segment has no range its HTML could stand for, so the program ends
      // here.
      std::fputs("Fatal: Unable to locate UUID for HTML segment.\n", stderr);
      std::abort();
    }
    std::string const markdown = canonicalize_plain_text(segment->markdown);
    if(markdown != segment->markdown)
    {
      std::fputs("Note: Canonicalizing plain text of embedded HTML changed the plain text used\n", stderr);
      // The segment takes over the canonical form too, so that it agrees with the text put in
      // place of the marker.
      segment->markdown = markdown;
    }
    text.replace(found, marker.size(), markdown);
    uint64_t location = found;
    uint64_t length = markdown.size();
    // The range takes in the quote prefix in front of the segment.
    while(location != 0 && text[location - 1] != '\n')
    {
      --location;
      ++length;
    }
    segment->location = location;
    segment->length = length;
    search = found;
  }
}

void layout_t::bottom(std::string& text, body_part_t& message)
{
  // Does nothing for new messages and forwards, whose signature top has already placed.
  if(!_reply || _posting_style != "bottom")
    return;
  bool const above = _caret_placement == "aboveSignature";
  if(!_signature.empty() && above && !text.empty() && text.back() != '\n')
    text += '\n';
  // The caret is taken before the blank lines are added. "> Hi\n" with the signature "Bob" gives
  // "5:0", and the signature lands at 7 behind two newlines. With the other caret settings the
  // caret is "0:0" and one newline goes in front.
  message.set_header("#selected-range", range_text(above ? text.size() : 0, 0));
  _signature_at_bottom = true;
  if(_signature.empty())
    return;
  if(above)
    text += '\n';
  text += '\n';
  place_signature(text);
}

std::vector<text_attribute_t> layout_t::attributes(composition::headers_t const& parameters,
                                                   composition::body_data_t const& data) const
{
  std::vector<text_attribute_t> result;
  std::string const uuid = composition::first_value(parameters, "#signature-uuid");
  std::string const html = composition::first_value(parameters, "###html-signature");
  // An HTML signature needs a recorded range as well as its id and its HTML; if one is missing,
  // the signature stays plain text without an attribute.
  bool const with_signature = _signature_placed && has_header_value(uuid) && has_header_value(html);
  text_attribute_t signature;
  if(with_signature)
  {
    signature.value = uuid;
    signature.location = _signature_location;
    signature.length = _signature_length;
    signature.html = html;
    signature.name = "KsSignatureUUID";
    signature.needs_sanitizing = html.find("<style>") != std::string::npos;
    // A signature above the quoted text goes before the segments and one at the bottom after them,
    // which keeps the list in text order.
    if(!_signature_at_bottom)
      result.push_back(signature);
  }
  for(auto const& segment : data.segments)
    result.push_back(segment_attribute(*segment, true));
  if(with_signature && _signature_at_bottom)
    result.push_back(signature);
  return result;
}

} // namespace reply
