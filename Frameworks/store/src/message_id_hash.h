#pragma once
// Hashes of message-id tokens, the keys of message threading. A token is
// the text between "<" and ">" (or, in a value without brackets, a word
// between blanks); its hash is CityHash64 of the token's bytes without the
// brackets. An empty token ("<>") is none. 0 is never a token's hash, so it
// can stand for "none".
#include <cstdint>
#include <string_view>

// The hash of the next token in [pos, end), moving `pos` behind it; 0 when
// no token is left. Accepts any bytes: a "<" without ">" makes the rest of
// the value one token.
uint64_t parse_and_hash(char const*& pos, char const* end);

// The hash of the first token of a text; 0 when it holds none.
uint64_t parse_and_hash(std::string_view text);
