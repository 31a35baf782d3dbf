/*
 * Turns the raw text of a part into its decoded body and its subparts. decode_body reads the type
 * and encoding, undoes the transfer encoding, and then splits an embedded message or a multipart
 * into subparts, which are decoded only when their own turn comes. Malformed input leads to a
 * fallback and a note among the part's details, not to a failure; only contradictory state aborts.
 * Two walks decode the whole tree or just its inline text, and pairs of functions recognise and
 * take back what decoding added on its own.
 */
#include "body_decode.h"

#include "canonical_text.h"
#include "encoded_words.h"
#include "header_lookup.h"
#include "multipart.h"
#include "transfer_codecs.h"

#include <foundation/no_header_value.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

using vez::error::handler_t;

namespace {

// What a part of a multipart/digest is when it names no type.
std::string const digest_default_type = "message/rfc822";

// Compares exactly, so the name must be lower case already. The first three leave the bytes as
// they are, and mime_decode returns false for them.
bool is_known_encoding(std::string const& encoding)
{
  return encoding == "7bit" || encoding == "8bit" || encoding == "binary" || encoding == "quoted-printable"
    || encoding == "base64" || encoding == "x-uuencode";
}

// Makes all of a freshly parsed part's text its body, as if its header block
// were empty: no fields, and none of the notes its lines gave as fields.
void drop_header_block(body_part_t& part)
{
  part.headers.clear();
  part.body_begin = part.header_begin;
  part.details.erase(details::header_parsing);
}

void note(handler_t* collector, vez::error::map_t const& entry)
{
  if(collector)
    collector->push_back(entry);
}

// The first value of a field as stored, or the marker.
std::string const& stored_header(body_part_t const& part, std::string const& name)
{
  // Static, so that the returned reference stays valid when the field is missing.
  static std::string const none = no_header_value;
  auto const it = part.headers.find(name);
  return it == part.headers.end() ? none : it->second;
}

} // namespace

// Appends the decoded bytes to out. False means that nothing was decoded and out is untouched, so
// the caller goes on with the source bytes, as for 7bit, 8bit, binary or an unknown name.
bool mime_decode(char const* first, char const* last, byte_vector_t& out, std::string const& encoding,
  handler_t* collector, bool not_text)
{
  if(encoding == "quoted-printable")
  {
    decode_quoted_printable(first, last, out, collector, not_text);
    return true;
  }
  if(encoding == "base64")
  {
    std::vector<char> decoded = decode_base_64_data(first, last, true, collector);
    // Into an empty buffer the result is moved, which saves a copy of a large attachment.
    if(out.empty())
      out = std::move(decoded);
    else
      out.insert(out.end(), decoded.begin(), decoded.end());
    return true;
  }
  if(encoding == "x-uuencode")
  {
    note(collector, { { "description", "Deprecated Content-Transfer-Encoding (x-uuencode), but Kestrion can handle it." },
                      { "context", encoding } });
    decode_uuencoded_text(first, last, out);
    return true;
  }
  return false;
}

