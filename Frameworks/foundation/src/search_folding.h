#pragma once
// The one form in which searchable text is stored and searched for, so that
// a search finds a word however its case or its compatibility form was
// written: the lower-cased companion columns hold values in this form, and a
// case-insensitive search of them folds its constant the same way.
//
// Full Unicode case folding after compatibility decomposition (NFKC with case
// folding), the same in every language setting: "Σ", "σ" and the final "ς"
// are one letter, "ß" and "ẞ" are "ss", the ligature "ﬁ" is "fi", full-width
// "Ｍａｉｌ" is "mail", a soft hyphen inside a word is gone, and a letter
// written with a combining accent is the same as the precomposed one. The
// Turkish letters fold into the plain ones: "İ", "I", "ı" and "i" are all
// "i", so that Turkish text typed without its letters (or capitals written
// with a plain "I") is found. Diacritics otherwise stay: "é" is not "e".
//
// Pure ASCII only lowers A to Z, byte by byte, without the Unicode tables.
// Text that is not well-formed UTF-8 is handled as text::lowercase handles
// it (a warning and an empty result), as the companion columns always held.
//
// Any thread; no state.
#include <string>
#include <string_view>

namespace text {

std::string fold_for_search(std::string_view text);

} // namespace text
