/*
 * Turns stored counter definitions into live counters for the icon and the tray, and into event
 * scripts that announce new mail. The constructor and the "KsDidUpdateCounters" notification share
 * one rebuild path, which replaces both counter lists and the scripts together. The toolkit's
 * controllers pull values through callbacks that read the current lists, so a change only has to
 * be signalled to them, not pushed. The destructor undoes these connections, since the callbacks
 * hold a plain pointer to this object.
 */
#include "application_icon_controller.h"

#include "counter.h"

#include <model/core_facade.h>
#include <model/observations.h>

#include <controller/controller.h>
#include <rules/scripts_manager.h>

#include <toolkit/application_icon.h>
#include <toolkit/resources.h>
#include <toolkit/sound_names.h>
#include <toolkit/status_bar_counters.h>

#include <foundation/user_defaults.h>

#include <cstdio>
#include <variant>

namespace {

// Once this key holds an array, neither the older key nor the shipped file is consulted.
char const definitions_key[] = "KsCounters2";
char const old_definitions_key[] = "KsCounters";

plist::array_t shipped_definitions()
{
  std::optional<plist::dictionary_t> const file = vez::toolkit::resources::dictionary("defaultCounters.plist");
  plist::array_t counters;
  // Without the file the array stays empty, which means no counters rather than an error.
  if(file)
    plist::get_key_path(*file, "counters", counters);
  return counters;
}

// The older settings with the shipped colours, place by place; nothing when
// they are missing or have a different number of entries.
std::optional<plist::array_t> migrated_definitions(plist::array_t const& shipped)
{
  std::optional<plist::any_t> const stored = vez::defaults::get(old_definitions_key);
  plist::array_t const* const old = stored ? std::get_if<plist::array_t>(&*stored) : nullptr;
  // Colours are matched by index alone, so four stored entries against five shipped ones give
  // nothing instead of a shifted pairing.
  if(!old || old->size() != shipped.size())
    return std::nullopt;
  plist::array_t migrated;
  for(std::size_t i = 0; i < old->size(); ++i) {
    plist::dictionary_t entry;
    plist::convert_to((*old)[i], entry);
    std::string color;
    // A shipped colour replaces one the entry already had; without it the entry is left as it was,
    // and KsCounter::color falls back to its own default if there is none.
    if(plist::get_key_path(shipped[i], "color", color))
      entry["color"] = color;
    migrated.push_back(std::move(entry));
  }
  return migrated;
}

// A missing key reads as false, so a definition has to ask for each place or notification
// explicitly.
bool flag_of(plist::dictionary_t const& definition, std::string const& key)
{
  return plist::get_boolean(definition, key, false);
}

} // namespace

plist::array_t KsApplicationIconController::counterDefinitions()
{
  if(std::optional<plist::any_t> const stored = vez::defaults::get(definitions_key)) {
    if(plist::array_t const* const array = std::get_if<plist::array_t>(&*stored))
      return *array;
    // A value of the wrong type is left stored and no migration is tried; the shipped counters
    // only stand in for it.
    std::fprintf(stderr, "Warning: The user default “%s” is no array of counters; the shipped counters are shown.\n", definitions_key);
    return shipped_definitions();
  }
  plist::array_t const shipped = shipped_definitions();
  if(std::optional<plist::array_t> migrated = migrated_definitions(shipped)) {
    // The new key is written before the old one is removed, so the settings are under at least one
    // key throughout; the next call returns from the first branch.
    vez::defaults::set(definitions_key, *migrated);
    vez::defaults::remove(old_definitions_key);
    return *migrated;
  }
  return shipped;
}

KsApplicationIconController::KsApplicationIconController()
{
  // A static initialiser runs once per process, however many controllers are made. The 10 matches
  // the fallback in maximum_menu_items (counter.cc).
  static bool const registered = [] {
    vez::defaults::register_defaults({ { "KsCounterMaximumNumberOfMenuItems", plist::any_t(int32_t(10)) } });
    return true;
  }();
  (void)registered;
  // Fills the lists before the sources below are set, so a source finds the counters from its
  // first call.
  didUpdateCounters();
  // Reads the member list at each call, so a rebuild needs no new source. The values' menus hold
  // their counter weakly and do not keep a replaced one alive.
  VezApplicationIconController::shared().set_data_source([this] {
    std::vector<vez::toolkit::counter_t> values;
    for(std::shared_ptr<KsCounter> const& counter : _counters)
      values.push_back(KsCounter::value(counter));
    return values;
  });
  VezStatusBarCountersController::shared().set_data_source([this] {
    std::vector<vez::toolkit::counter_t> values;
    for(std::shared_ptr<KsCounter> const& counter : _statusBarCounters)
      values.push_back(KsCounter::value(counter));
    return values;
  });
  _observation = KsObserve::notification(QStringLiteral("KsDidUpdateCounters"), [this](plist::dictionary_t const&) { didUpdateCounters(); });
}

