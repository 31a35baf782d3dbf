// Signing and encryption while a message is written (`re_sign_encrypt`): the
// structure is brought in line with the wanted security ("#security",
// "#security-protocol"), then the signature and ciphertext parts are filled
// by the security layer (security_services.h), and every outcome becomes an
// entry of kind `details::security_generation`. An entry that reports a
// problem puts the entries into the "security-generation-detail" header,
// which the SMTP client refuses to send: a message that could not be
// encrypted is written with its content in clear, but never sent.
#include "body_part.h"

#include "body_decode.h"
#include "generate.h"
#include "header_lookup.h"
#include "part_queries.h"
#include "security_services.h"
#include "which_mime_encoding.h"

#include <foundation/no_header_value.h>
#include <foundation/notification_center.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

std::string const protocol_openpgp = "OpenPGP";
std::string const protocol_smime = "S/MIME";

bool debug_security()
{
  return vez::defaults::get_bool("KsDebugSecurity");
}

bool debug_coalescer()
{
  static bool const value = vez::defaults::get_bool("KsDebugCoalescer");
  return value;
}

body_part_t& root_of(body_part_t& part)
{
  body_part_t* root = &part;
  while(root->parent)
    root = root->parent;
  return *root;
}

std::vector<std::string> addresses(body_part_t const& part, char const* path)
{
  std::vector<std::string> values;
  part.get_header_bodies(string_to_field_path(path), values);
  return values;
}

std::string with_crlf(byte_vector_t const& text)
{
  std::string result;
  result.reserve(text.size() + text.size() / 32);
  for(char const c : text)
  {
    if(c == '\n')
      result += '\r';
    result += c;
  }
  return result;
}

details::entry_t skip_entry(std::string const& description)
{
  return { { "description", description }, { "#hidden", "composer" }, { "#priority", "medium" } };
}

details::entry_t problem_entry(std::string const& description, std::string const& explanation)
{
  return { { "description", description }, { "explanation", explanation }, { "#priority", "high" } };
}

// The entry of a message that asked for S/MIME but has no sender to sign or
// encrypt as: without it the message would go out unsigned, or in clear.
details::entry_t no_sender_entry(bool signing)
{
  return problem_entry(signing ? "S/MIME: Failed to sign the message" : "S/MIME: Failed to encrypt the message",
    "The message has no sender address, so no certificate of yours could be used.");
}

bool is_problem(details::entry_t const& entry)
{
  auto const priority = entry.find("#priority");
  return priority == entry.end() || (priority->second != "signed" && priority->second != "encrypted");
}

// The gpg user ids of the addresses, or the first address that must not
// reach gpg (one it could read as an option, or holding quotes or control
// characters).
std::optional<std::string> refused_address(std::vector<std::string> const& list, std::vector<std::string>& names)
{
  for(std::string const& address : list)
  {
    std::string const name = map_address_to_gpg_name(address);
    if(!security::is_safe_gpg_argument(address) || !security::is_safe_gpg_argument(name))
      return address;
    names.push_back(name);
  }
  return std::nullopt;
}

// The arguments of an OpenPGP signing or encryption run; `refused` gets an
// address that must not reach gpg.
std::vector<std::string> gpg_arguments(body_part_t& part, std::string const& level, std::string& refused)
{
  body_part_t& root = root_of(part);
  std::vector<std::string> const to_cc = [&] {
    std::vector<std::string> list = addresses(root, "to.split.address");
    std::vector<std::string> const cc = addresses(root, "cc.split.address");
    list.insert(list.end(), cc.begin(), cc.end());
    return list;
  }();
  std::vector<std::string> const bcc = addresses(root, "bcc.split.address");
  std::string const sender = root.get_header("from.address", no_header_value);
  bool const encrypting = level != "sign";
  bool const signing = level == "sign" || level == "signAndEncrypt";

  std::vector<std::string> arguments = { "--textmode", "--armor" };
  auto add_all = [&](char const* option, std::vector<std::string> const& list) {
    std::vector<std::string> names;
    if(std::optional<std::string> const bad = refused_address(list, names))
    {
      refused = *bad;
      return;
    }
    for(std::string const& name : names)
      arguments.insert(arguments.end(), { option, name });
  };
  if(encrypting)
  {
    add_all("--recipient", to_cc);
    add_all("--hidden-recipient", bcc);
  }
  if(!is_no_header_value(sender))
  {
    if(encrypting && std::find(to_cc.begin(), to_cc.end(), sender) == to_cc.end())
      add_all("--recipient", { sender });
    if(signing)
      add_all("--local-user", { sender });
  }
  if(part.trust_keys_once && encrypting)
    arguments.insert(arguments.end(), { "--trust-model", "always" });
  arguments.push_back(level == "sign" ? "--detach-sign" : "--encrypt");
  return arguments;
}

} // namespace

