#pragma once
// The peers of the account setup discovery tests, started once per binary
// on 127.0.0.1: nginx serving discovery documents over https with a CA of
// the run, and dnsmasq answering SRV, MX and CNAME records on a port of its
// own. Dovecot (test_support/dovecot.h) answers the probes. The discovery is
// pointed at them through its network overrides, so nothing leaves this
// machine.
#include <test_support/shared_peer.h>

#include <cstdint>
#include <string>

namespace ks::test {

class discovery_peers_t {
public:
  // Null, with the reason in `start_failure()`, when a peer did not start.
  static discovery_peers_t* shared();
  static std::string const& start_failure();

  std::uint16_t https_port() const { return _https_port; }
  std::uint16_t dns_port() const { return _dns_port; }
  // The CA of nginx's certificate, PEM.
  std::string const& ca_file() const { return _ca_file; }
  // The request lines nginx has logged so far ("GET /path HTTP/1.1 host").
  std::string access_log() const;

  ~discovery_peers_t();

private:
  friend class shared_peer_t<discovery_peers_t>;
  discovery_peers_t() = default;
  bool start(std::string& failure);
  bool make_certificate(std::string& failure);
  bool write_documents(std::string& failure);
  bool start_nginx(std::string& failure);
  bool start_dnsmasq(std::string& failure);

  std::string _root;
  std::string _ca_file;
  std::uint16_t _https_port = 0;
  std::uint16_t _dns_port = 0;
  int _nginx = -1;
  int _dnsmasq = -1;
};

// Skips (or, under CI=true, fails) the calling test without the peers.
#define KS_REQUIRE_DISCOVERY_PEERS(variable) KS_REQUIRE_SHARED_PEER(ks::test::discovery_peers_t, variable, "The discovery peers")

} // namespace ks::test
