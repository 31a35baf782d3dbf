/*
 * On the first call, Qt's search paths are extended with the XDG icon folders, and the theme is
 * then chosen by looking for an index.theme file in that same extended list. The paths are set
 * before the name, so Qt can find the theme chosen.
 */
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

bool names_a_theme(QString const& named)
{
  return !named.isEmpty() && named != QStringLiteral("hicolor");
}

} // namespace

QString chosen_icon_theme(QString const& named, QStringList const& folders)
{
  if(names_a_theme(named))
    return named;
  return theme_installed(folders, QStringLiteral("Adwaita")) ? QStringLiteral("Adwaita") : QStringLiteral("hicolor");
}

void ensure_icon_theme()
{
  static bool checked = false;
  if(checked)
    return;
  // Set before the early return below, so a theme named by the platform also settles the matter
  // for the rest of the run.
  checked = true;
  QString const named = QIcon::themeName();
  if(names_a_theme(named))
    return;
  // Qt's own paths stay in front and a folder already listed is not added twice.
  QStringList paths = QIcon::themeSearchPaths();
  for(QString const& folder : xdg_icon_folders())
    if(!paths.contains(folder))
      paths << folder;
  QIcon::setThemeSearchPaths(paths);
  QIcon::setThemeName(chosen_icon_theme(named, paths));
}

} // namespace vez::toolkit