// ---------------------------------------------------------------------------
// Reconciliation

details::entries_t body_part_t::reconcile_security()
{
  if(!updated_headers.count("#security") && !updated_headers.count("#security-protocol"))
    return {};
  std::size_t const refused_before = details[details::security_generation].size();
  details::entries_t problems;
  change_security(problems);
  // Refused edits leave the structure short of what the user wanted: the
  // message is written from the model, with the header that stops sending.
  details::entries_t const& refused = details[details::security_generation];
  problems.insert(problems.end(), refused.begin() + static_cast<std::ptrdiff_t>(std::min(refused_before, refused.size())),
    refused.end());
  if(!problems.empty())
  {
    decode_if_possible(*this);
    header_begin = body_begin = body_end = nullptr;
  }
  return problems;
}

void body_part_t::change_security(details::entries_t& problems)
{
  std::string const want = get_header("#security", "none");
  std::string const protocol = get_header("#security-protocol", no_header_value);
  std::string have = get_security_level();
  std::string const have_protocol = get_security_protocol();
  if(debug_security())
    std::fprintf(stderr, "Setting security level/protocol: %s/%s (%s/%s)\n", want.c_str(), protocol.c_str(), have.c_str(),
      have_protocol.c_str());

  bool const known_want = want == "none" || want == "sign" || want == "encrypt" || want == "signAndEncrypt";
  if(!known_want || (want != "none" && protocol != protocol_openpgp && protocol != protocol_smime))
  {
    // A stored draft may hold anything; what the user wanted cannot be done,
    // so the message must not be sent as it is.
    if(want != "none" && is_no_header_value(protocol))
    {
      std::fputs("Fatal: Missing security protocol\n", stderr);
      std::abort();
    }
    problems.push_back(problem_entry("The wanted security of the message is unknown",
      "Security \"" + want + "\" with protocol \"" + protocol + "\" cannot be applied."));
    return;
  }

  if(have != "none" && have_protocol != protocol)
  {
    if(debug_security())
      std::fprintf(stderr, " Protocol changed (resetting message): %s != %s (%s > %s)\n", have_protocol.c_str(),
        protocol.c_str(), have.c_str(), want.c_str());
    if(have == "encrypt" || have == "signAndEncrypt")
      remove_encryption();
    if(have == "sign" || have == "signAndEncrypt")
      remove_signing();
    have = "none";
  }

  // The content part of an encrypted root, and the parts whose raw text must
  // go when its signature changes.
  auto content_part = [&]() -> body_part_t* {
    decode_if_possible(*this);
    if(protocol == protocol_smime)
      return subparts.empty() ? nullptr : &subparts.front();
    if(subparts.size() != 2)
      return nullptr;
    body_part_t& data = subparts.back();
    decode_if_possible(data);
    return data.subparts.empty() ? nullptr : &data.subparts.front();
  };
  auto drop_raw_text = [&] {
    header_begin = body_begin = body_end = nullptr;
    if(protocol == protocol_openpgp && subparts.size() == 2)
      subparts.back().header_begin = subparts.back().body_begin = subparts.back().body_end = nullptr;
  };
  auto sign_content = [&] {
    if(body_part_t* content = content_part())
    {
      content->sign(protocol);
      drop_raw_text();
    }
    else
      note_refused_edit("The content of the encrypted message was not signed: it is not at hand", mime_type());
  };

  if(have != want)
  {
    if(have == "sign")
      remove_signing();
    else if(have == "encrypt" && want != "signAndEncrypt")
      remove_encryption();
    else if(have == "signAndEncrypt")
    {
      if(want == "encrypt")
      {
        if(body_part_t* content = content_part())
        {
          content->remove_signing();
          drop_raw_text();
        }
      }
      else
      {
        remove_encryption();
        if(want == "none")
          remove_signing();
      }
    }

    if(want == "sign" && (have == "none" || have == "encrypt"))
      sign(protocol);
    else if((want == "encrypt" || want == "signAndEncrypt") && (have == "none" || have == "sign"))
      encrypt(protocol);
    if(want == "signAndEncrypt" && have != "signAndEncrypt")
      sign_content();
  }
  signed_before_encryption = want == "sign" || want == "signAndEncrypt";
}

