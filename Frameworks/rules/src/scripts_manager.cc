// The scripts manager and its event scripts (scripts_manager.h).
#include "scripts_manager.h"
#include "action.h"
#include "message_actions.h"

#include <controller/controller.h>

#include <bundles/bundle_command.h>
#include <bundles/index.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <query/query_parser.h>
#include <query/set_query.h>
#include <store/database.h>

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <set>

namespace scripts {

// Registers event scripts and runs their actions on the messages they select. add_script turns a
// definition into one entry per event, with its select query and actions resolved up front;
// old_handle_event finds the entries of an event, narrows the ids through the select query and
// performs the actions. A script listening to its own selection also hangs a callback on its
// query, which leads back into old_handle_event for that script alone. init has to come before
// add_script, because the actions are built with the controller and the queries come from the
// database. It also reads the filter-chain table, which the scripts here do not use.
struct script_t {
  bundle_command_t definition;
  query::query_t* events = nullptr;
  query::query_t* select = nullptr;
  std::vector<action::action_ptr> actions;
};

// Held by shared pointer so that query callbacks can keep a weak one and tell whether the manager
// still exists.
class manager_implementation_t {
public:
  // Keyed by event name, in order of registration; a script naming several events has an entry
  // under each.
  std::map<std::string, std::vector<script_t>> scripts;
  std::set<vez::uuid_t> registered;
  // Scripts whose select query holds their change callback.
  std::map<vez::uuid_t, query::query_t*> callbacks;
};

namespace {

// Drops every cached filter result when the installed bundles change; made
// once per process and never unregistered.
class bundle_listener_t : public bundles::callback_t {
public:
  void bundles_did_change() override { clear_event_cache(); }
};

bool debug_scripts()
{
  return vez::defaults::get_bool("KsDebugScripts");
}

// A file that cannot be read as a table is named and left as it is; the
// chains loaded so far (the shipped ones) stay.
void load_event_filters(std::string const& file, plist::dictionary_t& table)
{
  if(is_no_header_value(file) || !path::exists(file))
    return;
  std::optional<plist::any_t> const content = plist::try_parse(path::content(file));
  auto const* const root = content ? std::get_if<plist::dictionary_t>(&*content) : nullptr;
  // The default iterator only fills the gap when there is no root; `has_events` tests the root
  // first, so it is never compared.
  auto const found = root ? root->find("events") : plist::dictionary_t::const_iterator();
  bool const has_events = root && found != root->end();
  auto const* const events = has_events ? std::get_if<plist::dictionary_t>(&found->second) : nullptr;
  if(!root || (has_events && !events))
  {
    std::fprintf(stderr, "Warning: Ignoring the filter chains of ‘%s’: %s\n", file.c_str(),
      !root ? "not a property list with a dictionary at its root" : "its “events” is not a dictionary");
    return;
  }
  // A readable file without "events" is no error and adds nothing.
  if(!events)
    return;
  for(auto const& [event, entry] : *events)
  {
    // Replaces the event's whole entry instead of merging into it, so a file loaded later
    // overrides an earlier one event by event.
    if(std::holds_alternative<plist::dictionary_t>(entry))
      table[event] = entry;
    else
      std::fprintf(stderr, "Warning: Ignoring the filter chain of the event “%s” in ‘%s’: not a dictionary\n", event.c_str(),
        file.c_str());
  }
}

} // namespace

manager_t::manager_t() : _implementation(std::make_shared<manager_implementation_t>())
{
  static bundle_listener_t* const listener = [] {
    auto* const made = new bundle_listener_t;
    bundles::add_callback(made);
    return made;
  }();
  (void)listener;
}

manager_t::~manager_t()
{
  // The callbacks capture this manager, so they are taken off their queries before it goes. The
  // name and the callback kind must match those given in add_script. The database is still held
  // while this runs.
  for(auto const& [uuid, query] : _implementation->callbacks)
    query->remove_report_change_callback(vez::to_s(uuid), query::query_t::deferred_callback);
}

void manager_t::init(ks::controller_t* controller, std::shared_ptr<database_t> const& database, std::string const&)
{
  _controller = controller;
  _database = database;
  // Emptied first, so a repeated init keeps no entries from an earlier reading.
  _event_filters.clear();
  load_event_filters(vez::application_t::resources("eventFilters.plist"), _event_filters);
  load_event_filters(vez::application_t::support(path::join("Resources", "eventFilters.plist")), _event_filters);
}

// Each refusal returns before anything is stored or any callback added, so a null result leaves
// the manager as it was.
vez::uuid_t manager_t::add_script(plist::any_t const& value)
{
  auto const* const script = std::get_if<plist::dictionary_t>(&value);
  plist::array_t const* const events = script ? plist::get_array(*script, "events") : nullptr;
  if(!events || events->empty())
  {
    std::fprintf(stderr, "Warning: No events found in command\n");
    return vez::uuid_t();
  }
  if(plist::get_boolean(*script, "disabled", false))
    return vez::uuid_t();

  bundle_command_t definition = parse_command(*script);
  // A script without a UUID gets a random one, because removal and the selection callback address
  // it by UUID and a null one means "every script" in old_handle_event.
  if(definition.uuid.is_null())
    definition.uuid = vez::uuid_t::random();
  vez::uuid_t const uuid = definition.uuid;
  if(_implementation->registered.contains(uuid))
    return vez::uuid_t();

  query::query_t* events_query = nullptr;
  query::query_t* select_query = nullptr;
  std::string select;
  plist::get_key_path(*script, "select", select);
  if(!select.empty() && _database)
  {
    // A bare condition is applied to the event's messages: "#source = 'a'" becomes
    // "$Events.filter(#source = 'a')". A full query is used as written.
    std::string const text = query_parser::is_filter(select) ? "$Events.filter(" + select + ")" : select;
    query::query_manager_t& queries = _database->query_manager;
    // The text comes from settings: one that does not compile is reported,
    // never allowed to end the program.
    if(queries.verify_query_string(text))
    {
      select_query = queries.query_for_query_string(text);
      query::query_t* const candidate = queries.query_for_query_string("$Events");
      // Kept only when "$Events" really is a set query, since old_handle_event writes the event's
      // ids into it.
      if(dynamic_cast<query::set_query_t*>(candidate))
        events_query = candidate;
    }
    else
    {
      std::fprintf(stderr, "Warning: Failed to parse select string: '%s'\n", text.c_str());
    }
  }

  std::vector<action::action_ptr> actions;
  if(plist::array_t const* const dictionaries = plist::get_array(*script, "actions"))
  {
    for(plist::any_t const& element : *dictionaries)
    {
      if(auto const* const dictionary = std::get_if<plist::dictionary_t>(&element))
      {
        // Elements that are no dictionary or that the parser refuses are left out; the script is
        // registered with the rest, even if none remain.
        if(action::action_ptr action = action::parse(_controller, *dictionary))
          actions.push_back(std::move(action));
      }
    }
  }

  for(plist::any_t const& element : *events)
  {
    auto const* const event = std::get_if<std::string>(&element);
    if(!event)
      continue;
    // Looking the UUID up first keeps it to one callback when both selection events are listed.
    if((*event == "selection.added" || *event == "selection.removed") && select_query
       && !_implementation->callbacks.contains(uuid))
    {
      // The lambda holds a bare `this`, so it checks this weak pointer before using it. A shared
      // pointer here would keep the implementation alive and make the check useless.
      std::weak_ptr<manager_implementation_t> const alive = _implementation;
      select_query->add_report_change_callback(vez::to_s(uuid),
        [this, alive, uuid](query::id_set_ptr_t const& added, query::id_set_ptr_t const&) {
          // Passing the UUID limits the event to this script; without it, a change in one script's
          // selection would run every script listening for "selection.added".
          if(added && !added->empty() && !alive.expired())
            old_handle_event(*added, "selection.added", uuid);
        },
        query::query_t::deferred_callback);
      _implementation->callbacks.emplace(uuid, select_query);
    }
    _implementation->scripts[*event].push_back(script_t{ definition, events_query, select_query, actions });
  }
  _implementation->registered.insert(uuid);
  return uuid;
}

void manager_t::remove_script(vez::uuid_t const& uuid)
{
  // The callback goes first, so the query no longer raises events for a script whose entries are
  // being erased. A UUID without callback or entries changes nothing.
  auto const callback = _implementation->callbacks.find(uuid);
  if(callback != _implementation->callbacks.end())
  {
    callback->second->remove_report_change_callback(vez::to_s(uuid), query::query_t::deferred_callback);
    _implementation->callbacks.erase(callback);
  }
  for(auto& [event, scripts] : _implementation->scripts)
  {
    auto const found = std::find_if(scripts.begin(), scripts.end(),
      [&](script_t const& script) { return script.definition.uuid == uuid; });
    if(found != scripts.end())
      scripts.erase(found);
  }
}

void manager_t::old_handle_event(ks::flat_set<int32_t> const& ids, std::string const& event)
{
  // The null UUID lets every script of the event run.
  old_handle_event(ids, event, vez::uuid_t());
}

void manager_t::old_handle_event(id_set_t const& ids, std::string const& event, vez::uuid_t const& uuid) const
{
  std::string const uuid_text = vez::to_s(uuid);
  vez::timer_t const timer(text::format("handle_event: %s (%s)", event.c_str(), uuid_text.c_str()));
  bool const debug = debug_scripts();
  if(debug)
    std::fprintf(stderr, "Event type “%s” (%s) for %zu messages\n", event.c_str(), uuid_text.c_str(), ids.size());
  auto const found = _implementation->scripts.find(event);
  if(found == _implementation->scripts.end())
    return;
  // A copy: an action may add or remove scripts.
  std::vector<script_t> const scripts = found->second;
  if(debug)
    std::fprintf(stderr, " %zu event-related scripts\n", scripts.size());
  // A script removed by an earlier action in this loop still gets its turn, since the loop walks
  // the copy.
  for(script_t const& script : scripts)
  {
    if(debug)
      std::fprintf(stderr, " Checking '%s'\n", script.definition.name.c_str());
    if(!uuid.is_null() && uuid != script.definition.uuid)
      continue;
    if(debug)
      std::fprintf(stderr, " Command found: %p\n", static_cast<void*>(script.select));

    id_set_t triggered;
    if(script.select)
    {
      // The event's ids stand in "$Events" while the select query is asked,
      // and the chain built on it is released again at once, so the next
      // event is never answered from a stale result.
      if(script.events)
        script.events->set_msg_ids_now(ids);
      // For ids 4 and 7 and a select that matches only 7, `triggered` ends up as just 7.
      for(int32_t const id : ids)
      {
        if(script.select->contains(id))
          triggered.insert(id);
      }
      if(script.events)
        script.events->clear_msg_ids_now();
    }
    else
    {
      triggered = ids;
    }
    if(debug)
      std::fprintf(stderr, " %zu messages triggered “%s”\n", triggered.size(), script.definition.name.c_str());
    // An event script acts on arriving mail by itself.
    action::automatic_scope_t const automatic;
    // Actions are performed in the order of the definition, even when nothing was triggered, so
    // each must accept an empty set.
    for(action::action_ptr const& action : script.actions)
    {
      if(debug)
        std::fprintf(stderr, " Action: %s\n", action->get_description().c_str());
      action->perform_action(triggered, nullptr);
    }
  }
}

} // namespace scripts

namespace rules {

void install_scripts_manager()
{
  // The maker returns a manager with no controller or database yet; init supplies them afterwards.
  ks::set_scripts_maker([] { return std::make_shared<scripts::manager_t>(); });
}

} // namespace rules
