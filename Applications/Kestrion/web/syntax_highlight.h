#pragma once
// Code as highlighted HTML, through the hidden script runner's page of
// Debian's highlight.js (":/web/highlight.js", identifier "SyntaxHighlight").
// The completion runs later on the main thread with the HTML, or with the
// runner's error text when the script is missing or fails. Main thread only.
#include <QtCore/QString>

#include <functional>

namespace vez::web {

void syntax_highlight(QString const& code, QString const& language, std::function<void(QString const& html)> completion);

} // namespace vez::web
