#pragma once
// The submission server of this test binary (smtp_peer.py on Debian's
// aiosmtpd), started on first use on 127.0.0.1 and stopped when the binary
// ends (or dies: the server reads its end from its closed standard input and
// gets SIGTERM as the parent-death signal).
#include <test_support/shared_peer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ks::test {

struct received_message_t {
  std::string mail_from;
  std::string mail_options;
  std::vector<std::string> recipients; // "address options"
  std::string auth;                    // "mechanism login"
  bool tls = false;
  std::string data; // as received: dot-unstuffed, CR LF line ends
};

class smtp_peer_t {
public:
  static smtp_peer_t* shared();
  static std::string const& start_failure();

  std::uint16_t submission_port() const { return _ports[0]; } // plain, STARTTLS, AUTH after it
  std::uint16_t smtps_port() const { return _ports[1]; }      // TLS from the first byte
  std::uint16_t plain_port() const { return _ports[2]; }      // no TLS, AUTH in the clear
  std::string const& ca_file() const { return _ca_file; }

  // The users and their passwords, and the accepted XOAUTH2 tokens.
  static std::map<std::string, std::string> const& users();
  static std::map<std::string, std::string> const& tokens();

  // The messages received so far whose MAIL FROM is the address, in order.
  std::vector<received_message_t> messages_from(std::string const& sender) const;
  // Lines of the AUTH log written since `from` lines.
  std::vector<std::string> auth_log(std::size_t from = 0) const;
  // The commands a scripted sender has been left waiting on, one line each
  // ("RCPT <sender>", "DATA <sender>"), in the order the waits began.
  std::vector<std::string> held_commands() const;
  // From now on these mechanisms ("CRAM-MD5") are still offered and every
  // AUTH with one is answered 504, on every port; an empty list ends it.
  bool refuse_mechanisms(std::vector<std::string> const& mechanisms) const;

  ~smtp_peer_t();

private:
  friend class shared_peer_t<smtp_peer_t>;
  smtp_peer_t() = default;
  bool start(std::string& failure);

  std::string _root;
  std::string _ca_file;
  std::uint16_t _ports[3] = {};
  int _stdin = -1;
  int _pid = -1;
};

// Skips (or, under CI=true, fails) the calling test without the peer.
#define KS_REQUIRE_SMTP_PEER(variable) KS_REQUIRE_SHARED_PEER(ks::test::smtp_peer_t, variable, "The SMTP peer")

} // namespace ks::test
