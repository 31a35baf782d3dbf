#pragma once
// Writing a body-part tree as RFC 5322 text (body_part_t::generate_rfc822 and
// its relatives, declared in body_part.h): every header line folded near 78
// columns at the places its field's syntax allows, LF line ends throughout.
// CR LF, dot-stuffing and leaving out Bcc are the SMTP client's business.
//
// Parts written from the model are made writable first: a multipart gets a
// boundary and a container a transfer encoding it can be written in, a leaf
// in an unknown encoding one we can write (each with an entry of kind
// `details::decoding`); a Markdown draft's attachments follow its "cid:"
// references.
//
// With `re_sign_encrypt` the message is signed and encrypted as it is
// written (security_generation.cc).
#include <VezMIME/body_part.h>

#include <string>

namespace generate {

// Bits of the options passed down the walk.
enum options_t : unsigned {
  none = 0,
  fresh_date = 0x01,      // asynchronous generation: the message gets a new date first
  persistent = 0x02,      // asynchronous generation: the text model is taken even when clean
  re_sign_encrypt = 0x0c, // sign and encrypt again (both bits are always set together)
  preview = 0x10,         // the composer's live preview
  autosaving = 0x20,      // with re_sign_encrypt: no keys or certificates are used
};

} // namespace generate

// A boundary no text contains: "=_Kestrion_" + UUID + "_=".
std::string new_mime_boundary();

// One header line, folded, with its LF; nothing for a pseudo-header ("#"
// name) or a name that is no field name. Non-ASCII text is encoded for
// transport unless the user default "KsSMTPUTF8Enabled" is on.
void generate_rfc822_header(std::string const& name, std::string const& value, byte_vector_t& out);
// The same line with non-ASCII text always encoded, for a transport that
// cannot carry it (the re-encoding of stored messages).
void write_encoded_header_line(std::string const& name, std::string const& value, std::string& out);
