#include "file_icon.h"

#include "icon_theme.h"

#include <QtCore/QFileInfo>
#include <QtCore/QMimeDatabase>
#include <QtGui/QAction>
#include <QtGui/QPixmap>

namespace vez::toolkit {
namespace {

// The generic file icon: its name in current themes, then in older ones.
QStringList const generic_icon_names = {QStringLiteral("application-x-generic"), QStringLiteral("unknown")};

void set_sized_icon(QAction* action, std::string const& path, int size)
{
  QIcon const icon = icon_for_file(path);
  if(icon.isNull())
    return;
  QIcon sized;
  // One size, in plain and double pixels for HiDPI screens.
  for(qreal scale : {1.0, 2.0}) {
    QPixmap const pixmap = icon.pixmap(QSize(size, size), scale);
    if(!pixmap.isNull())
      sized.addPixmap(pixmap);
  }
  action->setIcon(sized);
}

} // namespace

QStringList icon_names_for_file(std::string const& path)
{
  QString const file = QString::fromStdString(path);
  QFileInfo const info(file);
  QMimeDatabase const database;
  QMimeType type;
  if(info.exists())
    type = database.mimeTypeForFile(info);
  else if(!info.suffix().isEmpty())
    type = database.mimeTypeForFile(file, QMimeDatabase::MatchExtension);
  QStringList names;
  // The default type ("application/octet-stream") is what an unknown
  // extension gives: the generic icon says that better.
  if(type.isValid() && !type.isDefault()) {
    names << type.iconName();
    if(type.genericIconName() != type.iconName())
      names << type.genericIconName();
  }
  for(QString const& generic : generic_icon_names)
    if(!names.contains(generic))
      names << generic;
  return names;
}

QIcon icon_for_file(std::string const& path)
{
  ensure_icon_theme();
  for(QString const& name : icon_names_for_file(path))
    if(QIcon::hasThemeIcon(name))
      return QIcon::fromTheme(name);
  return {};
}

void set_icon_for_file(QAction* action, std::string const& path)
{
  set_sized_icon(action, path, 16);
}

void set_small_icon_for_file(QAction* action, std::string const& path)
{
  set_sized_icon(action, path, 14);
}

} // namespace vez::toolkit
