#pragma once
// What windows and viewers ask of the application: opening messages and
// windows, and carrying out moves, copies and keyword changes, which go to
// the core through the model. The application shell installs its own
// delegate; until one is installed (and in tools and tests that install
// none) a plain one carries out the core work and opens nothing.
//
// Ownership: the installed delegate is not owned and must outlive its
// installation. Main thread only.
#include <model/ids.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

class KsMailbox;
class KsMessagesWindowController;
class KsQuery;

class QIcon;

class QWidget;

class KsApplicationDelegate {
public:
  virtual ~KsApplicationDelegate() = default;

  // The installed delegate, else the plain one.
  static KsApplicationDelegate& shared();
  // Installs a delegate (null: the plain one again).
  static void set_shared(KsApplicationDelegate* delegate);

  // --- windows and messages (the plain delegate opens nothing) ------------
  virtual void open_message(KsMessageRef const& message);
  virtual void open_messages(KsMessages const& messages);
  virtual void open_messages_at_source(KsMessages const& messages);
  // Shows the mailbox in a messages window, with the message selected when
  // one is given (a counter's menu asks this; either may be null).
  virtual void open_body_part_in_mailbox(KsMessageRef const& message, std::shared_ptr<KsMailbox> const& mailbox);
  virtual bool can_new_message() const;
  virtual void new_message(KsMessagesWindowController* sender);
  // A new mailbox window (from the saved state, or like the frontmost one
  // without); null when none opens.
  virtual KsMessagesWindowController* new_messages_viewer_window();

  // --- the core's work ----------------------------------------------------------
  // Copies, or moves (deletes for "trash", without expunging).
  virtual void move_messages(KsMessages const& messages, QString const& destination, bool copy);
  virtual void change_keyword(QString const& keyword, bool state, KsMessages const& messages);
  virtual void cancel_deletion_of_messages(KsMessages const& messages);
  // Expunges the messages of the query that carry the deleted flag.
  virtual void expunge_deleted_messages_in_query(KsQuery& query);
  // Get Mail: every account synchronised, as the Synchronize menu's "All
  // Sources" does (the accounts that are online); possible once the
  // sources' root mailbox exists.
  virtual bool can_synchronize_all_accounts() const;
  virtual void synchronize_all_accounts();

  // Imports message files (dropped on a list) into the mailbox through the
  // import window. The plain delegate hands them to the import hook
  // (message_io_hooks.h, the shell fills it); without one nothing is
  // imported. False when no import started.
  virtual bool import_files(QStringList const& paths, std::shared_ptr<KsMailbox> const& mailbox);

  // Sends the drafts (after the checks before sending, the shell's) and
  // moves the messages they answer to `mailbox` (empty: they stay). The
  // plain delegate hands each draft to the core's sending; the drafts it
  // would not queue are named in a sheet on `window` with the core's reason.
  virtual void send_messages(KsMessages const& messages, QString const& mailbox, QWidget* window);

  // --- threads (the plain delegate knows only the message itself) ----------
  virtual KsMessages messages_in_thread_of_message(KsMessageRef const& message);
  virtual KsMessages parents_of_message(KsMessageRef const& message);
  virtual bool is_auto_reading() const;
  // The messages and all their replies; the plain delegate answers the
  // messages themselves.
  virtual KsMessages messages_in_subthreads_of_messages(KsMessages const& messages);

  // The picture of a coloured flag (a row of the flag menu, 0 red to 6
  // gray); the plain delegate draws a dot in the flag's colour.
  virtual QIcon flag_image_for_value(int row);
  // Shows the preferences window at a pane ("Tags"); the plain delegate
  // has no preferences window and says so on standard error.
  virtual void show_preferences_pane(QString const& identifier);

  // The notification after a copy ("Copied 2 messages"); the plain
  // delegate shows none.
  virtual void notify_copied(QString const& title, QString const& body, id_set_t const& ids, QString const& destination);
};
