#pragma once
// ASCII-armoured OpenPGP blocks inside an ordinary text part: encrypted
// ("-----BEGIN PGP MESSAGE-----") and clear-signed ("-----BEGIN PGP SIGNED
// MESSAGE-----") blocks are decrypted or verified with gpg, and the text is
// cut into subparts of its own: the cleartext of each block, the signed
// text, and the unprotected text between blocks, which gets a warning.
#include <VezMIME/security_services.h>

#include <cstddef>
#include <string>
#include <vector>

class body_part_t;

namespace security {

struct armor_segment_t {
  std::size_t begin = 0, length = 0;             // the piece of the text
  std::size_t inner_begin = 0, inner_length = 0; // what a block protects; the piece for plain text
  bool is_signed = false;
  bool is_encrypted = false;
};

// The pieces of the text in order; none when it holds no complete block.
// Marker lines must equal the marker exactly (no blank, no CR); text that
// is only blanks, tabs and line feeds between blocks is dropped. The signed
// text of a clear-signed block ends at its first line that begins with five
// dashes, where gpg ends it; when that line is not the exact signature
// marker, the block has no end.
std::vector<armor_segment_t> armor_segments(std::string const& text);

// Splits an inline text part (text/plain, or text/html that is not the
// alternative of a multipart/alternative) once, with kDecrypt in the
// options; `from` is the address signatures are checked against. Cleartext
// from an HTML part is always shown as plain text. A block is counted as
// decrypted only when gpg reported DECRYPTION_OKAY and no failure (its
// integrity check stays on). A PGP MESSAGE block that gpg read as signed
// only shows the data its signature covers, never the armour. True when
// subparts were added.
bool analyze_armored_text(body_part_t& part, analyze::options_t options, std::string const& from);

} // namespace security
