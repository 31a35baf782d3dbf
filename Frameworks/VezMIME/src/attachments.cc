/*
 * Treats the subparts after the first of a mixed or related container as a message's attachments,
 * so attachment i is subpart i + 1 and subpart 0 is the content. The container is looked up
 * through signed and encrypted wrappers, and inserts, moves and deletions work on its list of
 * subparts. Text kept from before an edit no longer matches the tree, so edits set the raw
 * pointers to null where they change something. The rest keeps undo copies by part id, hashes
 * data, and swaps a stored part for a text note whose former fields wait under a prefix until an
 * undo restores them. Requests that contradict the tree abort the process.
 */
#include "body_part.h"

#include "generate.h"
#include "header_quoting.h"
#include "now_date.h"
#include "mime_types.h"
#include "part_queries.h"
#include "quick_headers.h"
#include "reencode.h"
#include "strip_seal.h"
#include "utf8_validate.h"

#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/url.h>
#include <foundation/text.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

// Walks down through the security wrappers and returns the container itself, or null when the
// shape fits none of them. A signed message made of a multipart/mixed and a signature yields the
// multipart/mixed. The recursive calls pass false, so clear affects just the part it is called on;
// a caller that changes a deeper container clears that one itself.
body_part_t* body_part_t::attachments_body_part(bool clear)
{
  if(clear)
    header_begin = body_begin = body_end = nullptr;

  std::string const type = mime_type();
  if(type == "multipart/mixed" || type == "multipart/related")
    return this;
  if(type == "multipart/signed" && num_subparts() == 2)
    return subpart(0).attachments_body_part(false);
  // The first subpart is the control part and the second holds the encrypted data. The content is
  // the single subpart below that second one, so without it the walk ends in null.
  if(type == "multipart/encrypted" && num_subparts() == 2 && subpart(1).num_subparts() == 1)
    return subpart(1).subpart(0).attachments_body_part(false);
  if((type == "application/pkcs7-mime" || type == "application/x-pkcs7-mime") && num_subparts() == 1)
    return subpart(0).attachments_body_part(false);
  return nullptr;
}

// A missing or empty container gives 0 before the subtraction, which would otherwise wrap around.
// Three subparts make two attachments.
std::size_t body_part_t::number_of_attachments()
{
  body_part_t* const container = attachments_body_part(false);
  if(!container || container->num_subparts() == 0)
    return 0;
  return container->num_subparts() - 1;
}

// The index must be below number_of_attachments(); anything else aborts. The reference is to the
// part in the tree, not to a copy.
body_part_t& body_part_t::attachment_at_index(std::size_t index)
{
  body_part_t* const container = attachments_body_part(false);
  if(!container)
  {
    fprintf(stderr, "Fatal: Requesting attachment in message with no available attachments.\n");
    abort();
  }
  std::size_t const count = number_of_attachments();
  if(index >= count)
  {
    fprintf(stderr, "Fatal: Requesting attachment with index %zu in message with %zu attachments.\n", index, count);
    abort();
  }
  return container->subpart(index + 1);
}

// ---------------------------------------------------------------------------
// Editing the attachments of a draft

