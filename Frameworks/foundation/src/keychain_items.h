#pragma once
// Password items of the user's keyring, seen the way the keychain code expects
// them: internet passwords identified by protocol, server, account,
// authentication type and port, generic passwords identified by account and
// service, and four operations (look up, add, update, remove) that answer a
// status code instead of throwing.
//
// The status codes are the desktop platform's numbers, because the callers'
// messages quote them ("... (error code -25300)").
//
// The only real store is the freedesktop Secret Service (libsecret; GNOME
// Keyring or KWallet behind it). When it cannot be reached every operation
// fails with `status_not_available`: secrets are never written anywhere else.
// Tests may put a scripted backend in its place.
//
// Two schemas: "com.zorvath.Kestrion.InternetPassword" (protocol, server,
// account, authentication-type, port) and "com.zorvath.Kestrion.GenericPassword"
// (account, service), in the default collection over an encrypted session,
// plus our own "modified" attribute in microseconds, since the service dates
// items in whole seconds. The keyring tests run against a real GNOME Keyring
// in a private D-Bus session (tests/keychain/run-with-keyring).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keychain {

// A four-character protocol code, 'imap' read as a big-endian 32-bit number.
using protocol_t = std::uint32_t;

constexpr protocol_t four_char_code(char const (&code)[5])
{
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16)
    | (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

inline constexpr protocol_t protocol_imap = four_char_code("imap");
inline constexpr protocol_t protocol_smtp = four_char_code("smtp");
inline constexpr protocol_t protocol_ldap = four_char_code("ldap");

// The protocol's lower-case name ("imap"); empty for any other code.
std::string protocol_name(protocol_t protocol);

inline constexpr int status_success = 0;
inline constexpr int status_param = -50;                 // an attribute that cannot be stored (not UTF-8, NUL byte)
inline constexpr int status_user_canceled = -128;        // an unlock or create prompt was dismissed
inline constexpr int status_internal = -2070;            // the service answered with an error of its own
inline constexpr int status_not_available = -25291;      // no session bus or no Secret Service on it
inline constexpr int status_auth_failed = -25293;        // the keyring is locked and could not be unlocked
inline constexpr int status_no_such_keyring = -25294;    // the default keyring does not exist
inline constexpr int status_duplicate_item = -25299;
inline constexpr int status_item_not_found = -25300;

// A status code with, where the service gave one, its own explanation.
struct status_t {
  int code = status_success;
  std::string detail;

  bool ok() const { return code == status_success; }
};

// Our description of a status code; none for success and for codes we never
// produce.
std::optional<std::string> message_for_status(int code);

enum class item_class_t { internet_password, generic_password };

// The attributes that identify an item, or (with fields left out) a search for
// every item that has the given ones. Port 0 is a real port value: a search
// for all ports leaves the field empty.
struct identity_t {
  item_class_t item_class = item_class_t::internet_password;
  std::optional<protocol_t> protocol;
  std::optional<std::string> server;
  std::optional<std::string> account;
  std::optional<std::string> service;
  std::optional<std::int32_t> port;
  bool default_authentication = false;
};

// One item found by a look-up. The modification date is in seconds since 1970;
// the data is filled only when the look-up asked for it.
struct item_t {
  std::optional<double> modified;
  std::optional<std::int32_t> port;
  std::string data;
};

enum class match_limit_t { one, all };

class backend_t {
public:
  virtual ~backend_t() = default;

  // Items that have every attribute of the identity. Not finding any is
  // `status_item_not_found`.
  virtual status_t copy_matching(identity_t const& identity, match_limit_t limit, bool return_data, std::vector<item_t>& items) = 0;
  // A new item; `status_duplicate_item` when one with this identity exists.
  virtual status_t add(identity_t const& identity, std::string_view data) = 0;
  // New data (and modification date) for every item of the identity.
  virtual status_t update(identity_t const& identity, std::string_view data) = 0;
  // Deletes every item of the identity.
  virtual status_t remove(identity_t const& identity) = 0;
};

// The Secret Service of the session bus.
backend_t& secret_service();

// The backend the keychain functions use: the Secret Service unless a test has
// installed its own. Returns the previous one; nullptr restores the default.
backend_t& current_backend();
backend_t* set_backend(backend_t* backend);

} // namespace keychain
