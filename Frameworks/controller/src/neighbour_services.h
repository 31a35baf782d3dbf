#pragma once
// The managers of later frameworks that the controller owns and starts: the
// scripts manager (bundle scripts run on events and filter chains) and the
// LDAP directory manager. The controller holds them through these interfaces;
// their frameworks install a maker at start-up. Without a maker the slot stays
// empty: no scripts run and no directory is searched.
//
// Main thread only.
#include <VezMIME/event_callback.h>
#include <foundation/changes.h>
#include <foundation/flat_set.h>

#include <functional>
#include <memory>
#include <string>

class database_t;

namespace ks {

class controller_t;

class scripts_service_t : public event_callback_t {
public:
  // Reads the scripts of the folder ("Scripts" in the support folder).
  virtual void init(controller_t* controller, std::shared_ptr<database_t> const& database, std::string const& folder) = 0;
  // Runs the scripts registered for the event on the messages.
  virtual void old_handle_event(ks::flat_set<int32_t> const& message_ids, std::string const& event) = 0;
};

// Saves "LDAP.plist" through the controller's saving.
class ldap_service_t : public changes_t {
public:
  using changes_t::changes_t;
};

using scripts_maker_t = std::function<std::shared_ptr<scripts_service_t>()>;
// Made with the path of "LDAP.plist".
using ldap_maker_t = std::function<std::shared_ptr<ldap_service_t>(std::string const& settings_path)>;

// Installed once at start-up by the frameworks that build them; returns the
// previous maker.
scripts_maker_t set_scripts_maker(scripts_maker_t maker);
ldap_maker_t set_ldap_maker(ldap_maker_t maker);
scripts_maker_t const& scripts_maker();
ldap_maker_t const& ldap_maker();

} // namespace ks