namespace {

// Gives an empty range a real address: first and last both point here, so the length is 0 while
// the pointers are not null, which stands for no text at all.
char const empty_attachment[1] = { 0 };

// Counts bytes without the line feed, though a carriage return counts: "ab\r\nabcd" has lines of 3
// and 4 bytes and gives 4. An empty range gives 0.
std::size_t longest_line(char const* first, char const* last)
{
  std::size_t longest = 0;
  for(char const* line = first; line < last;)
  {
    char const* const end = std::find(line, last, '\n');
    longest = std::max(longest, static_cast<std::size_t>(end - line));
    // The last line may lack a line feed; stepping over one there would put the pointer past the
    // end.
    line = end + (end < last ? 1 : 0);
  }
  return longest;
}

// The part a signed or encrypted draft keeps its content in; a shape that
// has none is the caller's error.
body_part_t& secured_content_part(body_part_t& part, std::string const& level)
{
  std::string const protocol = part.get_security_protocol();
  // Signed content and S/MIME content are subpart 0. Otherwise a control part comes first and the
  // content is subpart 0 of subpart 1, one level deeper.
  bool const direct = level == "sign" || protocol == "S/MIME";
  if(part.num_subparts() == 0 || (!direct && part.subpart(1).num_subparts() == 0))
  {
    std::fprintf(stderr, "Fatal: Unexpectedly missing content part in secured message (%s, %s)\n", level.c_str(),
      protocol.c_str());
    std::abort();
  }
  return direct ? part.subpart(0) : part.subpart(1).subpart(0);
}

// A parameter's name, lower case, without an RFC 2231 section ("name*0*").
std::string parameter_base_name(std::string const& parameter)
{
  // Traced: "Name*0*=abc" is cut to "Name*0*", lowered to "name*0*" and cut again to "name".
  // Without a "=" or "*" the search finds nothing and substr keeps the whole text.
  std::string name = text::ascii_lowercase(text::trim(parameter.substr(0, parameter.find('=')), " \t"));
  return name.substr(0, name.find('*'));
}

} // namespace

// The index counts attachments. A secured draft passes the call on to its content part, and a part
// that is no container is first wrapped into one, so the caller need not know the shape of the
// draft. The returned reference is to the new part.
body_part_t& body_part_t::insert_attachment(std::size_t index, std::string const& name, std::string const& type,
  std::string const& subtype, char const* first, char const* last)
{
  if(!first)
    first = last = empty_attachment;
  std::string const level = get_security_level();
  if(level != "none")
  {
    // Checked before the content is looked up, because that lookup relies on the two-part layout.
    if(get_security_protocol() == "OpenPGP" && num_subparts() != 2)
    {
      std::fprintf(stderr, "Fatal: Unexpected number of subparts in OpenPGP message (%zu)\n", num_subparts());
      std::abort();
    }
    body_part_t& inserted = secured_content_part(*this, level).insert_attachment(index, name, type, subtype, first, last);
    // The raw text of this level still holds the content as it was before the insert, so it must
    // not be used again.
    header_begin = body_begin = body_end = nullptr;
    return inserted;
  }

  std::string const current = mime_type();
  // Wrapping changes this part in place and makes the old content subpart 0, which is what makes
  // index + 1 valid below even for the first attachment.
  if(current != "multipart/mixed" && current != "multipart/related")
    wrap_in_mixed_container();

  // Declared outside the condition because first and last may point into it until insert_subpart
  // has run.
  std::string reencoded;
  // A longest line of 256 bytes goes in untouched, one of 257 is tried with reencode. When that
  // returns false the caller's bytes are used as they are.
  if(type == "message" && longest_line(first, last) >= 257 &&
     reencode(std::string_view(first, last - first), reencode_none, reencoded))
  {
    first = reencoded.data();
    last = first + reencoded.size();
  }
  body_part_t& part = insert_subpart(index + 1, type, subtype, no_header_value, first, last, false);
  part.set_attachment_name(name, false);
  return part;
}

