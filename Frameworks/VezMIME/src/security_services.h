#pragma once
// What the message model needs of the security layer (signing, encryption,
// verification), which lives in a framework above this one: the layer
// installs its implementation at start, and the model calls it through here.
// Without an installed layer every request fails with a detail entry.
#include <VezMIME/details.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class body_part_t;

// What the security analysis of a received message is asked to do.
namespace analyze {

using options_t = unsigned;
inline constexpr options_t kNone = 0x00;
inline constexpr options_t kVerify = 0x01;                   // verify signatures
inline constexpr options_t kDecrypt = 0x02;                  // decrypt, adding the cleartext as subparts
inline constexpr options_t kExpandTNEF = 0x04;               // expand TNEF attachments into subparts
inline constexpr options_t kAllowNetworkFetch = 0x08;        // trust evaluation may use the network
inline constexpr options_t kAllowAddingCertificates = 0x10;  // signers' certificates may be added
inline constexpr options_t kRecurse = 0x20;                  // every subpart as well
inline constexpr options_t kHeaders = 0x40;                  // check the address headers for spoofing

// Results that arrive after the analysis returned (an outside OpenPGP run):
// the body-part id, the details kind and the entries; main thread.
using callback_t = std::function<void(int, details::details_t, std::vector<std::map<std::string, std::string>> const&)>;

} // namespace analyze

namespace security {

// The signer of a CMS message as its trust was evaluated; what the
// certificate view shows.
struct trust_t {
  // DER: the signing certificate first, then the chain as far as it was built.
  std::vector<std::string> certificates;
  // The chain reached a trust anchor and the certificate may sign mail.
  bool trusted = false;
  // Why it is not trusted, in words; empty when it is.
  std::string failure;
};

class services_t {
public:
  virtual ~services_t() = default;

  // Opens the CMS message [data, data + size) (DER): decrypts enveloped data,
  // extracts signed content, verifies the signer against `address` (the
  // sender), with `detached_content` as the signed text of a detached
  // signature (`no_header_value` when there is none). Content is wanted when
  // there is no detached content and `output` is not `no_header_value`; it is
  // then put into `output` with its CRs removed. Every outcome is appended to
  // `entries`. Returns the signer's trust when `keep_trust` is set and one
  // signer was evaluated. Certificates are added to the user's store only with
  // `add_certificates`; none is ever fetched over the network, so
  // `network_fetch` is only recorded in the step log.
  virtual std::shared_ptr<trust_t> cms_decrypt(std::string const& address, char const* data, std::size_t size,
    std::string const& detached_content, std::string& output, details::entries_t& entries, bool keep_trust,
    bool network_fetch, bool add_certificates) = 0;

  // Signs (a detached signature) or encrypts `content` (CR LF line ends)
  // with S/MIME for the sender (`no_header_value`: none) and the recipients;
  // exactly one of `sign` and `encrypt` is set. On success `output` gets the
  // DER message. The outcome is appended to `entries`: "#priority" "signed"
  // or "encrypted" on success, a problem priority otherwise. The default
  // fails with such an entry.
  virtual bool cms_encrypt(std::string const& sender, bool sign, bool encrypt, std::vector<std::string> const& recipients,
    std::string const& content, std::string& output, details::entries_t& entries);

  // Runs gpg with the layer's fixed options followed by `arguments`, each one
  // argument of the program (no shell ever reads them), `input` on standard
  // input and, unless it is `no_header_value`, `detached_signature` as the
  // signature to verify the input against. Standard output goes into
  // `output`, standard error (the status lines) into `error_output`; the
  // status lines become entries checked against `sender` (`no_header_value`:
  // none). An OpenPGP signature entry may carry "#digest_algo". True when
  // gpg ran and exited with status 0. The default fails with an entry.
  virtual bool run_gpg(std::string const& sender, std::vector<std::string> const& arguments, std::string const& input,
    std::string const& detached_signature, std::string& output, std::string& error_output, details::entries_t& entries);

  // The gpg user id the user configured for the address, else the address
  // in angle brackets.
  virtual std::string map_address_to_gpg_name(std::string const& address);

  // The analysis of a received tree, as the options ask: decryption and TNEF
  // expansion add subparts, verification and the header checks write detail
  // entries. True when subparts were added; never with neither kDecrypt nor
  // kExpandTNEF. The default analyses nothing, for a layer without it.
  virtual bool analyze_body_part(body_part_t& part, analyze::options_t options, analyze::callback_t const& callback);
};

// False for an address or gpg user id that must never reach gpg: one that it
// could read as an option (a leading "-"), or that holds a quote or a
// control character.
bool is_safe_gpg_argument(std::string const& text);

// Replaces the installed layer (null uninstalls it); any thread.
void install_services(std::shared_ptr<services_t> services);
std::shared_ptr<services_t> installed_services();

} // namespace security

// `services_t::cms_encrypt` of the installed layer.
bool cms_encrypt(std::string const& sender, bool sign, bool encrypt, std::vector<std::string> const& recipients,
  std::string const& content, std::string& output, details::entries_t& entries);
// `services_t::run_gpg` of the installed layer.
bool run_gpg(std::string const& sender, std::vector<std::string> const& arguments, std::string const& input,
  std::string const& detached_signature, std::string& output, std::string& error_output, details::entries_t& entries);
// `services_t::map_address_to_gpg_name` of the installed layer.
std::string map_address_to_gpg_name(std::string const& address);

// `services_t::analyze_body_part` of the installed layer; without one nothing
// is analysed (false).
bool analyze_with_installed_services(body_part_t& part, analyze::options_t options, analyze::callback_t const& callback);

// `services_t::cms_decrypt` of the installed layer.
std::shared_ptr<security::trust_t> cms_decrypt(std::string const& address, char const* data, std::size_t size,
  std::string const& detached_content, std::string& output, details::entries_t& entries, bool keep_trust,
  bool network_fetch, bool add_certificates);
