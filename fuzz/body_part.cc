// Whole messages of any bytes: parsed, every part decoded and every text part
// converted to UTF-8. Besides crashes, leaks and runaway parses it checks what
// the tree promises: each subpart's raw text lies inside its parent's decoded
// body (the root's inside the message), parents are linked, nesting stays
// within its limit, every detail entry has a description, converted text is
// strict UTF-8, and a copy of the tree relinked to itself has the same shape.
#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

using fuzz::check;

namespace {

void check_part(body_part_t& part, char const* first, char const* last, int depth)
{
  check(depth <= body_part_t::max_nesting_depth);
  check(part.is_decoded);
  check(part.header_begin && part.body_begin && part.body_end);
  check(part.header_begin <= part.body_begin && part.body_begin <= part.body_end);
  // An empty part may point at a shared empty text instead of its parent's.
  if(part.header_begin != part.body_end)
    check(first <= part.header_begin && part.body_end <= last);
  for(auto const& [kind, entries] : part.details)
  {
    for(auto const& entry : entries)
      check(entry.count("description") == 1);
  }
  for(auto const& [name, value] : part.headers)
    check(!name.empty() && name == text::ascii_lowercase(name));

  if(part.is_text())
  {
    byte_vector_t text;
    vez::error::handler_t collector;
    std::string const charset = part.get_header_lowercased("content-type.parameter.split.charset", "");
    decode_text(part.body_begin, part.body_end, text, "plain", false, false, charset, [&]() {
      return part.guessed_charset.empty() || is_no_header_value(part.guessed_charset) ? std::string("iso-8859-1") : part.guessed_charset;
    }, &collector);
    byte_vector_t from_decoded(part.decoded_body);
    decode_text(nullptr, nullptr, from_decoded, "plain", false, false, charset, [] { return std::string("iso-8859-1"); }, nullptr);
    check(fuzz::is_strict_utf8(std::string_view(from_decoded.data(), from_decoded.size())));
    check(fuzz::is_strict_utf8(std::string_view(text.data(), text.size())));
  }

  char const* const body = part.decoded_body.data();
  char const* const body_end = body + part.decoded_body.size();
  for(auto& subpart : part.subparts)
  {
    check(subpart.parent == &part);
    check_part(subpart, body, body_end, depth + 1);
  }
}

std::size_t count_parts(body_part_t const& part)
{
  std::size_t count = 1;
  for(auto const& subpart : part.subparts)
    count += count_parts(subpart);
  return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  byte_vector_t bytes(data, data + size);
  auto const root = create_body_part(bytes, true);
  check(bytes.empty());
  decode_all_parts(*root);
  char const* const first = root->raw_data->data();
  check_part(*root, size ? first : root->header_begin, size ? first + size : root->header_begin, 0);

  body_part_t copy(*root);
  copy.update_parent_pointers(nullptr);
  check(count_parts(copy) == count_parts(*root));
  check(copy.space_usage() == root->space_usage());
  return 0;
}
