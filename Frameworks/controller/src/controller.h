#pragma once
// The core of the application: one object per process that starts the core
// in a fixed order, owns the store and every manager, defines the built-in
// named message sets and collects the managers' unsaved changes into one
// crash-safe save.
//
// Start-up, in this order (the shell calls the phases):
//   init(folder)       a pending rebuild is handed over (rebuild_handover.h),
//                      else an interrupted save is finished; the store opens;
//                      "Messages.noindex" and its link "Messages" exist; the
//                      address mappings of the security layer load; the
//                      computed columns, the tags manager, the account
//                      managers and the identities exist; "NonExpunge" and
//                      "NonExpungeBodyParts" are defined; saving is set up and
//                      the network is watched.
//   init_managers_1()  the account managers and the identities load;
//                      "AllMessages" and "AllBodyParts" are defined.
//   init_managers()    the SMTP side starts.
//   init_scripts_manager()
//   cleanup()          at exit: callbacks detached, everything saved and on disk.
//
// Saving. Every manager reports unsaved changes through its changes_t
// callback; the first report after a save starts a 5 s timer, and when it
// fires every object that reported writes its files into one multi-file save
// (foundation/atomic_saving.h), committed on the save queue. save_now()
// saves at once and waits until everything queued is on disk.
//
// What a crash loses: changes reported since the last save, that is at most
// the 5 s before the save starts, plus a save that had not passed its point
// of no return when the process died (the next start rolls it back). A save
// past that point is completed at the next start. Message files that the
// store writes when a message is added are part of the same save, so a
// message is in the store after a crash exactly when its save completed.
//
// The account managers: the controller holds them as `ks::account_manager_t`
// and talks to them through that base (accounts, arbiter). They are made by a
// maker that the accounts framework installs (set_account_manager_makers);
// without one the slots stay empty, and the identities see no account (so
// nothing is dropped from "Identities.plist").
//
// This class is the application's `controller_t`; the query layer's
// `::controller_t` (query/controller.h) is the narrow part of it that the
// computed columns see, held here as `columns`.
//
// Main thread only.
#include <controller/identities_manager.h>
#include <controller/neighbour_services.h>

#include <foundation/changes.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

class database_t;
class controller_t;

namespace atomic_saving {
class atomic_saving_t;
}
namespace query {
class query_t;
}
namespace tags {
class manager_t;
}
namespace vez::dispatch {
class timer_t;
}

namespace controller {
class network_monitor_t;
}

namespace ks {

class account_manager_t;
class identity_accounts_t;

class controller_t : public std::enable_shared_from_this<controller_t> {
public:
  // The process-wide instance, made on first use; its shared pointer is
  // released at exit.
  static controller_t* create();

  controller_t();
  // Releases in reverse order; never saves (cleanup does).
  virtual ~controller_t();
  controller_t(controller_t const&) = delete;
  controller_t& operator=(controller_t const&) = delete;

  // --- life cycle -------------------------------------------------------
  // init with the application's support folder.
  void init();
  void init(std::string const& support);
  void init_managers_1();
  void init_managers();
  void init_scripts_manager();
  void cleanup();

  // --- saving ----------------------------------------------------------
  // A manager reported unsaved changes.
  void did_change(changes_t* object);
  void save();
  void save_now();
  void init_atomic_saving();
  // The callback information every saved manager gets.
  changes_callback_info_t changes_callback_info();
  bool save_pending() const { return static_cast<bool>(save_timer); }

  // --- managers --------------------------------------------------------
  tags::manager_t* get_tags_manager();
  identities_manager_t* get_identities_manager() const { return identities_manager.get(); }
  ldap_service_t* get_ldap_manager();
  ::controller_t* get_columns() const { return columns.get(); }

  // --- network (controller_network.cc) ----------------------------------
  // Passes a change of the network to every account.
  void network_change_detected(std::string const& status);
  // Every IMAP and SMTP connection is closed.
  bool is_disconnected() const;
  // Closes every connection; the callback hears (all closed, a description
  // of what is still open) as connections close.
  void disconnect(std::function<void(bool all_closed, std::string const& description)> callback);

  std::shared_ptr<database_t> database;
  std::string support_folder;
  std::shared_ptr<atomic_saving::atomic_saving_t> atomic_saving;
  std::shared_ptr<vez::dispatch::timer_t> save_timer;
  std::set<changes_t*> changed_objects;
  query::query_t* new_messages_query = nullptr;
  std::shared_ptr<account_manager_t> imap_account_manager;
  std::shared_ptr<account_manager_t> smtp_account_manager;
  std::shared_ptr<ldap_service_t> ldap_manager;
  std::shared_ptr<scripts_service_t> scripts_manager;
  std::shared_ptr<identities_manager_t> identities_manager;
  // The computed columns, the tags manager and the accounts by server.
  std::unique_ptr<::controller_t> columns;

private:
  void define_non_expunge_sets();
  void define_all_messages_sets();
  void make_messages_folder();
  void install_changes_callback(changes_t* object);

  std::unique_ptr<identity_accounts_t> _identity_accounts;
  std::unique_ptr<::controller::network_monitor_t> _network_monitor;
};

// The account managers are made by the accounts framework; each maker gets
// the tags manager (IMAP) or null (SMTP). Returns the previous makers.
using account_manager_maker_t = std::function<std::shared_ptr<account_manager_t>(tags::manager_t* tags)>;
struct account_manager_makers_t {
  account_manager_maker_t imap;
  account_manager_maker_t smtp;
};
account_manager_makers_t set_account_manager_makers(account_manager_makers_t makers);

} // namespace ks
