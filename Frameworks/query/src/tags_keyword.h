#pragma once
// Tags travel to IMAP servers as keywords: atoms without the characters the
// protocol reserves. These turn any tag name into such an atom and check a
// keyword before it is set on messages.
#include <foundation/plist.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tags {

// Drops control bytes, DEL, every byte of 128 and above (so all non-ASCII
// characters) and the atom specials ( ) { space % * " \ ] — except a leading
// backslash, so that a system flag such as \Seen passes unchanged.
// "Work Items" gives "WorkItems"; a text of nothing but such bytes gives "".
std::string keyword_atomize(std::string_view text);

// The same rule as a test. The first offending byte decides the warning on
// standard error ("Illegal character" or "Non-ASCII character", with its
// byte value). The empty text and a lone backslash are legal.
bool is_legal_imap_keyword(std::string_view keyword);

// Servers keep keywords of a limited length only (50 bytes is common) and
// refuse longer ones; a keyword derived for a new tag is at most this long,
// which leaves room for a suffix that makes it unique.
constexpr size_t longest_keyword = 40;

// The keyword for a name that atomizing empties (emoji, another script,
// atom specials only): its code points written "U+" and four or more
// hexadecimal digits, each later one after a "+": "U+1F525+1F4A7" for two
// emoji. The spelling stops before it would pass `longest_keyword`; a long
// name so spells the keyword of another that begins like it. "" for the
// empty name.
std::string keyword_spelling_out(std::string_view name);

// Whether setting the keyword does something besides tagging: a system flag
// (a leading backslash: read, deleted, flagged ...) or one of the keywords
// that this program, servers' filters and other clients read as a verdict
// or a record (junk, not junk, phishing, forwarded, redirected, muted, a
// read receipt sent), and the three bits of a flag's colour. Letters compare
// without regard to case.
bool has_meaning_of_its_own(std::string_view keyword);

// Whether the tag list of these settings stays sorted by name ("sorting" is
// "alpha").
bool alpha_sorted(plist::dictionary_t const& settings);

} // namespace tags