KsApplicationIconController::~KsApplicationIconController()
{
  // Cancelled first, so that no notification can start a rebuild while the rest is taken down.
  _observation.cancel();
  VezApplicationIconController::shared().set_data_source({});
  VezStatusBarCountersController::shared().set_data_source({});
  // Counters are shared and may outlive this object, and their change callback captures it;
  // dropping the queries stops those calls.
  for(auto* list : { &_counters, &_statusBarCounters })
    for(std::shared_ptr<KsCounter> const& counter : *list)
      counter->resetQuery();
  if(auto* const scripts = dynamic_cast<scripts::manager_t*>(KsController::controller()->scripts_manager.get()))
    for(vez::uuid_t const& uuid : _scriptUUIDs)
      scripts->remove_script(uuid);
}

void KsApplicationIconController::didUpdateCounters()
{
  // The old counters report nothing more, whoever still holds one.
  for(auto* list : { &_counters, &_statusBarCounters })
    for(std::shared_ptr<KsCounter> const& counter : *list)
      counter->resetQuery();

  plist::array_t const definitions = counterDefinitions();
  // The new lists are built aside and moved in when complete. A definition with both flags yields
  // two independent counters with their own queries, such as "inDock:topRight" and
  // "inMenuBar:topRight".
  std::vector<std::shared_ptr<KsCounter>> dock, bar;
  for(plist::any_t const& element : definitions) {
    plist::dictionary_t const* const definition = std::get_if<plist::dictionary_t>(&element);
    if(!definition) {
      std::fprintf(stderr, "Warning: A counter that is no dictionary is skipped.\n");
      continue;
    }
    std::string position;
    plist::get_key_path(*definition, "position", position);
    auto changed = [this](KsCounter&) { counterDidChange(); };
    if(flag_of(*definition, "inDock"))
      dock.push_back(std::make_shared<KsCounter>(*definition, QStringLiteral("inDock:%1").arg(QString::fromStdString(position)), changed));
    if(flag_of(*definition, "inMenuBar"))
      bar.push_back(std::make_shared<KsCounter>(*definition, QStringLiteral("inMenuBar:%1").arg(QString::fromStdString(position)), changed));
  }
  _counters = std::move(dock);
  _statusBarCounters = std::move(bar);

  // Uses the same array as the counters above, so scripts and counters cannot come from different
  // definitions.
  registerScripts(definitions);
  // Signalled only after both lists are replaced, because the sources read them when asked.
  counterDidChange();
}

void KsApplicationIconController::registerScripts(plist::array_t const& definitions)
{
  // The cast gives null when there is no manager or it is of another type; the remembered
  // identifiers are then dropped and nothing is registered.
  auto* const scripts = dynamic_cast<scripts::manager_t*>(KsController::controller()->scripts_manager.get());
  if(scripts)
    for(vez::uuid_t const& uuid : _scriptUUIDs)
      scripts->remove_script(uuid);
  _scriptUUIDs.clear();
  if(!scripts)
    return;
  for(plist::any_t const& element : definitions) {
    plist::dictionary_t const* const definition = std::get_if<plist::dictionary_t>(&element);
    // Skipped without a message, as didUpdateCounters has already warned about the same element.
    if(!definition)
      continue;
    bool const show = flag_of(*definition, "showNotifications");
    QString const sound = vez::toolkit::sound_string_for_key(*definition, "soundPath");
    if(!show && sound.isEmpty())
      continue;
    std::string position;
    plist::get_key_path(*definition, "position", position);
    // Made only for its mailbox and query string; its query goes with it.
    KsCounter notify(*definition, QStringLiteral("notify:%1").arg(QString::fromStdString(position)));
    // Null when the counter found no mailbox for its "set"; one bad definition is noted and the
    // others still register.
    QString const uuid = notify.mailboxUUID();
    if(uuid.isNull()) {
      std::fprintf(stderr, "Note: No notification for new mail in the unknown mailbox of the counter at “%s”.\n", position.c_str());
      continue;
    }
    plist::dictionary_t action = { { "type", std::string("notify") }, { "mailboxUUID", uuid.toStdString() } };
    // A counter with only a sound sends no "formatString" key at all.
    if(show) {
      std::string format;
      plist::get_key_path(*definition, "formatString", format);
      action["formatString"] = format;
    }
    if(!sound.isEmpty())
      action["soundPath"] = sound.toStdString();
    // The selection is the query string KsCounter builds from the definition, so a script picks
    // messages by the same filter as the counter shown.
    plist::dictionary_t const script = {
      { "name", "Notification for " + notify.mailboxName().toStdString() },
      { "events", plist::array_t{ std::string("account.synchronized") } },
      { "select", notify.queryString().toStdString() },
      { "actions", plist::array_t{ action } },
    };
    vez::uuid_t const registered = scripts->add_script(script);
    // Only identifiers of scripts that were really added are kept, since this list is what later
    // gets withdrawn.
    if(!registered.is_null())
      _scriptUUIDs.push_back(registered);
  }
}

void KsApplicationIconController::counterDidChange()
{
  // Both controllers are told whichever list the changed counter is in, as the callback does not
  // pass that on.
  VezApplicationIconController::shared().did_update_counter();
  VezStatusBarCountersController::shared().did_update_counter();
}

void KsApplicationIconController::showCounterMenu()
{
  // Index 0 needs at least one tray counter, hence the check.
  if(!_statusBarCounters.empty())
    VezStatusBarCountersController::shared().pop_up_status_item_menu(0);
}
