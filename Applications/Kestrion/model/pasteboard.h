#pragma once
// Messages on the clipboard and in drags. Each message root becomes one
// entry in a QMimeData:
// - "application/x-kestrion-message-ids": the ids, one decimal per line,
//   for this program to find the messages again;
// - "text/uri-list": the message's "message://" link (messages without a
//   Message-ID have none) and, when files were asked for, the file's URL;
// - "text/x-moz-url": each link followed by its title (the message's
//   display name), the desktop's form of a link with its title;
// - "text/plain": the links, one per line.
// Sub-parts are left out; nothing written when no root is given.
//
// Files: Qt has no file promises, so a drag that may end in a folder, and
// a copy, write the message files at once, through the store's export into
// its private temporary folder (safe names; the store chooses them). The
// QMimeData holds one reference on each file in the store's registry
// (retain_saved_body_part) and gives it back when it goes; the store deletes
// the file with the last reference.
//
// Reading: ids are the only thing read back, and only ids of messages the
// store holds as roots are taken: data from another program (or from an
// older store) selects nothing else.
//
// Main thread only.
#include <model/message.h>

#include <QtCore/QMimeData>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace KsPasteboard {

inline constexpr char const* messageIDsType = "application/x-kestrion-message-ids";
inline constexpr char const* uriListType = "text/uri-list";
inline constexpr char const* linkWithTitleType = "text/x-moz-url";

// The data of the messages' roots; null when none of them is a root.
std::unique_ptr<QMimeData> mimeDataForMessages(KsMessages const& messages, bool withFiles);
// The messages the data names that the store holds, in the data's order.
KsMessages messagesFromMimeData(QMimeData const& data);
// One more holder of a written file, and its release (the store deletes the
// file with its last holder).
void retainWrittenFile(QString const& path);
void releaseWrittenFile(QString const& path);

} // namespace KsPasteboard

// The QMimeData the model writes: it holds the written files.
class KsMessageMimeData : public QMimeData {
public:
  ~KsMessageMimeData() override;
  // Takes a reference on the file; given back when the data goes.
  void holdFile(QString const& path);
  QStringList const& files() const { return _files; }
  // The "text/uri-list" lines as written: QMimeData's own storage of that
  // type keeps only what QUrl can hold, and a "message://" link with its
  // encoded angle brackets is no valid URL to QUrl.
  void setURIList(QStringList const& lines);

  QStringList formats() const override;

protected:
  QVariant retrieveData(QString const& type, QMetaType preferred) const override;

private:
  QStringList _files;
  QStringList _uriList;
};
