// Mailbox names as a server sends them and as we send them. Any bytes decode
// to strict UTF-8 (the store and the interface take names as UTF-8), and any
// UTF-8 name encodes to printable ASCII that decodes back to the same name.
// Any level of a name the server sends goes back to it in the same bytes.
#include <network/modified_utf7.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string const input(reinterpret_cast<char const*>(data), size);
  check(fuzz::is_strict_utf8(ks::decode_modified_utf_7(input)));
  check(ks::level_for_server(ks::level_from_server(input)) == input);
  if(!fuzz::is_strict_utf8(input))
    return 0;
  std::string const encoded = ks::encode_modified_utf_7(input);
  for(char const c : encoded)
    check(c >= 0x20 && c <= 0x7E);
  check(ks::decode_modified_utf_7(encoded) == input);
  return 0;
}
