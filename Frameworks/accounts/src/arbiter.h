#pragma once
// The connection arbiter: one per account manager, shared by its accounts. It
// decides how many server connections may be open in all and per server,
// which work may start (one active connection per key), which keys may keep
// a persistent (IDLE) connection, and it disconnects one server or all of
// them. Accounts report every change of their connections to it in pairs
// (will_open / did_close, did_become_active / did_become_inactive,
// did_add_waiting_key / did_remove_waiting_key) and ask it before they start
// work or open a connection.
//
// A server is named by its identifier, the account's server URL; the empty
// identifier stands for all servers. Main thread only.
#include <cstdint>
#include <functional>
#include <string>

namespace ks::connection {

// Called with finished = false and the number of open connections while a
// disconnection goes on, and once with (true, 0) when it is complete.
using disconnect_callback_t = std::function<void(bool finished, std::uint64_t count)>;

class arbiter_t {
public:
  virtual ~arbiter_t() = default;

  virtual void did_create_connection(std::string const& identifier) = 0;
  virtual void did_release_connection(std::string const& identifier) = 0;
  virtual void will_open(std::string const& identifier) = 0;
  virtual void did_close(std::string const& identifier) = 0;
  // `connected` is what the account knew of the connection; no decision uses it.
  virtual void did_become_active(std::string const& identifier, std::string const& key, std::string const& second_key,
    bool persistent, bool connected) = 0;
  virtual void did_become_inactive(std::string const& identifier, std::string const& key, std::string const& second_key,
    bool persistent, bool connected) = 0;
  virtual void did_add_waiting_key(std::string const& identifier, std::string const& key, bool persistent) = 0;
  virtual void did_remove_waiting_key(std::string const& identifier, std::string const& key, bool persistent) = 0;
  // Raises (or lowers) the rank of a persistent key by the amount of work
  // the server had for it.
  virtual void did_handle_server_activity(std::string const& identifier, std::string const& key, std::int64_t amount) = 0;
  // Registers a key that wants a persistent connection; whether it may have one now.
  virtual bool allow_persistent_key(std::string const& identifier, std::string const& key) = 0;
  virtual void remove_persistent_key(std::string const& identifier, std::string const& key) = 0;
  // Whether a persistent connection is active on the key.
  virtual bool is_persistent(std::string const& identifier, std::string const& key) = 0;
  // Whether the server may use one more connection.
  virtual bool has_available_connection(std::string const& identifier) = 0;
  // Whether work with the key may start now (the second key is not looked at).
  virtual bool allow_key(std::string const& identifier, std::string const& key, std::string const& second_key) = 0;
  // allow_key, then has_available_connection.
  virtual bool allow_connection(std::string const& identifier, std::string const& key, std::string const& second_key) = 0;
  virtual std::uint64_t get_number_of_active_connections(std::string const& identifier, bool include_persistent) = 0;
  virtual std::uint64_t get_total_number_of_non_persistent_active_connections() = 0;
  // Whether an idle connection of the server should be closed at once.
  virtual bool should_disconnect_immediately(std::string const& identifier) = 0;
  // Takes one connection slot away from the server for a while; false when
  // none is left to take.
  virtual bool decrease_number_of_connections(std::string const& identifier) = 0;
  virtual void did_go_online(std::string const& identifier, std::string const& key) = 0;
  virtual void did_go_offline(std::string const& identifier, std::string const& key) = 0;
  // Disconnects one server; the callback hears (true, 0) once it is done.
  virtual void disable_identifier(std::string const& identifier, disconnect_callback_t callback) = 0;
  // Forgets a server's pending disconnection and its slot reductions.
  virtual void remove_identifier(std::string const& identifier) = 0;
  virtual bool is_disconnected(std::string const& identifier) = 0;
  // Disconnects all servers; only while some connection is open.
  virtual void disconnect(disconnect_callback_t callback) = 0;
  virtual bool is_disconnecting(std::string const& identifier) = 0;
  // Ends a disconnection of all servers and lets the accounts work again.
  virtual void cancel_disconnection() = 0;
};

} // namespace ks::connection
