// Whole messages of any bytes, written out again from the model (every part
// loses its raw text, as after editing): besides crashes and leaks it checks
// that no generated line exceeds the 998 octets RFC 5322 allows, and that the
// text parses again.
#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using fuzz::check;

namespace {

void forget_raw_text(body_part_t& part)
{
  if(!part.is_decoded && part.subparts.empty() && part.body_begin)
    part.decode_body();
  for(auto& subpart : part.subparts)
    forget_raw_text(subpart);
  part.header_begin = part.body_begin = part.body_end = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  byte_vector_t bytes(data, data + size);
  auto const root = create_body_part(bytes, true);
  decode_all_parts(*root);
  forget_raw_text(*root);
  byte_vector_t out;
  root->generate_rfc822(generate::none, out);

  std::size_t line = 0;
  for(char const c : out)
  {
    line = c == '\n' ? 0 : line + 1;
    check(line <= 998);
  }
  auto const again = parse_body(out.data(), out.data() + out.size(), true);
  check(again != nullptr);
  return 0;
}
