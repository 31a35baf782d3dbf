/*
 * Converts a mailbox set between its plist form and the query string the core reads. Reading,
 * writing and string building recurse through the sub-sets in the same way, with a single mailbox
 * as the leaf, so nested combinations keep their order and shape.
 */
#include "mailbox_set.h"

#include "query_text.h"

std::optional<KsMailboxSet> KsMailboxSet::fromPlist(plist::any_t const& value)
{
  if(value.index() == plist::kind_string)
    return mailbox(QString::fromStdString(std::get<std::string>(value)));
  if(value.index() != plist::kind_dictionary)
    return std::nullopt;
  auto const& dictionary = std::get<plist::dictionary_t>(value);
  // Without a string under "operator" the op stays empty, and KsMailboxSetString then joins the
  // sub-sets with " or ", as it does for "Any".
  KsMailboxSet result = combination(QString(), {});
  if(auto const op = dictionary.find("operator"); op != dictionary.end() && op->second.index() == plist::kind_string)
    result.op = QString::fromStdString(std::get<std::string>(op->second));
  if(auto const sub = dictionary.find("subSets"); sub != dictionary.end() && sub->second.index() == plist::kind_array)
    for(plist::any_t const& element : std::get<plist::array_t>(sub->second))
      if(std::optional<KsMailboxSet> read = fromPlist(element))
        result.subSets.push_back(std::move(*read));
  return result;
}

plist::any_t KsMailboxSet::toPlist() const
{
  if(!isDictionary)
    return uuid.toStdString();
  plist::dictionary_t dictionary;
  dictionary["operator"] = op.toStdString();
  plist::array_t sub;
  for(KsMailboxSet const& element : subSets)
    sub.push_back(element.toPlist());
  dictionary["subSets"] = std::move(sub);
  return dictionary;
}

QString KsMailboxSetString(KsMailboxSet const& set)
{
  if(!set.isDictionary)
    return KsQueryText::aliasReference(set.uuid);
  QString const joiner = set.op == "All" ? QStringLiteral(" and ") : QStringLiteral(" or ");
  QString result;
  for(KsMailboxSet const& sub : set.subSets) {
    QString const part = KsMailboxSetString(sub);
    if(part.isEmpty())
      continue;
    // The first part that is not empty opens the parenthesis, later ones add the joiner. "None"
    // over A, an empty combination and B gives "($'A'", skips the second, adds " or $'B'" and ends
    // as "!($'A' or $'B')".
    result += result.isEmpty() ? QStringLiteral("(") : joiner;
    result += part;
  }
  // Returning before the closing parenthesis and the "!" keeps an empty "None" from becoming a
  // lone "!)".
  if(result.isEmpty())
    return result;
  result += ')';
  if(set.op == "None")
    result = '!' + result;
  return result;
}

QString KsMailboxSetStringWithFilter(KsMailboxSet const* set, QString const& filter)
{
  if(!set)
    return filter;
  QString const string = KsMailboxSetString(*set);
  if(string.isEmpty())
    return string;
  if(filter.isEmpty())
    return string;
  return QStringLiteral("%1.filter(%2)").arg(string, filter);
}
