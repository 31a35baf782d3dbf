/*
 * Compares the protection stored with a draft against the MIME structure of its text.
 * wanted_protection reads the request, can_be_applied rejects unknown values, and
 * missing_protection picks one of four shape checks by level and protocol. Those checks look at
 * media types first and then at the first bytes of the body. They may decode parts of the message
 * passed in, so the caller's object can change.
 */
#include "outgoing_protection.h"

#include <store/database.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace ks::outgoing {

namespace {

std::string const smime = "S/MIME";
std::string const openpgp = "OpenPGP";

// The DER of a CMS ContentInfo starts with a SEQUENCE whose first member is
// the content type: these OIDs (tag, length, value), right after the
// SEQUENCE's tag and length (at most five bytes).
std::string_view const signed_data_oid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 11);
std::string_view const enveloped_data_oid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x03", 11);
std::string_view const auth_enveloped_data_oid("\x06\x0b\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x01\x17", 13);

// Decodes a leaf part on first use and returns a copy of the result. When decoding leaves nothing,
// the raw bytes are returned, and the callers' checks on the first bytes decide whether they will
// do.
std::string body_of(body_part_t& part)
{
  if(!part.is_decoded && part.subparts.empty() && part.body_begin && part.body_end)
    part.decode_body();
  if(!part.decoded_body.empty())
    return std::string(part.decoded_body.begin(), part.decoded_body.end());
  if(part.body_begin && part.body_end)
    return std::string(part.body_begin, part.body_end);
  return std::string();
}

bool is_cms(std::string const& der, std::string_view oid)
{
  // The least that can match is the tag byte 0x30, one length byte and the OID.
  if(der.size() < 2 + oid.size() || static_cast<unsigned char>(der[0]) != 0x30)
    return false;
  // The search is confined to the start, so the same bytes deeper in the content do not count.
  // With the header 30 82 05 10 the OID is found at 4; an offset below 2 would leave no room for
  // tag and length.
  std::string_view const start(der.data(), std::min<std::size_t>(der.size(), 7 + oid.size()));
  std::size_t const at = start.find(oid);
  return at != std::string_view::npos && at >= 2;
}

bool starts_with_armour(std::string const& text, std::string_view armour)
{
  // Blank space and line breaks before the armour are tolerated; a text of nothing else fails.
  std::size_t const first = text.find_first_not_of(" \t\r\n");
  return first != std::string::npos && std::string_view(text).substr(first).starts_with(armour);
}

// The two parts of a multipart/signed or multipart/encrypted root, parsed;
// null when it has another shape.
decltype(body_part_t::subparts)* two_parts(body_part_t& root)
{
  // A root not yet split into parts is decoded first. The returned pointer leads into `root` and
  // lives no longer than it.
  if(root.subparts.empty() && root.body_begin && root.body_end)
    root.decode_body();
  return root.subparts.size() == 2 ? &root.subparts : nullptr;
}

bool is_smime_signature(body_part_t& part)
{
  // The media type alone is not enough: an empty or foreign body under the right type fails in
  // is_cms.
  std::string const type = part.mime_type();
  return (type == "application/pkcs7-signature" || type == "application/x-pkcs7-signature")
    && is_cms(body_of(part), signed_data_oid);
}

bool has_smime_signature(body_part_t& root)
{
  // In multipart/signed the signature is the second part, hence back().
  auto* const parts = root.mime_type() == "multipart/signed" ? two_parts(root) : nullptr;
  return parts && is_smime_signature(parts->back());
}

bool has_openpgp_signature(body_part_t& root)
{
  auto* const parts = root.mime_type() == "multipart/signed" ? two_parts(root) : nullptr;
  return parts && parts->back().mime_type() == "application/pgp-signature"
    && starts_with_armour(body_of(parts->back()), "-----BEGIN PGP SIGNATURE-----");
}

bool has_smime_ciphertext(body_part_t& root)
{
  std::string const type = root.mime_type();
  if(type != "application/pkcs7-mime" && type != "application/x-pkcs7-mime")
    return false;
  // The same media type can also carry CMS data that is merely signed, so the content type inside
  // must be one of the two encrypted kinds.
  std::string const der = body_of(root);
  return is_cms(der, enveloped_data_oid) || is_cms(der, auth_enveloped_data_oid);
}

bool has_openpgp_ciphertext(body_part_t& root)
{
  // A missing protocol parameter reads as "" and fails the comparison.
  if(root.mime_type() != "multipart/encrypted"
    || root.get_header_lowercased("content-type.parameter.split.protocol", "") != "application/pgp-encrypted")
    return false;
  auto* const parts = two_parts(root);
  // The first part is the control part, the second holds the ciphertext.
  return parts && parts->front().mime_type() == "application/pgp-encrypted"
    && starts_with_armour(body_of(parts->back()), "-----BEGIN PGP MESSAGE-----");
}

// Any level other than the first two gets the last wording, so callers check can_be_applied first.
char const* participle(std::string const& level)
{
  if(level == "sign")
    return "signed";
  return level == "encrypt" ? "encrypted" : "signed and encrypted";
}

} // namespace

std::optional<protection_t> wanted_protection(database_t& store, std::int32_t message_id)
{
  std::string const level = store.get_header_string(message_id, "#security");
  if(!has_header_value(level) || level.empty() || level == "none")
    return std::nullopt;
  // A level without a protocol still counts as a request: the protocol becomes empty, which
  // can_be_applied refuses, so the message is not taken for an unprotected one.
  std::string const protocol = store.get_header_string(message_id, "#security-protocol");
  return protection_t{ level, has_header_value(protocol) ? protocol : std::string() };
}

bool can_be_applied(protection_t const& wanted)
{
  bool const known_level = wanted.level == "sign" || wanted.level == "encrypt" || wanted.level == "signAndEncrypt";
  return known_level && (wanted.protocol == smime || wanted.protocol == openpgp);
}

std::optional<std::string> missing_protection(body_part_t& text, protection_t const& wanted)
{
  // This must come first: the choices below treat any protocol other than S/MIME as OpenPGP and
  // any level other than "sign" as encryption.
  if(!can_be_applied(wanted))
    return "It asks for security \"" + wanted.level + "\" with the protocol \"" + wanted.protocol
      + "\", which cannot be applied.";
  std::string const asked = std::string("It was to be ") + participle(wanted.level) + " with " + wanted.protocol;
  // Reported problems outweigh the structure, so even a well-formed text is refused here.
  if(has_header_value(text.get_header("security-generation-detail", no_header_value)))
    return asked + ", but signing or encrypting it reported problems.";
  bool const smime_text = wanted.protocol == smime;
  // For "signAndEncrypt" just the ciphertext is looked for, as a signature inside it cannot be
  // seen without decrypting.
  bool const present = wanted.level == "sign" ? (smime_text ? has_smime_signature(text) : has_openpgp_signature(text))
                                              : (smime_text ? has_smime_ciphertext(text) : has_openpgp_ciphertext(text));
  if(present)
    return std::nullopt;
  // Reads, for example, "It was to be signed with S/MIME, but its text is not."
  return asked + ", but its text is not.";
}

std::optional<std::string> missing_protection(database_t& store, std::int32_t message_id, body_part_t& text)
{
  std::optional<protection_t> const wanted = wanted_protection(store, message_id);
  // Without a request `text` is not touched, so nothing gets decoded.
  return wanted ? missing_protection(text, *wanted) : std::nullopt;
}

} // namespace ks::outgoing
