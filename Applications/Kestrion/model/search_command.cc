#include "search_command.h"

#include "core_facade.h"

#include <bundles/index.h>
#include <bundles/index_builder.h>
#include <bundles/bundle_command.h>
#include <bundles/locations.h>
#include <foundation/plist_cache.h>
#include <foundation/plist_writer.h>
#include <foundation/run_command.h>
#include <query/query_parser.h>
#include <query/query_text.h>
#include <rules/command_on_messages.h>
#include <store/database.h>

#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace KsSearchCommand {

char const* const UUID = "C5A1F699-D14A-4236-9E1F-2C9CF235EF8F";

namespace {

// The variable that hands the command the text searched for.
char const* const text_variable = "KS_SEARCH_TEXT";

} // namespace

namespace {

// The installed bundles; the shipped ones are indexed on first use when
// nothing installed an index before (the command must be found).
bundles::item_ptr search_item()
{
  vez::uuid_t const uuid(UUID);
  if(bundles::item_ptr item = bundles::lookup(uuid))
    return item;
  if(bundles::all_items().size() > 1)
    return nullptr;
  plist::cache_t cache(bundles::prune_dictionary);
  auto const [items, menus] = bundles::create_bundle_index(bundles::bundle_folders(), cache);
  bundles::set_index(items, menus);
  return bundles::lookup(uuid);
}

std::optional<QString> compile_problem(std::string const& text)
{
  query_parser::parse_error_t error;
  if(query::query_for_text(KsController::database()->query_manager, text, error))
    return std::nullopt;
  return QString::fromStdString(error.describe());
}

} // namespace

void prepare()
{
  // Saving a script syncs it to the disk, which can take longer than the
  // whole search on a busy disk: saved ahead, a search only finds it there.
  if(bundles::item_ptr const item = search_item())
    if(std::string const script = parse_command(item->plist()).command; !script.empty())
      process::saved_script(script);
}

std::optional<QString> problemWithFilter(QString const& filter)
{
  std::string const text = filter.toStdString();
  if(!query_parser::is_filter(text))
  {
    if(std::optional<QString> const problem = compile_problem(text))
      return problem;
    return QStringLiteral("it names mailboxes instead of testing messages");
  }
  if(std::optional<QString> const problem = compile_problem(text))
    return problem;
  // A filter that only reads alone (a trailing line comment swallows the
  // parenthesis after it) could change the filter it joins.
  if(compile_problem("(" + text + ") and (" + text + ")"))
    return QStringLiteral("it does not read as part of a longer filter");
  return std::nullopt;
}

std::optional<plist::dictionary_t> searchForAction(plist::dictionary_t const& action, QString* problem)
{
  std::string filter;
  if(!plist::get_key_path(action, "filter", filter))
  {
    std::fprintf(stderr, "Warning: Missing filter in search action (%s)\n", plist::to_s(action).c_str());
    if(problem)
      *problem = QStringLiteral("The search command answered without a filter.");
    return std::nullopt;
  }
  if(std::optional<QString> const why = problemWithFilter(QString::fromStdString(filter)))
  {
    std::fprintf(stderr, "Warning: Invalid filter in search action (%s): %s\n", plist::to_s(action).c_str(),
      why->toUtf8().constData());
    if(problem)
      *problem = QStringLiteral("The search could not be understood: %1.").arg(*why);
    return std::nullopt;
  }
  plist::dictionary_t search{ { "filter", filter }, { "type", "searchField" }, { "titleSymbol", "magnifyingglass" } };
  std::string title;
  if(plist::get_key_path(action, "title", title))
    search["title"] = title;
  return search;
}

std::optional<QString> problemWithText(QString const& text)
{
  if(text.contains(QChar(0)))
    return QStringLiteral("The search text holds a NUL character, which no message holds; nothing was searched for.");
  if(!text.isValidUtf16())
    return QStringLiteral("The search text holds half of a surrogate pair, which is no character; nothing was searched for.");
  // The kernel refuses to start a child with a longer environment string
  // ("NAME=value" and its NUL), whatever room the rest leaves.
  long const page = ::sysconf(_SC_PAGESIZE);
  qsizetype const limit = 32 * (page > 0 ? page : 4096) - qsizetype(std::strlen(text_variable)) - 2;
  qsizetype const bytes = text.toUtf8().size();
  if(bytes > limit)
    return QStringLiteral("The search text is too long to be handed to the search command (%1 bytes as UTF-8, %2 at most); "
      "nothing was searched for.").arg(bytes).arg(limit);
  return std::nullopt;
}

KsSearchAnswer run(QString const& text)
{
  KsSearchAnswer answer;
  if(std::optional<QString> const problem = problemWithText(text))
  {
    answer.problem = *problem;
    return answer;
  }
  bundles::item_ptr const item = search_item();
  if(!item)
  {
    std::fprintf(stderr, "Warning: The search command (%s) is not installed\n", UUID);
    answer.problem = QStringLiteral("The search command is not installed.");
    return answer;
  }

  KsController::setValueForEnvironmentVariable(text, QString::fromLatin1(text_variable));
  command::variables_t& environment = command::command_environment();
  command::variables_t const saved = environment;
  for(auto const& [name, value] : KsController::environmentVariables())
    environment[name] = value;
  plist::dictionary_t const result = command::run(KsController::controller(), item, id_set_t{});
  environment = saved;
  KsController::clearEnvironmentVariables();

  // A run that failed (the child could not start, ended in error or wrote
  // no answer) answers nothing at all; the command's own "nothing to search
  // for" is an empty list.
  plist::array_t const* const actions = plist::get_array(result, "actions");
  if(!actions)
    answer.problem = QStringLiteral("The search command failed or gave no answer.");
  else
  {
    for(plist::any_t const& entry : *actions)
    {
      auto const* const action = std::get_if<plist::dictionary_t>(&entry);
      std::string type;
      if(!action || !plist::get_key_path(*action, "type", type) || type != "search")
        continue;
      QString problem;
      if(std::optional<plist::dictionary_t> search = searchForAction(*action, &problem))
        answer.searches.push_back(std::move(*search));
      else
        answer.problem = problem;
    }
  }
  return answer;
}

} // namespace KsSearchCommand
