/*
 * Parses X.509 certificates with OpenSSL, reads out their names, dates and uses, and scores them
 * for an address and a purpose. A certificate_t is a handle on a shared item_t that from_der,
 * from_pem or from_x509 fills before returning it; an empty handle gets a fixed answer from the
 * accessors. Scores start in analyze_addresses, gain or lose by key usage in certificate_match,
 * and are compared in get_best_certificate. OpenSSL keeps failed calls in a queue per thread, so
 * code here clears it after a call that may fail, or turns it into a log line in not_an_error.
 */
#include "certificate.h"

#include "openssl_types.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_set>

// The state that copies of a handle share. x509 and key are set before the handle leaves its
// factory function and are read without a lock afterwards; each cached value is written under its
// own once flag. The flags make the struct impossible to copy or move, so it is built in place
// with make_shared.
struct cf::certificate_t::item_t {
  security::openssl::x509_t x509;
  security::openssl::pkey_t key;
  std::once_flag addresses_once;
  std::vector<std::string> addresses;
  std::once_flag sha256_once;
  std::string sha256;
};

namespace {

using namespace security;

// Keys protected by a pass phrase are not ours to unlock: never prompt.
int no_pass_phrase(char*, int, int, void*)
{
  // A negative length makes the PEM reader give up on an encrypted key. A null callback would
  // instead select OpenSSL's default one, which asks on the terminal.
  return -1;
}

// The addresses collected so far, and a set of them, so that a certificate
// a sender fills with many thousands of names is read in linear time.
struct address_list_t {
  // The caller's vector, which must outlive this object. It keeps the order; the set only tells
  // what is already in it.
  std::vector<std::string>& addresses;
  // Starts with what the vector already holds, so a list that arrives filled gets no duplicates
  // either. It must be declared after `addresses`, because members are initialized in that order.
  std::unordered_set<std::string> seen{ addresses.begin(), addresses.end() };

  void add(std::string const& address)
  {
    if(seen.insert(address).second)
      addresses.push_back(address);
  }
};

// Goes by the stored length, not by a terminator, so a NUL inside the value stays in the string.
// The value must not be null.
std::string text_of(ASN1_STRING const* value)
{
  return std::string(reinterpret_cast<char const*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
}

// An address as the library's e-mail list takes it: an IA5 text, not empty,
// without NUL.
std::optional<std::string> listed_email(ASN1_STRING const* value)
{
  if(!value || ASN1_STRING_type(value) != V_ASN1_IA5STRING || ASN1_STRING_length(value) <= 0)
    return std::nullopt;
  std::string text = text_of(value);
  if(text.find('\0') != std::string::npos)
    return std::nullopt;
  return text;
}

// The e-mail addresses of the subject, then those of the alternative names,
// each once, in the certificate's order. The library's own list
// (X509_get1_email) sorts itself again for every address it adds, which
// takes seconds for twenty thousand names.
std::vector<std::string> certificate_emails(X509* certificate, GENERAL_NAMES const* names)
{
  std::vector<std::string> emails;
  address_list_t list{ emails };
  X509_NAME const* subject = X509_get_subject_name(certificate);
  // The search begins after the index it is given: -1 starts at the first entry, and passing the
  // last hit finds the next one. A negative result ends the loop.
  for(int i = X509_NAME_get_index_by_NID(subject, NID_pkcs9_emailAddress, -1); i >= 0;
      i = X509_NAME_get_index_by_NID(subject, NID_pkcs9_emailAddress, i))
  {
    if(std::optional<std::string> const email = listed_email(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))))
      list.add(*email);
  }
  // `names` is null when the certificate has no readable alternative names; then the subject's
  // addresses are all there is.
  for(int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i)
  {
    GENERAL_NAME const* name = sk_GENERAL_NAME_value(names, i);
    if(name->type != GEN_EMAIL)
      continue;
    if(std::optional<std::string> const email = listed_email(name->d.rfc822Name))
      list.add(*email);
  }
  return emails;
}

