/*
 * Works on a search path held as a vector of dictionaries: values come in, new ones go back, and
 * nothing is kept between calls. Reads go through stringFor, so a missing key and an empty text
 * count as the same. added builds the path, filter folds it into one query text, and title and
 * proposedMailboxName read the items for display. fromAsRecipient rewrites a query text on its
 * own.
 */
#include "search_items.h"

#include <algorithm>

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
    // The empty test matters: two items without a type would otherwise compare equal and replace
    // each other.
    if(!type.isEmpty() && type == stringFor(items.back(), "type"))
    {
      QString const previous = stringFor(items.back(), "previouslySelectedMailbox");
      // Has to run before pop_back, while the size still counts the item being replaced. The older
      // value overwrites one the new item brought.
      if(items.size() == 1 && !previous.isEmpty())
        item["previouslySelectedMailbox"] = previous.toStdString();
      items.pop_back();
    }
  }
  if(!stringFor(item, "filter").isEmpty())
    items.push_back(std::move(item));
  return items;
}

namespace {

// The characters of a field name in a filter (as the query reads it), with
// the ones that make a longer name of it: "#from", "x.from", "$from".
bool continues_name(QChar c)
{
  return (c.unicode() < 128 && c.isLetterOrNumber()) || c == u'_' || c == u'-' || c == u'#' || c == u'.' || c == u'$';
}

} // namespace

QString fromAsRecipient(QString const& filter)
{
  QString const from = QStringLiteral("from");
  QString result;
  // "#recipient" is 6 characters longer than "from", so 16 spare ones cover two replacements
  // without growing.
  result.reserve(filter.size() + 16);
  qsizetype i = 0;
  while(i < filter.size())
  {
    QChar const c = filter[i];
    if(c == u'\'' || c == u'"')
    {
      // A string as the query reads it: '' inside single quotes, a
      // backslash escape inside double ones; an unclosed one runs to the end.
      qsizetype end = i + 1;
      while(end < filter.size())
      {
        if(c == u'"' && filter[end] == u'\\')
          end += 2;
        else if(filter[end] == c && c == u'\'' && end + 1 < filter.size() && filter[end + 1] == u'\'')
          end += 2;
        else if(filter[end] == c)
          break;
        else
          ++end;
      }
      // Steps past the closing quote. A backslash as the last character leaves end beyond the
      // text, hence the clamp.
      end = std::min(end + 1, filter.size());
      result += filter.mid(i, end - i);
      i = end;
      continue;
    }
    bool const starts_word = i == 0 || !continues_name(filter[i - 1]);
    // A dot may follow: "from.name" becomes "#recipient.name", while "fromage" and "x.from" stay.
    bool const ends_word = i + from.size() >= filter.size() || !continues_name(filter[i + from.size()]) || filter[i + from.size()] == u'.';
    if(starts_word && filter.mid(i, from.size()) == from && ends_word)
    {
      result += QStringLiteral("#recipient");
      i += from.size();
      continue;
    }
    result += c;
    ++i;
  }
  return result;
}

QString filter(items_t const& items)
{
  QString composed;
  for(plist::dictionary_t const& item : items)
  {
    QString const next = stringFor(item, "filter");
    if(next.isEmpty())
      continue;
    // Filters a, b and c, with c marked "or", give "(a)", then "((a)) and (b)", then "((((a)) and
    // (b)) or (c))": grouping runs left to right and the first item's operator is not read. The
    // two-argument arg fills both places at once, so a "%1" inside a filter stays text.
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
