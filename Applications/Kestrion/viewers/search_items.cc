#include "search_items.h"

namespace KsSearchItems {

QString const nameSeparator = QStringLiteral(" \u25B8 ");

QString stringFor(plist::dictionary_t const& item, char const* key)
{
  std::string value;
  if(!plist::get_key_path(item, key, value))
    return {};
  return QString::fromStdString(value);
}

items_t added(items_t items, plist::dictionary_t item)
{
  if(!items.empty())
  {
    QString const type = stringFor(item, "type");
    if(!type.isEmpty() && type == stringFor(items.back(), "type"))
    {
      QString const previous = stringFor(items.back(), "previouslySelectedMailbox");
      if(items.size() == 1 && !previous.isEmpty())
        item["previouslySelectedMailbox"] = previous.toStdString();
      items.pop_back();
    }
  }
  if(!stringFor(item, "filter").isEmpty())
    items.push_back(std::move(item));
  return items;
}

QString filter(items_t const& items)
{
  QString composed;
  for(plist::dictionary_t const& item : items)
  {
    QString const next = stringFor(item, "filter");
    if(next.isEmpty())
      continue;
    if(composed.isEmpty())
      composed = QStringLiteral("(%1)").arg(next);
    else if(stringFor(item, "operator") == QLatin1String("or"))
      composed = QStringLiteral("((%1) or (%2))").arg(composed, next);
    else
      composed = QStringLiteral("(%1) and (%2)").arg(composed, next);
  }
  return composed;
}

QString title(plist::dictionary_t const& item)
{
  QString const text = stringFor(item, "title");
  return text.isEmpty() ? stringFor(item, "filter") : text;
}

QString proposedMailboxName(items_t const& items)
{
  QStringList titles;
  for(plist::dictionary_t const& item : items)
  {
    QString const text = stringFor(item, "title");
    if(stringFor(item, "type") != QLatin1String("mailboxes") && !text.isEmpty())
      titles.push_back(text);
  }
  return titles.join(nameSeparator);
}

} // namespace KsSearchItems