details::entries_t body_part_t::set_aside_security_entries()
{
  if(has_details(details::security_generation))
  {
    if(security_entries.empty())
      security_entries = details[details::security_generation];
    details.erase(details::security_generation);
  }
  details::entries_t previous = std::move(security_entries);
  security_entries.clear();
  return previous;
}

// ---------------------------------------------------------------------------
// S/MIME encryption of an application/pkcs7-mime root

bool body_part_t::encrypt_smime_root(unsigned options)
{
  decode_if_possible(*this);
  // Without signing, the structure is written as it is: its content never
  // goes out in clear, a received ciphertext is kept. Only the structure
  // built for a draft is encrypted; an attached .p7m file (no subpart, or
  // not at the root) is written as it is.
  if(!(options & generate::re_sign_encrypt) || parent || subparts.size() != 1)
    return false;

  std::vector<std::string> recipients = addresses(*this, "to.split.address");
  std::vector<std::string> const cc = addresses(*this, "cc.split.address");
  recipients.insert(recipients.end(), cc.begin(), cc.end());
  std::vector<std::string> bcc = addresses(*this, "bcc.split.address");
  if(vez::defaults::get_bool("KsBccEncryptionCheckDisabled") && !bcc.empty())
  {
    std::fputs("Warning: Bcc recipients are not supported for S/MIME encrypted messages\n", stderr);
    recipients.insert(recipients.end(), bcc.begin(), bcc.end());
    bcc.clear();
  }

  body_part_t& content_part = subparts.front();
  byte_vector_t clear;
  content_part.generate_rfc822(options, clear);
  std::string const content = with_crlf(clear);
  security_entries = content_part.security_entries;
  decoded_body.clear();
  if(has_canonical_text)
  {
    canonical_text.clear();
    is_canonicalized = has_canonical_text = false;
  }

  bool encrypted = false;
  std::string const sender = get_header("from.address", no_header_value);
  if(!bcc.empty())
  {
    security_entries.push_back({ { "description", "Bcc recipients are not currently supported for S/MIME encrypted messages." },
      { "bcc", text::join(bcc, ",") }, { "#priority", "medium" },
      { "#buttons", "[{\"action\":\"moveBccToCc:\",\"title\":\"Move to Cc\"}]" } });
  }
  else if(is_no_header_value(sender))
    security_entries.push_back(no_sender_entry(false));
  else if(options & generate::autosaving)
    security_entries.push_back(skip_entry("Skipped S/MIME encryption while autosaving"));
  else
  {
    std::string output;
    encrypted = cms_encrypt(sender, false, true, recipients, content, output, security_entries);
    if(encrypted)
      decoded_body.assign(output.begin(), output.end());
  }
  set_details(details::security_generation, security_entries);
  if(!encrypted)
    decoded_body = std::move(clear);
  is_decoded = true;
  // DER needs base64; the clear fallback whatever its text needs.
  std::string const encoding = which_mime_encoding(decoded_body.data(), decoded_body.data() + decoded_body.size(), "application",
    "pkcs7-mime", 0);
  if(get_header_lowercased("content-transfer-encoding", "7bit") != encoding)
    set_header("content-transfer-encoding", encoding == "7bit" ? no_header_value : encoding);
  return true;
}

// ---------------------------------------------------------------------------
// multipart/signed and multipart/encrypted

