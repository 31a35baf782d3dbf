#pragma once
// Undoing transfer encodings and converting text to UTF-8, for single bodies
// and for whole trees. The member functions of `body_part_t` that decode
// (`decode_body`, `update_mime_encoding`) live with these.
//
// Known transfer encodings: "7bit", "8bit", "binary" (nothing to undo),
// "quoted-printable", "base64" and "x-uuencode", compared lower-cased. An
// unknown one is repaired as well as possible and noted; nothing here fails.
#include <VezMIME/body_part.h>
#include <VezMIME/charset.h>
#include <VezMIME/error_handler.h>

#include <string>

// Decodes the body [first, last) into `out` (appending). Repairs on the way,
// each noted in the collector when there is one: an encoding of several
// words, or with a ";" and what follows, is read by its first word; an unknown encoding that names the
// part's charset, or belongs to a multipart or message, is read as 7bit, any
// other makes the part application/octet-stream with binary content (`type`
// and `subtype` are rewritten); a message other than message/rfc822 is
// application/octet-stream; quoted-printable and base64 on a multipart or on
// the message itself are ignored (7bit), on an embedded message allowed.
// False when the encoding needs no decoding: nothing was written.
bool decode_transfer_encoding(char const* first, char const* last, bool is_root, std::string& type, std::string& subtype,
  std::string const& encoding, std::string const& charset, byte_vector_t& out, vez::error::handler_t* collector);

// Runs the codec of one (normalised) encoding into `out`. `not_text` makes
// quoted-printable write line feeds as CR LF. False for the encodings that
// need nothing and for unknown ones.
bool mime_decode(char const* first, char const* last, byte_vector_t& out, std::string const& encoding,
  vez::error::handler_t* collector, bool not_text);

// Converts `bytes` (or, when `bytes` is empty, the range) to UTF-8 in place:
// the declared charset is checked against the bytes, and `charset_provider`
// names the charset to use when the declared one is missing or unusable.
// Conversion problems go to the collector. The subtype and the flowed and
// delsp flags describe the text for the line rules of canonical text.
void decode_text(char const* first, char const* last, byte_vector_t& bytes, std::string const& subtype,
  bool format_flowed, bool delsp, std::string const& charset, fallback_charset_t const& charset_provider,
  vez::error::handler_t* collector);

// Decodes the part and every part below it.
void decode_all_parts(body_part_t& part);

// The part lies in a multipart/digest and its header block names no type: it
// reads as message/rfc822 by its container's default.
bool has_digest_default_type(body_part_t const& part);
// Reads such a part as plain text, as older readings of its message did: the
// default type and whatever was parsed below the part are dropped, the body
// stays. For a store that holds the part as text, without ids below it.
void drop_digest_default_type(body_part_t& part);

// The part is a multipart whose one subpart is the text after its closing
// delimiter, which follows no part of its own.
bool has_epilogue_part(body_part_t const& part);
// Reads such a multipart without that subpart, as older readings did. For a
// store that holds the multipart without ids below it.
void drop_epilogue_part(body_part_t& part);

// Decodes what a message list, preview or index reads: inline text parts,
// multiparts and messages, not below an HTML part; attachments and inline
// images stay undecoded until someone asks for them.
void decode_text_bodies(body_part_t& part);
