// Editing a part in memory: new bodies with their Content-Type and transfer
// encoding, subparts inserted and deleted, the HTML body with its inline
// images. The raw text no longer describes an edited part, so its pointers are
// cleared and generation writes it from the model.
#include "body_part.h"

#include "byte_scan.h"
#include "canonical_text.h"
#include "format_flow.h"
#include "generate.h"
#include "part_queries.h"
#include "which_mime_encoding.h"

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/regexp.h>
#include <foundation/user_defaults.h>
#include <foundation/uuid.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

char const empty_body[1] = { 0 };

std::string x_mailer()
{
  std::string const version = vez::application_t::short_version();
  if(version.empty())
    return "";
  return "Kestrion (" + version + "r" + vez::application_t::revision() + ")";
}

bool parent_is(body_part_t const* parent, std::string const& mime_type)
{
  return parent && parent->mime_type() == mime_type;
}

// The Content-IDs of "cid:" references, in the order of the HTML.
template <typename Block>
void for_each_cid_reference(char const* first, char const* last, Block block)
{
  static regexp::pattern_t const cid_url("cid:([^\"'<>]+)", regexp::options::ignore_case);
  for(char const* from = first; from < last;)
  {
    regexp::match_t const match = regexp::search(cid_url, first, last, from);
    if(!match)
      return;
    if(!block(std::string(first + match.begin(1), first + match.end(1))))
      return;
    from = first + std::max(match.end(), match.begin() + 1);
  }
}

} // namespace

void body_part_t::forget_body()
{
  decoded_body.clear();
  is_decoded = false;
  canonical_text.clear();
  is_canonicalized = false;
  has_canonical_text = false;
  html_as_markdown.clear();
  image_width = -1;
}

void body_part_t::remove_subpart(std::list<body_part_t>::iterator subpart)
{
  if(subpart->unique_id > 0)
  {
    // The kept part must not read the buffers of this tree, which editing
    // replaces: its own raw text goes with it. Its subparts read its decoded
    // body, whose buffer moves along.
    auto kept = std::make_shared<body_part_t>(std::move(*subpart));
    take_own_raw_text(*kept, false);
    kept->parent = nullptr;
    kept->update_parent_pointers(nullptr);
    deleted_subparts[kept->unique_id] = std::move(kept);
  }
  subparts.erase(subpart);
}

// ---------------------------------------------------------------------------
// Bodies

void body_part_t::set_body(std::string const& type, std::string const& subtype, std::string const& parameters,
  char const* first, char const* last, bool flow)
{
  if(!first)
    first = last = empty_body;

  has_changed = true;
  header_begin = body_begin = body_end = nullptr;
  forget_body();
  decoded_body.assign(first, last);
  is_decoded = true;
  std::string encoding;
  std::string content_type = type + "/" + subtype;

  if(type == "text" && (subtype == "plain" || subtype == "html"))
  {
    if(has_8bit_bytes(first, last))
    {
      content_type += "; charset=\"UTF-8\"";
      if(to_be_signed)
        encoding = "quoted-printable";
    }
    else if(to_be_signed && has_blank_line_end(first, last))
    {
      encoding = "quoted-printable";
    }
    if(to_be_signed)
      flow = false;
  }

  bool delsp = false;
  if(type == "text" && subtype == "plain" && flow && !vez::defaults::get_bool("KsNeverAllowFormatFlowed")
    && (parent_is(parent, "multipart/alternative") || vez::defaults::get_bool("KsFormatFlowedEnabled"))
    && should_format_flow(first, last, delsp))
  {
    content_type += "; format=flowed";
    // The text as written is the canonical text: reading the flowed form
    // back is not needed.
    canonical_text.assign(first, last);
    is_canonicalized = has_canonical_text = true;
    decoded_body.clear();
    format_flow(first, last, decoded_body);
    encoding = which_mime_encoding(decoded_body.data(), decoded_body.data() + decoded_body.size(), type, subtype,
      encoding_options::allow_trailing_whitespace);

    if(vez::defaults::get_bool("KsStrictDebugMode"))
    {
      std::string deflowed;
      format_deflow(decoded_body.data(), decoded_body.data() + decoded_body.size(), deflowed, false);
      if(deflowed.size() != canonical_text.size())
        std::fprintf(stderr, "Warning: Could not flow/deflow 1-1: %zu != %zu\n", deflowed.size(), canonical_text.size());
    }
  }

  if(type == "multipart")
  {
    content_type += "; boundary=\"" + new_mime_boundary() + "\"";
    if(first != last)
      set_header("#mime-preamble", std::string(first, last));
  }

  if(!is_no_header_value(parameters))
    content_type += "; " + parameters;
  set_header("content-type", content_type);

  if(encoding.empty() && !(parent_is(parent, "multipart/encrypted") && !has_8bit_bytes(first, last)))
  {
    encoding = which_mime_encoding(decoded_body.data(), decoded_body.data() + decoded_body.size(), type, subtype,
      flow ? encoding_options::allow_sig_line : 0);
  }
  set_header("content-transfer-encoding", encoding == "7bit" ? no_header_value : encoding);

  if(type == "message" && subtype == "rfc822")
  {
    // The embedded message is parsed from a copy of its own.
    for(auto it = subparts.begin(); it != subparts.end();)
      remove_subpart(it++);
    raw_data = std::make_shared<byte_vector_t>(first, last);
    body_begin = raw_data->empty() ? empty_body : raw_data->data();
    body_end = body_begin + raw_data->size();
    decoded_body.clear();
    is_decoded = false;
    decode_body();
  }

  if(parent)
  {
    // The multipart above takes "8bit" when this part is.
    if(!regenerate_body)
      parent->update_mime_encoding();
    return;
  }

  if(get_header("mime-version", no_header_value) != "1.0")
    set_header("mime-version", "1.0");
  std::string const mailer = x_mailer();
  if(get_header("x-mailer", "") != mailer)
    set_header("x-mailer", mailer);
}

