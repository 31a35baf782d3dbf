#pragma once
// Attachments and drafts of stored messages as the selection's commands ask
// for them: attachment parts saved into a folder or the Downloads folder,
// written into the attachment cache for opening, and drafts handed to the
// core's sending or taken back from it. The core's types stay behind this
// header.
//
// Messages that are no longer stored are skipped. Main thread only; the
// completion of `writeForOpening` runs on the main thread too.
#include <model/ids.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace KsAttachmentFiles {

// The ids of the message's attachment parts (the parts the viewer does not
// show inline), ascending; none for a message that is not stored.
id_set_t attachmentPartIDs(int32_t messageID);

// Saves the attachment parts of the stored message in the background, with
// unique names (" 2", " 3" before the extension) and the desktop's
// download notice: into `folder`, or into the Downloads folder when empty.
// `done` hears on the main thread, once all are written, how many parts
// there were and how many of them could not be written; it is not called
// when the message has no attachment parts (the answer is then false).
bool saveAttachments(int32_t messageID, QString const& folder, std::function<void(size_t parts, size_t failed)> done = nullptr);

// Writes the parts into the attachment cache in the background; `done`
// hears, on the main thread once all are written, the paths that were
// written (parts that could not be written are left out).
void writeForOpening(id_set_t const& parts, std::function<void(QStringList const& paths)> done);

} // namespace KsAttachmentFiles

namespace KsSending {

// The results of handing a draft to the core's sending, as its names.
enum class Result { queued, refused, noServer, alreadyQueued, notAMessage };

// Queues the stored draft for sending (the core's send_message): it is
// marked for the SMTP queue, the messages it answers or forwards are
// marked, and all of it is on the disk when this returns. A message waiting
// for its send-later date is sent at once.
Result send(int32_t messageID);
// Whether the SMTP queue is sending the message at this moment (it can no
// longer be taken back).
bool isBeingSent(int32_t messageID);
// Takes a queued message back: its "#relay" goes and it is a draft again,
// on the disk when this returns. False when it is being sent or is not
// queued.
bool takeBack(int32_t messageID);
// A new draft copying the stored message (edit as new); `done` hears its
// id, or 0 when none was made.
void editAsNew(int32_t messageID, std::function<void(int32_t draftID)> done);

} // namespace KsSending