bool body_part_t::sign_or_encrypt_multipart(unsigned options, byte_vector_t& signed_text)
{
  // Without signing, the structure is written as it is: a received
  // signature or ciphertext is kept, a content never goes out in clear.
  if(!(options & generate::re_sign_encrypt))
    return false;
  decode_if_possible(*this);
  if(subparts.size() != 2)
    return false;
  std::string const level = get_security_level();
  std::string const protocol = get_security_protocol();
  bool const pgp = protocol == protocol_openpgp;
  // Received structures of other shapes are written as they are.
  if(!pgp && !(protocol == protocol_smime && level == "sign"))
    return false;
  body_part_t& signature = subparts.back();
  if(level == "sign")
    subparts.front().mark_to_be_signed(true);
  if(level != "sign")
    decode_if_possible(signature);
  if(level != "sign" && signature.subparts.empty())
    return false;
  body_part_t& content_part = level == "sign" ? subparts.front() : signature.subparts.front();

  byte_vector_t clear;
  content_part.generate_rfc822(options, clear);
  std::string const content = with_crlf(clear);
  security_entries = content_part.security_entries;

  bool succeeded = false;
  std::string output;
  std::string const sender = root_of(*this).get_header("from.address", no_header_value);
  if(pgp)
  {
    std::string refused;
    std::vector<std::string> const arguments = gpg_arguments(*this, level, refused);
    if(!refused.empty())
    {
      // Each argument reaches gpg as one word, but one that starts with "-"
      // would still be read as an option.
      security_entries.push_back(problem_entry("OpenPGP: An address was not passed to gpg",
        "The address \"" + refused + "\" starts with \"-\" or holds quotes or control characters."));
      security_entries.back()["address"] = refused;
    }
    else if(options & generate::autosaving)
      security_entries.push_back(skip_entry("Skipped OpenPGP signing and/or encrypting while autosaving"));
    else
    {
      std::string error_output;
      std::size_t const before = security_entries.size();
      succeeded = run_gpg(sender, arguments, content, no_header_value, output, error_output, security_entries);
      // Its status lines may speak of success up to the moment gpg died; the
      // data part then holds the clear text, which must not go out.
      if(!succeeded && std::none_of(security_entries.begin() + static_cast<std::ptrdiff_t>(before), security_entries.end(), is_problem))
        security_entries.push_back(problem_entry("OpenPGP: gpg failed",
          "gpg ended with an error, so the message is not signed and/or encrypted."));
    }
    if(!security_entries.empty() && security_entries.back().count("#digest_algo"))
      update_content_type_micalg(*this, security_entries.back().at("#digest_algo"));
  }
  else
  {
    if(is_no_header_value(sender))
      security_entries.push_back(no_sender_entry(true));
    else if(options & generate::autosaving)
      security_entries.push_back(skip_entry("Skipped S/MIME signing while autosaving"));
    else
      succeeded = cms_encrypt(sender, true, false, {}, content, output, security_entries);
  }
  if(!parent)
    set_details(details::security_generation, security_entries);

  if(!succeeded)
    output = level == "sign" ? std::string() : std::string(clear.begin(), clear.end());
  std::string parameters = signature.get_header_lowercased("content-type.parameter", "");
  parameters = parameters.size() > 2 ? parameters.substr(2) : no_header_value;
  signature.set_body("application", signature.get_header_lowercased("content-type.subtype", "octet-stream"), parameters,
    output.data(), output.data() + output.size(), false);
  if(level == "sign")
    signed_text = std::move(clear);
  return level == "sign";
}

// ---------------------------------------------------------------------------
// The header and the notification

void body_part_t::update_security_detail(details::entries_t const& previous, details::entries_t const& problems)
{
  if(!parent && !problems.empty())
  {
    security_entries.insert(security_entries.end(), problems.begin(), problems.end());
    set_details(details::security_generation, security_entries);
  }
  std::string value = no_header_value;
  if(!parent && std::any_of(security_entries.begin(), security_entries.end(), is_problem))
  {
    auto const stored = details.find(details::security_generation);
    value = details::to_json(stored == details.end() || stored->second.empty() ? security_entries : stored->second);
  }
  if(get_header("security-generation-detail", no_header_value) != value)
    set_header("security-generation-detail", value);

  if(parent || security_entries == previous)
    return;
  if(debug_coalescer())
    std::fputs("Sending notification while generating message\n", stderr);
  notification_center::post("KsDidChangeDetails", { { "bodyPartID", std::to_string(unique_id) } });
  if(debug_coalescer())
    std::fputs("Did send notification while generating message\n", stderr);
}
