#pragma once
// The SMTP submission client: greets the server, upgrades with STARTTLS,
// signs in with SASL and submits one stored message per action. The
// connection underneath (connection.h) owns the transport, TLS, timeouts,
// the protocol log and the connection-level result codes.
//
// The dialogue is one command and its whole reply at a time: no pipelining,
// no CHUNKING, no BODY parameter. The stored text goes out unchanged, 8-bit
// bytes included; only the blind-copy fields (and, with the user default
// `KsStripXMailerBeforeSending`, X-Mailer) are left out, line ends become
// CR LF and lines starting with "." are dot-stuffed.
//
// What a server is never given:
//  - a password through PLAIN or LOGIN, or an access token, over a link that
//    is not encrypted (only CRAM-MD5 keeps the password secret there);
//  - an account's OAuth2 access token through any mechanism but XOAUTH2;
//  - a MAIL FROM or RCPT TO address holding CR, LF, NUL, a blank outside
//    quotes or an angle bracket (taken from headers, such text could end the
//    command early or add parameters of its own);
//  - a line that continues an exchange the server has already refused (a
//    PLAIN or LOGIN secret after a refused AUTH command would end up in the
//    server's log of unknown commands).
// A mechanism the server refuses as such (504, 534, 538, or any refusal but
// 535 before the secret went out) gives way to the next one and is not taken
// for a wrong password.
// Once the message data has gone out, a missing final reply is never the
// kind of failure that the account retries on its own: the message may have
// been delivered, so the user decides. The action's unconfirmed marker, on
// the disk from before the final dot of the data until the server's answer
// (after a success: until the sent marker is), carries that over a crash.
//
// Result codes: the connection's (12 time-out, 13 stopped, ...) and
//   2     unparsable reply, no sender, message above the SIZE limit, no
//         recipients, refused recipients, an address that cannot be used in
//         a command, no usable authentication mechanism (none offered, or
//         every one refused by the server as a mechanism), an unconfirmed
//         marker that could not be saved (before the final dot; the
//         connection is closed);
//   5     TLS required but STARTTLS not offered;
//   6     no authentication offered on port 25, 587 or 465;
//   2000  a reply outside 4xx that was not expected, a missing reply to the
//         message data, and a sent marker that could not be saved after the
//         server accepted the message (permanent: never retried automatically);
//   2001  an unexpected 4xx reply (temporary);
//   2002  an address that needs SMTPUTF8 on a server without it;
//   2003  the message carries unresolved signing or encryption problems.
#include <network/connection.h>

#include <cstdarg>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class body_part_t;

namespace ks {

// What one server reply may make the client hold: real replies have a few
// dozen lines (an EHLO's extensions, a banner). More is unparsable, so that
// a server, or anyone on the line before STARTTLS, cannot make a reply grow
// until memory runs out.
namespace smtp_limit {
inline constexpr std::size_t max_reply_lines = 1000;
inline constexpr std::size_t max_reply_bytes = std::size_t(1) << 20;
} // namespace smtp_limit

namespace smtp_code {
inline constexpr int starttls_unavailable = 5;
inline constexpr int no_authentication = 6;
inline constexpr int permanent = 2000;
inline constexpr int temporary = 2001;
inline constexpr int address_needs_smtputf8 = 2002;
inline constexpr int unresolved_security = 2003;
} // namespace smtp_code

// One line of a server reply.
struct smtp_response_t {
  int code = 0;     // the leading decimal digits; 0 when there are none
  std::string text; // after the code and its " " or "-"

  static smtp_response_t from_line(std::string const& line);
};

class smtp_t : public connection_t {
  struct Private {
    explicit Private() = default;
  };

public:
  // One connection of an SMTP account; "587" and then "465" are its default
  // ports.
  static std::shared_ptr<smtp_t> create();
  explicit smtp_t(Private);
  ~smtp_t() override;

  int run_action() override;
  int attempt_connect() override;
  int authorize() override;
  // Says QUIT when connected, closes the connection and forgets what the
  // server announced; an open transaction stays marked for RSET.
  void disconnect() override;
  std::shared_ptr<connection_result_t> retrieve_and_reset_data() override;
  keychain::protocol_t get_protocol_type() const override;

  int do_ehlo_or_helo();
  // One whole mail transaction for the message.
  int send_message(body_part_t& message);

  // Reads one complete reply and checks that every line is of the expected
  // class (the hundreds digit).
  int read_response(int expected);
  int write_command_and_read_response(int expected, char const* format, ...) __attribute__((format(printf, 3, 4)));
  // The last `private_length` characters of the command are hidden in the log.
  int write_private_command_and_read_response(std::size_t private_length, int expected, char const* format, ...)
    __attribute__((format(printf, 4, 5)));

  std::vector<smtp_response_t> const& get_responses() const { return responses; }
  std::map<std::string, std::string> const& get_extensions() const { return extensions; }
  std::set<std::string> const& get_sasl_mechanisms() const { return sasl_mechanisms; }
  bool is_transaction_open() const { return transaction_open; }

  // Seconds to wait for the reply to the message data.
  std::uint64_t final_reply_timeout = 600;
  // How many times authentication asks for a secret before it gives up.
  std::size_t max_authentication_passes = 10;

private:
  int write_and_read(std::size_t private_length, int expected, char const* format, va_list args);
  int wait_for_greeting(bool starttls_mode);
  int negotiate_starttls();
  int authenticate_passes();
  int authenticate_with(std::string const& mechanism, std::string const& secret, bool& stop);
  int auth_xoauth2(std::string const& secret, bool& stop);
  int auth_cram_md5(std::string const& secret, bool& stop);
  int auth_plain(std::string const& secret, bool& stop);
  int auth_login(std::string const& secret, bool& stop);
  int mail_from(body_part_t& message, std::string& text);
  int recipients(body_part_t& message);
  int send_data(body_part_t& message, std::string const& text);
  // DATA, the text and the final reply; `answered` turns false when the
  // data went out and no reply to it was understood.
  int transfer_data(body_part_t& message, std::string const& text, std::string const& unconfirmed, bool& answered);
  int read_final_reply(bool& answered);

  std::vector<smtp_response_t> responses;
  std::map<std::string, std::string> extensions;
  std::set<std::string> sasl_mechanisms;
  bool transaction_open = false;
  // The mechanism being tried has sent the secret (a refusal after it may
  // be about the secret; before it, only about the mechanism).
  bool _secret_sent = false;
};

// Shortens an error text in place: beyond `max_bytes` bytes it is cut and
// "..." appended; then, at a line feed beyond `max_line_breaks`, likewise.
void truncate_text(std::string& text, std::size_t max_bytes, std::size_t max_line_breaks);

// Whether an address may stand between "<" and ">" of MAIL FROM or RCPT TO:
// not empty, no CR, LF, NUL, no blank or tab outside a quoted local part, no
// "<" or ">".
bool is_usable_envelope_address(std::string_view address);

} // namespace ks
