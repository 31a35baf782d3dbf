// Quoted-printable and uuencode decoding, bit regrouping, base64 encoding and
// the choice of a transfer encoding, on arbitrary bytes.
#include <VezMIME/transfer_codecs.h>
#include <VezMIME/which_mime_encoding.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
  char const* first = reinterpret_cast<char const*>(data);
  char const* last = first + size;

  for(bool binary : { false, true })
  {
    vez::error::handler_t handler;
    std::string out;
    decode_quoted_printable(first, last, out, &handler, binary);
    // Text mode may never grow the input; binary mode may at most double it, so 10 bytes yield up
    // to 20.
    check(out.size() <= (binary ? 2 * size : size));
    check(handler.entries().size() <= 2);
    for(auto const& entry : handler.entries())
      check(entry.at("context").size() <= 100 * 81);

    std::vector<std::uint8_t> quiet;
    // Other iterator and output types and no error handler: the decoded bytes must not depend on
    // any of these.
    decode_quoted_printable(data, data + size, quiet, nullptr, binary);
    check(std::string(quiet.begin(), quiet.end()) == out);
  }

  std::string uudecoded;
  decode_uuencoded_text(first, last, uudecoded);
  check(uudecoded.size() <= size);

  std::string const encoding = which_mime_encoding(first, last);
  check(encoding == "7bit" || encoding == "8bit" || encoding == "quoted-printable" || encoding == "base64");
  // The result is dropped; this call only exercises the option paths for crashes.
  which_mime_encoding(first, last, encoding_options::allow_8bit | encoding_options::allow_sig_line);

  std::string encoded;
  encode_base64(first, last, encoded);
  // Padded groups of four without line breaks: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, empty
  // input gives 0.
  check(encoded.size() == (size + 2) / 3 * 4);

  std::string values, back;
  // One byte needs two six-bit values, 12 bits; the way back must drop the 4 spare bits, or the
  // comparison fails.
  reinterpret_base<8, 6>(first, last, values, true);
  reinterpret_base<6, 8>(values.begin(), values.end(), back);
  check(back == std::string(first, last));
  return 0;
}
