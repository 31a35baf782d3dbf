/*
 * Reads resource text, preferring the user's copy to the shipped one, and offers helpers that
 * escape a string for HTML, a URL's user part or single-quoted text, or hash it.
 */
#include "string_extensions.h"

#include "resources.h"

#include <foundation/application.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QStringDecoder>

namespace {

std::optional<QString> utf8_file_text(QString const& path)
{
  QFile file(path);
  if(path.isEmpty() || !file.open(QIODevice::ReadOnly))
    return std::nullopt;
  QByteArray const bytes = file.readAll();
  // Stateless decoding treats a sequence cut off at the end of the file as an error instead of
  // waiting for more bytes.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(bytes);
  if(decoder.hasError())
    return std::nullopt;
  return text;
}

} // namespace

std::optional<QString> VezStringWithContentsOfResourceFile(QString const& name)
{
  std::string const file = name.toStdString();
  // A missing or invalid user file falls through to the shipped one; an empty user file still
  // wins.
  if(auto text = utf8_file_text(QString::fromStdString(vez::toolkit::resources::user_path(file))))
    return text;
  std::string const shipped = vez::application_t::resources(file);
  if(shipped == "\xEF\xBF\xBF")
    return std::nullopt;
  return utf8_file_text(QString::fromStdString(shipped));
}

QString VezStringWithHTMLEntities(QString const& text)
{
  QString out;
  out.reserve(text.size());
  // A single pass never escapes the ampersand of an entity it has just written.
  for(QChar const c : text) {
    if(c == QLatin1Char('&'))
      out += QLatin1String("&amp;");
    else if(c == QLatin1Char('<'))
      out += QLatin1String("&lt;");
    else if(c == QLatin1Char('>'))
      out += QLatin1String("&gt;");
    else
      out += c;
  }
  return out;
}

QString VezStringByAddingPercentEscapesForUsername(QString const& text)
{
  // What a URL allows anywhere (RFC 3986's unreserved and sub-delimiters),
  // less the characters that would end the user part.
  static QByteArray const allowed = "!$&'()*+,;=-._~";
  // Works on UTF-8 bytes: "a@b" becomes "a%40b". A percent sign is escaped too, so already escaped
  // text would change again.
  return QString::fromLatin1(text.toUtf8().toPercentEncoding(allowed));
}

QString VezStringByEscapingSingleQuotes(QString const& text)
{
  QString out = text;
  return out.replace(QLatin1Char('\''), QLatin1String("''"));
}

QString VezSHA256(QString const& text)
{
  QByteArray bytes = text.toUtf8();
  // The hash covers the bytes before the first NUL only.
  if(qsizetype const nul = bytes.indexOf('\0'); nul >= 0)
    bytes.truncate(nul);
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toUpper());
}
