#pragma once
// Rewriting stored message text for a transport that refuses it as it is,
// straight from the bytes (no body-part tree): the few headers that matter
// are read with the quick scan, multipart bodies are cut at their
// boundaries, and each part is copied, rewritten or descended into.
//
// - `reencode`: leaf parts with a line of 257 bytes or more become
//   quoted-printable (IMAP upload after a refusal, attaching a message); with
//   `abbreviate`, long base64 bodies are shortened instead (the raw view). A
//   message/* part sent base64 or quoted-printable is such a leaf.
// - `needs_header_encoding` / `encode_headers`: 8-bit header blocks for an
//   SMTP server without SMTPUTF8. An attachment's block is encoded only when
//   the multipart around it is "8bit" (a 7-bit container promises nothing
//   below it needs it).
// - `sanitize_headers`: header lines without a colon become continuation
//   lines; optionally encoded words are decoded and written again.
// - `without_blind_copies`: the message without its Bcc and Resent-Bcc
//   fields, for sending.
//
// Input is text with LF line ends; nothing here fails and the input is never
// changed. Pure functions; any thread.
#include <string>
#include <string_view>

enum reencode_options_t : unsigned {
  reencode_none = 0,
  abbreviate = 0x01,
};

// Appends the rewritten part; true when anything was rewritten or shortened.
// The preamble and epilogue of multiparts lose their NUL bytes.
bool reencode(std::string_view part, reencode_options_t options, std::string& out);

// A header block of the part or of any part inside it holds a byte of 0x80 or
// above.
bool needs_header_encoding(char const* first, char const* last);

// Appends the part with its 8-bit header blocks written in RFC 2047 encoded
// words and RFC 2231 parameters, folded as generation folds.
void encode_headers(char const* first, char const* last, std::string& out);

// Appends the repaired part; true when anything was (or, in a dry run, would
// be) repaired. An `out` that holds exactly the missing-value marker asks for
// a dry run: nothing is appended.
bool sanitize_headers(std::string_view part, std::string& out, bool encoded_words);

// Appends the message without the "Bcc" and "Resent-Bcc" fields of its header
// block (whole field names, any letter case, with their continuation lines).
void without_blind_copies(std::string_view message, std::string& out);
