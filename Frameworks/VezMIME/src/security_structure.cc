// The security structure of a message: reading the level and protocol of
// signed and encrypted MIME structures, building them for a message being
// composed (generation fills in the signature and ciphertext) and undoing
// them. Received mail can have any shape, so building and undoing refuse
// shapes they were not made for instead of trusting them.
#include "body_part.h"

#include "body_decode.h"
#include "byte_scan.h"
#include "generate.h"
#include "header_lookup.h"
#include "openpgp_armour.h"
#include "part_queries.h"
#include "security_services.h"
#include "transfer_encode.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <iterator>
#include <string_view>

namespace {

// Gives an empty body a pointer that is not null. Passed as both ends it is a range of zero bytes,
// while null body pointers mean that the part has no raw text.
char const empty_body[1] = { 0 };

// These names are what `get_security_protocol` returns and what `sign` and `encrypt` compare with.
// Both of those build S/MIME for any name other than exactly "OpenPGP".
std::string const openpgp = "OpenPGP";
std::string const smime = "S/MIME";
std::string const unknown = "Unknown";

// A part without a Content-Type subtype counts as "plain".
std::string subtype_of(body_part_t const& part)
{
  return part.get_header_lowercased("content-type.subtype", "plain");
}

bool is_signature_type(std::string const& mime_type)
{
  return mime_type == "application/pgp-signature" || mime_type == "application/pkcs7-signature"
    || mime_type == "application/x-pkcs7-signature";
}

// An empty range is blank too.
bool is_blank(char const* first, char const* last)
{
  for(char const* p = first; p != last; ++p)
  {
    if(*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v')
      return false;
  }
  return true;
}

// The setting is read once per process, so a change takes effect at the next start.
bool debug_decode_bug()
{
  static bool const value = vez::defaults::get_bool("KsDebugDecodeBug");
  return value;
}

void remove_if_present(body_part_t& part, std::string const& name)
{
  if(part.headers.count(name))
    part.set_header(name, no_header_value);
}

// What the content part keeps: the fields that belong to the part being
// wrapped move into the content.
void remove_content_headers(body_part_t& part)
{
  remove_if_present(part, "embedded-html");
  if(part.type() == "text")
  {
    for(char const* name : { "#unquoted", "#quoted", "#unquoted#lc", "#quoted#lc" })
      remove_if_present(part, name);
  }
}

// The header block without blanks at line ends and without empty lines.
std::string cleaned_header_block(char const* first, char const* last)
{
  // "Subject: a  \n\nTo: b" becomes "Subject: a\nTo: b\n": the last line gets its line end even
  // where the block had none.
  std::string block;
  for(char const* line = first; line < last;)
  {
    char const* eol = line;
    while(eol != last && *eol != '\n')
      ++eol;
    char const* end = eol;
    while(end != line && (end[-1] == ' ' || end[-1] == '\t'))
      --end;
    if(end != line)
    {
      block.append(line, end);
      block += '\n';
    }
    line = eol == last ? last : eol + 1;
  }
  return block;
}

// Every Content-Transfer-Encoding field of the block, with its continuation
// lines.
std::string without_transfer_encoding(std::string const& block)
{
  // Cuts those fields out: each pass copies what stands before the next field and goes on behind
  // it. When none is left, the field position is `last`, so the rest is copied and the loop ends.
  std::string result;
  char const* from = block.data();
  char const* const last = block.data() + block.size();
  for(;;)
  {
    auto const [field, end] = header_parser::locate_header("content-transfer-encoding", from, last);
    result.append(from, field);
    if(field == last)
      return result;
    from = end;
  }
}

// Only armour in its text makes a part inline OpenPGP: the detail entries a
// part carries (a draft's pre-send checks among them) say nothing about it.
bool holds_inline_openpgp(body_part_t& part)
{
  std::string const subtype = subtype_of(part);
  if(part.type() != "text" || (subtype != "plain" && subtype != "html"))
    return false;
  char const* const first = part.canonical_begin();
  return first && holds_openpgp_armour(std::string_view(first, static_cast<std::size_t>(part.canonical_end() - first)), subtype == "html");
}

} // namespace

// The refusing methods return nothing, so this entry is how a refusal shows. The list is copied,
// extended and set again as a whole, which keeps the entries already there.
void body_part_t::note_refused_edit(std::string const& description, std::string const& context)
{
  details::entries_t entries = details[details::security_generation];
  entries.push_back({ { "description", description }, { "context", context }, { "#priority", "high" } });
  set_details(details::security_generation, entries);
}

// ---------------------------------------------------------------------------
// Classification

std::string body_part_t::get_security_level()
{
  std::string const part_type = type();
  std::string const subtype = subtype_of(*this);
  if(part_type == "multipart")
  {
    if(subtype == "signed")
      return "sign";
    if(subtype == "encrypted")
    {
      // The flag answers even while the cleartext is not there to be looked at.
      if(signed_before_encryption)
        return "signAndEncrypt";
      // The cleartext hangs below the second part: encrypted [control, data [multipart/signed]]
      // gives "signAndEncrypt". Before decryption the data part has no child, and the answer is
      // only "encrypt".
      if(num_subparts() == 2 && subparts.back().num_subparts() > 0 && subparts.back().subparts.front().get_security_level() == "sign")
        return "signAndEncrypt";
      return "encrypt";
    }
    // The count is not used here; the call comes before the loop reads `subparts` directly.
    num_subparts();
    for(auto& subpart : subparts)
    {
      // The first subpart with a level decides for the whole: [text, signed, encrypted] gives
      // "sign".
      std::string level = subpart.get_security_level();
      if(level != "none")
        return level;
    }
    return "none";
  }
  if(part_type == "application" && subtype == "pkcs7-mime")
  {
    if(signed_before_encryption)
      return "signAndEncrypt";
    // In S/MIME the cleartext is the direct child of the encrypted part, without a control part
    // beside it.
    if(num_subparts() > 0 && subparts.front().get_security_level() == "sign")
      return "signAndEncrypt";
    return "encrypt";
  }
  return "none";
}

std::string body_part_t::get_security_protocol()
{
  if(!is_multi_part())
  {
    if(mime_type() == "application/pkcs7-mime")
      return smime;
    // Other application parts are answered without looking for armour in their content.
    if(type() == "application")
      return unknown;
    return holds_inline_openpgp(*this) ? "OpenPGP (inlined)" : unknown;
  }

  std::string const subtype = subtype_of(*this);
  if(num_subparts() > 1)
  {
    // For a signed structure the type of the second part decides, not the protocol parameter; for
    // an encrypted one the parameter does.
    if(subtype == "signed")
    {
      std::string const signature = std::next(subparts.begin())->mime_type();
      if(signature == "application/pkcs7-signature" || signature == "application/x-pkcs7-signature")
        return smime;
      if(signature == "application/pgp-signature")
        return openpgp;
    }
    else if(subtype == "encrypted")
    {
      if(get_header_lowercased("content-type.parameter.split.protocol", "") == "application/pgp-encrypted")
        return openpgp;
    }
  }

  // Also reached by a signed or encrypted structure that was not recognised above. Unknown
  // subparts are passed over, but the others must agree: [OpenPGP, Unknown] gives "OpenPGP", while
  // [OpenPGP, S/MIME] gives "Unknown". "OpenPGP (inlined)" is a different name from "OpenPGP", so
  // that mixture is "Unknown" as well.
  std::string result = unknown;
  for(auto& subpart : subparts)
  {
    std::string const protocol = subpart.get_security_protocol();
    if(protocol == unknown)
      continue;
    if(result == unknown)
      result = protocol;
    else if(protocol != result)
      return unknown;
  }
  return result;
}

// Looks behind a multipart/mixed for a signature or OpenPGP control part, and returns any other
// subtype as it stands. `index` and `mime_type_out` may be null; they are written only when such a
// part is found, so a caller must set them beforehand.
std::string body_part_t::get_security_subtype(std::size_t* index, std::string* mime_type_out)
{
  std::string const subtype = subtype_of(*this);
  if(subtype != "mixed")
    return subtype;

  num_subparts();
  std::size_t position = 0;
  for(auto& subpart : subparts)
  {
    std::string const mime = subpart.mime_type();
    std::string found;
    if(mime == "application/pgp-encrypted")
      found = "encrypted";
    else if(is_signature_type(mime))
      found = "signed";
    if(!found.empty())
    {
      if(index)
        *index = position;
      if(mime_type_out)
        *mime_type_out = mime;
      return found;
    }
    auto const [first, last] = decoded_or_raw_body(subpart);
    // Only blank or bodiless parts may stand before the part looked for. [blank text,
    // application/pgp-encrypted] gives "encrypted" with index 1; with "Hello" in the first part
    // the search ends there with "mixed".
    if(first && !is_blank(first, last))
      return "mixed";
    ++position;
  }
  return "mixed";
}

// The part itself counts too. Being const, this looks only at subparts that already exist and
// decodes nothing.
bool body_part_t::has_decrypted_subparts() const
{
  if(is_decrypted)
    return true;
  for(auto const& subpart : subparts)
  {
    if(subpart.has_decrypted_subparts())
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Making text safe to sign

bool body_part_t::mark_to_be_signed(bool flag)
{
  // True is returned when the part's text or encoding was changed, which tells the enclosing part
  // that its own raw text is out of date. Clearing the flag stops here and leaves the flags of the
  // subparts alone.
  to_be_signed = flag;
  if(!flag)
    return false;

  std::string const part_type = type();
  if(part_type == "multipart" || part_type == "message")
  {
    decode_if_possible(*this);
    bool rebuilt = false;
    // The call must stand left of `||`: the other way round, the first rebuilt subpart would keep
    // all later ones from being marked.
    for(auto& subpart : subparts)
      rebuilt = subpart.mark_to_be_signed(true) || rebuilt;
    if(rebuilt)
    {
      // The raw text of this container still holds the old bytes of its subparts. Without the
      // pointers it is written from the model, with the rebuilt ones.
      header_begin = body_begin = body_end = nullptr;
      // The parts below are 7bit now, and so is this one.
      update_mime_encoding();
    }
    return rebuilt;
  }

  std::string const old_encoding = get_header_lowercased("content-transfer-encoding", "7bit");
  // Base64 stays; everything else, 7bit included, becomes quoted-printable, which can also protect
  // blanks at line ends.
  std::string const new_encoding = old_encoding == "base64" ? "base64" : "quoted-printable";

  if(!body_begin || !body_end)
  {
    // A body built in memory is written from the model in its declared
    // encoding: an 8bit or blank-ended text gets one that signing survives.
    bool const unsafe = has_8bit_bytes(decoded_body.data(), decoded_body.data() + decoded_body.size())
      || has_blank_line_end(decoded_body.data(), decoded_body.data() + decoded_body.size());
    // A text already declared quoted-printable or base64 needs no change, since writing it in that
    // encoding covers both cases.
    if(!unsafe || old_encoding == new_encoding)
      return false;
    set_header("content-transfer-encoding", new_encoding);
    return true;
  }

  // The scan begins at the header when there is one, so an 8bit byte or a trailing blank in a
  // header field is reason enough to rebuild.
  char const* const raw_first = header_begin ? header_begin : body_begin;
  if(!has_8bit_bytes(raw_first, body_end) && !has_blank_line_end(raw_first, body_end))
    return false;

  std::string block = header_begin ? cleaned_header_block(header_begin, body_begin) : std::string();
  bool const changes_encoding = old_encoding != new_encoding;
  // The old field has to go first, or the part would name two encodings. "Content-Type: text/plain
  // \nContent-Transfer-Encoding: 8bit\n" ends up as "Content-Type:
  // text/plain\nContent-Transfer-Encoding: quoted-printable\n".
  if(changes_encoding)
    block = without_transfer_encoding(block) + "Content-Transfer-Encoding: " + new_encoding + "\n";

  byte_vector_t decoded;
  bool const not_text = part_type != "text";
  // If decoding fails, the raw bytes are encoded as they stand, so the body is not lost.
  if(!mime_decode(body_begin, body_end, decoded, old_encoding, nullptr, not_text))
    decoded.assign(body_begin, body_end);

  byte_vector_t text(block.begin(), block.end());
  text.push_back('\n');
  std::size_t const body_offset = text.size();
  encode_transfer_encoding(decoded.data(), decoded.data() + decoded.size(), text, new_encoding);
  // The old raw pointers may lead into `temporary_body` itself, so everything must be read from
  // them before this assignment. The new ones are taken only afterwards, from the buffer's final
  // place.
  temporary_body = std::move(text);
  header_begin = temporary_body.data();
  body_begin = temporary_body.data() + body_offset;
  body_end = temporary_body.data() + temporary_body.size();

  if(changes_encoding)
  {
    // The rebuilt raw text names the new encoding itself, so it stays the
    // text this part is written as.
    silent_set_header("content-transfer-encoding", new_encoding);
    updated_headers.insert("content-transfer-encoding");
  }
  has_changed = true;
  // The decoded body was made from the old raw text; it is dropped first and then made anew from
  // the rebuilt text.
  forget_body();
  decode_body();
  return true;
}

// ---------------------------------------------------------------------------
// Building

void body_part_t::sign(std::string const& protocol)
{
  if(mime_type() == "multipart/signed")
  {
    note_refused_edit("The message is already signed; it was not signed again", protocol);
    return;
  }
  bool const pgp = protocol == openpgp;

  // Must come before the content is generated: the text written next is what gets signed, and it
  // has to carry the encodings chosen here.
  mark_to_be_signed(true);
  byte_vector_t content;
  generate_rfc822_body_with_headers(generate::none, content);
  remove_content_headers(*this);
  // The content now exists as bytes, so the subparts can go. The iterator moves on before the part
  // it pointed to is removed.
  for(auto it = subparts.begin(); it != subparts.end();)
    remove_subpart(it++);

  // The OpenPGP names carry the prefix "pgp-". For a signature made with another digest,
  // `update_content_type_micalg` replaces the value.
  std::string const micalg = pgp ? "pgp-sha256" : "sha-256";
  std::string const signature_subtype = pgp ? "pgp-signature" : "pkcs7-signature";
  std::string const preamble = pgp ? "This is an OpenPGP/MIME signed message (RFC 3156 and 4880).\n"
                                   : "This is an S/MIME signed message (RFC 5652 and 8551).\n";
  std::string const file_name = pgp ? "signature.asc" : "smime.p7s";

  set_body("multipart", "signed", "micalg=" + micalg + "; protocol=\"application/" + signature_subtype + "\"",
    preamble.data(), preamble.data() + preamble.size(), false);
  // Content first, signature second: `remove_signing` and `cms_get_signer` rely on these
  // positions.
  add_body_part(content);
  body_part_t& signature = insert_subpart(1, "application", signature_subtype, "name=" + file_name, empty_body, empty_body, false);
  signature.set_header("content-disposition", "attachment; filename=" + file_name);
  signature.set_header("content-description", protocol + " digital signature");
}

void body_part_t::encrypt(std::string const& protocol)
{
  std::string const current = mime_type();
  // A multipart/signed is not refused, so `sign` followed by `encrypt` puts the signed structure
  // inside the encrypted one. `get_security_level` reports that as "signAndEncrypt".
  if(current == "multipart/encrypted" || current == "application/pkcs7-mime")
  {
    note_refused_edit("The message is already encrypted; it was not encrypted again", current);
    return;
  }

  byte_vector_t content;
  generate_rfc822_body_with_headers(generate::none, content);
  remove_content_headers(*this);
  for(auto it = subparts.begin(); it != subparts.end();)
    remove_subpart(it++);

  if(protocol != openpgp)
  {
    set_body("application", "pkcs7-mime", "name=smime.p7m; smime-type=enveloped-data", empty_body, empty_body, false);
    set_header("content-description", "S/MIME encrypted data");
    set_header("content-disposition", "attachment; filename=smime.p7m");
    // The cleartext becomes the only child, which is where `remove_encryption` expects to find it.
    add_body_part(content);
    return;
  }

  std::string const preamble = "This is an OpenPGP/MIME encrypted message (RFC 3156 and 4880).\n";
  set_body("multipart", "encrypted", "protocol=\"application/pgp-encrypted\"", preamble.data(),
    preamble.data() + preamble.size(), false);
  std::string const version = "Version: 1\n";
  // OpenPGP/MIME requires exactly two parts in this order: the control part with its version line,
  // then the data.
  body_part_t& control = insert_subpart(0, "application", "pgp-encrypted", no_header_value, version.data(),
    version.data() + version.size(), false);
  control.set_header("content-description", "OpenPGP control information");
  body_part_t& data = insert_subpart(1, "application", "octet-stream", "name=encrypted.asc", empty_body, empty_body, false);
  data.set_header("content-disposition", "inline; filename=encrypted.asc");
  data.set_header("content-description", "OpenPGP encrypted data");
  // The cleartext goes below the data part, not beside it; `get_security_level` and
  // `remove_encryption` look for it there.
  data.add_body_part(content);
}

// ---------------------------------------------------------------------------
// Undoing

void body_part_t::remove_signing()
{
  std::string const current = mime_type();
  decode_if_possible(*this);
  if(current != "multipart/signed" || subparts.size() != 2)
  {
    note_refused_edit("The signature structure of this message was not removed: it is not a signed part with content and signature",
      current + " (" + std::to_string(subparts.size()) + " parts)");
    return;
  }
  // Index 1 is the signature. The check above makes sure that there are exactly two parts, so that
  // no content is deleted in its place.
  delete_subpart_with_index(1);
  mark_to_be_signed(false);
  remove_if_present(*this, "security-generation-detail");
  remove_if_present(*this, "#mime-preamble");
}

void body_part_t::remove_encryption()
{
  if(debug_decode_bug())
  {
    std::fputs("remove_encryption:\n", stderr);
    dump(false, 0);
  }

  std::string const current = mime_type();
  decode_if_possible(*this);
  // The data part has to be decoded as well before the number of its children says anything.
  if(subparts.size() == 2)
    decode_if_possible(subparts.back());
  // Both shapes need the cleartext as a single child. A part that was not decrypted has none, and
  // taking its wrapper away would leave no readable content.
  bool const smime_shape = current == "application/pkcs7-mime" && subparts.size() == 1;
  bool const openpgp_shape = current == "multipart/encrypted" && subparts.size() == 2 && subparts.back().subparts.size() == 1;
  if(!smime_shape && !openpgp_shape)
  {
    note_refused_edit("The encryption structure of this message was not removed: its encrypted content is not at hand",
      current + " (" + std::to_string(subparts.size()) + " parts)");
    return;
  }

  // Done only after the check, so a refused message keeps these fields.
  remove_if_present(*this, "security-generation-detail");
  remove_if_present(*this, "#mime-preamble");
  if(smime_shape)
    replace_with_body_part(subparts.front());
  else
    delete_subpart_with_index(0);
}

void body_part_t::replace_with_body_part(body_part_t& part)
{
  if(debug_decode_bug())
  {
    std::fputs("replace_with_body_part:\n", stderr);
    part.dump(false, 0);
  }

  // Everything needed is copied before `part` goes with the subparts.
  byte_vector_t body;
  // The raw body is taken when the part has complete raw text; otherwise it is written from the
  // model.
  if(part.header_begin && part.body_begin && part.body_end)
    body.assign(part.body_begin, part.body_end);
  else
    part.generate_rfc822_body(generate::none, body);
  body_headers_t const taken = part.headers;

  // Fields that the content lacks must not survive from the wrapper: a plain text would otherwise
  // keep "attachment; filename=smime.p7m".
  for(char const* name : { "content-type", "content-transfer-encoding", "embedded-html", "content-disposition", "content-description" })
    set_header(name, no_header_value);
  // The three names left out describe the place of `part` in the tree, which is not the place of
  // this part.
  for(auto const& [name, value] : taken)
  {
    if(name != "#parent-body-part" && name != "#root-body-part" && name != "#subpart-number")
      set_header(name, value);
  }

  if(!subparts.empty())
    remove_subpart(subparts.begin());
  subparts.clear();

  header_begin = body_begin = body_end = nullptr;
  forget_body();
  has_changed = true;
  raw_data = std::make_shared<byte_vector_t>(std::move(body));
  // `data()` of an empty vector may be null, which would read as having no body at all.
  body_begin = raw_data->empty() ? empty_body : raw_data->data();
  body_end = body_begin + raw_data->size();
  decode_body();
  // The pointers were needed only for decoding. They cover a body without its header, so they are
  // cleared again and the part is written from the model.
  header_begin = body_begin = body_end = nullptr;
}

void body_part_t::regenerate_openpgp_parts()
{
  std::string const current = mime_type();
  if(current != "multipart/signed" && current != "multipart/encrypted")
    return;
  // Generation writes the part from its subparts, which must exist first.
  decode_if_possible(*this);
  // With the raw text forgotten, generation can no longer repeat the old bytes. Decoding has to
  // come first because it reads through these pointers.
  header_begin = body_begin = body_end = nullptr;
  if(current == "multipart/encrypted" && subparts.size() == 2)
    decode_if_possible(subparts.back());
  // Goes on into the cleartext, so a signed structure inside an encrypted one is written anew too.
  if(current == "multipart/encrypted" && subparts.size() == 2 && subparts.back().subparts.size() == 1)
    subparts.back().subparts.front().regenerate_openpgp_parts();
}

void update_content_type_micalg(body_part_t& part, std::string const& algorithm)
{
  // `algorithm` comes without prefix: "sha512" turns "micalg=pgp-sha256" into "micalg=pgp-sha512".
  // An absent value is not added but noted as a refusal.
  std::string const old_value = part.get_header("content-type.parameter.split.micalg", "");
  if(old_value.empty())
  {
    part.note_refused_edit("The digest algorithm of the signature was not recorded: the Content-Type names none", "pgp-" + algorithm);
    return;
  }
  std::string const new_value = "pgp-" + algorithm;
  if(old_value == new_value)
    return;

  // The old value is text from a header, never a pattern.
  part.set_header("content-type", text::replace_all(part.get_header("content-type", ""), old_value, new_value));
}

// ---------------------------------------------------------------------------
// The signer of an S/MIME part

std::shared_ptr<security::trust_t> cms_get_signer(body_part_t& part, std::string const& address, details::entries_t& entries)
{
  // Null is returned without an entry when the part is not of an S/MIME signed or encrypted type.
  // No certificates are added in either branch.
  std::string const mime = part.mime_type();
  // This value as output tells `cms_decrypt` that the content is not wanted, only the signer.
  std::string not_wanted = no_header_value;
  if(mime == "application/pkcs7-mime" || mime == "application/x-pkcs7-mime")
  {
    decode_if_possible(part);
    auto const [first, last] = decoded_or_raw_body(part);
    return cms_decrypt(address, first, first ? last - first : 0, no_header_value, not_wanted, entries, true,
      part.decrypt_option, false);
  }

  if(mime != "multipart/signed")
    return nullptr;
  std::string const protocol = part.get_header_lowercased("content-type.parameter.split.protocol", "");
  if(protocol != "application/pkcs7-signature" && protocol != "application/x-pkcs7-signature")
    return nullptr;
  if(part.num_subparts() < 2)
    return nullptr;

  body_part_t& content = part.subparts.front();
  byte_vector_t text;
  // Header and body are taken as they were received where possible: text written anew may differ
  // in a byte, and the signature would no longer match.
  if(content.header_begin && content.body_end)
    text.assign(content.header_begin, content.body_end);
  else
    content.generate_rfc822(generate::none, text);
  // The signature covers the text with CR LF line ends; a message kept with
  // CR LF already must not get a second CR.
  std::string signed_text;
  signed_text.reserve(text.size() + text.size() / 32);
  for(std::size_t i = 0; i < text.size(); ++i)
  {
    // "a\nb\r\n" becomes "a\r\nb\r\n": only the bare LF gets a CR. The test for 0 keeps a leading
    // LF from reading before the text.
    if(text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      signed_text += '\r';
    signed_text += text[i];
  }

  body_part_t& signature = *std::next(part.subparts.begin());
  // Undoes the transfer encoding, since `cms_decrypt` takes DER. A signature without a body is
  // passed with size 0.
  decode_if_possible(signature);
  auto const [first, last] = decoded_or_raw_body(signature);
  return cms_decrypt(address, first, first ? last - first : 0, signed_text, not_wanted, entries, true,
    part.decrypt_option, false);
}
