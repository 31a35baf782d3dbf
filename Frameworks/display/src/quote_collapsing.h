#pragma once
// Deep quotes folded away: blockquotes nested deeper than the user's limit
// (`KsShowQuotedTextLimit`, a number; absent or -1 means no limit, 0 folds
// every quote) keep their frame but hold their content in a closed,
// untitled disclosure element.
#include <optional>
#include <string>

namespace html {

// The limit set by the user, or none.
std::optional<int> quoted_text_limit();

// Appends [first, last) to `out` with quotes beyond the limit folded; a plain
// copy without a limit.
void hide_quoted_text(char const* first, char const* last, std::string& out);
// The same with an explicit limit (negative: none).
void hide_quoted_text(char const* first, char const* last, std::string& out, int limit);

} // namespace html