// Builds the address part of the score: 1 as the base, 8 for a match anywhere, 16 for one among
// the alternative names. A certificate that lists the address there gets 1 + 8 + 16 = 25. One with
// it in the subject alone gets 9, or 0 when a critical alternative name extension lists other
// names.
unsigned analyze_addresses(X509* certificate, std::string const& address, std::vector<std::string>& addresses)
{
  std::string const wanted = text::lowercase(address);
  unsigned result = 1;
  address_list_t list{ addresses };
  // Null here means that the extension is absent, cannot be decoded or occurs twice. The lookup by
  // position further down tells the first case from the others. The list is ours and is freed on
  // each way out.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  ERR_clear_error();
  for(std::string const& email : certificate_emails(certificate, names))
  {
    list.add(email);
    // A flag, not a count: a certificate that lists the address twice (in
    // two letter cases) still matches.
    if(text::lowercase(email) == wanted)
      result |= 8;
  }

  int const position = X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1);
  if(position < 0)
  {
    GENERAL_NAMES_free(names);
    return result;
  }
  bool const not_critical = !X509_EXTENSION_get_critical(X509_get_ext(certificate, position));
  // The extension exists but yields no names: the certificate is excluded, even if its subject
  // matched above.
  if(!names || sk_GENERAL_NAME_num(names) == 0)
  {
    GENERAL_NAMES_free(names);
    return 0;
  }
  bool matched = false;
  for(int i = 0; i < sk_GENERAL_NAME_num(names); ++i)
  {
    GENERAL_NAME const* name = sk_GENERAL_NAME_value(names, i);
    if(name->type != GEN_EMAIL)
      continue;
    // Takes the entry at its full length, without the checks of listed_email. `add` drops the
    // addresses that the first pass already found.
    std::string const email = text_of(name->d.rfc822Name);
    list.add(email);
    matched = matched || text::lowercase(email) == wanted;
  }
  GENERAL_NAMES_free(names);
  if(matched)
    return result | 16;
  // A critical extension is binding, so a list without the address excludes the certificate.
  // Otherwise the result stays 1, or 9 with a match in the subject.
  return not_critical ? result : 0;
}

// The key-usage bits in the extension's own order (bit 0, digitalSignature,
// is 1); the library keeps the first byte reversed. Absent: nullopt.
std::optional<uint32_t> key_usage(X509* certificate)
{
  // The flag is set when OpenSSL could decode the extension. An unreadable one gives nullopt too,
  // so callers ask has_key_usage_extension to tell it from an absent one.
  if(!(X509_get_extension_flags(certificate) & EXFLAG_KUSAGE))
    return std::nullopt;
  uint32_t const bits = X509_get_key_usage(certificate);
  uint32_t result = 0;
  for(unsigned i = 0; i < 8; ++i)
  {
    // keyEncipherment is bit 2: the library has it as 0x80 >> 2 = 0x20, and it becomes 1 << 2 = 4,
    // the value of kKeyEncipherment.
    if(bits & (0x80u >> i))
      result |= 1u << i;
  }
  // The ninth bit, decipherOnly, sits alone in the second byte, outside the reversed range, and
  // becomes 256.
  if(bits & 0x8000u)
    result |= 1u << 8;
  return result;
}

bool has_key_usage_extension(X509* certificate)
{
  return X509_get_ext_by_NID(certificate, NID_key_usage, -1) >= 0;
}

// Prints the certificate into memory and folds each run of blanks, tabs and line breaks into one
// space, so that it fits on one log line.
std::string one_line_dump(X509* certificate)
{
  openssl::bio_t const out(BIO_new(BIO_s_mem()));
  if(!certificate || !out || X509_print_ex(out.get(), certificate, XN_FLAG_ONELINE, 0) != 1)
  {
    ERR_clear_error();
    return "<failed>";
  }
  std::string dump;
  bool space = false;
  for(char ch : openssl::bio_text(out.get()))
  {
    bool const blank = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r';
    if(blank && !space)
      dump += ' ';
    else if(!blank)
      dump += ch;
    space = blank;
  }
  return dump;
}

