/*
 * Turns one body part into text by taking its decoded bytes, or the raw range when there are none,
 * converting them from the declared charset and dropping carriage returns.
 */
#include <store/indexable_text.h>

#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>

#include <algorithm>

std::string indexable_text(body_part_t& part)
{
  part.decode_body();
  char const* first = part.body_begin;
  char const* last = part.body_end;
  if(!part.decoded_body.empty())
  {
    first = part.decoded_body.data();
    last = first + part.decoded_body.size();
  }
  if(!first || first == last)
    return {};
  byte_vector_t bytes;
  std::string const charset = part.get_header_lowercased("content-type.parameter.split.charset", "");
  decode_text(first, last, bytes, part.get_header_lowercased("content-type.subtype", "plain"), false, false,
    charset, [] { return std::string("iso-8859-1"); }, nullptr);
  std::string text(bytes.begin(), bytes.end());
  // Removes every carriage return, paired or not: "a\r\nb" becomes "a\nb".
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}
