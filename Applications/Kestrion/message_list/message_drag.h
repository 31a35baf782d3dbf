#pragma once
// Dragging messages out of the message list and dropping onto it.
//
// Out: when a drag starts, the list's owner gives the data of the dragged
// messages (model/pasteboard.h): the message ids, "text/uri-list" with each
// message's file URL and "message://" link, and the links with titles. Qt
// has no file promises, so the message files are written at once, through
// the store's export, into the private temporary folder (per user, 0700;
// names made safe by the store). The files outlive the drag a while, for a
// receiver that copies them after the drop, and are then removed with the
// folders they were written into (KsDraggedFiles).
//
// In: a drop is taken only onto a list that shows one mailbox, and only
// when it carries our message ids or local files (file URLs); anything
// else (text, web links, "message://" links without ids) is refused while
// the drag is still over the list. Messages dragged from this same list
// are refused too. The whole list is the target (one highlight round it,
// no row is a target). Ids are checked against the store when the drop
// happens, so ids of messages that are gone move nothing.
//
// Main thread only.
#include <QtCore/QMimeData>
#include <QtCore/QStringList>

#include <chrono>
#include <memory>

// What a drop carries, in the order that decides.
enum class KsDropKind { none, messages, files };

// Our message ids first, then local files; anything else is none.
KsDropKind KsDropKindOf(QMimeData const& data);

// The local files and folders a drop names: file URLs whose path, cleaned,
// is absolute and exists; every other URL is left out.
QStringList KsDroppedFiles(QMimeData const& data);

// The action a drag over the list gets (Qt::IgnoreAction: refused).
struct KsDropProposal {
  KsDropKind kind = KsDropKind::none;
  bool fromThisList = false;   // the drag started in this list
  bool listShowsMailbox = false; // the list shows one mailbox
  Qt::DropActions offered;     // what the source allows
};
Qt::DropAction KsValidateDrop(KsDropProposal const& proposal);

// Whether an accepted drop of messages copies them: it moves when the
// source allows moving and the user does not hold Ctrl (the desktop's key
// for a copy).
bool KsDropCopies(Qt::DropActions offered, Qt::KeyboardModifiers modifiers);

// What the list asks its owner about drags and drops.
class KsMessageDragDelegate {
public:
  virtual ~KsMessageDragDelegate() = default;
  // The data of the selected messages, their files written; null when
  // nothing of the selection can be dragged (embedded parts).
  virtual std::unique_ptr<QMimeData> mimeDataForDrag() = 0;
  // Whether the list shows one mailbox.
  virtual bool listShowsMailbox() const = 0;
  // Carries out a drop KsValidateDrop allowed; true when it was taken.
  virtual bool acceptDrop(QMimeData const& data, KsDropKind kind, bool copy) = 0;
};

// The files written for drags after their drags ended: each is held (one
// more reference in the store's registry of written files) until `delay`
// has passed or the program quits, then given back; the store deletes the
// file with its last reference, and the folders it was written into go
// when they are empty.
namespace KsDraggedFiles {
void holdAfterDrag(QStringList const& files, std::chrono::milliseconds delay = std::chrono::minutes(2));
// Gives back every held file now (at quit; tests).
void releaseAll();
size_t heldCount();
} // namespace KsDraggedFiles