// Settles which encoding applies and then decodes. The type and subtype are changed in place when
// the declared ones cannot be kept, so the caller must use them as they are after the call. The
// result is that of mime_decode.
bool decode_transfer_encoding(char const* first, char const* last, bool is_root, std::string& type, std::string& subtype,
  std::string const& declared_encoding, std::string const& charset, byte_vector_t& out, handler_t* collector)
{
  std::string encoding = declared_encoding;
  if(!is_known_encoding(encoding))
  {
    // A token ends at a blank or at a ";", which no token holds: a sender's
    // parameter after the encoding is no part of it.
    if(std::size_t const blank = encoding.find_first_of(" \t;"); blank != std::string::npos)
    {
      note(collector, { { "description", "Encoding '" + encoding + "' contains multiple words (ignoring anything but the first word)" } });
      // Cut after the note, which quotes the whole value: "base64; x=y" is reported in full and
      // then becomes "base64".
      encoding.resize(blank);
    }
    if(!is_known_encoding(encoding))
    {
      // A sender may have put the charset, such as "iso-8859-1", into the encoding field as well;
      // the text is then read as it stands.
      if(encoding == charset)
      {
        note(collector, { { "description", "Encoding '" + encoding + "' is unknown, but seems to be the charset of the message (7bit encoding assumed instead)" } });
        encoding = "7bit";
      }
      else if(type == "multipart" || type == "message")
      {
        // Containers keep their type, because as application/octet-stream they would no longer be
        // split into their parts.
        note(collector, { { "description", "Encoding '" + encoding + "' is unknown, but it's a '" + type + "/" + subtype + "' (7bit encoding assumed instead)" } });
        encoding = "7bit";
      }
      else
      {
        note(collector, { { "description", "Encoding '" + encoding + "' is unknown. Now treated as application/octet-stream with a binary encoding" } });
        type = "application";
        subtype = "octet-stream";
        encoding = "binary";
      }
    }
  }

  // Only an embedded message/rfc822 is parsed as a message.
  if(type == "message" && subtype != "rfc822")
  {
    // This comes before the next check on purpose of order: a message/partial in base64 is a plain
    // leaf from here on, so it is decoded without being treated as a container.
    type = "application";
    subtype = "octet-stream";
  }

  if((encoding == "quoted-printable" || encoding == "base64") && (type == "multipart" || type == "message"))
  {
    // A multipart, or a message type at the root, is read as 7bit, whereas an embedded message is
    // decoded in spite of the rule, with a note in both cases.
    if(is_root || type == "multipart")
    {
      note(collector, { { "description", "Encoding '" + encoding + "' not allowed for body parts of type '" + type + "' (7bit assumed)" } });
      encoding = "7bit";
    }
    else
    {
      note(collector, { { "description", "Encoding '" + encoding + "' not allowed for body parts of type '" + type + "' (allowing it anyway)" } });
    }
  }

  // Worked out from the final type, after the changes above: an unknown encoding has made even a
  // text part application/octet-stream by now.
  bool const not_text = type != "text" && type != "message" && type != "multipart";
  return mime_decode(first, last, out, encoding, collector, not_text);
}

// The buffer is both input and output. If it holds bytes, they are the transfer-decoded text and
// the range is ignored; if it is empty, the range is the source. Afterwards it holds the canonical
// text, or nothing when the source was empty.
void decode_text(char const* first, char const* last, byte_vector_t& bytes, std::string const& subtype,
  bool format_flowed, bool delsp, std::string const& charset, fallback_charset_t const& charset_provider,
  handler_t* collector)
{
  // Most text is its own UTF-8 form: read where it lies, instead of through
  // a copy.
  if(bytes.empty() && first != last && is_own_utf8_form(first, last, charset))
  {
    decode_to_canonical_format(first, last, subtype, format_flowed, delsp, bytes, collector);
    return;
  }
  // A second buffer is needed because bytes may be the source of the conversion; it is cleared for
  // the result only after that.
  byte_vector_t converted;
  if(!bytes.empty())
    convert_to_utf8(bytes.begin(), bytes.end(), std::back_inserter(converted), charset, charset_provider, collector);
  else
    convert_to_utf8(first, last, std::back_inserter(converted), charset, charset_provider, collector);
  bytes.clear();
  if(!converted.empty())
    decode_to_canonical_format(converted.data(), converted.data() + converted.size(), subtype, format_flowed, delsp, bytes, collector);
}

// Decoding a part creates the subparts that the loop then visits, so the order matters.
void decode_all_parts(body_part_t& part)
{
  part.decode_body();
  for(auto& subpart : part.subparts)
    decode_all_parts(subpart);
}

// Opens containers and inline text and leaves other parts undecoded, which spares the work for
// attachments.
void decode_text_bodies(body_part_t& part)
{
  // A part without a disposition counts as inline.
  std::string const disposition = part.get_header_lowercased("content-disposition.type", "inline");
  if(!((part.is_text() && disposition == "inline") || part.is_multi_part() || part.is_message()))
    return;
  part.decode_body();
  if(part.is_html())
  {
    compare_html_with_plain_alternative(part);
    return;
  }
  for(auto& subpart : part.subparts)
    decode_text_bodies(subpart);
}

// ---------------------------------------------------------------------------
// Members of body_part_t

body_part_t& body_part_t::add_body_part(char const* first, char const* last)
{
  body_part_t& part = subparts.emplace_back();
  part.init(first, last, false);
  part.parent = this;
  part.to_be_signed = to_be_signed;
  return part;
}

body_part_t& body_part_t::add_body_part(byte_vector_t& bytes)
{
  body_part_t& part = subparts.emplace_back();
  part.init(bytes, false);
  part.parent = this;
  part.to_be_signed = to_be_signed;
  return part;
}

