// The input is a stored message. Besides crashes and runaway walks it checks
// that a dry run of the header repair agrees with the real one and writes
// nothing, that the quick scan stops inside the text, and that the raw
// view's abbreviation never makes a message longer than a note per part.
#include <VezMIME/quick_headers.h>
#include <VezMIME/reencode.h>
#include <foundation/no_header_value.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string const input(reinterpret_cast<char const*>(data), size);
  char const* const first = input.data();
  char const* const last = first + input.size();

  char const* position = first;
  quick_parse_headers(position, last, { "content-type", "content-transfer-encoding", "content-disposition", "date",
                                        "received", "subject" });
  if(position < first || position > last)
    __builtin_trap();

  std::string out;
  reencode(input, reencode_none, out);
  std::string shortened;
  reencode(input, abbreviate, shortened);
  if(shortened.size() > input.size() + 32 * (1 + input.size() / 16))
    __builtin_trap();

  if(needs_header_encoding(first, last))
  {
    std::string encoded;
    encode_headers(first, last, encoded);
  }

  for(bool encoded_words : { false, true })
  {
    std::string dry = no_header_value;
    std::string repaired;
    if(sanitize_headers(input, dry, encoded_words) != sanitize_headers(input, repaired, encoded_words))
      __builtin_trap();
    if(dry != no_header_value)
      __builtin_trap();
  }

  std::string sent;
  without_blind_copies(input, sent);
  if(sent.size() > input.size())
    __builtin_trap();
  return 0;
}
