#pragma once
// The view's own scripts, shipped as Qt resources (":/web/<name>"), and the
// escaping of text that enters a script as a string literal.
// Main thread for script_text (read once, cached); escaping is pure.
#include <QtCore/QString>

namespace vez::web {

// The text of the resource script `name`; empty (with an error on stderr)
// when it is missing.
QString const& script_text(QString const& name);

// `text` made safe inside a JavaScript string literal quoted with ' or ":
// backslash, quotes, line ends, "<", ">" and U+2028/2029 become escapes.
QString escaped_for_javascript(QString const& text);

} // namespace vez::web
