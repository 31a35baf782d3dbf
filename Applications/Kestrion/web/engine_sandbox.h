#pragma once
// Whether this process may make web pages at all. The engine draws a
// sender's HTML, attachments and printouts in a sandboxed renderer; that
// sandbox cannot run for root, and the engine then ends the whole process at
// its first page (a preview or a printout closed the program and its windows).
// Run as root, the program makes no pages unless whoever started it turned
// the sandbox off on purpose (QTWEBENGINE_DISABLE_SANDBOX, or "--no-sandbox"
// in QTWEBENGINE_CHROMIUM_FLAGS); it never turns the sandbox off itself,
// since an exploit of the renderer would then run as root.
// Main thread only.
#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace vez::web {

// The rule: not root, or the sandbox turned off by the two variables' values.
bool sandbox_keepable(unsigned effective_uid, QByteArray const& disable_sandbox, QByteArray const& chromium_flags);

// True when pages can be made; the first refusal writes a warning.
bool pages_allowed();

// What to tell the person where a page would have been.
QString pages_refused_text();

// For tests: the answer of `pages_allowed` instead of the process's own.
void set_pages_allowed_for_testing(std::optional<bool> allowed);

} // namespace vez::web
