/*
 * Parses a DER-encoded CMS message, hands out its content when asked, and records each outcome as
 * a detail entry. Two arguments steer it: detached content means a separate signed text is to be
 * checked, while an output that is not `no_header_value` asks for the message's own content.
 * Enveloped data goes through `decrypt`, signed data through `signed_content`, and a sole signer
 * on to `evaluate_signer`. The work runs inside one immediately called lambda, so that every early
 * return still reaches the fallback entry and the debug printing behind it.
 */
#include "cms.h"
#include "debug_switch.h"

#include "certificate.h"
#include "certificate_store.h"
#include "openssl_types.h"
#include "security_state.h"
#include "signer_trust.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace security {

namespace {

void print(log_t const& log)
{
  for(auto const& line : log)
    std::fprintf(stderr, "%s\n", line.c_str());
}

// A text for the log: CR and LF visible, at most 200 bytes.
std::string loggable(std::string const& label, std::string const& value)
{
  // The number in parentheses counts the escaped text before the cut: the four bytes a, CR, LF, b
  // are reported as 6. The cut at 200 can fall between a backslash and its letter.
  std::string escaped;
  for(char ch : value)
  {
    if(ch == '\r')
      escaped += "\\r";
    else if(ch == '\n')
      escaped += "\\n";
    else
      escaped += ch;
  }
  std::string const shown = escaped.substr(0, 200);
  return " " + label + " (" + std::to_string(escaped.size()) + "): \"" + shown + (escaped.size() > 200 ? "..." : "") + "\"";
}

bool is_enveloped(int type)
{
  return type == NID_pkcs7_enveloped || type == NID_id_smime_ct_authEnvelopedData;
}

// The plaintext, decrypted with the first of the user's identities that the
// data was encrypted for.
std::optional<std::string> decrypt(CMS_ContentInfo* cms, log_t& log)
{
  std::shared_ptr<store::contents_t const> const contents = store::contents();
  // Tells two failures apart: false means that no identity with a key was a recipient, true that a
  // matching one failed and left its error in the log.
  bool tried = false;
  for(auto const& identity : contents->identities)
  {
    if(!identity.has_private_key())
      continue;
    // A fresh buffer for each identity, so that partial output of a failed attempt cannot precede
    // the plaintext of a later one.
    openssl::bio_t const out(BIO_new(BIO_s_mem()));
    if(!out)
      break;
    // The reason is read from the error queue below; a stale error left there could be taken for
    // this attempt's result.
    ERR_clear_error();
    if(CMS_decrypt(cms, static_cast<EVP_PKEY*>(identity.private_key()), static_cast<X509*>(identity.x509()), nullptr,
         out.get(), CMS_BINARY)
      == 1)
    {
      ERR_clear_error();
      return openssl::bio_text(out.get());
    }
    unsigned long const code = ERR_peek_last_error();
    // Not being a recipient is the normal case for a user with several identities, so it is passed
    // over without a log line. Any other error is logged, and the loop still goes on to the next
    // identity.
    if(ERR_GET_LIB(code) == ERR_LIB_CMS && ERR_GET_REASON(code) == CMS_R_NO_MATCHING_RECIPIENT)
    {
      ERR_clear_error();
      continue;
    }
    tried = true;
    not_an_error(false, " CMS_decrypt with " + identity.sha256(), log);
  }
  if(!tried)
    log.push_back(" No identity of the user can decrypt this message (Error code -25300.)");
  return std::nullopt;
}

// The content of signed data that carries it; none for a detached signature.
std::optional<std::string> signed_content(CMS_ContentInfo* cms)
{
  ASN1_OCTET_STRING** inner = CMS_get0_content(cms);
  if(!inner || !*inner)
    return std::nullopt;
  // Copied by length, since the content may hold NUL bytes and the octet string still belongs to
  // `cms`.
  return std::string(reinterpret_cast<char const*>(ASN1_STRING_get0_data(*inner)), ASN1_STRING_length(*inner));
}

std::string without_carriage_returns(std::string text)
{
  // Drops every CR, not just those before LF: "a\r\nb" becomes "a\nb", and "a\rb" becomes "ab".
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

} // namespace

std::shared_ptr<trust_t> cms_decrypt(std::string const& address, char const* data, std::size_t size,
  std::string const& detached_content, std::string& output, details::entries_t& entries, bool keep_trust,
  bool network_fetch, bool add_certificates)
{
  log_t log = { "S/MIME verify/decrypt", " Address: " + address };
  bool const detached = !is_no_header_value(detached_content);
  if(debug_security() && detached)
    log.push_back(loggable("Input string", detached_content));
  // `output` is an input here as well, so this must be read before anything is written to it.
  bool const content_wanted = !detached && !is_no_header_value(output);
  std::shared_ptr<trust_t> result;

  [&] {
    ERR_clear_error();
    // An oversized message leaves `input` null and so takes the same path as unreadable bytes. The
    // limit is inclusive: 536870912 bytes are still parsed, one more is refused.
    openssl::bio_t const input = size <= max_cms_size ? openssl::memory_bio(data, size) : nullptr;
    openssl::cms_t const cms(input ? d2i_CMS_bio(input.get(), nullptr) : nullptr);
    if(!cms)
    {
      // Bytes that are no CMS message at all (or far too many of them).
      if(content_wanted)
      {
        ERR_clear_error();
        add_smime_detail(entries, kDecryptionFailed);
      }
      else
      {
        // Adds no entry itself; the log becomes that of the fallback entry after the lambda if the
        // list is still empty.
        not_an_error(false, size <= max_cms_size ? " Reading the CMS message" : " Refusing a CMS message of " + std::to_string(size) + " bytes", log);
      }
      return;
    }
    log.push_back(" Read CMS message");

    // Declared outside the block because the signer check further down still reads the detached
    // content through both.
    openssl::bio_t memory, content;
    if(detached)
    {
      // Read through a buffer: the library copies a bare memory buffer into
      // one of its own, which it then fails to free on some error paths.
      memory = openssl::memory_bio(detached_content.data(), detached_content.size());
      content.reset(memory ? BIO_new(BIO_f_buffer()) : nullptr);
      if(!content)
      {
        log.push_back("Warning: Failed to create detached content");
      }
      else
      {
        BIO_push(content.get(), memory.get());
        log.push_back(" Setting detached content: " + std::to_string(detached_content.size()) + " bytes");
      }
    }

    int const type = OBJ_obj2nid(CMS_get0_type(cms.get()));
    if(content_wanted)
    {
      // Failures of single identities go into this copy, which ends up in the failure entry; the
      // main log gets just the summary lines.
      log_t content_log = log;
      log.push_back(" Looking for content");
      if(is_enveloped(type))
      {
        if(std::optional<std::string> plain = decrypt(cms.get(), content_log))
        {
          output = without_carriage_returns(std::move(*plain));
          log.push_back("  Found " + std::to_string(output.size()) + " bytes");
          add_smime_detail(entries, kDecrypted);
        }
        else
        {
          add_smime_detail(entries, kDecryptionFailed);
          entries.back()["log"] = text::join(content_log, "\n");
        }
      }
      else if(std::optional<std::string> found = type == NID_pkcs7_signed ? signed_content(cms.get()) : std::nullopt)
      {
        // Signed, not encrypted: the content is handed out, but nothing was
        // decrypted, so no entry says so; the signer's outcome follows.
        output = without_carriage_returns(std::move(*found));
        log.push_back("  Found " + std::to_string(output.size()) + " bytes");
      }
      else
      {
        log.push_back("  The message holds no content");
      }
      if(debug_security())
        print(content_log);
    }

    // Signed data that carries its own content vouches for that content
    // only, never for another text the message shows in its place.
    if(detached && type == NID_pkcs7_signed)
    {
      std::optional<std::string> const carried = signed_content(cms.get());
      // Line ends may differ between the two texts, so both are compared without CR: "a\r\nb" and
      // "a\nb" count as equal. On a mismatch the return skips the signer check, and the caller
      // gets a null trust.
      if(carried && without_carriage_returns(*carried) != without_carriage_returns(detached_content))
      {
        log.push_back(" The signed data holds other content than the signed part");
        add_smime_detail(entries, kInvalidSignature);
        entries.back()["from address"] = address;
        entries.back()["log"] = text::join(log, "\n");
        return;
      }
    }

    std::size_t signers = 0;
    // Other types have no signer list and keep zero, so neither branch below runs for them.
    if(type == NID_pkcs7_signed)
      signers = static_cast<std::size_t>(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())));
    log.push_back(" Number of signers: " + std::to_string(signers));
    if(signers == 1)
    {
      std::size_t const before = entries.size();
      log_t signer_log = log;
      signer_log.push_back(" Checking signer 0");
      // Nothing is fetched, allowed or not: see certificate_store.h.
      signer_log.push_back(" Network fetch allowed: " + std::to_string(network_fetch ? 1 : 0));
      std::shared_ptr<trust_t> trust = evaluate_signer(cms.get(), content.get(), address, add_certificates, signer_log, entries);
      // Without `keep_trust` the evaluation still adds its entries, but the trust object is
      // dropped and the function returns null.
      if(keep_trust)
        result = std::move(trust);
      // Guarantees that an entry for this signer exists, which the `entries.back()` below depends
      // on.
      if(entries.size() == before)
        add_smime_detail(entries, kVerificationError);
      if(entries.back().at("#priority") != "signed" && !signer_log.empty())
        entries.back()["log"] = text::join(signer_log, "\n");
      if(debug_security())
        print(signer_log);
    }
    else if(signers > 1)
    {
      add_smime_detail(entries, kUnverifiedSignature);
      entries.back()["explanation"] = "Failed to handle multiple signers. You can report this as a missing feature in Kestrion.";
    }
  }();

  // Catches the paths that added nothing, such as an unreadable message with no content wanted, or
  // signed data without signers. It looks at the whole list, including entries the caller passed
  // in.
  if(entries.empty())
  {
    add_smime_detail(entries, kVerificationError);
    entries.back()["log"] = text::join(log, "\n");
  }
  if(debug_security())
  {
    if(!output.empty() && !is_no_header_value(output))
      log.push_back(loggable("Output string", output));
    print(log);
  }
  return result;
}

} // namespace security
