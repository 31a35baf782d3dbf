/*
 * Sorts what a drop carries into messages, files or nothing, picks the drop action from that, and
 * keeps files written for a drag alive for a while afterwards. Each hold takes one reference per
 * file and stores the list under a token in a shared map. A timer or the application's quit gives
 * the references back through the same release step, which then clears emptied folders.
 */
#include "message_drag.h"

#include <model/pasteboard.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>
#include <QtCore/QUrl>

#include <map>

KsDropKind KsDropKindOf(QMimeData const& data)
{
  // A message drag carries file URLs beside its ids, so testing for files first would take it for
  // a file drop.
  if(data.hasFormat(KsPasteboard::messageIDsType))
    return KsDropKind::messages;
  if(!KsDroppedFiles(data).isEmpty())
    return KsDropKind::files;
  return KsDropKind::none;
}

QStringList KsDroppedFiles(QMimeData const& data)
{
  QStringList files;
  if(!data.hasUrls())
    return files;
  for(QUrl const& url : data.urls()) {
    // A file URL of another host is no file of ours.
    if(!url.isValid() || !url.isLocalFile() || (!url.host().isEmpty() && url.host() != QLatin1String("localhost")))
      continue;
    // Cleaning comes before the duplicate check, so "/a/x/../b" and "/a/b" count as one file.
    QString const path = QDir::cleanPath(url.toLocalFile());
    if(path.isEmpty() || !QDir::isAbsolutePath(path) || path.startsWith(QLatin1String("//")))
      continue;
    if(QFileInfo const info(path); info.exists() && (info.isFile() || info.isDir()) && !files.contains(path))
      files.push_back(path);
  }
  return files;
}

Qt::DropAction KsValidateDrop(KsDropProposal const& proposal)
{
  if(!proposal.listShowsMailbox)
    return Qt::IgnoreAction;
  switch(proposal.kind) {
  case KsDropKind::messages:
    if(proposal.fromThisList)
      return Qt::IgnoreAction;
    // A source that allows moving is asked for a move alone.
    if(proposal.offered & Qt::MoveAction)
      return Qt::MoveAction;
    if(proposal.offered & Qt::CopyAction)
      return Qt::CopyAction;
    return Qt::IgnoreAction;
  case KsDropKind::files:
    return Qt::CopyAction;
  case KsDropKind::none:
    break;
  }
  return Qt::IgnoreAction;
}

bool KsDropCopies(Qt::DropActions offered, Qt::KeyboardModifiers modifiers)
{
  // With move and copy offered this is false, and true once Ctrl is held; with copy alone offered
  // it is true either way.
  return !(offered & Qt::MoveAction) || (modifiers & Qt::ControlModifier);
}

// --- files after their drag ----------------------------------------------------------------

namespace KsDraggedFiles {

namespace {

// The folder the store writes the files of drags into; folders below it
// that empty out are removed, it stays.
char const* const pasteboard_folder = "com.zorvath.Kestrion.pasteboard";

std::map<uint64_t, QStringList>& held()
{
  static std::map<uint64_t, QStringList> files;
  return files;
}

void remove_empty_folders(QString const& file)
{
  QDir folder = QFileInfo(file).dir();
  // Only folders below the pasteboard folder, and at most the two levels
  // the store makes (message, part).
  for(int level = 0; level < 2 && folder.dirName() != QLatin1String(pasteboard_folder); ++level) {
    // The name is read before cdUp, since rmdir needs it relative to the parent. For "12/2/a.eml"
    // under the pasteboard folder, "2" goes first, then "12"; a folder that still has entries
    // makes rmdir fail and ends the walk.
    QString const name = folder.dirName();
    if(!folder.cdUp() || !folder.path().contains(QLatin1String(pasteboard_folder)))
      return;
    if(!folder.rmdir(name))
      return;
  }
}

void release(uint64_t token)
{
  auto const found = held().find(token);
  if(found == held().end())
    return;
  QStringList const files = std::move(found->second);
  // Erasing the entry lets the loop in releaseAll end, and a timer that fires later for this token
  // finds nothing to release twice.
  held().erase(found);
  for(QString const& file : files) {
    KsPasteboard::releaseWrittenFile(file);
    // The file is still there while another hold has a reference, and then its folders stay.
    if(!QFileInfo::exists(file))
      remove_empty_folders(file);
  }
}

} // namespace

void holdAfterDrag(QStringList const& files, std::chrono::milliseconds delay)
{
  if(files.isEmpty())
    return;
  static uint64_t next = 0;
  uint64_t const token = ++next;
  for(QString const& file : files)
    KsPasteboard::retainWrittenFile(file);
  bool const first = held().empty();
  held().emplace(token, files);
  if(QCoreApplication* const app = QCoreApplication::instance()) {
    if(first) {
      static bool connected = false;
      if(!connected) {
        connected = true;
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { releaseAll(); });
      }
    }
    QTimer::singleShot(delay, app, [token] { release(token); });
  }
}

void releaseAll()
{
  while(!held().empty())
    release(held().begin()->first);
}

size_t heldCount()
{
  size_t count = 0;
  for(auto const& [token, files] : held())
    count += size_t(files.size());
  return count;
}

} // namespace KsDraggedFiles
