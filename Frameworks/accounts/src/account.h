#pragma once
// The base of the IMAP and SMTP accounts, in its first, narrow form: its pool
// of connections by key, the progress of a message from the connection that
// works on it, and the watch on its server's host.
//
// Main thread only.
#include <network/watch.h>
#include <query/controller.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace ks {

class connection_t;

class account_t : public account_progress_t {
public:
  account_t() = default;
  ~account_t() override;
  account_t(account_t const&) = delete;
  account_t& operator=(account_t const&) = delete;

  // The first connection working on the message answers; "-" when none is.
  std::string progress_for_message(int32_t message_id) override;
  std::string get_name() const override { return name; }

  // Unless the framer transport is in use (it follows the network itself):
  // reachability changes of the server's host go to did_change_state, and
  // watching starts.
  void setup_watch_callback();
  // Told of every change; nothing in the base.
  virtual void did_change_state(connection::state_t state);

  // The name the user gave the account.
  std::string name;
  std::string server_hostname;
  std::map<std::string, std::shared_ptr<connection_t>> connections;
  connection::watch_t watch;
};

} // namespace ks
