#include <controller/controller.h>
#include <platform/main_thread.h>
#include <controller/address_list.h>
#include <controller/identity_accounts.h>
#include <controller/import.h>
#include <controller/network_monitor.h>
#include <controller/rebuild_handover.h>
#include <network/background_runner.h>

#include <accounts/account_manager.h>
#include <accounts/imap_account_manager.h>
#include <accounts/smtp_account_manager.h>
#include <accounts/source_callback.h>
#include <composition/signatures.h>
#include <query/controller.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <query/query_text.h>
#include <security/address_map.h>
#include <security/services.h>
#include <store/database.h>
#include <store/database_header_oracle.h>
#include <store/store_access.h>

#include <VezMIME/field_parser_registry.h>
#include <VezMIME/value_formatters.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/dispatch_timer.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/profiling_timer.h>
#include <foundation/user_defaults.h>
#include <platform/alert.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace ks {

namespace {

// How long the quit waits for the connection jobs it asked to stop: a stop
// breaks every wait on a socket at once, but a name lookup or a password
// request may hold a job a little longer.
constexpr std::chrono::seconds connection_stop_bound{10};

// The saves save_now makes while saves' completions report changes again.
constexpr int save_now_rounds = 3;

// Whether the quit should save again the changes its saves could not write
// (a full disk, say); no: quit all the same, and they are lost. Without a
// user the quit goes on, so a process nobody attends never loops.
bool ask_to_save_again_before_quitting()
{
  vez::alert::request_t request;
  request.level = vez::alert::level_t::stop;
  request.header = "Kestrion could not save your latest changes";
  request.message = "Changes to your messages and mailboxes could not be written to disk, which may be full. "
                    "If you quit now, they are lost. Make room on the disk, then try again.";
  request.buttons = { "Try Again", "Quit Anyway" };
  request.headless_response = vez::alert::second_button;
  return vez::alert::show(request) == vez::alert::first_button;
}

// A refused write of the settings drops its changes (the values fall back to
// what the file holds), so there is nothing left to try again: the quit says
// that they are gone.
void tell_settings_lost()
{
  vez::alert::request_t request;
  request.level = vez::alert::level_t::caution;
  request.header = "Kestrion could not save its settings";
  request.message = "Settings changed while Kestrion ran, such as the arrangement of its windows and lists, "
                    "could not be written to disk and are lost.";
  request.buttons = { "OK" };
  vez::alert::show(request);
}

account_manager_makers_t& makers()
{
  static account_manager_makers_t slot;
  return slot;
}

void changes_in_database(changes_t* object, void* context)
{
  static_cast<controller_t*>(context)->did_change(object);
}

std::string string_default(char const* key)
{
  return vez::defaults::get_string(key).value_or(std::string());
}

// The identities' view of the IMAP account manager; without a manager there
// is no account, which keeps every identity.
class manager_accounts_t : public identity_accounts_t {
public:
  explicit manager_accounts_t(account_manager_t* manager) : _manager(manager) { }
  size_t number_of_accounts() const override { return _manager ? _manager->accounts.size() : 0; }
  bool exists_server_url(std::string const& url) const override { return _manager && _manager->exists_server_url(url); }
  std::string get_standard_mailbox(std::string const& url, std::string const& type) const override
  {
    auto* const imap = dynamic_cast<imap_account_manager_t*>(_manager);
    return imap ? imap->get_standard_mailbox(url, type) : std::string(no_header_value);
  }

private:
  account_manager_t* _manager;
};

} // namespace

account_manager_makers_t set_account_manager_makers(account_manager_makers_t new_makers)
{
  std::swap(makers(), new_makers);
  return new_makers;
}

namespace {

std::shared_ptr<controller_t>& process_instance()
{
  static std::shared_ptr<controller_t> instance;
  return instance;
}

void release_process_instance()
{
  process_instance().reset();
}

} // namespace

controller_t* controller_t::create()
{
  std::shared_ptr<controller_t>& instance = process_instance();
  if(!instance)
    instance = std::make_shared<controller_t>();
  return instance.get();
}

controller_t::controller_t() = default;

controller_t::~controller_t()
{
  forget_taught_parsers();
  _network_monitor.reset();
  save_timer.reset();
  if(database)
    database->unsaved_bytes_over_limit = nullptr;
  columns.reset();
}

changes_callback_info_t controller_t::changes_callback_info()
{
  KS_MAIN_THREAD_ONLY();
  return { changes_in_database, this };
}

