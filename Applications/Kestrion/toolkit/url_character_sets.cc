#include "url_character_sets.h"

#include <string_view>

namespace vez::toolkit {
namespace {

bool is_ascii_alphanumeric(char32_t character)
{
  return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') || (character >= '0' && character <= '9');
}

} // namespace

bool url_allows(url_character_set_t set, char32_t character)
{
  if(is_ascii_alphanumeric(character))
    return true;
  std::u32string_view const punctuation = set == url_character_set_t::contacts_path ? U"-._~" : U"-._~@";
  return punctuation.find(character) != std::u32string_view::npos;
}

QByteArray url_encoded(QString const& text, url_character_set_t set)
{
  // toPercentEncoding() keeps letters, digits and "-._~", which every set
  // holds; the sets add at most "@".
  QByteArray const keep = set == url_character_set_t::contacts_path ? QByteArray() : QByteArray("@");
  return text.toUtf8().toPercentEncoding(keep);
}

} // namespace vez::toolkit
