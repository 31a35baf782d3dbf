#pragma once
// Writing plain text as format=flowed (RFC 3676) for sending: long lines are
// broken at spaces into soft line breaks (a line that ends in a space goes on
// in the next line), so that a reader that understands flowed text joins them
// again and one that does not still shows lines of readable length. Flowed
// text is always written without DelSp; reading it back is format_deflow's
// (canonical_text.h).
#include <string>
#include <vector>

// Whether the text needs flowing: some line (empty ones aside) reaches 79
// columns, counting a first ">" or space as two. `delsp` is always set to
// false.
bool should_format_flow(char const* first, char const* last, bool& delsp);

// Appends the flowed form of [first, last), broken near 72 columns: trailing
// spaces go, quoted lines keep their quote marks on every piece with exactly
// one space after them, lines that begin with "From", a space, or a ">" that
// a reader would take for a quote are stuffed with one space, and a signature
// separator "-- " keeps its space. A word longer than the width stays whole.
// A text that does not end with a line feed gets none.
void format_flow(char const* first, char const* last, std::vector<char>& out);
void format_flow(char const* first, char const* last, std::string& out);
