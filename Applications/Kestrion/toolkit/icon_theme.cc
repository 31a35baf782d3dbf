#include "icon_theme.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtGui/QIcon>

namespace vez::toolkit {
namespace {

QStringList xdg_icon_folders()
{
  QStringList folders;
  for(QString const& data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
    folders << QDir(data).filePath(QStringLiteral("icons"));
  folders << QDir::home().filePath(QStringLiteral(".icons"));
  return folders;
}

bool theme_installed(QStringList const& folders, QString const& theme)
{
  for(QString const& folder : folders)
    if(QFileInfo::exists(QDir(folder).filePath(theme + QStringLiteral("/index.theme"))))
      return true;
  return false;
}

} // namespace

void ensure_icon_theme()
{
  static bool checked = false;
  if(checked)
    return;
  checked = true;
  if(!QIcon::themeName().isEmpty())
    return;
  QStringList paths = QIcon::themeSearchPaths();
  for(QString const& folder : xdg_icon_folders())
    if(!paths.contains(folder))
      paths << folder;
  QIcon::setThemeSearchPaths(paths);
  QString const theme = theme_installed(paths, QStringLiteral("Adwaita")) ? QStringLiteral("Adwaita") : QStringLiteral("hicolor");
  QIcon::setThemeName(theme);
}

} // namespace vez::toolkit
