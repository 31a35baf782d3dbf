/*
 * Turns a field name into a file name stem and back. Encoding goes byte by byte, escapes what may
 * not stand in the stem, and falls back to a shortened prefix with a hash when the result is too
 * long or the name is empty. Decoding undoes the escapes and then encodes its result again as a
 * check, so the two directions must change together.
 */
#include "header_file_name.h"

#include <VezMIME/cityhash.h>

#include <cstdio>

namespace header_files {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr size_t hash_suffix_length = 2 + 16; // "%~" and the digits

bool stays(unsigned char byte, bool first)
{
  return byte > 0x20 && byte < 0x7F && byte != '/' && byte != '%' && !(first && byte == '.');
}

int hex_value(char c)
{
  if(c >= '0' && c <= '9')
    return c - '0';
  if(c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace

std::string encode_field_name(std::string_view name)
{
  std::string stem;
  stem.reserve(name.size());
  // Where each source byte's encoding ends, so a cut never splits an escape.
  size_t last_whole = 0;
  for(size_t i = 0; i != name.size(); ++i)
  {
    unsigned char const byte = static_cast<unsigned char>(name[i]);
    if(stays(byte, i == 0))
    {
      stem += char(byte);
    }
    else
    {
      stem += '%';
      stem += hex_digits[byte >> 4];
      stem += hex_digits[byte & 0xF];
    }
    // The prefix may take 200 - 18 = 182 characters. With 181 taken, an escape would reach 184, so
    // last_whole stays at 181.
    if(stem.size() <= max_stem_length - hash_suffix_length)
      last_whole = stem.size();
  }
  if(!name.empty() && stem.size() <= max_stem_length)
    return stem;

  char hash[17];
  std::snprintf(hash, sizeof(hash), "%016llx", static_cast<unsigned long long>(CityHash64(name.data(), name.size())));
  stem.resize(last_whole);
  return stem + "%~" + hash;
}

bool is_hashed_stem(std::string_view stem)
{
  // No plain encoding holds "%~": a "%" in the name becomes "%25", and an escape puts a hex digit
  // after its "%".
  return stem.find("%~") != std::string_view::npos;
}

std::optional<std::string> decode_field_name(std::string_view stem)
{
  if(stem.empty() || is_hashed_stem(stem))
    return std::nullopt;
  std::string name;
  name.reserve(stem.size());
  for(size_t i = 0; i != stem.size(); ++i)
  {
    if(stem[i] != '%')
    {
      name += stem[i];
      continue;
    }
    // An escape cut short, such as "%4" at the end, is refused here before stem[i + 2] is read.
    int const high = i + 2 < stem.size() ? hex_value(stem[i + 1]) : -1;
    int const low = high >= 0 ? hex_value(stem[i + 2]) : -1;
    if(low < 0)
      return std::nullopt;
    name += char(high * 16 + low);
    i += 2;
  }
  // Only the one spelling the encoder writes names the column; any other
  // file there is not ours.
  if(encode_field_name(name) != stem)
    return std::nullopt;
  return name;
}

std::string path_for_field(std::string const& database_path, std::string_view name, char const* suffix)
{
  return database_path + "Headers/" + encode_field_name(name) + suffix;
}

} // namespace header_files