// Pulls attachments from next until it returns false and reports each one through added once it is
// in the tree. The same object is filled again each time, so the pointers next stores in it must
// stay valid at least until next is called again. Working in runs avoids an encoding update for
// every part.
void body_part_t::append_attachments(std::function<bool(new_attachment_t&)> const& next,
  std::function<void(body_part_t&)> const& added)
{
  new_attachment_t attachment;
  bool more = next(attachment);
  while(more)
  {
    // The first of a run goes in as it would alone: the level decides where,
    // a part that is no container is wrapped, the encodings above follow.
    bool const plain = get_security_level() == "none";
    // The count of attachments as index means the end of the list; it is 0 when there is no
    // container yet.
    body_part_t* part = &insert_attachment(number_of_attachments(), attachment.name, attachment.type, attachment.subtype,
      attachment.first, attachment.last);
    added(*part);
    more = next(attachment);
    // In a secured draft the container lies below this part, so each attachment takes the full
    // path through insert_attachment, which also clears the raw pointers on the way.
    if(!plain)
      continue;
    // This part is now the container, and its level that of its last
    // subpart (every one before is "none"): while that stays "none" the
    // next one goes at the end, as it would alone, and the encodings are
    // updated once for the run.
    bool appended = false;
    // An attachment that itself has a security level ends the run; the outer loop then asks this
    // part for its level again and decides afresh.
    while(more && part->get_security_level() == "none")
    {
      char const* first = attachment.first ? attachment.first : empty_attachment;
      char const* last = attachment.first ? attachment.last : empty_attachment;
      std::string reencoded;
      // This has to match the long-line rule in insert_attachment, or an attachment would be
      // stored differently depending on its place in the run.
      if(attachment.type == "message" && longest_line(first, last) >= 257 &&
         reencode(std::string_view(first, last - first), reencode_none, reencoded))
      {
        first = reencoded.data();
        last = first + reencoded.size();
      }
      part = &insert_new_subpart(subparts.end(), attachment.type, attachment.subtype, no_header_value, first, last, false,
        false);
      part->set_attachment_name(attachment.name, false);
      appended = true;
      added(*part);
      more = next(attachment);
    }
    // The first part of the run went through insert_attachment, so a run of one needs no update
    // here.
    if(appended)
      update_mime_encoding();
  }
}

// The present content moves into the first subpart of a new multipart/mixed.
void body_part_t::wrap_in_mixed_container()
{
  // Generated before anything is changed, since the lines below take apart the very headers and
  // body it is made from.
  byte_vector_t content;
  generate_rfc822_body_with_headers(generate::none, content);
  // Setting a field to the marker removes it. These fields go with the old body, which now becomes
  // a subpart, so the container must not keep them.
  set_header("embedded-html", no_header_value);
  if(type() == "text")
  {
    for(char const* name : { "#unquoted", "#quoted", "#unquoted#lc", "#quoted#lc" })
      set_header(name, no_header_value);
  }
  decode_if_possible(*this);
  // Nothing is lost here: the old subparts are part of the generated text and are made anew by
  // decode_body below. They are new objects, so references to the old ones are invalid after this.
  while(!subparts.empty())
    remove_subpart(subparts.begin());
  set_body("multipart", "mixed", no_header_value, empty_attachment, empty_attachment, false);
  body_part_t& first = subparts.emplace_front();
  first.init(content, false);
  first.parent = this;
  first.to_be_signed = to_be_signed;
  first.decode_body();
}

// Writes the name into both Content-Type and Content-Disposition, and with update_type also
// derives the type from the extension. A rebuilt Content-Type has the name last: "text/plain;
// name=a.txt; charset=utf-8" renamed to b.txt lists charset first, then name. A part without
// Content-Type aborts.
void body_part_t::set_attachment_name(std::string const& name, bool update_type)
{
  std::string value = get_header("content-type", no_header_value);
  if(is_no_header_value(value))
  {
    std::fputs("Fatal: Unexpectedly missing Content-Type for attachment.\n", stderr);
    std::abort();
  }
  std::size_t const semicolon = value.find(';');
  if(update_type)
  {
    // Only the name's extension counts: the name is no path on this machine.
    std::string wanted = mime::mime_type_for_extension(name);
    if(wanted.empty())
      wanted = "application/octet-stream";
    // Just the type is swapped; everything from the first ";" on is kept.
    if(wanted != mime_type())
      value = wanted + (semicolon == std::string::npos ? "" : value.substr(semicolon));
  }

  std::string const quoted = header::quote_string(name, header::parameter_value_characters);
  // When the field already yields this name, its present spelling and the order of its parameters
  // stay as they are.
  if(get_header("content-type.parameter.split.name", no_header_value) != name)
  {
    // Other parameters (a charset after the name) stay.
    std::string rebuilt = value.substr(0, value.find(';'));
    std::vector<std::string> parameters;
    get_header_bodies(string_to_field_path("content-type.parameter.split"), parameters);
    for(std::string const& parameter : parameters)
    {
      // Comparing the base name drops every section of a split name, such as "name*0" and
      // "name*1", so no old piece survives beside the new name.
      if(parameter_base_name(parameter) != "name")
        rebuilt += "; " + parameter;
    }
    value = rebuilt + "; name=" + quoted;
  }
  if(value != get_header("content-type", no_header_value))
    set_header("content-type", value);
  // The whole field is replaced, so an inline disposition becomes an attachment and its other
  // parameters go. An empty name leaves out the filename.
  set_header("content-disposition", name.empty() ? std::string("attachment") : "attachment; filename=" + quoted);
}

