#include "strings.h"

namespace vez::toolkit {
namespace {

std::string const marker = "\xEF\xBF\xBF";

} // namespace

QString to_qt(std::string const& text)
{
  if(text == marker)
    return QString();
  // Never null: an empty core string is a present, empty value.
  QString result = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  return result.isNull() ? QStringLiteral("") : result;
}

std::string to_s(QString const& text)
{
  return text.isNull() ? marker : text.toStdString();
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