// Does nothing for a part that is decoded or already has subparts, so it may be called repeatedly.
// Otherwise it fills decoded_body from the raw text and adds the direct subparts, which are not
// decoded here.
void body_part_t::decode_body(bool)
{
  if(is_decoded || !subparts.empty())
    return;
  // Not decoded, yet holding decoded bytes, is a contradiction: code that resets is_decoded must
  // also clear decoded_body, as undo_strip does.
  if(!decoded_body.empty())
  {
    std::fprintf(stderr, "Fatal: Trying to decode already decoded message part (%d).\n", unique_id);
    std::abort();
  }
  is_decoded = true;
  // An edited part whose raw pointers were cleared can be decoded no more; it has to have its
  // subparts already and so leave at the top.
  if(!body_begin || !body_end)
  {
    body_part_t const* root = this;
    while(root->parent)
      root = root->parent;
    root->dump(false, 0);
    std::fputs("Fatal: Not decoded and no pointers available.\n", stderr);
    std::fprintf(stderr, "%p,%p,%p\n", static_cast<void const*>(header_begin), static_cast<void const*>(body_begin), static_cast<void const*>(body_end));
    std::abort();
  }

  // A part without these fields is text/plain in 7bit, the defaults of MIME.
  std::string type = get_header_lowercased("content-type.type", "text");
  std::string subtype = get_header_lowercased("content-type.subtype", "plain");
  std::string const encoding = get_header_lowercased("content-transfer-encoding", "7bit");
  std::string const charset = get_header_lowercased("content-type.parameter.split.charset", "");

  handler_t collector;
  {
    std::string const full_type = type + "/" + subtype;
    vez::error::scoped_context_t const context(collector, "content-type", full_type, "content-transfer-encoding", encoding);
    // The call may change type and subtype, and the tests below go by the new values. When it
    // returns false the raw bytes are the decoded body.
    if(!decode_transfer_encoding(body_begin, body_end, parent == nullptr, type, subtype, encoding, charset, decoded_body, &collector))
      decoded_body.assign(body_begin, body_end);

    bool const nests = type == "multipart" || (type == "message" && subtype == "rfc822");
    // Keeping the part whole bounds the depth of the tree, and with it that of the recursive walks
    // over it. Its bytes stay readable in decoded_body.
    if(nests && nests_too_deeply())
    {
      collector.push_back({ { "description", "Body parts nested too deeply; this part is kept whole instead of being split" }, { "context", type + "/" + subtype } });
    }
    else if(type == "message" && subtype == "rfc822")
    {
      if(!headers_only)
      {
        body_part_t& message = add_body_part(decoded_body.data(), decoded_body.data() + decoded_body.size());
        // A forwarded text without the header block of a message is all body.
        if(opens_without_header_block(std::string_view(decoded_body.data(), decoded_body.size())))
          drop_header_block(message);
      }
    }
    else if(type == "multipart")
    {
      decode_subparts(subtype, collector);
    }
  }

  details::entries_t entries;
  collector.get_errors({}, entries);
  set_details(details::decoding, entries);
}

