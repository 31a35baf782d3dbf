#include "strings.h"

#include <QtCore/QStringDecoder>

#include <cstdint>
#include <optional>
#include <string_view>

namespace vez::toolkit {
namespace {

std::string const string_marker = "\xEF\xBF\xBF";

std::optional<QString> decode_strictly(std::string_view bytes)
{
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString result = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if(decoder.hasError())
    return std::nullopt;
  return result;
}

// The bytes again with every sequence in its shortest form, when their
// structure is that of UTF-8 (lead bytes of at most six bytes, no stray
// continuation bytes, nothing cut off at the end).
std::optional<std::string> shortest_forms(std::string_view bytes)
{
  std::string result;
  for(std::size_t i = 0; i < bytes.size();) {
    auto const lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xC0 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5 : lead < 0xFE ? 6 : 0;
    if(length == 0 || i + length > bytes.size())
      return std::nullopt;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for(std::size_t k = 1; k < length; ++k) {
      auto const next = static_cast<unsigned char>(bytes[i + k]);
      if((next & 0xC0) != 0x80)
        return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    i += length;
    if(code < 0x80) {
      result += static_cast<char>(code);
      continue;
    }
    std::size_t const size = code < 0x800 ? 2 : code < 0x10000 ? 3 : code < 0x200000 ? 4 : code < 0x4000000 ? 5 : 6;
    static unsigned char const marks[] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    char encoded[6];
    for(std::size_t k = size - 1; k > 0; --k) {
      encoded[k] = static_cast<char>(0x80 | (code & 0x3F));
      code >>= 6;
    }
    encoded[0] = static_cast<char>(marks[size] | code);
    result.append(encoded, size);
  }
  return result;
}

} // namespace

QString to_qt(std::string const& text)
{
  if(text == string_marker)
    return QString();
  // Never null: an empty core string is a present, empty value.
  if(text.empty())
    return QStringLiteral("");
  if(auto decoded = decode_strictly(text))
    return *decoded;
  if(auto repaired = shortest_forms(text))
    if(auto decoded = decode_strictly(*repaired))
      return *decoded;
  return QString();
}

std::string to_s(QString const& text)
{
  return text.isNull() ? string_marker : text.toStdString();
}

} // namespace vez::toolkit

bool VezIsEmptyString(QString const& text)
{
  return text.isEmpty();
}

bool VezNotEmptyString(QString const& text)
{
  return !text.isEmpty();
}
