#pragma once
// A connection with a scripted action for the tests, and access to the state
// that the protocol clients and the transports keep to themselves.
#include <network/connection.h>
#include <network/transport_state.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ks {

class connection_test_access {
public:
  static bool decide_starttls(connection_t& c) { return c.decide_starttls_for_streams(); }
  static void remember_ports(connection_t& c, std::string tls, std::string starttls)
  {
    c.tls_port = std::move(tls);
    c.starttls_port = std::move(starttls);
  }
  // Puts a framer attempt in place whose verification ended as given.
  static int check_verification(connection_t& c, int verification_result, std::vector<std::string> lines)
  {
    auto nw = std::make_shared<detail::nw_data_t>();
    nw->verification_result = verification_result;
    *nw->tls_log = std::move(lines);
    c._nw = nw;
    return c.check_certificate_verification();
  }
  static std::size_t buffered(connection_t const& c) { return c._buffer_valid - c._buffer_position; }
  static void set_authenticated(connection_t& c) { c.authenticated = true; }
  // As after a completed handshake: for the choices that depend on the
  // link being encrypted, made on a replayed transcript.
  static void set_tls_active(connection_t& c) { c.tls_active = true; }
};

namespace test {

// Sets the transport of connections made while alive.
class transport_choice_t {
public:
  explicit transport_choice_t(bool framer) { set_use_nw_connection_for_testing(framer); }
  ~transport_choice_t() { set_use_nw_connection_for_testing(std::nullopt); }
};

class probe_connection_t : public connection_t {
public:
  explicit probe_connection_t(std::vector<std::string> ports = { "993", "143" })
  {
    default_ports = std::move(ports);
    username = "tester";
  }

  std::function<int(probe_connection_t&)> action;
  std::function<int(probe_connection_t&)> after_open; // the greeting and STARTTLS of a client
  bool idle_can_go_on = false;

  int run_action() override { return action ? action(*this) : result_code::success; }
  int attempt_connect() override
  {
    if(int const code = connection_t::attempt_connect())
      return code;
    if(after_open)
    {
      if(int const code = after_open(*this))
        return code;
    }
    return set_connected(true);
  }
  bool continue_after_ending_idle(std::size_t) override { return idle_can_go_on; }
  keychain::protocol_t get_protocol_type() const override { return keychain::protocol_imap; }

  void set_default_ports(std::vector<std::string> ports) { default_ports = std::move(ports); }
  void remember_starttls() { remember_starttls_port(); }
  void set_authenticated() { authenticated = true; }
  std::string log_text() const
  {
    std::string text;
    for(std::string const& line : get_log())
      text += line + "\n";
    return text;
  }
};

inline std::shared_ptr<probe_connection_t> make_probe(std::vector<std::string> ports = { "993", "143" })
{
  auto c = std::make_shared<probe_connection_t>(std::move(ports));
  c->set_hostname("127.0.0.1");
  c->logging_enabled = true;
  return c;
}

} // namespace test
} // namespace ks
