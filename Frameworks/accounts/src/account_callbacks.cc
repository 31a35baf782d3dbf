/*
 * Gives each event an empty body, so a manager overrides just those it acts on and an account may
 * raise any of them without asking whether it is handled. What the caller must still check is the
 * pointer itself, which starts out null in account_t.
 */
#include "account_callbacks.h"

namespace ks {

account_callbacks_t::~account_callbacks_t() = default;
void account_callbacks_t::did_go_online(account_t*) {}
// The three overloads share one name: a subclass that declares one of them hides the others for
// calls made through the subclass type, while calls through this interface still reach all three.
void account_callbacks_t::did_finish(account_t*, std::string const&) {}
void account_callbacks_t::did_finish(account_t*, std::int32_t) {}
void account_callbacks_t::did_finish(account_t*, std::set<std::int32_t> const&) {}
void account_callbacks_t::did_send_message(account_t*, std::int32_t) {}
void account_callbacks_t::did_refuse_message(account_t*, std::int32_t, std::string const&) {}
void account_callbacks_t::did_update_mailbox(account_t*, plist::dictionary_t const&) {}
void account_callbacks_t::did_synchronize_server_to_client(account_t*) {}
void account_callbacks_t::did_list_mailboxes(account_t*) {}
void account_callbacks_t::did_add_mailbox(account_t*, plist::dictionary_t const&) {}
void account_callbacks_t::did_delete_mailbox(account_t*, plist::dictionary_t const&) {}
void account_callbacks_t::did_rename_mailbox(account_t*, plist::dictionary_t const&) {}
void account_callbacks_t::did_stop(account_t*, std::string const&) {}
void account_callbacks_t::did_change_config(account_t*) {}
void account_callbacks_t::did_change_standard_mailbox(account_t*, std::string const&) {}
void account_callbacks_t::begin_account_activity(account_t*) {}
void account_callbacks_t::end_account_activity(account_t*) {}

} // namespace ks
