/*
 * Shows a file to the user by asking the desktop's file manager over D-Bus to select it, and opens
 * the containing folder when that fails. The result tells the caller which of the two happened, if
 * either.
 */
#include "file_manager.h"

#include "open_url.h"

#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

namespace vez::toolkit {
namespace {

// The reference lets the setter and show_in_file_manager share one function object, made on first
// use.
std::function<bool(std::string const&)>& folder_opener()
{
  static std::function<bool(std::string const&)> opener;
  return opener;
}

bool ask_file_manager(QString const& path)
{
  QDBusConnection bus = QDBusConnection::sessionBus();
  if(!bus.isConnected())
    return false;
  QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
    QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{ QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) } << QString();
  // A file manager answers at once; one that is started by the bus takes a moment.
  QDBusMessage const reply = bus.call(call, QDBus::Block, 3000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

void set_folder_opener(std::function<bool(std::string const&)> opener)
{
  folder_opener() = std::move(opener);
}

shown_in_t show_in_file_manager(std::string const& path)
{
  QFileInfo const file(QString::fromStdString(path));
  if(path.empty() || !file.exists())
    return shown_in_t::nothing;
  if(ask_file_manager(file.absoluteFilePath()))
    return shown_in_t::file_manager;
  std::string const folder = QUrl::fromLocalFile(file.absolutePath()).toString(QUrl::FullyEncoded).toStdString();
  // An empty opener, the initial state, means open_url.
  bool const opened = folder_opener() ? folder_opener()(folder) : open_url(folder);
  return opened ? shown_in_t::folder : shown_in_t::nothing;
}

} // namespace vez::toolkit
