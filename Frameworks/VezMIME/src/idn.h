#pragma once
// Domains of e-mail addresses between their Unicode form and their ASCII
// ("xn--") form, after IDNA 2008 with the Unicode TR46 rules. Incoming
// address headers are shown with Unicode domains; outgoing ones get ASCII
// domains and display names made header-safe (encoded words for non-ASCII
// names, quotes where needed for the others).
//
// libidn2 2.3: IDNA 2008 with TR46, non-transitional first and transitional
// after IDN2_DISALLOWED. A domain holding a NUL byte never reaches the library.
#include <string>
#include <string_view>

namespace idn {

// The prefix of an ASCII-compatible label.
inline constexpr char ace[] = "xn--";

// True when the text holds "xn--" anywhere (exact case).
bool is_encoded(std::string_view text);

// The value with the domain of every address converted; `to_ascii` also
// makes the display names header-safe and encodes any other non-ASCII text
// (comments, bare words), so that only an address that cannot be written in
// ASCII (a non-ASCII local part, a refused domain) keeps non-ASCII bytes.
std::string header_domains_conversion(std::string_view value, bool to_ascii);

// Appends [first, last) with the part after the first "@" converted. A domain
// that cannot be converted is copied unchanged after a warning.
void encode_email_address(char const* first, char const* last, std::string& out, bool to_ascii);

// Appends a display name in header-safe form; with `dequote` a quoted name is
// unquoted first. When `out` ends with an encoded word and blanks, the blanks
// go into the name's own encoded word, since a reader drops them otherwise.
void reencode_email_name(char const* first, char const* last, std::string& out, bool dequote);

// The address with an ASCII domain, or `no_header_value` when its local part
// is not ASCII or its domain has no ASCII form (such an address needs
// SMTPUTF8 to travel).
std::string email_address_to_ascii(std::string_view address);

} // namespace idn
