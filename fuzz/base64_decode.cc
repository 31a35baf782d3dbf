// The strict and lenient base64 decoders on arbitrary bytes, and the round
// trip through the encoder.
#include <VezMIME/encoded_words.h>
#include <VezMIME/transfer_codecs.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using fuzz::check;

// Uses the input twice: as base64 text, where passing an error handler must not change the result,
// and as binary data that must survive encoding and decoding.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
  char const* first = reinterpret_cast<char const*>(data);
  char const* last = first + size;

  for(bool strict : { false, true })
  {
    // Fresh for each mode, so the limit of one entry counts a single call.
    vez::error::handler_t handler;
    std::vector<char> const decoded = decode_base_64_data(first, last, strict, &handler);
    // Four base64 characters carry at most three bytes.
    check(decoded.size() <= size);
    check(handler.entries().size() <= 1);
    check(decode_base_64_data(first, last, strict, nullptr) == decoded);
  }

  std::string encoded;
  encode_base64(first, last, encoded);
  check(decode_base_64(encoded) == std::string(first, last));
  // Even strict decoding must accept a line break after the encoded data.
  encoded += '\n';
  std::vector<char> const strict = decode_base_64_data(encoded.data(), encoded.data() + encoded.size(), true);
  check(std::string(strict.begin(), strict.end()) == std::string(first, last));
  return 0;
}