// The first common name when there are several, converted to UTF-8 from whatever string type the
// certificate uses. Empty when there is none or it cannot be converted.
std::string common_name(X509_NAME const* name)
{
  int const position = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if(position < 0)
    return {};
  ASN1_STRING const* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, position));
  unsigned char* utf8 = nullptr;
  int const length = ASN1_STRING_to_UTF8(&utf8, value);
  if(length < 0)
  {
    ERR_clear_error();
    return {};
  }
  std::string result(reinterpret_cast<char const*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return result;
}

} // namespace

namespace cf {

certificate_t certificate_t::from_der(std::string const& der)
{
  certificate_t result;
  // The size is checked before parsing, which also keeps the cast to long in range.
  if(der.empty() || der.size() > max_certificate_size)
    return result;
  auto const* p = reinterpret_cast<unsigned char const*>(der.data());
  // d2i_X509 moves the pointer it is given, hence the local copy.
  openssl::x509_t x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if(x509)
  {
    result._item = std::make_shared<item_t>();
    result._item->x509 = std::move(x509);
  }
  return result;
}

certificate_t certificate_t::from_x509(void* x509)
{
  certificate_t result;
  // Takes a reference of its own, which the item releases later; the caller keeps its reference
  // and still has to free it. No size limit applies here, so certificates_in checks the size
  // before it calls.
  if(x509 && X509_up_ref(static_cast<X509*>(x509)) == 1)
  {
    result._item = std::make_shared<item_t>();
    result._item->x509.reset(static_cast<X509*>(x509));
  }
  return result;
}

certificate_t certificate_t::from_pem(std::string const& pem, bool with_key)
{
  certificate_t result;
  openssl::bio_t const input = openssl::memory_bio(pem.data(), pem.size());
  openssl::x509_t x509(input ? PEM_read_bio_X509(input.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
  // With a null output i2d_X509 only computes the DER length, so the limit is the same as in
  // from_der, whatever the size of the PEM text.
  if(!x509 || i2d_X509(x509.get(), nullptr) > static_cast<int>(max_certificate_size))
  {
    ERR_clear_error();
    return result;
  }
  result._item = std::make_shared<item_t>();
  result._item->x509 = std::move(x509);
  if(with_key)
  {
    // The first reader already stands behind the certificate. A second one starts at the beginning
    // again and finds the key on either side of it.
    openssl::bio_t const again = openssl::memory_bio(pem.data(), pem.size());
    openssl::pkey_t key(again ? PEM_read_bio_PrivateKey(again.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
    // A key of another certificate is dropped, but the certificate is still returned;
    // has_private_key tells the difference.
    if(key && X509_check_private_key(result._item->x509.get(), key.get()) == 1)
      result._item->key = std::move(key);
  }
  ERR_clear_error();
  return result;
}

bool certificate_t::has_private_key() const
{
  return _item && _item->key;
}

std::vector<std::string> certificate_t::addresses() const
{
  if(!_item)
    return {};
  // Only the list is wanted here, so the score and the address compared against do not matter. The
  // raw pointer suffices because this handle keeps the item alive during the call.
  std::call_once(_item->addresses_once, [item = _item.get()] { analyze_addresses(item->x509.get(), no_header_value, item->addresses); });
  return _item->addresses;
}

std::string certificate_t::sha256() const
{
  if(!_item)
    return no_header_value;
  std::call_once(_item->sha256_once, [item = _item.get()] {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 gives 32 bytes, hence 64 digits. A failure is cached as well, as the marker.
    if(X509_digest(item->x509.get(), EVP_sha256(), digest, &length) == 1)
      bytes_to_hex(digest, digest + length, item->sha256);
    else
      item->sha256 = no_header_value;
    ERR_clear_error();
  });
  return _item->sha256;
}

std::string certificate_t::serial() const
{
  if(!_item)
    return "<no certificate>";
  ASN1_INTEGER const* serial = X509_get0_serialNumber(_item->x509.get());
  if(!serial)
    return {};
  // OpenSSL stores the magnitude and keeps the sign in the type. The bytes 01 AB give "01AB", or
  // "-01AB" for a negative number.
  std::string result = ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER ? "-" : "";
  unsigned char const* bytes = ASN1_STRING_get0_data(serial);
  int const length = ASN1_STRING_length(serial);
  if(length == 0)
    return result + "00";
  bytes_to_hex(bytes, bytes + length, result);
  return result;
}

std::string certificate_t::der() const
{
  if(!_item)
    return {};
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself; it is copied and then freed here.
  int const length = i2d_X509(_item->x509.get(), &der);
  if(length <= 0)
  {
    ERR_clear_error();
    return {};
  }
  std::string result(reinterpret_cast<char const*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return result;
}

std::string certificate_t::pem() const
{
  openssl::bio_t const out(BIO_new(BIO_s_mem()));
  if(!_item || !out || PEM_write_bio_X509(out.get(), _item->x509.get()) != 1)
  {
    ERR_clear_error();
    return {};
  }
  return openssl::bio_text(out.get());
}

std::string certificate_t::subject_common_name() const
{
  return _item ? common_name(X509_get_subject_name(_item->x509.get())) : std::string();
}

std::string certificate_t::issuer_common_name() const
{
  return _item ? common_name(X509_get_issuer_name(_item->x509.get())) : std::string();
}

bool certificate_t::valid_at(int64_t seconds_since_1970) const
{
  if(!_item)
    return false;
  time_t now = static_cast<time_t>(seconds_since_1970);
  // X509_cmp_time returns 0 for a time it cannot read, which fails both tests. It counts an equal
  // time as earlier, so a certificate that runs from 1000 to 2000 is valid at 1000 and 1999 but
  // not at 2000.
  bool const valid = X509_cmp_time(X509_get0_notBefore(_item->x509.get()), &now) < 0
    && X509_cmp_time(X509_get0_notAfter(_item->x509.get()), &now) > 0;
  ERR_clear_error();
  return valid;
}

namespace {

// Without a key usage extension every use is allowed; with one that cannot
// be read, none.
bool usage_allows(X509* certificate, uint32_t uses)
{
  if(!certificate)
    return false;
  std::optional<uint32_t> const usage = key_usage(certificate);
  if(!usage)
    return !has_key_usage_extension(certificate);
  // One of the wanted uses is enough: usage 5 against 4 | 16 leaves 4, which is true.
  // certificate_match, in contrast, wants its whole purpose covered.
  return *usage & uses;
}

} // namespace

bool certificate_t::can_encrypt() const
{
  return usage_allows(static_cast<X509*>(x509()), kKeyEncipherment | kKeyAgreement);
}

bool certificate_t::can_sign() const
{
  return usage_allows(static_cast<X509*>(x509()), kDigitalSignature | kNonRepudiation);
}

// A borrowed pointer, valid while some handle still shares the item. Callers must not free it.
void* certificate_t::x509() const
{
  return _item ? _item->x509.get() : nullptr;
}

void* certificate_t::private_key() const
{
  return _item ? _item->key.get() : nullptr;
}

} // namespace cf

namespace security {

unsigned analyze_certificate_addresses(cf::certificate_t const& certificate, std::string const& address,
  std::vector<std::string>& addresses)
{
  auto* x509 = static_cast<X509*>(certificate.x509());
  return x509 ? analyze_addresses(x509, address, addresses) : 0;
}

unsigned analyze_certificate_addresses(std::string const& certificate, std::string const& address,
  std::vector<std::string>& addresses)
{
  // The temporary certificate may go after the call, since the addresses are stored as strings of
  // their own.
  return analyze_certificate_addresses(cf::certificate_t::from_der(certificate), address, addresses);
}

// The address score is the base, and a 0 there ends it. With the address among the alternative
// names (25), usage 3 for signing (+2) and e-mail protection (+4) the total is 31, the highest
// this function gives and less than the 32 of a preferred certificate.
certificate_match_t certificate_match(cf::certificate_t const& certificate, std::string const& address,
  key_usage_t usage)
{
  auto* x509 = static_cast<X509*>(certificate.x509());
  if(!x509)
    return 0;
  std::vector<std::string> scratch;
  certificate_match_t score = analyze_addresses(x509, address, scratch);
  if(score == 0)
    return 0;

  if(has_key_usage_extension(x509))
  {
    // A key usage that cannot be read allows nothing.
    std::optional<uint32_t> const bits = key_usage(x509);
    if(!bits || (usage & ~*bits) != 0)
      return 0;
    // Only the signing and key encipherment bits are compared. For signing, usage 3 leaves 1 and
    // earns the bonus; usage 5 leaves 5 and does not, so a dedicated certificate ranks higher.
    if((*bits & (kDigitalSignature | kKeyEncipherment)) == usage)
      score |= 2;
  }

  if(X509_get_ext_by_NID(x509, NID_ext_key_usage, -1) >= 0)
  {
    auto* purposes = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x509, NID_ext_key_usage, nullptr, nullptr));
    ERR_clear_error();
    if(purposes)
    {
      bool email = false, any = false;
      for(int i = 0; i < sk_ASN1_OBJECT_num(purposes); ++i)
      {
        int const nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(purposes, i));
        email = email || nid == NID_email_protect;
        any = any || nid == NID_anyExtendedKeyUsage;
      }
      EXTENDED_KEY_USAGE_free(purposes);
      // E-mail protection earns the bonus; "any purpose" alone keeps the score as it is; a list
      // with neither excludes the certificate.
      if(email)
        score |= 4;
      else if(!any)
        return 0;
    }
  }
  return score;
}

cf::certificate_t get_best_certificate(std::vector<candidate_t> candidates, log_t& log)
{
  if(candidates.empty())
    return {};
  // Read once per process; a later change of the default has no effect until restart.
  static bool const dump = vez::defaults::get_bool("KsDumpCertificates");
  log.push_back("Found " + std::to_string(candidates.size()) + " valid identity candidates");
  for(auto const& [score, certificate] : candidates)
  {
    log.push_back("   Score: " + std::to_string(score));
    if(dump)
      log.push_back("    " + one_line_dump(static_cast<X509*>(certificate.x509())));
  }
  // The sort must be stable: among equal scores the candidate that was added first wins, which
  // makes the order of the store's files decide.
  std::stable_sort(candidates.begin(), candidates.end(), [](candidate_t const& lhs, candidate_t const& rhs) {
    return static_cast<int32_t>(lhs.first) > static_cast<int32_t>(rhs.first);
  });
  return candidates.front().second;
}

// Appends to `out` and does not clear it; serial relies on this to keep its minus sign.
void bytes_to_hex(unsigned char const* first, unsigned char const* last, std::string& out)
{
  static char const digits[] = "0123456789ABCDEF";
  for(; first != last; ++first)
  {
    out += digits[*first >> 4];
    out += digits[*first & 0x0F];
  }
}

bool not_an_error(bool ok, std::string const& what, log_t& log)
{
  if(ok)
  {
    // Drops leftovers of earlier calls, which would otherwise show up in the message of a later
    // failure.
    ERR_clear_error();
    return true;
  }
  std::string message;
  unsigned long last = 0;
  // Bounded: the queue is a ring of sixteen entries.
  for(unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error())
  {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += (message.empty() ? "" : "; ") + std::string(text);
    // The queue hands out the oldest error first, so the code reported is that of the newest one,
    // or 0 when the queue was empty.
    last = code;
  }
  log.push_back(what + ": " + (message.empty() ? "Unknown error." : message) + " (Error code "
    + std::to_string(static_cast<long>(last)) + ".)");
  return false;
}

} // namespace security
