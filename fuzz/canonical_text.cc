// Whole messages of any bytes, read as the viewer, the index and the reply
// code read them: the canonical text of every part, its file name, type,
// disposition and image width, the alternative displayed and the walks of
// the displayed parts, the delivery and resent addresses, the related parts,
// hand-wrapped lines; and the bytes themselves as an image. Besides crashes,
// leaks and runaway loops it checks the promises: canonical text of text
// parts is strict UTF-8 without carriage returns, a fallback file name is a
// plain name with an extension, dispositions are one of the two words, and
// the walks visit only parts of the tree.
#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <VezMIME/canonical_text.h>
#include <VezMIME/display_selection.h>
#include <VezMIME/image_size.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

using fuzz::check;

namespace {

std::string_view canonical(body_part_t& part)
{
  char const* const first = part.canonical_begin();
  return first ? std::string_view(first, part.canonical_end() - first) : std::string_view();
}

void check_part(body_part_t& part, std::set<body_part_t*> const& tree)
{
  std::string_view const text = canonical(part);
  if(part.is_text())
  {
    check(fuzz::is_strict_utf8(text));
    check(text.find('\r') == std::string_view::npos);
    std::string unwrapped;
    unwrap(text.data(), text.data() + text.size(), unwrapped);
    check(fuzz::is_strict_utf8(unwrapped));
    std::string deflowed;
    format_deflow(text.data(), text.data() + text.size(), deflowed, true);
    check(fuzz::is_strict_utf8(deflowed));
  }

  std::string const name = part.get_filename(true);
  check(!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..");
  check(!path::extension(name).empty());
  std::string const disposition = get_disposition(part, true);
  check(disposition == "inline" || disposition == "attachment");
  check(part.mime_type().find('/') != std::string::npos);
  check(part.get_image_width() >= 0);
  part.markup();
  part.markup_alternative();
  part.get_security_level();

  size_t const preferred = part.get_preferred_subpart(false);
  check(preferred <= part.subparts.size());
  part.apply_to_displayed_mime_parts(no_header_value, no_header_value, false, false, [&](body_part_t& shown) {
    check(tree.count(&shown) == 1);
  });

  for(auto& subpart : part.subparts)
    check_part(subpart, tree);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  char const* const bytes = reinterpret_cast<char const*>(data);
  if(auto const image = read_image_size(bytes, bytes + size))
    check(image->width > 0);

  byte_vector_t raw(bytes, bytes + size);
  auto const root = create_body_part(raw, true);
  decode_all_parts(*root);
  std::set<body_part_t*> tree;
  root->foreach_part([&](body_part_t& part) { tree.insert(&part); });

  check_part(*root, tree);
  root->apply_to_displayed_mime_parts(no_header_value, no_header_value, true, true, [&](body_part_t& shown) {
    check(tree.count(&shown) == 1);
  });
  root->has_suspicious_html_parts();
  root->uses_html_header();
  root->has_styled_html();
  root->has_embedded_header();
  root->has_generated_html();
  root->get_plain_text_body_part();
  for(auto const& [content_id, text] : root->get_related_parts())
    check(!is_no_header_value(content_id));
  std::vector<std::string> recipients;
  root->get_resent_recipients(recipients);
  root->get_delivery_headers([](std::string const&) { return true; });
  return 0;
}
