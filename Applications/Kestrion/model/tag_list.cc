/*
 * Answers tag and spam-filter questions by asking KsController at the time of the call and caching
 * nothing here, so a changed tag list shows at the next call. Without a tags manager, lookups hand
 * back their input and lists come back empty.
 */
#include "tag_list.h"

#include "core_facade.h"
#include "message.h"

#include <controller/controller.h>
#include <controller/spam_filter_client.h>
#include <query/tags_manager.h>
#include <store/database.h>

#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>

namespace KsTagList {

std::vector<KsTag> tags()
{
  std::vector<KsTag> result;
  tags::manager_t* const manager = KsController::controller()->get_tags_manager();
  if(!manager)
    return result;
  for(size_t index = 0; index < manager->count(); ++index) {
    result.push_back({ QString::fromStdString(manager->value_for_key_at_index("displayName", index)),
      QString::fromStdString(manager->value_for_key_at_index("shortDisplayName", index)),
      QString::fromStdString(manager->value_for_key_at_index("serverKeyword", index)) });
  }
  return result;
}

QString keywordForName(QString const& word)
{
  // Builds a fresh copy of the whole list per call; if two names differ only in case, the earlier
  // tag wins, so "work" finds "Work".
  for(KsTag const& tag : tags())
    if(tag.displayName.compare(word, Qt::CaseInsensitive) == 0)
      return tag.serverKeyword;
  return word;
}

QString nameForKeyword(QString const& keyword)
{
  tags::manager_t* const manager = KsController::controller()->get_tags_manager();
  // The null test must come first, as the same expression then uses the manager.
  if(!manager || !manager->is_tag(keyword.toStdString()))
    return keyword;
  QString const name = QString::fromStdString(manager->get_tag_name(keyword.toStdString()));
  // A tag with an empty name shows its keyword instead.
  return name.isEmpty() ? keyword : name;
}

QString tagsText(KsMessage const& message)
{
  std::string const value = KsController::database()->get_header_string(message.msgID(), "##tags");
  // Tested before converting, so the no-value marker isn't shown as tags text.
  return is_no_header_value(value) ? QString() : QString::fromStdString(value);
}

plist::dictionary_t keyBindings()
{
  tags::manager_t* const manager = KsController::controller()->get_tags_manager();
  return manager ? manager->get_key_bindings() : plist::dictionary_t();
}

} // namespace KsTagList

namespace KsSpamScoring {

bool isAvailable()
{
  if(!vez::defaults::get_bool(ks::spam_filter_enabled_key))
    return false;
  ks::spam_filter_client_t* const client = KsController::controller()->get_spam_filter();
  return client && !dynamic_cast<ks::unavailable_spam_filter_t*>(client);
}

void evaluate(id_set_t const& ids, bool apply)
{
  if(!ids.empty() && isAvailable())
    KsController::controller()->evaluate_with_spamsieve(ids, apply);
}

} // namespace KsSpamScoring
