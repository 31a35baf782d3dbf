#pragma once
// Display names that pose as addresses: "paypal@example.com"
// <thief@example.net> shows one address while replies go to another. The
// analysis of received messages reports such names on the part; the marking
// itself is the "#nospoof" step of the field paths, whose value function the
// application installs at start.
#include <string>

class body_part_t;

namespace security {

// The value of the "#nospoof" step for a display name: every "@" becomes a
// warning sign (U+26A0 U+FE0F) unless the marking is off, the name holds no
// "@", or it has the allowed form of KsNospoofRegexp (default: a name, a
// blank and a handle such as "(@handle)"). The full-width and the small at
// sign count as "@" throughout: the name is judged as it reads. The pattern
// is read once per process.
std::string nospoof_display_name(std::string const& name, bool disabled);

// Gives every parser of the "#nospoof" function the value function above,
// with KsNospoofSymbolDisabled read now; a specifiers file without that
// function only gets a warning. Called once at start.
void install_nospoof_function();

// Replaces the part's entries of kind `details::header_analysis` with at most
// one entry listing each address header line ("From: <raw value>") once per
// address whose display name the "#nospoof" step changes.
void analyze_address_headers(body_part_t& part);

} // namespace security