// The target is the index the attachment has afterwards. With subparts text, A, B, C, moving 0 to
// 2 takes out node 1, leaving text, B, C, and inserts at position 3, the end: text, B, C, A.
void body_part_t::move_attachment(std::size_t from, std::size_t to)
{
  if(from == to)
    return;
  body_part_t* const container = attachments_body_part(true);
  std::size_t const count = number_of_attachments();
  // Tested before the list is touched, because std::next past the end of the list would be
  // undefined.
  if(!container || from >= count || to >= count)
  {
    std::fprintf(stderr, "Fatal: Cannot move attachment %zu to %zu of %zu.\n", from, to, count);
    std::abort();
  }
  // List nodes move, so every part keeps its address.
  std::list<body_part_t> moving;
  moving.splice(moving.begin(), container->subparts, std::next(container->subparts.begin(), from + 1));
  container->subparts.splice(std::next(container->subparts.begin(), to + 1), moving);
  // The container's raw text lists the old order.
  container->header_begin = container->body_begin = container->body_end = nullptr;
}

// The id and the expected count are the caller's view of the draft, checked against the tree so
// that a stale index aborts instead of removing another part. A secured draft hands the call to
// its content part and then drops its own raw text.
void body_part_t::delete_attachment_with_id(std::size_t index, int32_t id, std::size_t expected_count)
{
  std::string const level = get_security_level();
  if(level != "none")
  {
    secured_content_part(*this, level).delete_attachment_with_id(index, id, expected_count);
    header_begin = body_begin = body_end = nullptr;
    return;
  }
  std::string const type = mime_type();
  if(type != "multipart/mixed" && type != "multipart/related")
  {
    std::fprintf(stderr, "Fatal: Trying to delete attachment in message with no attachments (%s)\n", type.c_str());
    std::abort();
  }
  decode_if_possible(*this);
  long position = 0;
  for(body_part_t const& subpart : subparts)
  {
    // Positions count subparts, hence index + 1. An id that is not found at all passes; finding it
    // at another position aborts.
    if(subpart.unique_id == id && static_cast<std::size_t>(position) != index + 1)
    {
      std::fprintf(stderr, "Fatal: Unexpectedly found attachment at the wrong index (id: %d, %ld, %ld)\n", id, position,
        static_cast<long>(index));
      std::abort();
    }
    ++position;
  }
  // The extra one is the content in subpart 0.
  if(subparts.size() != expected_count + 1)
  {
    std::fprintf(stderr, "Fatal: Unexpected number of attachments in message (%zu != %zu)\n", subparts.size() - 1,
      expected_count);
    std::abort();
  }
  delete_subpart_with_index(index + 1);
}

// ---------------------------------------------------------------------------
// Undo copies for the store