void controller_t::install_changes_callback(changes_t* object)
{
  if(object)
    object->set_changes_callback_info(changes_callback_info());
}

// --- life cycle --------------------------------------------------------------

void controller_t::init()
{
  KS_MAIN_THREAD_ONLY();
  init(vez::application_t::support("."));
  if(vez::defaults::get_bool("DebugSpamDetection"))
    std::fprintf(stderr, "SpamSieve %s on startup\n", vez::defaults::get_bool("SpamSieveEnabled") ? "enabled" : "disabled");
}

void controller_t::init(std::string const& support)
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer("controller init");
  // Every folder below is handed on from this one, and the store and the
  // saves tell their relative names from full paths by the leading "/".
  support_folder = path::absolute(support);
  if(is_no_header_value(support_folder))
  {
    std::fprintf(stderr, "Fatal: The support folder '%s' is no full path and the current folder cannot be read.\n",
      support.c_str());
    std::abort();
  }
  if(support_folder.back() != '/')
    support_folder += '/';

  loaded_field_parsers();
  // The message model analyses and generates through the security layer.
  security::install_services();

  path::make_dir(support_folder);
  // Files this user may not change would look damaged to what follows.
  store_access::wait_until_usable(support_folder);
  // Nothing in the folder changes before this process has it to itself: a
  // hand-over beside a running process would move its store from under it.
  atomic_saving::lock_folder(support_folder);
  ::controller::hand_over_pending_rebuild(support_folder);
  // After a hand-over no marker is left, and this only checks for them.
  atomic_saving::handle_markers(support_folder);
  // What the last completed save committed is on disk now: judge it.
  ::controller::hand_over_damaged_store(support_folder);

  database = std::make_shared<database_t>();
  database->set_changes_callback_info(changes_callback_info());
  database->init(support_folder);
  security::setup_gpg_smime_map(support_folder);
  make_messages_folder();
  warn_without_attributes();

  if(vez::defaults::get_bool("KsDebugGoogleLabels"))
    std::fprintf(stderr, "setting up tags manager: %p\n", static_cast<void*>(this));
  columns = make_columns();
  tags::manager_t* const tags = get_tags_manager();

  imap_account_manager = makers().imap ? makers().imap(tags) : std::make_shared<imap_account_manager_t>(tags);
  install_changes_callback(dynamic_cast<changes_t*>(imap_account_manager.get()));
  install_source_name_functions();
  smtp_account_manager = makers().smtp ? makers().smtp(nullptr) : std::make_shared<smtp_account_manager_t>();
  install_changes_callback(dynamic_cast<changes_t*>(smtp_account_manager.get()));

  identities_manager = std::make_shared<identities_manager_t>();
  install_changes_callback(identities_manager.get());

  install_field_functions();
  columns->add_columns();
  // After the columns, whose first form named unknown tags by their keyword.
  install_tags_functions();
  define_non_expunge_sets();
  init_atomic_saving();

  // The monitor lives and dies with this controller.
  _network_monitor = std::make_unique<::controller::network_monitor_t>([this](std::string const& status) {
    network_change_detected(status);
  });
  _network_monitor->start();
}

void controller_t::init_managers_1()
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer("init_managers_1");
  new_messages_query = database->query_manager.query_for_query_string("$Msgs");
  new_messages_query->add_report_change_callback("NewMessages", [this](query::id_set_ptr_t const& added, query::id_set_ptr_t const&) {
    did_register_new_messages(*added);
  }, query::query_t::deferred_callback);

  if(imap_account_manager)
  {
    imap_account_manager->init(database);
    source_callback = make_source_callback();
    imap_account_manager->source_callbacks.insert(source_callback);
  }

  _identity_accounts = std::make_unique<manager_accounts_t>(imap_account_manager.get());
  identities_manager->account_manager = _identity_accounts.get();
  identities_manager->database = database;
  identities_manager->load();

  define_all_messages_sets();
  update_blocking_query();

  // Messages a server accepted before a crash cut their archival short are
  // archived now, before anything is offered for sending again.
  complete_sent_messages();
  start_pending_rebuild();
}

void controller_t::init_managers()
{
  KS_MAIN_THREAD_ONLY();
  if(auto* const smtp = dynamic_cast<smtp_account_manager_t*>(smtp_account_manager.get()))
  {
    smtp->controller = this;
    smtp->imap_account_for_url = [this](std::string const& url) -> imap_account_t* {
      std::string path;
      imap_account_manager_t* const manager = imap_manager();
      return manager ? manager->account_for_url(url, path) : nullptr;
    };
  }
  if(smtp_account_manager)
    smtp_account_manager->init(database);
}