// Splits decoded_body at the boundary and adds one subpart per piece. The text before the first
// and after the last delimiter is kept in pseudo-headers.
void body_part_t::decode_subparts(std::string const& subtype, handler_t& collector)
{
  std::string const boundary = get_header("content-type.parameter.split.boundary", "");
  // The first range is the preamble and the last the epilogue, with the parts between them. The
  // code below takes one off each end, so it counts on at least two ranges.
  std::vector<std::string_view> ranges = parse_subparts(decoded_body.data(), decoded_body.data() + decoded_body.size(), boundary, &collector);
  // Read with a header block, the lines of such a part up to its first blank
  // one were skipped as malformed fields and never shown. A digest's part is
  // a message by default, whose header block is its own to read.
  bool const headerless = subtype != "digest" && is_headerless_whole_body(ranges, decoded_body.data());

  std::string_view const epilogue = ranges.back();
  ranges.pop_back();
  std::string_view const preamble = ranges.front();
  ranges.erase(ranges.begin());
  // The lookup keeps a pseudo-header that is already there, so decoding the part again does not
  // add a second one.
  if(!epilogue.empty() && headers.find("#mime-epilogue") == headers.end())
    add_header("#mime-epilogue", std::string(epilogue));
  if(!preamble.empty() && headers.find("#mime-preamble") == headers.end())
    add_header("#mime-preamble", std::string(preamble));

  if(ranges.size() > max_subparts)
  {
    // The bytes of the parts beyond the limit stay readable in the last one.
    std::string_view const& first = ranges[max_subparts - 1];
    // With a limit of 3 and ranges a to e, the third view is stretched from the start of c to the
    // end of e, including the delimiters between them. This works because the ranges lie in order
    // in one buffer.
    std::string_view const& last = ranges.back();
    ranges[max_subparts - 1] = std::string_view(first.data(), last.data() + last.size() - first.data());
    ranges.resize(max_subparts);
    collector.push_back({ { "description", "Multipart with too many parts; the last part holds the rest of them" },
                          { "context", std::to_string(max_subparts) } });
  }
  if(ranges.empty())
  {
    collector.push_back({ { "description", "Multipart with no subparts" }, { "context", header_value_or(stored_header(*this, "content-type"), "") } });
    // Text a sender put only after the closing delimiter is all the message
    // says: shown as nothing, it was lost to the reader.
    if(!epilogue.empty())
    {
      body_part_t& part = add_body_part(epilogue.data(), epilogue.data() + epilogue.size());
      // The trailing text is read with a header block only if it opens like one; otherwise all of
      // it becomes the body.
      if(!opens_part_header_block(epilogue))
        drop_header_block(part);
    }
    return;
  }
  for(auto const& range : ranges)
  {
    body_part_t& part = add_body_part(range.data(), range.data() + range.size());
    if(headerless || opens_without_header_block(range))
      drop_header_block(part);
    // The size is 1 just after the first part was added, and that is the signed content. Parts
    // later made from it inherit the flag in add_body_part.
    if(subtype == "signed" && subparts.size() == 1)
      part.to_be_signed = true;
    // A digest's parts default to messages, not to text: every reader of the
    // type (display, index, replies, saving) then takes them as what they
    // are. The raw text is left as it came.
    if(subtype == "digest" && part.headers.find("content-type") == part.headers.end())
      part.add_header("content-type", digest_default_type);
  }
}

// Tells a type supplied by decode_subparts from one the sender wrote: the field is among the
// headers but not in the raw header block, where a search that finds nothing ends at body_begin.
// Without raw text the answer is false.
bool has_digest_default_type(body_part_t const& part)
{
  if(!part.parent || part.parent->mime_type() != "multipart/digest" || !part.header_begin || !part.body_begin)
    return false;
  auto const [field, end] = header_parser::locate_header("Content-Type", part.header_begin, part.body_begin);
  return field == part.body_begin && part.get_header("content-type", "") == digest_default_type;
}

// The subparts were made because of the supplied type, so they go together with it.
void drop_digest_default_type(body_part_t& part)
{
  part.silent_set_header("content-type", no_header_value);
  part.subparts.clear();
}

// decode_subparts makes a part of the epilogue only when there are no others, so a single subpart
// is required, and its raw text, header included, must equal the stored epilogue byte for byte.
bool has_epilogue_part(body_part_t const& part)
{
  if(part.subparts.size() != 1 || !part.is_multi_part())
    return false;
  body_part_t const& only = part.subparts.front();
  auto const epilogue = part.headers.find("#mime-epilogue");
  return epilogue != part.headers.end() && only.header_begin && only.body_end
    && std::string_view(only.header_begin, only.body_end - only.header_begin) == epilogue->second;
}

// The text itself remains in the "#mime-epilogue" pseudo-header.
void drop_epilogue_part(body_part_t& part)
{
  part.subparts.clear();
}

// Marks a multipart as 8bit when a direct subpart is, removes the field otherwise, and repeats
// this for the parent. Each level looks only one level down, so the call has to start at the
// lowest container that changed. The climb ends at the root or at the first part that is no
// multipart.
void body_part_t::update_mime_encoding()
{
  if(!is_multi_part())
    return;
  bool const eight_bit = std::any_of(subparts.begin(), subparts.end(), [](body_part_t const& subpart) {
    return stored_header(subpart, "content-transfer-encoding") == "8bit";
  });
  std::string const wanted = eight_bit ? "8bit" : no_header_value;
  // An unchanged level is not written, but the parent is still visited.
  if(stored_header(*this, "content-transfer-encoding") != wanted)
    set_header("content-transfer-encoding", wanted);
  if(parent)
    parent->update_mime_encoding();
}
