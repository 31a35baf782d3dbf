#include "open_url.h"

#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <cstdio>

namespace vez::toolkit {

bool open_url(std::string const& url)
{
  // The opener would take it for one of its options.
  if(url.empty() || url[0] == '-') {
    std::fprintf(stderr, "Warning: Not opening '%s': not a URL\n", url.c_str());
    return false;
  }
  if(QProcess::startDetached(QStringLiteral("xdg-open"), QStringList{QString::fromStdString(url)}))
    return true;
  std::fprintf(stderr, "Warning: Failed to open URL in external application: %s\n", url.c_str());
  return false;
}

} // namespace vez::toolkit
