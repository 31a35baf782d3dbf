#pragma once
// Whether a text carries inline OpenPGP: a complete ASCII-armoured block,
// encrypted ("-----BEGIN PGP MESSAGE-----" to "-----END PGP MESSAGE-----") or
// clear-signed ("-----BEGIN PGP SIGNED MESSAGE-----", then "-----BEGIN PGP
// SIGNATURE-----", then "-----END PGP SIGNATURE-----"), every marker a line
// of its own. This is what makes a text part inline OpenPGP for the security
// structure and for quoting; nothing else about a part does. Pure; any
// thread.
#include <string_view>

// `html`: the markers are looked for in the text with its tags removed and the
// blanks at both ends of each line trimmed, as armour written into HTML reads.
bool holds_openpgp_armour(std::string_view text, bool html = false);
