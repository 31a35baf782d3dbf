#pragma once
// The interface's one door to the core: KsController hands out the one core
// controller and its store, answers the structural questions about messages
// (root, sub-parts, attachments) as message objects, starts new messages,
// replies, forwards and redirections, keeps the shipped and user counts
// ("countMenu.plist") and the environment variables of bundle commands.
// Windows include model headers only; the core's headers stay behind this
// facade and the other model classes.
//
// The controller is made on the first call of controller() (the shell
// starts it in its launch phases; tests start it in a temporary support
// folder) and lives until the process ends. Main thread only.
#include <model/ids.h>

#include <foundation/plist.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class database_t;
namespace ks {
class controller_t;
}

// One row of the counts the interface offers (count menus, counters).
struct KsCount {
  QString key;
  QString title;
  QString filter; // a filter of the query language; compiles (checked at load)
  QString color;  // a colour name or "#rrggbb", may be empty
};

// Parameters of a new message: mailto keys ("to", "subject", "body", ...)
// with one or more values each, in order.
struct KsMessageParameters {
  std::vector<std::pair<QString, QStringList>> values;
  // Parameters that came from outside the program (a URL, a script, another
  // program) lose the keys that act on files or set pseudo-headers.
  bool fromOutside = false;
};

// The kinds of new message based on stored ones.
enum class KsMessageType : int {
  replyAll = 1,
  replySender = 2,
  replyList = 3,
  replyWithParameters = 4,
  forward = 5,
  forwardAsAttachment = 6,
  forwardVariant = 7,
  redirect = 8,
};

class KsController {
public:
  KsController() = delete;

  static ks::controller_t* controller();
  static std::shared_ptr<database_t> database();
  // The same as a reference, for code that runs only while the store is open.
  static database_t& store();
  // A synchronisation of every IMAP account, as at start-up.
  static void synchronizeAllAccounts();
  // After the computer woke: the IMAP accounts break their IDLE and check
  // their connections, then queued messages are sent again.
  static void leaveSleepMode();

  static bool isRootBodyPart(KsMessage const& message);
  // The message itself when it is a root; else the message (or, with
  // allowEmbedded, the embedded message) it belongs to.
  static KsMessageRef rootBodyPart(KsMessage const& message, bool allowEmbedded);
  static KsMessages subPartsOfBodyPart(KsMessage const& message);
  static KsMessages attachmentsForMessage(KsMessage const& message);
  // The message id of a part that is a stored root, else nothing.
  static std::optional<ks::model::message_id_t> messageID(ks::model::part_id_t part);

  // The shipped rows, then the rows of the user's "countMenu.plist" in the
  // "Resources" folder of the support folder. Read once. A row whose
  // filter does not compile is reported and left out; a missing shipped
  // file is a broken installation ("Fatal: ").
  static std::vector<KsCount> const& counts();
  // Reads the rows again (tests, after changing the user's file).
  static void reloadCounts();

  using MessageCompletion = std::function<void(KsMessageRef message)>;
  // `primary` and `source` say what the user works in (a selected message,
  // the URL of a mailbox or account); either may be empty.
  static void newMessageWithParameters(KsMessageParameters const& parameters, KsMessageRef const& primary,
    QString const& source, MessageCompletion completion);
  // The reply options passed to the core for a type under the user default
  // KsHTMLEmbeddingStrategy; nothing for an unknown type.
  static std::optional<uint32_t> replyOptions(KsMessageType type);
  // Calls the completion with the new message, or with null when the core
  // made none; an unknown type or a redirection of nothing makes nothing and
  // never calls it.
  static void newMessageBasedOnBodyParts(KsMessages const& messages, KsMessageType type,
    KsMessageParameters const* parameters, MessageCompletion completion);
  static void resetMessages(KsMessages const& messages);

  // The user defaults the model reads, with the values the shell registers
  // at start (vez::defaults::register_defaults).
  static plist::dictionary_t registeredDefaults();

  // The variables every bundle command run on messages receives; one value
  // per name, kept until cleared.
  static void setValueForEnvironmentVariable(QString const& value, QString const& name);
  static void clearEnvironmentVariables();
  static bool hasEnvironmentVariables();
  static std::map<std::string, std::string> const& environmentVariables();
};