void controller_t::init_scripts_manager()
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer("init_scripts_manager");
  if(scripts_maker())
  {
    scripts_manager = scripts_maker()();
    scripts_manager->init(this, database, support_folder + "Scripts");
  }
}

bool controller_t::cleanup()
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer("Exiting");
  // The process-wide instance goes at exit, before the services its
  // accounts still use (the network's registries, made after the instance
  // while the core started) are torn down.
  if(this == process_instance().get())
  {
    static bool const registered = std::atexit(release_process_instance) == 0;
    (void)registered;
  }
  if(_network_monitor)
    _network_monitor->stop();
  if(new_messages_query)
    new_messages_query->remove_report_change_callback("NewMessages", query::query_t::deferred_callback);
  new_messages_query = nullptr;
  if(imap_account_manager && source_callback)
    imap_account_manager->source_callbacks.erase(source_callback);
  // A rebuild cut short goes on at the next start; no import thread
  // outlives the store.
  stop_rebuild();
  import::wait();
  // No connection job outlives the quit: the process tears OpenSSL down at
  // exit, under a job that may still be in a TLS handshake or an upload.
  // Their replies are not applied; what an upload sent is in its account's
  // log of uploads, and the next start finds it on the server.
  bool const stopped = connection::stop_jobs(connection_stop_bound);
  if(!stopped)
    std::fputs("Warning: A connection did not stop within 10 s of the quit\n", stderr);
  save_now();
  // The user must not leave believing everything was kept: what the disk
  // still refuses is tried again as long as they ask for it, while the
  // changes callbacks are still attached to report a failure again.
  while(save_pending() && ask_to_save_again_before_quitting())
    save_now();
  // The settings written on the way out (window and list state) are on disk
  // before the process ends, whichever way it ends after this.
  if(!vez::defaults::flush())
  {
    std::fputs("Warning: The user defaults could not all be saved at the quit\n", stderr);
    tell_settings_lost();
  }
  for(changes_t* object : { static_cast<changes_t*>(database.get()), dynamic_cast<changes_t*>(imap_account_manager.get()),
        dynamic_cast<changes_t*>(smtp_account_manager.get()), static_cast<changes_t*>(identities_manager.get()),
        static_cast<changes_t*>(signatures_manager.get()), static_cast<changes_t*>(blacklist_manager.get()),
        static_cast<changes_t*>(ldap_manager.get()) })
  {
    if(object)
      object->set_changes_callback_info({ });
  }
  return stopped;
}

// --- folders and named sets -------------------------------------------------------

void controller_t::make_messages_folder()
{
  std::string const link = support_folder + "Messages";
  if(path::exists(link) || ::access(link.c_str(), F_OK) == 0)
    return;
  path::make_dir(support_folder + "Messages.noindex");
  // A link that cannot be made leaves the messages reachable under their
  // folder's own name.
  if(::symlink("Messages.noindex", link.c_str()) != 0)
    std::fprintf(stderr, "Note: Cannot link %s to Messages.noindex\n", link.c_str());
}

void controller_t::define_non_expunge_sets()
{
  bool const keep_deleted = vez::defaults::get_bool("KsShowDeletedMessages") || string_default("KsDeleteBehavior") == "markAsDeleted";
  query::manager_implementation_t& aliases = database->query_manager.implementation();
  aliases.set_alias("NonExpunge", keep_deleted ? "$Msgs.filter(#imap-expunge !exists)"
                                               : "$Msgs.filter(#imap-expunge !exists and #flags.flag !=[x] '\\Deleted')");
  aliases.set_alias("NonExpungeBodyParts",
    "$Parts.filter(#root-body-part =[c] $NonExpunge.#body-part-id or #body-part-id =[c] $NonExpunge.#body-part-id)");
}

void controller_t::define_all_messages_sets()
{
  query::manager_implementation_t& aliases = database->query_manager.implementation();
  // The account manager defines the standard sets; until it has, they are empty.
  for(char const* name : { "Trash", "Junk", "TrashBodyParts", "JunkBodyParts" })
    aliases.get_or_initialize_alias(name);
  std::string const all = "($NonExpunge xor ($Trash or $Junk))";
  // The extra filter is the user's text from the settings: one that does not
  // compile is reported and left out.
  query::alias_query_t* filtered = nullptr;
  if(std::string const filter = string_default("KsAllMessagesFilter"); !filter.empty())
  {
    query_parser::parse_error_t error;
    filtered = query::set_alias_from_text(database->query_manager, "AllMessages", all + ".filter(" + filter + ")", error);
    if(!filtered)
      std::fprintf(stderr, "Warning: Ignoring KsAllMessagesFilter \u201C%s\u201D: not a query (%s)\n", filter.c_str(), error.describe().c_str());
  }
  if(!filtered)
    aliases.set_alias("AllMessages", all);
  aliases.set_alias("AllBodyParts", "$NonExpungeBodyParts xor ($TrashBodyParts or $JunkBodyParts)");
}

