#pragma once
// The core's work on stored messages as the windows ask for it: moves,
// copies and deletions, flags and keywords, the questions a move asks first
// (is the message still stored, which delete behaviour does its account
// have), the inspection of a reply to all before the user is asked about
// it, and detaching an embedded message. One coalescing scope can enclose
// several of these so the queries recompute once.
//
// Messages that are no longer stored are skipped by every operation.
// Main thread only, like the store.
#include <model/ids.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KsMessageActions {

// Whether the message is still one of the store's messages.
bool isStoredMessage(KsMessage const& message);
// Whether the id is one of the store's messages or of the new ones it has
// not yet counted among them (a window saved showing it can show it again).
bool isStoredOrNewMessageID(int32_t id);
// Whether the stored message has the flag or keyword set.
bool flagState(KsMessage const& message, QString const& flag);

// Moves the messages to a mailbox URL or a standard mailbox keyword
// ("archive", "junk", "sent", "drafts", "inbox"); "trash" deletes them
// (moves them to their account's trash, no expunge).
void moveMessages(KsMessages const& messages, QString const& destination);
void copyMessages(KsMessages const& messages, QString const& destination);
// Sets or clears a keyword or flag on every message.
void changeKeyword(KsMessages const& messages, QString const& keyword, bool state);
// Deletes at once; with `expunge` waits for the server to expunge.
void deleteMessages(KsMessages const& messages, bool expunge);
void cancelDeletion(KsMessages const& messages);

// The account's name for an IMAP source ("Dovecot"), else "Local".
QString nameForSource(QString const& source);
// The mailbox path of a source URL ("INBOX/Lists"); empty when none.
QString mailboxPathOfSource(QString const& source);
// The delete behaviour the source's account sets; empty when it sets none.
QString deleteBehaviorOfSource(QString const& source);
// The messages by their "#source" text (empty for none), each group in the
// order given; null entries are left out.
std::map<QString, KsMessages> messagesBySource(KsMessages const& messages);

// One coalescing scope of the store, for its lifetime.
class KsCoalescingScope {
public:
  explicit KsCoalescingScope(char const* name);
  ~KsCoalescingScope();
  KsCoalescingScope(KsCoalescingScope const&) = delete;
  KsCoalescingScope& operator=(KsCoalescingScope const&) = delete;

private:
  struct state_t;
  std::unique_ptr<state_t> _state;
};

// The reply to all of the messages as the core would build it (headers
// only, not stored): its Cc entries and whether it is a follow-up of the
// user's own message. `built` is false when no reply came back at once.
struct KsReplyInspection {
  bool built = false;
  QStringList cc;
  bool followUp = false;
};
KsReplyInspection inspectReplyToAll(KsMessages const& messages);

// One attachment to strip from a stored message, or to put back.
struct KsAttachmentRemoval {
  int32_t attachmentID = 0;  // the part's body-part id
  std::string encodedData;   // its transfer-encoded content; filled in by the first run
  bool hasEncodedData = false;
  std::optional<std::string> data; // the decoded content, only to compute encodedData
};
// Strips the attachments from the message (a short placeholder stays, the
// former fields kept under "removed-" names), or puts them back with
// `reverse`; the message is stored anew when one changed. With `linkSavedFile`
// a saved copy of the attachment stays linked. The number of attachments
// changed.
size_t removeAttachments(KsMessage const& message, std::vector<KsAttachmentRemoval>& attachments, bool reverse, bool linkSavedFile);

// The parts of the messages a preview offers, in document order: every
// part but multiparts, and text only when it is attached. For one message
// the list starts at its first real attachment, the inline parts before it
// following at the end. Messages the store cannot read offer none.
std::vector<int32_t> previewablePartIDs(id_set_t const& messageIDs);

// Writes a message's derived header values and its parsed parts to
// standard error, for developers.
void dumpMessage(int32_t messageID);

// A stand-alone copy of an embedded message (one whose parent part is a
// message part), with the flags and mailbox of the message that holds it;
// null when the message is not embedded or cannot be read.
KsMessageRef detachEmbeddedMessage(KsMessage const& message);

} // namespace KsMessageActions
