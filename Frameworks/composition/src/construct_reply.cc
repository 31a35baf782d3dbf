/*
 * Builds the outgoing message for a new mail, a reply or a forward, from request parameters and
 * the input messages. One function drives the rest in a fixed order: headers first, then files
 * named in the parameters, then the subject, then the text with its quoted or forwarded content,
 * and last the copied attachments and whole messages. Parameters act at several stages, so an
 * explicit value can win over a derived one. The quoting loop gathers text, segments and parts in
 * one shared body data object, which the layout then places into the final text. The result is
 * generated and handed to the completion.
 */
#include "construct_reply.h"
#include "body_data.h"
#include "copies.h"
#include "new_message_defaults.h"
#include "redirection.h"
#include "reply_layout.h"
#include "reply_text.h"
#include "text_parts.h"

#include <VezMIME/body_part.h>
#include <VezMIME/charset.h>
#include <VezMIME/generate.h>
#include <VezMIME/long_header_lines.h>
#include <VezMIME/mailto.h>
#include <VezMIME/mime_types.h>
#include <VezMIME/text_body.h>
#include <VezMIME/utf8_validate.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/url.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace reply {

namespace {

bool debugging()
{
  return vez::defaults::get_bool("KsDebugHTMLEmbedding");
}

bool is_reply(options options)
{
  return options & (kReplySender | kReplyAll | kReplyList);
}

// Header names a new message takes from its parameters: the built-in ones
// and those of KsAdditionalComposerHeaders, read once per process.
std::set<std::string> const& accepted_headers()
{
  static std::set<std::string> const names = [] {
    std::set<std::string> result = { "subject", "to", "cc", "bcc", "reply-to", "in-reply-to", "references",
                                     "#flags", "#markup" };
    for(auto const& item : get_cf_preferences_array("KsAdditionalComposerHeaders"))
    {
      // Entries that are no dictionary are skipped. Of the two keys the first one present decides,
      // with "header" before "headerName". Names are stored in lower case because
      // add_new_message_fields looks them up that way.
      auto const* entry = std::get_if<plist::dictionary_t>(&item);
      if(!entry)
        continue;
      for(char const* key : { "header", "headerName" })
      {
        auto it = entry->find(key);
        if(it == entry->end())
          continue;
        if(auto const* name = std::get_if<std::string>(&it->second))
          result.insert(text::ascii_lowercase(*name));
        break;
      }
    }
    return result;
  }();
  return names;
}

// Runs after construct_reply_headers and uses set_header, so a subject or recipient given by the
// caller replaces the one derived from the input messages. Other names, "body" and "from" among
// them, are ignored here.
void set_reply_or_forward_fields(composition::headers_t const& parameters, body_part_t& message)
{
  // "auto-submitted" marks the replies a rule makes by itself.
  static std::set<std::string> const replaced = { "subject", "to", "cc", "bcc", "reply-to", "auto-submitted" };
  for(auto const& [key, value] : parameters)
  {
    std::string const name = text::ascii_lowercase(key);
    if(replaced.count(name))
      message.set_header(name, value);
  }
}

// For a message without input messages. A "body" parameter replaces the text taken from "##body";
// a name outside accepted_headers is dropped silently.
void add_new_message_fields(composition::headers_t const& parameters, body_part_t& message, std::string& text)
{
  for(auto const& [key, value] : parameters)
  {
    std::string const name = text::ascii_lowercase(key);
    if(name == "body")
      text = value;
    else if(accepted_headers().count(name))
      message.add_header(name, value);
  }
}

void add_forward_references(messages_t const& messages, body_part_t& message)
{
  std::vector<std::string> ids;
  for(auto const& input : messages)
  {
    // The split form comes without angle brackets, so they are put back: ids a and b give "<a>
    // <b>". Messages without an id are passed over, and with no id at all the header is not added.
    std::string const id = input->get_header("message-id.split", "");
    if(has_header_value(id) && !id.empty())
      ids.push_back("<" + id + ">");
  }
  if(!ids.empty())
    message.add_header("references", text::join(ids, " "));
}

// A file's name here is bytes; an attachment's name is UTF-8, or the
// recipient reads what it is labelled as and sees garbage. A name that is not
// UTF-8 is read as the charset layer reads unlabelled text.
std::string attachment_name_of_file(std::string const& file)
{
  std::string const name = path::name(file);
  if(utf8::is_valid(name.data(), name.data() + name.size()))
    return name;
  std::string result;
  convert_to_utf8(name.begin(), name.end(), std::back_inserter(result), "utf-8", nullptr);
  return result;
}

// The charset a text file from disk is written in, as far as its bytes
// tell: none for 7-bit text, UTF-8 when they are that, else the single-byte
// charset the charset layer reads such text as (windows-1252 unless a byte
// it leaves undefined says ISO-8859-1).
std::string charset_of_file_text(std::string const& content)
{
  // The cast matters where char is signed: byte 0xE9 would be -23 there, compare below 0x80 and
  // pass for 7-bit text.
  if(std::none_of(content.begin(), content.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::string();
  // UTF-8 must be tested before the single-byte charsets, since its bytes could be read as those
  // too. The bytes C3 A9 give utf-8, a lone E9 gives windows-1252, and E9 together with 81 gives
  // iso-8859-1.
  if(utf8::is_valid(content.data(), content.data() + content.size()))
    return "utf-8";
  bool const undefined = content.find_first_of("\x81\x8D\x8F\x90\x9D") != std::string::npos;
  return undefined ? "iso-8859-1" : "windows-1252";
}

// Attaches the files of "attachment-url" and "temporary-attachment-url";
// answers how many.
std::size_t attach_files(composition::headers_t const& parameters, body_part_t& message)
{
  std::size_t count = 0;
  // These variables outlive the single callback calls. The iterator lets each call resume behind
  // the last file attached, and the added_ values carry what the first callback learned about a
  // file to the second, which runs once its part exists.
  auto parameter = parameters.begin();
  std::string added_file;
  std::string added_charset;
  bool added_temporary = false;
  // One run of attachments: the multipart is updated once for them all.
  message.append_attachments(
    [&](body_part_t::new_attachment_t& attachment) {
      for(; parameter != parameters.end(); ++parameter)
      {
        auto const& [key, value] = *parameter;
        bool const temporary = key == "temporary-attachment-url";
        if(key != "attachment-url" && !temporary)
          continue;
        // A parameter that cannot be used is reported and skipped, and the search goes on with the
        // next one, so one bad URL does not stop the remaining files.
        if(!value.starts_with("file://"))
        {
          std::fprintf(stderr, "Warning: Only file: URLs are supported (%s).\n", value.c_str());
          continue;
        }
        // Decoded byte for byte: a file whose name is not UTF-8 is still the
        // file the URL names.
        std::string const file = url::to_path(value);
        if(file.empty() || !path::exists(file))
        {
          std::fprintf(stderr, "Warning: Attachment file does not exist (%s)\n", value.c_str());
          continue;
        }
        std::string const content = path::content(file);
        if(is_no_header_value(content))
        {
          std::fprintf(stderr, "Warning: Cannot read the attachment file (%s)\n", value.c_str());
          continue;
        }
        std::string name = attachment_name_of_file(file);
        std::string mime_type = mime::mime_type_for_extension(name);
        if(mime_type.empty())
          mime_type = "application/octet-stream";
        auto const [type, subtype] = mime::split(mime_type);
        cleanup_attachment_name(name, type, subtype, content.data(), content.data() + content.size());
        attachment.name = name;
        attachment.type = type;
        attachment.subtype = subtype;
        attachment.bytes.assign(content.begin(), content.end());
        // The pointers are taken only after bytes has its final content, because assigning to it
        // can move its storage.
        attachment.first = attachment.bytes.data();
        attachment.last = attachment.first + attachment.bytes.size();
        added_file = file;
        added_temporary = temporary;
        // Text is labelled with the charset of its bytes: a Latin-1 file
        // went out as UTF-8, and a non-ASCII CSV file as US-ASCII, which
        // the recipient read as garbage.
        added_charset = type == "text" ? charset_of_file_text(content) : std::string();
        // The return bypasses the loop's own increment. Without this step the next call would find
        // the same parameter and attach the same file again without end.
        ++parameter;
        return true;
      }
      return false;
    },
    [&](body_part_t& part) {
      // Counts the parts made, not the parameters: with two URLs of which one names a missing file
      // the answer is 1, and the caller may then name the message after that single file.
      ++count;
      if(!added_charset.empty())
        label_charset(part, added_charset);
      // The temporary file goes only now that its part has been made; a file that could not be
      // read was skipped earlier and stays on disk.
      if(added_temporary)
        path::remove(added_file);
    });
  return count;
}

void attach_messages(std::vector<body_part_t*> const& messages, body_part_t& message)
{
  auto input = messages.begin();
  std::string subject;
  message.append_attachments(
    [&](body_part_t::new_attachment_t& attachment) {
      if(input == messages.end())
        return false;
      // Kept outside the callbacks because the second one writes it as the description. The ".eml"
      // ending is added to the attachment's name only.
      subject = (*input)->get_header("subject", "(no subject)");
      if(!has_header_value(subject) || subject.empty())
        subject = "(no subject)";
      attachment.bytes.clear();
      (*input)->generate_rfc822(generate::none, attachment.bytes);
      // The message goes as it came, but a server refuses a line of its
      // header beyond 998 octets, and with it the whole forward.
      std::string whole(attachment.bytes.begin(), attachment.bytes.end());
      if(header::fold_long_lines(whole))
        attachment.bytes.assign(whole.begin(), whole.end());
      attachment.name = subject + ".eml";
      attachment.type = "message";
      attachment.subtype = "rfc822";
      attachment.first = attachment.bytes.data();
      attachment.last = attachment.first + attachment.bytes.size();
      return true;
    },
    [&](body_part_t& part) {
      part.set_header("content-description", subject);
      // The step to the next message waits until the part is finished, so the first callback works
      // on the same message throughout and finds the end on its next call.
      ++input;
    });
}

void add_related_parts(std::vector<body_part_t*> const& parts, body_part_t& message)
{
  for(body_part_t* part : parts)
  {
    std::string const content_id = part->get_header("content-id.split", no_header_value);
    byte_vector_t raw;
    part->generate_rfc822(generate::none, raw);
    if(debugging())
      std::fprintf(stderr, "Add related part to root (%s, %s, %zu)\n", content_id.c_str(), part->mime_type().c_str(),
                   raw.size());
    // Related parts are filed under their content id, so a part without one is left out.
    if(has_header_value(content_id))
      message.add_related_part(content_id, raw.data(), raw.data() + raw.size());
  }
}

void apply_parameter_pseudo_headers(composition::headers_t const& parameters, body_part_t& message)
{
  for(auto const& [key, value] : parameters)
  {
    // Names with a single "#" become pseudo headers of the message. Those with "##", such as
    // "##body", are instructions to this code and stay out of it.
    if(key.starts_with("#") && !key.starts_with("##"))
      message.set_header(key, value);
  }
}

} // namespace

parameters_t parameters_t::from_url(std::string_view url, bool trusted)
{
  return parameters_t(mailto::parse_mailto(url, trusted));
}

parameters_t parameters_t::from_untrusted(composition::headers_t const& headers)
{
  return parameters_t(mailto::filter_untrusted(headers));
}

// Takes the headers as they are, without the filter that from_untrusted applies. Attachment
// parameters among them make attach_files read local files, and "temporary-attachment-url" also
// deletes the file, so pass only headers the application built itself.
parameters_t parameters_t::from_application(composition::headers_t headers)
{
  return parameters_t(std::move(headers));
}

// Joins the distinct subjects with "; " and handles the bracketed tag apart from them. Two
// messages tagged a with bodies x and y give "Re: [a] x; y"; with tags a and b they give "Re: [a]
// x; [b] y".
std::string reply_subject(messages_t const& messages, bool reply)
{
  std::string common;
  bool agree = true;
  std::vector<std::string> tags;
  for(auto const& input : messages)
  {
    std::string tag = input->get_header("subject.blob", "");
    if(!has_header_value(tag))
      tag.clear();
    tags.push_back(tag);
    // An untagged message does not count as disagreement: tags a and none still yield the common
    // prefix "[a] ". The empty tag is stored all the same, to keep tags parallel to messages for
    // the second loop.
    if(tag.empty())
      continue;
    if(common.empty())
      common = tag;
    else if(tag != common)
      agree = false;
  }

  std::string subject = reply ? "Re: " : "Fwd: ";
  if(agree && !common.empty())
    subject += "[" + common + "] ";
  std::set<std::string> taken;
  for(std::size_t i = 0; i < messages.size(); ++i)
  {
    std::string body = messages[i]->get_header("subject.body", "");
    if(!has_header_value(body))
      body.clear();
    // A body seen before is skipped whole, its tag included, so three messages of one thread with
    // the body x give a single x.
    if(!taken.insert(body).second)
      continue;
    if(taken.size() > 1)
      subject += "; ";
    if(!agree && !tags[i].empty())
      subject += "[" + tags[i] + "] ";
    subject += body;
  }
  return subject;
}

// The request is changed on the way, as defaults are written into its headers, so it should not be
// reused as if it were untouched. A reply without an input message ends the process; an empty list
// is valid only for a new message.
void construct_reply(messages_t const& messages, parameters_t& request, std::set<std::string> const& own_addresses,
                     options options, event_callback_t* callback, std::string const& stylesheet,
                     message_completion_t completion)
{
  composition::headers_t& parameters = request.headers();
  bool const reply = is_reply(options);
  if(reply && messages.empty())
  {
    std::fputs("Fatal: A reply needs at least one input message\n", stderr);
    std::abort();
  }
  bool const forward = !reply && !messages.empty();
  bool const inline_forward = forward && !(options & (kForwardAsAttachment | kForwardAsAttachmentAlt));
  if(inline_forward && debugging())
    std::fputs("Doing inline forwarding\n", stderr);

  // Held while the message is put together, and released on both ways out before the completion
  // can run.
  std::optional<anonymiser_pause_t> pause(std::in_place);
  auto message = new_message(callback, stylesheet);

  std::string text;
  if(std::string const body = composition::first_value(parameters, "##body"); has_header_value(body))
    text = body;
  if(std::string const from = composition::first_value(parameters, "from"); has_header_value(from))
    message->add_header("from", from);

  if(reply)
    construct_reply_headers(*message, messages, parameters, own_addresses, options);
  else if(forward)
    add_forward_references(messages, *message);
  if(reply || forward)
    set_reply_or_forward_fields(parameters, *message);
  else
    add_new_message_fields(parameters, *message, text);
  // Checked only after the parameters and the reply headers had their chance to supply a sender.
  if(!has_header_value(message->get_header("from", no_header_value)))
    message->add_header("from", "(no known identities)");

  std::size_t const attached = attach_files(parameters, *message);
  composition::setup_default_bcc(*message);
  composition::setup_send_delay(parameters);
  // Comes after the parameters and the files: an explicit subject is kept, and the file name
  // serves only for a new message with exactly one attachment.
  if(!has_header_value(message->get_header("subject", no_header_value)))
  {
    if(reply || forward)
      message->set_header("subject", reply_subject(messages, reply));
    else if(attached == 1)
      message->set_header("subject", message->attachment_at_index(0).get_filename(false));
  }

  layout_t layout(parameters, options);
  layout.top(text, parameters, !messages.empty());
  if(parameters.count("#markup") && !parameters.count("#markup-alternative"))
    parameters.emplace("#markup-alternative", "html");
  // Has to follow layout.top and the "#markup-alternative" default, so that parameters added up to
  // this point reach the message as well.
  apply_parameter_pseudo_headers(parameters, *message);

  // Files from the parameters are already attached here, and temporary ones removed; what this way
  // out skips is the quoted text and the parts of the input messages.
  if(options & kHeadersOnly)
  {
    pause.reset();
    completion(message);
    return;
  }

  bool const markdown = composition::first_value(parameters, "#markup") == "markdown";
  bool const keep_wrote_string = parameters.count("#wrote-string") != 0;
  composition::body_data_t data;
  std::vector<body_part_t*> to_attach;
  for(std::size_t index = 0; index < messages.size(); ++index)
  {
    body_part_t& input = *messages[index];
    // The parameter named options hides the type of that name, hence the qualified spelling. The
    // result applies to this one message.
    reply::options const message_options = embedding_options(input, options);
    // Puts a blank line between messages: text ending in "abc" or in "abc\n" both become
    // "abc\n\n". It also runs for messages that end up attached and add no text.
    if(index != 0)
    {
      if(!text.empty() && text.back() != '\n')
        text += '\n';
      text += '\n';
    }
    if(reply)
    {
      if(debugging())
        std::fprintf(stderr, "Generating reply (%s)\n", input.mime_type().c_str());
      data.clear_text();
      composition::get_text_body_parts("email.reply", input, message_options, callback, data, false);
      std::string const wrote = attribution(input);
      append_quoted_reply(data.text, wrote, markdown, text);
      // With several messages the last one that has text and an attribution sets the header. A
      // value from the caller was already copied with the pseudo headers and is kept.
      if(!data.text.empty() && !wrote.empty() && !keep_wrote_string)
        message->set_header("#wrote-string", wrote);
    }
    else if(inline_forward && input.mime_type() != "multipart/report")
    {
      // Only the text is used up per message; segments, related parts and attachments in data are
      // read after the loop, for all messages together.
      data.clear_text();
      composition::get_text_body_parts("email.forward", input, message_options, callback, data, false);
      append_forwarded_message(input, data.text, markdown, text);
    }
    else
    {
      // Reached by forwards as attachment, and by a multipart/report even when forwarding inline.
      to_attach.push_back(&input);
    }
  }

  layout.place_segments(text, data);
  layout.bottom(text, *message);
  // Text of nothing but line feeds, as the separators leave it when several messages are only
  // attached, counts as empty.
  if(text.find_first_not_of('\n') == std::string::npos)
    text.clear();
  add_related_parts(data.related_parts, *message);
  if(!data.segments.empty())
    message->set_header("#quoted-markup", no_header_value);
  std::vector<text_attribute_t> attributes = layout.attributes(parameters, data);
  // The order fixes that of the attachments: files from the parameters came first, then those
  // copied from the input messages, then whole messages.
  copy_attachments(data.parts, *message, no_header_value);
  attach_messages(to_attach, *message);
  pause.reset();

  auto body = std::make_shared<text_body_t>();
  body->text = std::move(text);
  body->attributes = std::move(attributes);
  // -1 stands for no caret, so later text substitutions have none to correct.
  body->selection = -1;
  body->markup = "none";
  body->markup_alternative = "html";
  generate_then_complete(message, body, generate::fresh_date | generate::persistent | generate::re_sign_encrypt,
                         completion);
}

} // namespace reply