// --- managers -------------------------------------------------------------------

tags::manager_t* controller_t::get_tags_manager()
{
  KS_MAIN_THREAD_ONLY();
  return columns ? columns->get_tags_manager() : nullptr;
}

signatures::manager_t* controller_t::get_signatures_manager()
{
  KS_MAIN_THREAD_ONLY();
  if(!signatures_manager)
  {
    signatures_manager = std::make_shared<signatures::manager_t>(database->root_path);
    install_changes_callback(signatures_manager.get());
  }
  return signatures_manager.get();
}

addresses::manager_t* controller_t::get_blacklist_manager()
{
  KS_MAIN_THREAD_ONLY();
  if(!blacklist_manager)
  {
    blacklist_manager = std::make_shared<addresses::manager_t>(database, "blacklist");
    install_changes_callback(blacklist_manager.get());
  }
  return blacklist_manager.get();
}

ldap_service_t* controller_t::get_ldap_manager()
{
  KS_MAIN_THREAD_ONLY();
  if(!ldap_manager && ldap_maker())
  {
    ldap_manager = ldap_maker()(support_folder + "LDAP.plist");
    install_changes_callback(ldap_manager.get());
  }
  return ldap_manager.get();
}

// --- saving ---------------------------------------------------------------------

void controller_t::did_change(changes_t* object)
{
  KS_MAIN_THREAD_ONLY();
  changed_objects.insert(object);
  if(!save_timer)
    save_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, 5.0, vez::dispatch::qos_default, [this] { save(); });
}

void controller_t::save()
{
  KS_MAIN_THREAD_ONLY();
  // A change reported from here on starts the next timer.
  save_timer.reset();
  save_soon = false;
  database->prepare_for_save();
  std::set<changes_t*> objects;
  objects.swap(changed_objects);
  for(changes_t* object : objects)
  {
    if(!object->changed)
    {
      std::fprintf(stderr, "Error: Object claiming to have changed does not have changed-flag enabled: %s\n", object->name.c_str());
      std::abort();
    }
    object->changed = false;
    object->save(*atomic_saving);
  }
  if(vez::defaults::get_bool("KsSavingToDiskDisabled"))
  {
    // Nothing is written: counting again from here keeps the early save
    // from coming back at every message.
    database->unsaved_message_bytes = 0;
    return;
  }
  if(!atomic_saving->empty())
    atomic_saving::run_in_background(atomic_saving);
  else
    std::fputs("Warning: No files to save for atomic saving object.\n", stderr);
  init_atomic_saving();
}

void controller_t::save_now()
{
  KS_MAIN_THREAD_ONLY();
  // A save's completions can report changes again (a column job that came
  // back unwritten keeps its changes for a later save). The callers (the
  // quit among them) go on as if everything were on disk, so that later
  // save is made here, a few times at most. No later save may come: every
  // search file that is due is written now, not left for it.
  header_files::values_catch_up_t const catch_up;
  for(int round = 1; ; ++round)
  {
    if(save_timer)
      save();
    atomic_saving::wait_for_pending_saves();
    if(!save_timer)
      return;
    if(round == save_now_rounds)
      break;
  }
  std::fprintf(stderr, "Error: Changes are still unsaved after %d saves in a row\n", save_now_rounds);
}

void controller_t::init_atomic_saving()
{
  KS_MAIN_THREAD_ONLY();
  atomic_saving = std::make_shared<atomic_saving::atomic_saving_t>(support_folder);
  database->saving = atomic_saving;
  database->unsaved_message_bytes = 0;
  // A download that holds many unsaved message texts, or a few while no
  // save runs, is saved at the next turn of the main loop (outside the
  // store's scopes), not after the usual delay.
  database->unsaved_bytes_over_limit = [this] {
    if(save_soon)
      return;
    save_soon = true;
    save_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, 0.0, vez::dispatch::qos_default, [this] { save(); });
  };
}

} // namespace ks