std::string new_mime_boundary()
{
  return "=_Kestrion_" + vez::to_s(vez::uuid_t::random()) + "_=";
}

// ---------------------------------------------------------------------------
// Structure

body_part_t& body_part_t::insert_subpart(std::size_t index, std::string const& type, std::string const& subtype,
  std::string const& parameters, char const* first, char const* last, bool flow)
{
  decode_if_possible(*this);
  if(index > subparts.size())
  {
    std::fprintf(stderr, "Fatal: index > subparts.size(): %zu > %zu\n", index, subparts.size());
    std::abort();
  }
  // At the end without walking the list: attachments are added there one
  // after the other.
  auto const at = index == subparts.size() ? subparts.end() : std::next(subparts.begin(), index);
  return insert_new_subpart(at, type, subtype, parameters, first, last, flow, true);
}

body_part_t& body_part_t::insert_new_subpart(std::list<body_part_t>::iterator at, std::string const& type,
  std::string const& subtype, std::string const& parameters, char const* first, char const* last, bool flow,
  bool update_above)
{
  body_part_t& part = *subparts.emplace(at);
  part.init();
  // A part without a body has nothing to decode.
  part.is_decoded = true;
  part.parent = this;
  part.to_be_signed = to_be_signed;
  header_begin = body_begin = body_end = nullptr;
  if(first)
  {
    // The flag that keeps a regenerated body's parent as it is keeps this
    // one's for the caller.
    part.regenerate_body = !update_above;
    part.set_body(type, subtype, parameters, first, last, flow);
    part.regenerate_body = false;
  }
  return part;
}

void body_part_t::insert_mime_preamble_body_part()
{
  if(has_mime_preamble_part)
    return;
  // The parts the preamble goes in front of must exist first: a part that
  // has subparts is never split again.
  decode_if_possible(*this);
  body_part_t& preamble = subparts.emplace_front();
  char const* const at = body_begin ? body_begin : empty_body;
  preamble.init(at, at, false);
  preamble.parent = this;
  has_mime_preamble_part = true;
}

void body_part_t::delete_subpart_with_index(std::size_t index)
{
  decode_if_possible(*this);
  if(index >= subparts.size())
  {
    std::fprintf(stderr, "Fatal: index >= subparts.size(): %zu >= %zu\n", index, subparts.size());
    std::abort();
  }
  remove_subpart(std::next(subparts.begin(), index));

  if(subparts.size() == 1)
  {
    body_part_t* remaining = &subparts.front();
    // Without its control part an OpenPGP structure is the content below
    // the data part (when the data part holds it).
    if(mime_type() == "multipart/encrypted")
    {
      decode_if_possible(*remaining);
      if(!remaining->subparts.empty())
        remaining = &remaining->subparts.front();
    }
    replace_with_body_part(*remaining);
    return;
  }
  header_begin = body_begin = body_end = nullptr;
}

// ---------------------------------------------------------------------------
// HTML with related parts

void body_part_t::add_related_part(std::string const& content_id, char const* first, char const* last)
{
  related_parts[content_id] = first ? std::string(first, last) : std::string();
}

void body_part_t::set_html_body(char const* first, char const* last)
{
  if(!first)
    first = last = empty_body;
  body_part_t* root = this;
  while(root->parent)
    root = root->parent;
  std::map<std::string, std::string> const& related = root->get_related_parts();

  bool refers = false;
  if(!related.empty())
  {
    for_each_cid_reference(first, last, [&](std::string const& content_id) {
      refers = related.count(content_id) != 0;
      return !refers;
    });
  }

  if(refers)
  {
    if(!is_multi_part())
    {
      set_body("multipart", "related", no_header_value, empty_body, empty_body, false);
      insert_subpart(0, "text", "html", no_header_value, first, last, false);
    }
    else
    {
      decode_if_possible(*this);
      has_changed = true;
      header_begin = body_begin = body_end = nullptr;
      forget_body();
      is_decoded = true;
      if(subparts.empty())
        insert_subpart(0, "text", "html", no_header_value, first, last, false);
      else
        subparts.front().set_body("text", "html", no_header_value, first, last, false);
    }

    if(subparts.size() == 1)
    {
      for_each_cid_reference(first, last, [&](std::string const& content_id) {
        auto const found = related.find(content_id);
        if(found != related.end())
        {
          // The new part owns a copy: the map may change while it lives.
          byte_vector_t bytes(found->second.begin(), found->second.end());
          add_body_part(bytes);
        }
        return true;
      });
    }
    return;
  }

  if(is_multi_part())
  {
    decode_if_possible(*this);
    while(is_multi_part() && subparts.size() >= 2)
      delete_subpart_with_index(1);
    // A multipart of one part (received that way) gives it up too: a
    // text/html part has no subparts.
    for(auto it = subparts.begin(); it != subparts.end();)
      remove_subpart(it++);
  }
  set_body("text", "html", no_header_value, first, last, false);
}
