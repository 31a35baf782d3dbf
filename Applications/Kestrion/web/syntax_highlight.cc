/*
 * Wraps code and language in the runner's dictionary form and passes the answer's text on.
 */
#include "syntax_highlight.h"

#include "script_runner.h"

#include <QtCore/QVariantMap>

namespace vez::web {

void syntax_highlight(QString const& code, QString const& language, std::function<void(QString const& html)> completion)
{
  QVariantMap const input { { QStringLiteral("env"), QVariantMap { { QStringLiteral("CODE_LANGUAGE"), language } } }, { QStringLiteral("input"), code } };
  // The success flag is dropped here, and `completion` is called unchecked, so it must hold a
  // callable.
  run_javascript(QStringLiteral("SyntaxHighlight"), QStringLiteral(":/web/highlight.js"), QString(), input, [completion = std::move(completion)](bool, QString const& text) { completion(text); });
}

} // namespace vez::web
