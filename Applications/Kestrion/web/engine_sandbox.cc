/*
 * Decides from the process's effective user and environment whether web pages can be made, unless
 * a test has set the answer.
 */
#include "engine_sandbox.h"

#include <cstdio>
#include <unistd.h>

namespace vez::web {
namespace {

std::optional<bool>& testing_answer()
{
  static std::optional<bool> answer;
  return answer;
}

} // namespace

bool sandbox_keepable(unsigned effective_uid, QByteArray const& disable_sandbox, QByteArray const& chromium_flags)
{
  // Any non-empty value counts, even "0"; the flag must stand as a whole space-separated word.
  return effective_uid != 0 || !disable_sandbox.isEmpty() || chromium_flags.split(' ').contains("--no-sandbox");
}

bool pages_allowed()
{
  if(testing_answer())
    return *testing_answer();
  // Worked out once, at the first call without a test answer; later environment changes have no
  // effect.
  static bool const allowed = sandbox_keepable(::geteuid(), qgetenv("QTWEBENGINE_DISABLE_SANDBOX"), qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"));
  static bool warned = false;
  if(!allowed && !warned) {
    warned = true;
    std::fputs("Warning: Running as root: the web engine cannot keep its sandbox, so no previews, printouts or HTML are shown\n",
      stderr);
  }
  return allowed;
}

QString pages_refused_text()
{
  return QStringLiteral("Nothing is shown while the program runs as root: the web engine cannot keep its sandbox.");
}

void set_pages_allowed_for_testing(std::optional<bool> allowed)
{
  // An empty optional brings back the process's own answer.
  testing_answer() = allowed;
}

} // namespace vez::web
