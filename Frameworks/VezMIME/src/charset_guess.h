#pragma once
// A guess at the charset of undeclared 8-bit header text, taken from the
// charset names the message itself mentions (a later header's or a subpart's
// charset parameter, or an ISO-2022 escape).
#include <string>

// The first charset name in the first 3000 bytes of [first, last), lower-cased;
// the escape ESC "$" gives "iso-2022-jp". Empty when there is none.
std::string guess_charset(char const* first, char const* last);
