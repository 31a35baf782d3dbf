#pragma once
// What an account tells its manager about itself. Every account holds a plain
// pointer to its manager through this interface; each operation does nothing
// unless the manager overrides it. Main thread only.
#include <foundation/plist.h>

#include <cstdint>
#include <set>
#include <string>

namespace ks {

class account_t;

class account_callbacks_t {
public:
  virtual ~account_callbacks_t();

  // An outgoing account came online and may send.
  virtual void did_go_online(account_t* account);
  // Every action queued under the key has completed (the empty key is the
  // account itself).
  virtual void did_finish(account_t* account, std::string const& key);
  // An outgoing account ended its work for one message.
  virtual void did_finish(account_t* account, std::int32_t message_id);
  // Client-to-server work for these messages ended, successfully or not.
  virtual void did_finish(account_t* account, std::set<std::int32_t> const& message_ids);
  virtual void did_send_message(account_t* account, std::int32_t message_id);
  // An outgoing account refused to send the message and recorded why in its
  // "#smtp-protocol-error" (it lacks the signing or encryption it asked for).
  virtual void did_refuse_message(account_t* account, std::int32_t message_id, std::string const& reason);
  virtual void did_update_mailbox(account_t* account, plist::dictionary_t const& mailbox);
  virtual void did_synchronize_server_to_client(account_t* account);
  // The account applied its first complete mailbox list since it connected
  // while work waited for it: everything it has to do is planned again.
  virtual void did_list_mailboxes(account_t* account);
  virtual void did_add_mailbox(account_t* account, plist::dictionary_t const& mailbox);
  virtual void did_delete_mailbox(account_t* account, plist::dictionary_t const& mailbox);
  virtual void did_rename_mailbox(account_t* account, plist::dictionary_t const& mailbox);
  // The account stopped working until the user acts (see account_t::stop_reason).
  virtual void did_stop(account_t* account, std::string const& reason);
  // The account's settings changed: the manager saves its account file.
  virtual void did_change_config(account_t* account);
  virtual void did_change_standard_mailbox(account_t* account, std::string const& type);
  // The account's pool went from no active connection to one, and back.
  virtual void begin_account_activity(account_t* account);
  virtual void end_account_activity(account_t* account);
};

} // namespace ks