body_part_t& body_part_t::re_add_subpart_with_index(std::size_t index)
{
  decode_if_possible(*this);
  if(index >= subparts.size())
  {
    std::fprintf(stderr, "index >= subparts.size(): %zu >= %zu\n", index, subparts.size());
    std::abort();
  }
  body_part_t& subpart = *std::next(subparts.begin(), index);
  // A part whose id is not positive is handed back as it is, without an undo copy.
  if(subpart.unique_id <= 0)
    return subpart;
  auto copy = std::make_shared<body_part_t>(subpart);
  // The copied pointers may lead into text that others own, so the copy gets bytes of its own and
  // can outlive them.
  take_own_raw_text(*copy, true);
  copy->parent = nullptr;
  copy->update_parent_pointers(nullptr);
  deleted_subparts[subpart.unique_id] = std::move(copy);
  // The copy is filed under the old id, so the part in the tree takes a new one, and only after
  // the old id has served as the key.
  subpart.unique_id = create_temp_id();
  return subpart;
}

// An unknown id aborts. The shared pointer keeps the copy alive for its holder even after
// expunge_subpart_with_id has dropped it from the map.
std::shared_ptr<body_part_t> body_part_t::deleted_subpart_with_id(int32_t id) const
{
  auto const found = deleted_subparts.find(id);
  if(found == deleted_subparts.end())
  {
    std::fprintf(stderr, "Fatal: Cannot find deleted body part (%d).\n", id);
    std::abort();
  }
  return found->second;
}

void body_part_t::expunge_subpart_with_id(int32_t id)
{
  if(deleted_subparts.erase(id) == 0)
  {
    std::fprintf(stderr, "Fatal: Cannot remove undeleted body part (%d).\n", id);
    std::abort();
  }
}

// Copies the bytes from the header, or from the body when there is no header pointer, to the end
// of the body, then moves the pointers onto the copy. With a header at 100, a body at 140 and an
// end at 200, 100 bytes are copied and the pointers become offsets 0, 40 and 100.
void take_own_raw_text(body_part_t& part, bool with_subparts)
{
  // Subparts go first, while the text they may point into is still held; replacing raw_data below
  // can release it.
  if(with_subparts)
  {
    for(body_part_t& subpart : part.subparts)
      take_own_raw_text(subpart, true);
  }
  if(!part.body_begin || !part.body_end)
    return;
  char const* const start = part.header_begin ? part.header_begin : part.body_begin;
  auto text = std::make_shared<byte_vector_t>(start, part.body_end);
  // The copy is made and the offset taken before raw_data is replaced, since start may lie in the
  // buffer it held.
  std::size_t const body_offset = part.body_begin - start;
  part.raw_data = text;
  part.header_begin = part.header_begin ? text->data() : nullptr;
  part.body_begin = text->data() + body_offset;
  part.body_end = text->data() + text->size();
}

// ---------------------------------------------------------------------------
// Names and hashes

std::string hash_for_data(char const* first, char const* last)
{
  // The whole range in one update: its length is a size_t, not 32 bits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The EVP calls return 1 on success. The context is freed by its unique_ptr however the function
  // is left.
  if(!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1 ||
     EVP_DigestUpdate(context.get(), first, static_cast<std::size_t>(last - first)) != 1 ||
     EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
  {
    std::fputs("Fatal: SHA-1 digest failed\n", stderr);
    std::abort();
  }
  static char const digits[] = "0123456789ABCDEF";
  std::string out;
  for(unsigned int i = 0; i < length; ++i)
  {
    // High half first: byte 0x3F gives "3F". The 20 bytes of a SHA-1 digest become 40 characters.
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0x0F];
  }
  return out;
}

std::string hash_for_saved_file(std::string const& contents)
{
  return hash_for_data(contents.data(), contents.data() + contents.size());
}

