/*
 * Turns a property list of row actions into checked records and picks those that apply to a
 * message. The records are loaded on the first request and kept in the object, and so is one query
 * per distinct filter text, so asking for a row's actions again reads no file and builds no query.
 * Edge and filter are tested in the order of the list, which therefore decides the order of the
 * actions handed out.
 */
#include "row_actions.h"

#include <model/query_text.h>
#include <toolkit/resources.h>
#include <toolkit/typed_dictionary.h>

#include <algorithm>
#include <cstdio>

namespace dict = vez::toolkit::dict;

std::vector<std::string> const& KsMessageListCommandNames()
{
  // Selectors are compared with these names as whole strings, colon included: "archive:" is
  // accepted and "archive" is not.
  static std::vector<std::string> const names = {
    "reply:", "replyAll:", "replySender:", "replyList:", "forwardMessage:", "forwardAsAttachment:",
    "redirectMessage:", "editAsNewMessage:", "openMessages:", "markAsRead:", "markAsUnread:",
    "toggleReadState:", "toggleFlag:", "clearFlag:", "switchColoredFlag:", "toggleTag:", "toggleMuteState:",
    "markAsJunk:", "markAsNotJunk:", "moveToJunk:", "archive:", "deleteMessages:", "expungeMessage:",
    "cancelDeletion:", "saveAttachments:", "removeAttachments:", "copyAsLink:", "printDocument:",
    "performSearchBasedOnSelectedMessages:",
  };
  return names;
}

std::vector<KsRowAction> KsRowActions::fromDictionary(plist::dictionary_t const& file)
{
  std::vector<KsRowAction> result;
  std::vector<std::string> const& commands = KsMessageListCommandNames();
  // A missing "actions" key counts as an empty list, and an entry that is not a dictionary is
  // passed over without a warning.
  for(plist::any_t const& value : dict::array_for_key(file, "actions").value_or(plist::array_t())) {
    plist::dictionary_t const* entry = std::get_if<plist::dictionary_t>(&value);
    if(!entry)
      continue;
    KsRowAction action;
    // Any other type, or none, puts the action on the trailing edge.
    action.leading = dict::string_for_key(*entry, "type") == QLatin1String("leading");
    action.label = dict::string_for_key(*entry, "label");
    action.labelSymbol = dict::string_for_key(*entry, "labelSymbol");
    action.color = dict::string_for_key(*entry, "color");
    action.destructive = dict::bool_for_key(*entry, "isDestructive");
    action.matchQuery = dict::string_for_key(*entry, "matchQuery");
    action.selector = dict::string_for_key(*entry, "selector").toStdString();
    if(action.label.isEmpty() || std::find(commands.begin(), commands.end(), action.selector) == commands.end()) {
      std::fprintf(stderr, "Warning: The row action '%s' names no message command ('%s'); it is left out.\n",
        action.label.toUtf8().constData(), action.selector.c_str());
      continue;
    }
    result.push_back(std::move(action));
  }
  return result;
}

std::vector<KsRowAction> KsRowActions::load()
{
  std::optional<plist::dictionary_t> const file = vez::toolkit::resources::dictionary("KsMessageListView/rowActions.plist", true);
  return file ? fromDictionary(*file) : std::vector<KsRowAction>();
}

std::vector<KsRowAction> const& KsRowActions::actions()
{
  // The flag, not the vector, says whether loading was done, so an empty result is not loaded
  // again and a list given to the constructor is never replaced.
  if(!_loaded) {
    _actions = load();
    _loaded = true;
  }
  return _actions;
}

bool KsRowActions::matches(QString const& filter, KsMessage const& message)
{
  auto found = _queries.find(filter);
  if(found == _queries.end()) {
    // Shared by all instances, so no two queries get the same number: the first is "rowAction1",
    // the next "rowAction2".
    static int made = 0;
    KsQuery::Ref query;
    if(KsQueryText::compiles(filter, "row action"))
      query = KsQuery::queryWithNameQueryFilter(QStringLiteral("rowAction%1").arg(++made), nullptr, filter);
    else
      std::fprintf(stderr, "Warning: The match query of a row action does not compile; the action is offered for every message.\n");
    // A null is stored too; without it a filter that does not compile would be tried and reported
    // again on the next call.
    found = _queries.emplace(filter, query).first;
  }
  return !found->second || found->second->containsBodyPart(message);
}

std::vector<KsRowAction> KsRowActions::actionsForMessage(KsMessage const& message, bool leading)
{
  std::vector<KsRowAction> result;
  for(KsRowAction const& action : actions()) {
    if(action.leading != leading)
      continue;
    if(!action.matchQuery.isEmpty() && !matches(action.matchQuery, message))
      continue;
    result.push_back(action);
  }
  return result;
}

std::vector<KsRowAction> KsRowActions::allActionsForMessage(KsMessage const& message)
{
  std::vector<KsRowAction> result = actionsForMessage(message, true);
  for(KsRowAction& action : actionsForMessage(message, false))
    result.push_back(std::move(action));
  return result;
}
