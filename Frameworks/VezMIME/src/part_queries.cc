// Type and header questions to a body part: MIME types, delivery and resent
// addresses, file names, charsets, markup, where plain text and alternatives
// lie, related parts and image widths.
#include "part_queries.h"

#include "charset_guess.h"
#include "field_parser_registry.h"
#include "header_lookup.h"
#include "image_size.h"
#include "mime_types.h"

#include <foundation/no_header_value.h>
#include <foundation/path.h>

#include <cmath>
#include <cstdio>

namespace {

std::string iso_8859_1()
{
  return "iso-8859-1";
}

std::string subtype_of(body_part_t const& part)
{
  // A part that names no subtype counts as plain, so mime_type() and is_plain() need no case of
  // their own for it.
  return part.get_header_lowercased("content-type.subtype", "plain");
}

} // namespace

void parse_header_bodies(header_map_t const& headers, field_path_t const& path, std::vector<std::string>& out)
{
  // An empty path names no header, and front() on it would be undefined.
  if(path.empty())
    return;
  std::vector<std::string> values;
  // A header may occur several times; equal_range gives all its fields, and the parsers then
  // rewrite their values in place before they are moved to `out`.
  auto const [first, last] = headers.equal_range(path.front());
  for(auto it = first; it != last; ++it)
    values.push_back(it->second);
  loaded_field_parsers().parse_bodies_with_field_path(path, values);
  out.insert(out.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
}

void decode_if_possible(body_part_t& part)
{
  if(!part.is_decoded && part.subparts.empty() && part.body_begin && part.body_end)
    part.decode_body();
}

std::pair<char const*, char const*> decoded_or_raw_body(body_part_t const& part)
{
  // An empty decoded body counts as none, even when the part is marked decoded. The pointers refer
  // to the part's own storage, so they hold only until its decoded body changes.
  if(!part.decoded_body.empty())
    return { part.decoded_body.data(), part.decoded_body.data() + part.decoded_body.size() };
  return { part.body_begin, part.body_end };
}

// ---------------------------------------------------------------------------
// Types

std::string body_part_t::mime_type() const
{
  return type() + "/" + subtype_of(*this);
}

bool body_part_t::is_plain() const
{
  return is_text() && subtype_of(*this) == "plain";
}

// ---------------------------------------------------------------------------
// Addresses

bool body_part_t::is_resent() const
{
  return headers.find("resent-from") != headers.end();
}

void body_part_t::get_resent_recipients(std::vector<std::string>& out) const
{
  if(!header_begin || !body_begin)
    return;
  // An earlier redirection's block below names who got it then.
  char const* const end = header_parser::newest_resent_block_end(header_begin, body_begin);
  // The block is parsed into a map of its own, so the part's `headers` stay as they are.
  header_map_t resent;
  parse_headers_func(header_begin, end, resent, nullptr, "", iso_8859_1);
  // The recipients are appended in the order To, Cc, Bcc, whatever the order of the fields in the
  // block.
  for(char const* path : { "resent-to.split", "resent-cc.split", "resent-bcc.split" })
    parse_header_bodies(resent, string_to_field_path(path), out);
}

std::vector<std::string> body_part_t::get_delivery_headers(std::function<bool(std::string const&)> const& accept) const
{
  // Delivered-To addresses are gathered apart and put last, so a caller that reads from the front
  // meets the other fields first. With Delivered-To a, Received for b and X-Original-To c, all
  // accepted, the result is b, c, a. Duplicates are kept.
  std::vector<std::string> result, delivered_to;
  if(!header_begin || !body_end)
    return result;
  header_list_t fields;
  parse_headers_func(header_begin, body_end, fields, nullptr, "", iso_8859_1);
  field_parsers_init const& parsers = loaded_field_parsers();
  for(auto const& field : fields)
  {
    if(field.name == "received")
    {
      std::string address = parsers.apply_field_string("received.for", field.value);
      if(accept(address))
        result.push_back(std::move(address));
    }
    else if(field.name == "x-original-to" || field.name == "x-delivered-to" || field.name == "delivered-to"
            || field.name == "envelope-to" || field.name == "x-envelope-to")
    {
      std::string address = parsers.apply_field_string("x-original-to.address", field.value);
      // A field without a usable address is dropped before `accept` is asked.
      if(is_no_header_value(address) || !accept(address))
        continue;
      (field.name == "delivered-to" ? delivered_to : result).push_back(std::move(address));
    }
  }
  result.insert(result.end(), delivered_to.begin(), delivered_to.end());
  return result;
}

// ---------------------------------------------------------------------------
// Names and charsets

std::string body_part_t::get_filename(bool fallback) const
{
  // The disposition's file name wins over the name in Content-Type. The description is free text
  // and serves only as a last resort, when the caller wants a name in any case.
  std::string name = get_header("content-disposition.parameter.split.filename", "");
  if(name.empty())
    name = get_header("content-type.parameter.split.name", "");
  if(name.empty() && fallback)
    name = get_header("content-description", "");

  if(name == "." || name == "..")
    name.clear();
  if(!name.empty())
  {
    // Only the last path component is kept, so "../../x.txt" becomes "x.txt" and the folders a
    // sender wrote have no say in where the file goes.
    std::string last = path::name(name);
    // "a/.." names a folder, not a file.
    if(last == "." || last == ".." || last == "/")
      last.clear();
    if(last != name)
      std::fprintf(stderr, "Warning: Changed filename due to suspicious path components (%s)\n", name.c_str());
    name = std::move(last);
  }

  if(fallback)
  {
    // The default is set before the extension is looked at, so it gets one too: a nameless part of
    // a type without a known extension becomes "Attachment.bin". Without `fallback` the result may
    // be empty.
    if(name.empty())
      name = "Attachment";
    if(path::extension(name).empty())
    {
      std::string const extension = mime::extension_for_mime_type(mime_type());
      name += extension.empty() ? ".bin" : "." + extension;
    }
  }
  return name;
}

std::string body_part_t::get_guessed_charset()
{
  // The guess is made while the field still holds the missing-value marker and is then kept for
  // later calls.
  if(is_no_header_value(guessed_charset))
  {
    // The whole part, as the header parser guesses it: text that declares no
    // charset often names it in its own body (an HTML meta element, the
    // escape sequences of ISO-2022-JP).
    char const* const end = body_end ? body_end : body_begin;
    guessed_charset = header_begin && end ? guess_charset(header_begin, end) : std::string();
    // The enclosing part is asked only when the part's own bytes give nothing. This climbs towards
    // the root, and each ancestor asked keeps its own guess.
    if(guessed_charset.empty() && parent)
      guessed_charset = parent->get_guessed_charset();
  }
  return guessed_charset;
}

// ---------------------------------------------------------------------------
// Markup and the structure of composed messages

std::string body_part_t::markup()
{
  // Only a leaf is asked for its own parameter. A multipart answers with the markup of its first
  // subpart, and so on down to the first leaf.
  if(!is_multi_part())
    return get_header_lowercased("content-type.parameter.split.markup", no_header_value);
  return num_subparts() ? subparts.front().markup() : no_header_value;
}

std::string body_part_t::markup_alternative()
{
  if(!is_multi_part() || num_subparts() == 0)
    return no_header_value;
  // Only the first alternative is examined: if it has a markup, the other version is taken to be
  // HTML without a look at it. Any other multipart passes the question to its first subpart.
  if(subtype_of(*this) == "alternative")
    return is_no_header_value(subparts.front().markup()) ? no_header_value : "html";
  return subparts.front().markup_alternative();
}

bool body_part_t::has_generated_html()
{
  std::string const part_type = type();
  // An enclosed message is not searched, so HTML inside a forwarded mail does not count.
  if(part_type == "message")
    return false;
  // A missing disposition counts as inline; HTML marked as an attachment is passed over.
  if(part_type == "text" && subtype_of(*this) == "html" && get_header_lowercased("content-disposition.type", "inline") == "inline")
    return true;
  // Called for its effect on `subparts`, as its result is dropped; it has to come before the loop.
  num_subparts();
  for(auto& subpart : subparts)
  {
    if(subpart.has_generated_html())
      return true;
  }
  return false;
}

bool body_part_t::has_embedded_header()
{
  bool result = false;
  foreach_body_part(*this, [&](body_part_t& part, bool& stop) {
    std::string const part_type = part.mime_type();
    // The result is assigned, not accumulated, so the alternative visited last before the first
    // text/plain part decides: a marked one followed by an unmarked one gives false.
    if(part_type == "multipart/alternative")
      result = part.headers.find("embedded-html") != part.headers.end();
    else if(part_type == "text/plain")
      stop = true;
  });
  return result;
}

body_part_t* body_part_t::get_plain_text_body_part()
{
  // Only first subparts are followed. For a mixed part whose first subpart is an alternative that
  // opens with text/plain, that text is returned; if the alternative opens with HTML, the result
  // is null even when plain text comes later.
  for(body_part_t* part = this;; part = &part->subparts.front())
  {
    if(part->mime_type() == "text/plain")
      return part;
    if(part->num_subparts() == 0)
      return nullptr;
  }
}

body_part_t* body_part_t::first_multipart_alternative()
{
  return find_body_part([](body_part_t& part) { return part.mime_type() == "multipart/alternative"; });
}

namespace {

// Fills the root's map from the related parts of an HTML body in `part`. A
// related part without Content-ID cannot be referenced from the HTML, so it
// is left out.
void collect_related_parts(body_part_t& part, body_part_t& root)
{
  std::string const part_type = part.mime_type();
  if(part.is_multi_part())
  {
    if(part.num_subparts() == 0)
      return;
    if(part_type == "multipart/encrypted")
    {
      // Only the two-part shape is entered, and only when the second part has exactly one subpart,
      // which is taken as the content.
      if(part.subparts.size() == 2 && part.subparts.back().num_subparts() == 1)
        collect_related_parts(part.subparts.back().subparts.front(), root);
    }
    else if(part_type == "multipart/alternative")
    {
      // Of two alternatives the last is taken as the one with the HTML; other counts are left
      // alone.
      if(part.subparts.size() == 2)
        collect_related_parts(part.subparts.back(), root);
    }
    else if(part_type == "multipart/related" && part.subparts.front().mime_type() != "multipart/alternative")
    {
      // The first subpart is the body that refers to the others, so collecting starts at the
      // second.
      for(auto it = std::next(part.subparts.begin()); it != part.subparts.end(); ++it)
      {
        std::string const content_id = it->get_header("content-id.split", no_header_value);
        if(is_no_header_value(content_id) || !it->header_begin || !it->body_end)
          continue;
        // The whole raw part is copied, header block included, so the entry does not depend on the
        // message text staying in memory. When a Content-ID occurs twice, the later part replaces
        // the earlier.
        root.related_parts[content_id] = std::string(it->header_begin, it->body_end);
      }
    }
  }
  else if(part_type == "application/pkcs7-mime" && part.num_subparts() == 1)
  {
    collect_related_parts(part.subparts.front(), root);
  }
}

} // namespace

std::map<std::string, std::string> const& body_part_t::get_related_parts()
{
  // An empty map counts as not yet collected, so the walk is repeated on later calls while nothing
  // has been found.
  if(related_parts.empty())
  {
    body_part_t* root = this;
    while(root->parent)
      root = root->parent;
    collect_related_parts(*this, *root);
  }
  return related_parts;
}

// ---------------------------------------------------------------------------
// Images

int64_t body_part_t::get_image_width()
{
  // The value -1 means not asked yet; 0 is an answer, for an image whose size could not be read.
  if(image_width != -1)
    return image_width;
  // Stored before the reading starts, so that a failure is remembered and the image is not decoded
  // and read again.
  image_width = 0;
  decode_if_possible(*this);
  auto const [first, last] = decoded_or_raw_body(*this);
  std::optional<image_size_t> const size = read_image_size(first, last);
  if(!size)
    return image_width;
  // The size in points, at 72 points per inch; an image that does not say
  // its resolution is at 72 dpi.
  double const dpi = size->dpi > 0 ? size->dpi : 72;
  auto const points = static_cast<int64_t>(std::trunc(size->width * 72.0 / dpi));
  // Points are used only when they are exactly half the pixels. An image 200 pixels wide at 144
  // dpi gives 100 points, and 100 is the answer. One of 300 pixels at 96 dpi gives 225 points,
  // twice which is not 300, so its width stays 300.
  image_width = size->width == 2 * points ? points : size->width;
  return image_width;
}