namespace {

// True for ASCII and for the first byte of a sequence of two to six bytes; false for continuation
// bytes (10xxxxxx) and for 0xFE and 0xFF.
bool is_lead_byte(unsigned char c)
{
  return (c & 0x80) == 0 || (c & 0xE0) == 0xC0 || (c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0 || (c & 0xFC) == 0xF8 ||
    (c & 0xFE) == 0xFC;
}

// The first `length` bytes and the last `length` bytes joined by "...",
// cutting no UTF-8 character: the head ends before a character that does not
// fit, the tail starts at a character's first byte.
std::string shorten(std::string const& name, std::size_t length)
{
  // The name must be longer than length. If a two-byte character takes bytes 19 and 20 and length
  // is 20, byte 20 is a continuation byte, so head drops to 19 and the character is left out.
  std::size_t head = length;
  while(head > 0 && !is_lead_byte(static_cast<unsigned char>(name[head])))
    --head;
  // The tail also moves backwards, so it takes in the whole character and may be a few bytes
  // longer than length.
  std::size_t tail = name.size() - length;
  while(tail > 0 && !is_lead_byte(static_cast<unsigned char>(name[tail])))
    --tail;
  return name.substr(0, head) + "..." + name.substr(tail);
}

} // namespace

// Names an embedded message after its subject and reduces a repeated ".pdf" to one. Null data, an
// empty subject or one that is not valid UTF-8 leaves the given name in place; shorten depends on
// that validity to find its cuts.
void cleanup_attachment_name(std::string& name, std::string const& type, std::string const& subtype,
  char const* first, char const* last)
{
  if(type == "message" && subtype == "rfc822" && first)
  {
    char const* position = first;
    quick_headers_t const headers = quick_parse_headers(position, last, { "subject" });
    auto const subject = headers.find("subject");
    if(subject != headers.end() && !subject->second.empty() &&
       utf8::validate_t().scan(subject->second.data(), subject->second.data() + subject->second.size()))
    {
      name = subject->second + ".eml";
      // The 60 bytes include ".eml". A longer ASCII name becomes 20 + 3 + 20 = 43 bytes and still
      // ends in ".eml".
      if(name.size() > 60)
        name = shorten(name, 20);
    }
  }
  // "a.pdf.pdf.pdf" loses one extension per round and stops at "a.pdf", because "a" no longer ends
  // in ".pdf".
  while(path::extension(name) == ".pdf" && path::strip_extension(name).ends_with(".pdf"))
    name = path::strip_extension(name);
}

// ---------------------------------------------------------------------------
// Stripping an attachment from a stored message, and undoing it

namespace {

// Joins strip and undo_strip: one stores the former fields under this prefix, the other takes it
// off again. Its presence also marks a part as already stripped.
std::string const removed_prefix = "removed-";

// The names of the header fields (pseudo-headers are the model's own).
std::vector<std::string> field_names(body_headers_t const& headers)
{
  std::vector<std::string> names;
  for(auto const& [name, value] : headers)
  {
    // The headers are in name order, so repeated fields are neighbours and comparing with the last
    // name taken is enough.
    if(!name.starts_with("#") && (names.empty() || names.back() != name))
      names.push_back(name);
  }
  return names;
}

// The saved file the caller names, when it is a readable regular file.
std::optional<std::string> saved_file_contents(std::string const& url)
{
  if(url.empty() || is_no_header_value(url) || !url.starts_with("file://"))
    return std::nullopt;
  std::string const file = url::replace_percent_escapes(url.substr(std::strlen("file://")));
  std::error_code error;
  if(!std::filesystem::is_regular_file(file, error))
    return std::nullopt;
  std::string contents = path::content(file);
  if(is_no_header_value(contents))
    return std::nullopt;
  return contents;
}

} // namespace

// Searches depth first for the part with this id and then strips or restores it. False means that
// the part was not found, lies below an opened part, or was refused by strip. On success each part
// above it is marked, since their bodies still hold the former text.
bool body_part_t::strip_subpart_or_undo_with_id(int32_t id, bool undo, std::string const& saved_file_url,
  char const* data, std::size_t size)
{
  // Below a part the analysis opened (an envelope, signed data, armour)
  // lies text that exists only inside that part's body: it cannot be cut
  // out without destroying the body that holds it.
  if(is_decrypted || (is_security_processed && !is_multi_part() && !is_message()))
    return false;
  if(unique_id != id)
  {
    // Only containers are split to be searched; leaves keep their bodies.
    if(is_multi_part() || is_message())
      decode_if_possible(*this);
    for(body_part_t& subpart : subparts)
    {
      if(subpart.strip_subpart_or_undo_with_id(id, undo, saved_file_url, data, size))
      {
        regenerate_body = true;
        return true;
      }
    }
    return false;
  }
  // Blocks the caller while writes are pending on this part, looking again every 100 ms, because
  // both actions below replace its text.
  while(pending_writes != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return undo ? undo_strip(data, size) : strip(saved_file_url);
}

// Turns the part into a short text note while its former fields stay under the prefix. A part that
// already has such a field is refused, so that a second strip cannot bury the original fields.
bool body_part_t::strip(std::string const& saved_file_url)
{
  // A copy, because the headers themselves change while it is walked.
  body_headers_t const former = headers;
  for(auto const& [name, value] : former)
  {
    if(name.starts_with(removed_prefix))
      return false;
  }
  // Name and size describe the attachment, so they are taken first.
  std::string text = "[ The attachment \u201C" + get_filename(true) + "\u201D (" + text::format_size(decoded_size()) +
    ") was manually removed using Kestrion ]\n";
  for(std::string const& name : field_names(former))
    set_header(name, no_header_value);

  // Without a readable saved file the part is still stripped, just without the link and the hash.
  if(std::optional<std::string> const contents = saved_file_contents(saved_file_url))
  {
    text += "[ Link: " + saved_file_url + " ]\n";
    std::string url = saved_file_url;
    std::size_t const home = url.find("//" + path::home());
    if(home != std::string::npos)
      url.replace(home, 2 + path::home().size(), "//${HOME}");
    set_header("saved-file-url", url);
    set_header("saved-file-hash", hash_for_saved_file(*contents));
  }

  // The parent keeps its raw header, so it must not recompute its encoding.
  regenerate_body = true;
  set_body("text", "plain", create_parameters_string(true, false, false), text.data(), text.data() + text.size(), true);
  regenerate_body = false;

  // Done after set_body, so the note has its own type fields and the former ones sit beside them,
  // content-type as removed-content-type. Repeated fields are each kept.
  for(auto const& [name, value] : former)
  {
    if(!name.starts_with("#"))
      set_header(removed_prefix + name, value);
  }
  std::string const date = now_date();
  set_header("removed-attachment-date", date);
  // Only this seal tells the placeholder from one that came in the mail.
  std::string const seal = strip_seal(date, get_header("saved-file-url", ""), get_header("saved-file-hash", ""));
  if(!seal.empty())
    set_header("removed-attachment-seal", seal);
  return true;
}

// Rebuilds the part from its prefixed fields and the bytes the caller supplies. With null data the
// part stays as it is and the result is still true.
bool body_part_t::undo_strip(char const* data, std::size_t size)
{
  if(!data)
    return true;
  body_headers_t const stripped = headers;
  for(std::string const& name : field_names(stripped))
    set_header(name, no_header_value);
  // A multimap is in name order.
  for(auto const& [name, value] : stripped)
  {
    // These two fields share the prefix but were added by strip; without the exception they would
    // come back as "attachment-date" and "attachment-seal".
    if(name.starts_with(removed_prefix) && name != "removed-attachment-date" && name != "removed-attachment-seal")
      set_header(name.substr(removed_prefix.size()), value);
  }

  temporary_body.clear();
  generate_rfc822_headers(temporary_body);
  temporary_body.push_back('\n');
  // Taken after the blank line is added, so it is the offset of the first body byte. The pointers
  // are set only after the last insert, since a growing vector moves its bytes.
  std::size_t const header_size = temporary_body.size();
  temporary_body.insert(temporary_body.end(), data, data + size);

  has_changed = true;
  // All three must be reset together: decode_body returns early for a decoded part or one with
  // subparts, and aborts when decoded_body still holds bytes.
  is_decoded = false;
  decoded_body.clear();
  subparts.clear();
  header_begin = temporary_body.data();
  body_begin = temporary_body.data() + header_size;
  body_end = temporary_body.data() + temporary_body.size();
  return true;
}
