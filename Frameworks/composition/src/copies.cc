/*
 * Turns a stored message into a new one the user can edit, and supplies the steps for moving text
 * and attachments that other message builders share. A copy starts from an empty message, gets
 * sender, recipients and threading headers, and then looks beneath the signing and encryption
 * layers for the content to edit. That content is walked recursively: the first part of a
 * container supplies the composer text, while later parts are appended to the same new message as
 * attachments. Security found on the way travels as "#" entries in the caller's headers, so these
 * must be applied to the message after the walk and before generation starts.
 */
#include "copies.h"
#include "new_message_defaults.h"
#include "redirection.h"
#include "reply_layout.h"

#include <VezMIME/body_part.h>
#include <VezMIME/field_path.h>
#include <VezMIME/generate.h>
#include <VezMIME/header_quoting.h>
#include <VezMIME/html_segment.h>
#include <VezMIME/name_format.h>
#include <VezMIME/sanitized_markdown.h>
#include <VezMIME/text_body.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <optional>

namespace reply {

namespace {

std::string canonical_text_of(body_part_t& part)
{
  // A null start means there is no canonical text; it becomes an empty string, because a string
  // must not be built from a null pointer.
  char const* const first = part.canonical_begin();
  return first ? std::string(first, part.canonical_end()) : std::string();
}

std::shared_ptr<text_body_t> text_body_of(std::string text, std::string markup, std::string alternative)
{
  auto body = std::make_shared<text_body_t>();
  body->text = std::move(text);
  // The value -1 means that there is no caret; position corrections elsewhere skip it, whereas 0
  // would be a caret at the start.
  body->selection = -1;
  body->markup = std::move(markup);
  body->markup_alternative = std::move(alternative);
  return body;
}

// Asks the alternative for its text body only to have the segment list filled; the body itself is
// dropped, and each segment becomes one attribute in the same order.
std::vector<text_attribute_t> segment_attributes(body_part_t& alternative)
{
  std::vector<std::shared_ptr<html_segment_t>> segments;
  alternative.text_body(&segments);
  std::vector<text_attribute_t> attributes;
  for(auto const& segment : segments)
    attributes.push_back(segment_attribute(*segment, false));
  return attributes;
}

// What the walk through the layers found. `content` points into the source's own part tree, so it
// is usable only as long as the source is alive and keeps its parts. The flags record layers that
// were really entered, while `protocol` may be set without either flag.
struct security_state_t {
  body_part_t* content;
  std::string protocol;
  bool is_signed = false;
  bool is_encrypted = false;
};

// Leaves `protocol` as it was for a value it does not recognise, so what an outer layer announced
// survives an inner layer that says nothing useful.
void note_protocol(body_part_t& part, std::string& protocol)
{
  std::string const value = part.get_header_lowercased("content-type.parameter.split.protocol", no_header_value);
  if(value == "application/pkcs7-signature" || value == "application/x-pkcs7-signature")
    protocol = "S/MIME";
  else if(value == "application/pgp-signature" || value == "application/pgp-encrypted")
    protocol = "OpenPGP";
}

// Walks down the signing and encryption layers the message was sent with,
// to the content a copy edits.
security_state_t security_state(body_part_t& source)
{
  security_state_t state{ &source, "" };
  while(true)
  {
    body_part_t& part = *state.content;
    std::string const type = part.mime_type();
    if(type == "multipart/signed")
    {
      note_protocol(part, state.protocol);
      // The first of the two parts is the signed content and the second the signature. The walk
      // ends here in either case. Encryption around a signature therefore yields both flags: one
      // round enters the encrypted layer, the next finds the signature, and the level becomes
      // "signAndEncrypt".
      if(part.num_subparts() == 2)
      {
        state.content = &part.subpart(0);
        state.is_signed = true;
      }
      return state;
    }
    if(type == "multipart/encrypted")
    {
      note_protocol(part, state.protocol);
      // The content is reachable only when the second part holds exactly one subpart, the
      // decrypted message. Otherwise the encrypted part itself stays the content and
      // `is_encrypted` stays false, so this layer adds no security entry although its protocol was
      // noted.
      if(part.num_subparts() != 2 || part.subpart(1).num_subparts() != 1)
        return state;
      state.content = &part.subpart(1).subpart(0);
      state.is_encrypted = true;
      continue;
    }
    if(type == "application/pkcs7-mime")
    {
      if(part.num_subparts() != 1)
        return state;
      state.protocol = "S/MIME";
      state.content = &part.subpart(0);
      state.is_encrypted = true;
      continue;
    }
    return state;
  }
}

void add_security_entries(security_state_t state, composition::headers_t& headers)
{
  if(!state.is_signed && !state.is_encrypted)
    return;
  bool const openpgp = vez::defaults::get_bool("KsOpenPGPEnabled");
  bool const smime = vez::defaults::get_bool("KsSMIMEEnabled");
  if(!openpgp && !smime)
    return;
  // With one protocol switched off, its messages move to the other, which is enabled because both
  // being off has already returned. The state is a by-value copy, so the caller's is unchanged. An
  // empty protocol matches neither comparison and is entered as it is.
  if(!openpgp && state.protocol == "OpenPGP")
    state.protocol = "S/MIME";
  else if(!smime && state.protocol == "S/MIME")
    state.protocol = "OpenPGP";
  char const* const level = state.is_signed && state.is_encrypted ? "signAndEncrypt" : state.is_signed ? "sign" : "encrypt";
  headers.emplace("#security", level);
  headers.emplace("#security-protocol", state.protocol);
}

// Each stored header body gives one header of the new message, so two "to" headers remain two.
// Within a body the addresses are split, reformatted one by one and joined again with commas.
void copy_recipients(body_part_t& source, body_part_t& message)
{
  for(char const* name : { "to", "cc", "bcc" })
  {
    std::vector<std::string> bodies;
    source.get_header_bodies(field_path_t{ name }, bodies);
    for(auto const& body : bodies)
    {
      std::vector<std::string> addresses;
      // The "to" path merely selects address splitting here; the bodies of "cc" and "bcc" go
      // through it as well.
      for(auto const& address : composition::field_values("to.split", body))
        addresses.push_back(reformat_name_and_address(address, rfc822_format, rfc822_format));
      message.add_header(name, text::join(addresses, ", "));
    }
  }
}

// A copied text part is labelled with the charset its bytes were written
// in; without it the new part counts as UTF-8 (or, for 7-bit text such as
// ISO-2022-JP, as US-ASCII) and reads as garbage wherever it arrives.
void keep_charset(body_part_t const& part, body_part_t& copy)
{
  std::string charset = part.get_header("content-type.parameter.split.charset", no_header_value);
  if(!has_header_value(charset))
    return;
  // An unquoted name keeps a comment that follows it, which is no part of it.
  charset = text::trim(charset.substr(0, charset.find('(')), " \t");
  // A value that began with the parenthesis is empty after the cut, and labelling the part with it
  // would be worse than leaving the label out.
  if(!charset.empty())
    label_charset(copy, charset);
}

} // namespace

// Rebuilds the whole Content-Type value: the MIME type, the parameters other than the charset in
// their old order and spelling, then the new charset, quoted where its characters require it.
void label_charset(body_part_t& part, std::string const& charset)
{
  if(part.type() != "text")
    return;
  std::vector<std::string> parameters;
  part.get_header_bodies(string_to_field_path("content-type.parameter.split"), parameters);
  std::string value = part.mime_type();
  for(std::string const& parameter : parameters)
  {
    std::string const name = text::ascii_lowercase(text::trim(parameter.substr(0, parameter.find('=')), " \t"));
    // Cutting at the asterisk also catches the extended and continued spellings of a parameter.
    // For example "charset*0*=utf-8" has the name "charset*0*", which is cut to "charset" and
    // dropped; left in, it would contradict the charset appended below.
    if(name.substr(0, name.find('*')) != "charset")
      value += "; " + parameter;
  }
  value += "; charset=" + header::quote_string(charset, header::parameter_value_characters);
  part.set_header("content-type", value);
}

std::shared_ptr<body_part_t> new_message(event_callback_t* callback, std::string const& stylesheet)
{
  auto message = std::make_shared<body_part_t>();
  message->init();
  message->set_body("text", "plain", no_header_value, nullptr, nullptr, false);
  message->event_callback = callback;
  message->signature_stylesheet = stylesheet;
  return message;
}

void generate_then_complete(std::shared_ptr<body_part_t> const& message, std::shared_ptr<text_body_t> body,
                            unsigned options, message_completion_t completion)
{
  // The callback owns a reference to the message, which keeps it alive while commands are still
  // running, even if the caller has let go of it.
  message->set_text_body_with_attributes(std::move(body), options,
    [message, completion = std::move(completion)](unsigned long missing) {
      // With operations still missing the message is unfinished, so this invocation only writes a
      // note and does not hand the message on.
      if(missing != 0)
      {
        std::fprintf(stderr, "Note: Generating message with %zu async operations missing\n", std::size_t(missing));
        return;
      }
      completion(message);
    });
}

void copy_attachment(body_part_t& part, body_part_t& message, std::string const& cid_filter)
{
  copy_attachments(std::vector<body_part_t*>{ &part }, message, cid_filter);
}

// The two callbacks share the iterator `source`. The first skips parts the filter rejects and
// describes the next one without moving past it; the second receives the new part, finishes its
// headers from the same source part and only then advances. This needs the second to run once
// after every true result of the first, otherwise headers would land on the wrong attachment.
void copy_attachments(std::vector<body_part_t*> const& parts, body_part_t& message, std::string const& cid_filter)
{
  auto source = parts.begin();
  auto const passes = [&cid_filter](body_part_t& part) {
    // The missing-value marker switches filtering off. Any other filter, even an empty one, is a
    // text to search: a part without a Content-ID is rejected, one whose Content-ID is empty
    // passes, and otherwise the identifier has to occur in the text.
    if(!has_header_value(cid_filter))
      return true;
    std::string const content_id = part.get_header("content-id.split", no_header_value);
    if(!has_header_value(content_id))
      return false;
    return content_id.empty() || cid_filter.find(content_id) != std::string::npos;
  };
  message.append_attachments(
    [&](body_part_t::new_attachment_t& attachment) {
      while(source != parts.end() && !passes(**source))
        ++source;
      if(source == parts.end())
        return false;
      body_part_t& part = **source;
      attachment.type = part.get_header_lowercased("content-type.type", "text");
      attachment.subtype = part.get_header_lowercased("content-type.subtype", "plain");
      attachment.name = part.get_filename(false);
      part.decode_body();
      // These pointers borrow the source part's memory and are not copies. The stored range is the
      // default; decoded bytes take precedence when decoding, which has to run first, produced
      // some.
      attachment.first = part.body_begin;
      attachment.last = part.body_end;
      if(!part.decoded_body.empty())
      {
        attachment.first = part.decoded_body.data();
        attachment.last = attachment.first + part.decoded_body.size();
      }
      return true;
    },
    [&](body_part_t& copy) {
      body_part_t& part = **source++;
      keep_charset(part, copy);
      // The header is carried over whole, unlike the split form used for filtering, so that image
      // references in the text still find the copied part.
      if(std::string const raw = part.get_header("content-id", no_header_value); has_header_value(raw))
        copy.set_header("content-id", raw);
    });
}

void copy_attachments(body_part_t& source, body_part_t& message, std::string const& cid_filter)
{
  std::vector<body_part_t*> parts;
  source.decode_body();
  // The first subpart is the container's text and is handled by the caller. A container with one
  // subpart or none gives an empty list.
  for(auto it = source.subparts.begin(); it != source.subparts.end(); ++it)
    if(it != source.subparts.begin())
      parts.push_back(&*it);
  copy_attachments(parts, message, cid_filter);
}

// Calls itself on the first part of a container until it reaches plain or HTML text. Take a mixed
// container holding a related container (text and image) and a PDF: the text comes from the
// innermost level, the image is appended if that text mentions its Content-ID, and the PDF follows
// on the way back out. A null result does not undo attachments already appended.
std::shared_ptr<text_body_t> copy_text_part(body_part_t& source, body_part_t& message,
                                            std::vector<text_attribute_t> const* attributes)
{
  std::string const type = source.get_header_lowercased("content-type.type", "text");
  std::string const subtype = source.get_header_lowercased("content-type.subtype", "plain");
  if(type == "text" && subtype == "plain")
  {
    std::string const markup = source.get_header("content-type.parameter.split.markup", no_header_value);
    // "#quoted-markup" is set just for a part that names a markup, so its presence shows that the
    // stored text had one.
    if(has_header_value(markup))
      message.set_header("#quoted-markup", markup);
    message.set_header("#markup", markup);
    message.set_header("#markup-alternative", "html");
    auto body = text_body_of(canonical_text_of(source), "none", "html");
    if(attributes)
      body->attributes = *attributes;
    return body;
  }
  if(type == "text" && subtype == "html")
  {
    std::string markdown;
    if(!non_async_html_to_sanitized_markdown(0, canonical_text_of(source), markdown))
      return nullptr;
    return text_body_of(std::move(markdown), message.markup(), message.markup_alternative());
  }
  if(type != "multipart")
    return nullptr;
  // Decoding comes before the subparts are counted; an empty container has to leave here, since
  // the branches below take the first subpart unconditionally.
  source.decode_body();
  if(source.num_subparts() == 0)
    return nullptr;
  if(subtype == "alternative")
  {
    body_part_t& first = source.subpart(0);
    if(first.mime_type() != "text/plain")
      return copy_text_part(first, message, nullptr);
    // The embedded segments are read from the whole alternative, because its plain part alone does
    // not carry them. They are passed on only for plain text, the one case that uses the
    // attributes.
    std::vector<text_attribute_t> const segments = segment_attributes(source);
    return copy_text_part(first, message, &segments);
  }
  if(subtype == "mixed")
  {
    auto body = copy_text_part(source.subpart(0), message, nullptr);
    copy_attachments(source, message, no_header_value);
    return body;
  }
  if(subtype == "related")
  {
    auto body = copy_text_part(source.subpart(0), message, nullptr);
    // The filter is the text just derived, so the body has to be built before the attachments are
    // copied. Without a body the filter is empty, and just parts with an empty Content-ID get
    // through.
    copy_attachments(source, message, body ? body->text : std::string());
    return body;
  }
  return nullptr;
}

void construct_copy_based_on_message(body_part_t& source, composition::headers_t& headers,
                                     event_callback_t* callback, std::string const& stylesheet,
                                     message_completion_t completion)
{
  // Held in an optional so that the pause can be ended by hand before generation starts, instead
  // of lasting until the function returns.
  std::optional<anonymiser_pause_t> pause(std::in_place);
  auto message = new_message(callback, stylesheet);

  std::string const from = composition::first_value(headers, "from");
  message->add_header("from", has_header_value(from) ? reformat_name_and_address(from, rfc822_format, rfc822_format)
                                                     : std::string("(no known identities)"));
  copy_recipients(source, *message);
  for(char const* name : { "subject", "references", "in-reply-to" })
  {
    std::vector<std::string> values;
    source.get_header_bodies(field_path_t{ name }, values);
    for(auto const& value : values)
      message->add_header(name, value);
  }
  composition::setup_default_bcc(*message);
  composition::setup_send_delay(headers);

  security_state_t const state = security_state(source);
  add_security_entries(state, headers);

  // Starts at the unwrapped content; starting at `source` would hand an encryption container to a
  // function that has no text for it.
  std::shared_ptr<text_body_t> body = copy_text_part(*state.content, *message, nullptr);
  if(!body)
    body = text_body_of("Sorry, Kestrion was unable to derive a plain text part when creating this email.\n", "none",
                        "html");
  // Has to follow the security entries, which were added to `headers` and reach the message
  // through this call.
  apply_pseudo_headers(headers, *message);
  pause.reset();

  generate_then_complete(message, body, generate::persistent | generate::re_sign_encrypt, completion);
}

} // namespace reply
