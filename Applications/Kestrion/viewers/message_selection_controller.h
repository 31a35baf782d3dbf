#pragma once
// The base of every viewer in which the user selects messages and acts on
// them (the message list, the stacked message viewer, thread arcs): the
// selection setters and predicates, and the commands on the selection that
// make or open messages: the reply family (reply, reply all, reply to the
// sender, to the list, to a given address), forward, forward as
// attachment, redirect, detach an embedded message, open, go to the
// mailbox, show in the file manager and cancel a deletion.
//
// Questions (an existing draft reply, a digest, replying to all) are
// sheets on the viewer's window; a command goes on only from a sheet's
// answer, by calling itself again with the question skipped, so a command
// passes each question at most once. A digest warning the user suppressed
// goes on as "Continue".
//
// New messages are made by the core (through the model) and opened by the
// application delegate. Main thread only.
#include "message_view_controller.h"

#include <QtCore/QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class KsMessageFlagCommands;

class KsMessageSelectionViewController : public KsMessageViewController {
public:
  explicit KsMessageSelectionViewController(plist::dictionary_t settings);
  ~KsMessageSelectionViewController() override;

  bool disable_message_actions = false;

  // --- the selection -------------------------------------------------------
  void set_selected_body_part_ids(id_set_t const& ids);
  void set_selected_body_parts(KsMessages const& messages);
  void set_selected_body_part(KsMessageRef const& message);
  KsMessages selected_body_parts() const;
  KsMessages selected_body_parts_including_unexpanded_children() const;
  bool all_selected_messages(bool including_unexpanded_children, std::function<bool(KsMessage const&)> const& predicate) const;
  bool can_act_on_messages() const;
  // The selection, or the message a context menu was opened on; nothing
  // when the viewer may not act.
  std::optional<KsMessages> selected_body_parts_or_context_message() const;
  // A context menu sets the message it was opened on for its commands.
  void set_context_message(KsMessageRef message) { _context_message = std::move(message); }

  // --- commands (also registered under their action names) ----------------------
  using completion_t = std::function<void()>;
  void reply(completion_t completion = {});
  void reply_all(completion_t completion = {});
  void reply_sender(completion_t completion = {});
  void reply_list(completion_t completion = {});
  void reply_sender_or_ask();
  void settings_reply();
  // A reply to the selection whose only recipient is the address.
  void reply_to(QString const& address, QString const& name = QString());
  void new_message_to(QString const& address, QString const& name = QString());
  void forward_message(completion_t completion = {});
  void forward_as_attachment(completion_t completion = {});
  void redirect_message(completion_t completion = {});
  void open_messages();
  void detach_message();
  void go_to_source();
  void cancel_deletion();
  // Shows the message file in the desktop's file manager.
  void show_in_file_manager();
  QString open_messages_menu_title() const;

  // The lower layer of the reply family (message types of KsMessageType,
  // 0 asking whether to reply to all).
  using parameters_t = std::map<QString, QString>;
  void make_reply(int type, KsMessages const& messages, parameters_t const& parameters, completion_t completion);
  void now_make_reply(int type, KsMessages const& messages, parameters_t const& parameters, bool skip_digest_check,
    completion_t completion);

  // Whether the layout is a composer's (its reply commands pass this viewer by).
  bool in_composer() const;
  // Reply of the kind, or in a composer switch its reply between all and sender.
  void reply_or_toggle(int kind, completion_t completion);
  VezCommandTarget* target_for(std::string const& command) override;

  // Bundle commands (message_bundle_commands.h): their key equivalents, and
  // the command of a UUID run on the selection.
  bool perform_key_equivalent(std::string const& event_string) override;
  void perform_bundle_item_with_uuid(QString const& uuid);

  // The open question sheet, for tests and the window's state.
  QWidget* open_sheet() const;

  // Flags, tags, read, mute and junk of the selection (message_flag_commands.h).
  KsMessageFlagCommands& flag_commands() { return *_flag_commands; }

private:
  void register_commands();
  static void open_new(KsMessageRef const& message, completion_t const& completion);

  KsMessageRef _context_message;
  std::unique_ptr<KsMessageFlagCommands> _flag_commands;
};
