#pragma once
// The actions that change, build or send stored messages (action.h). Each
// keeps what its constructor read from the dictionary; all work happens in
// `perform_action`, through the controller and the store.
//
// What reaches beyond the command that asked for an action is closed:
// - header values holding CR, LF or NUL are refused (a command's answer
//   cannot add header lines of its own), and header names must be printable
//   ASCII without space or colon;
// - "changeHeaders" leaves the pseudo-headers of a message's place
//   ("#source", "#uid", "#old-source", "#old-uid") alone: they change only
//   with a move, which carries the file and the UID index along; the new
//   messages of "createMessage" and "replyMessage" do not take them either;
// - "temporaryAttachments" are deleted when the action goes only when they
//   lie in this program's temporary folders (command files); any other file
//   is attached and left alone;
// - a command run by "runCommand" whose answer runs a command again may do
//   so only `max_command_depth` levels deep;
// - what rules and event scripts do by themselves (inside an
//   `automatic_scope_t`) does not answer mail that was itself automatic:
//   "replyMessage" leaves out mail sent by a program, a list or the user's
//   own addresses, and marks its replies "Auto-Submitted: auto-replied";
//   "redirectMessage" does not send a message again to an address the
//   user's own earlier redirection of it (or of a stored copy with its
//   Message-ID) named. Two autoresponders, or a
//   rule and its own sent copies, would otherwise answer each other for
//   ever.
//
// Main thread only.
#include "action.h"

#include <foundation/flat_set.h>
#include <foundation/uuid.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class body_part_t;

namespace action {

// How deep "runCommand" actions may nest through the answers of commands.
inline constexpr int max_command_depth = 8;

// While one lives, the actions performed are the doing of a rule or an
// event script, not of the user: they run on arriving mail with nobody
// looking on. Nests; main thread only.
class automatic_scope_t {
public:
  automatic_scope_t();
  ~automatic_scope_t();
  automatic_scope_t(automatic_scope_t const&) = delete;
  automatic_scope_t& operator=(automatic_scope_t const&) = delete;
};
bool is_automatic();

// Why an automatic reply to the message would answer automatic mail (its
// Auto-Submitted, Precedence, List-Id or return path, or a From among
// `own_addresses`, lower-case); empty when it may be answered.
std::string automatic_reply_refusal(body_part_t const& message, ks::flat_set<std::string> const& own_addresses);
// The address of `recipient` that the user's own earlier redirection of the
// message named (a Resent- block whose Resent-From is one of
// `own_addresses`): one it was sent to, or the user's address it came from
// and would go back to; empty when there is none.
std::string earlier_redirection_recipient(body_part_t const& message, std::string const& recipient,
  ks::flat_set<std::string> const& own_addresses);

// Whether a header value may be written: no CR, LF or NUL.
bool is_safe_header_value(std::string const& value);
// Whether a file lies in one of this program's temporary folders.
bool is_own_temporary_file(std::string const& path);

class construct_action_t : public action_t {
public:
  construct_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary);
  // Deletes the temporary attachments that are this program's own files.
  ~construct_action_t() override;

protected:
  ks::controller_t* _controller;
  std::multimap<std::string, std::string> _headers;
  std::vector<std::string> _temporary_files;
  uint32_t _reply_options = 0;
};

class create_message_action_t : public construct_action_t {
public:
  using construct_action_t::construct_action_t;
  void perform_action(id_set_t const& ids, completion_t const& completion) override;
  std::string get_description() const override { return "createMessage"; }
};

class reply_messages_action_t : public construct_action_t {
public:
  reply_messages_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary);
  void perform_action(id_set_t const& ids, completion_t const& completion) override;
  std::string get_description() const override { return "replyMessage"; }
  uint32_t reply_options() const { return _reply_options; }

private:
  void reply(id_set_t const& ids, std::multimap<std::string, std::string> const& headers, completion_t const& completion);
};

class move_messages_action_t : public action_t {
public:
  move_messages_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary);
  void perform_action(id_set_t const& ids, completion_t const& completion) override;
  std::string get_description() const override;

private:
  ks::controller_t* _controller;
  std::string _mailbox;
};

class expunge_messages_action_t : public action_t {
public:
  expunge_messages_action_t(ks::controller_t* controller, plist::dictionary_t const&) : _controller(controller) { }
  void perform_action(id_set_t const& ids, completion_t const& completion) override;
  std::string get_description() const override { return "expungeMessage"; }

private:
  ks::controller_t* _controller;
};

class copy_messages_action_t : public action_t {
public:
  copy_messages_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary);
  void perform_action(id_set_t const& ids, completion_t const& completion) override;
  std::string get_description() const override;

private:
  ks::controller_t* _controller;
  std::string _mailbox;
  std::map<std::string, std::string> _variables;
};

class forward_messages_action_t : public action_t {
public:
  forward_messages_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary);
  void perform_action(id_set_t const& ids, completion_t const& completion) override;
  std::string get_description() const override;

private:
  ks::controller_t* _controller;
  std::string _recipient;
};

class redirect_messages_action_t : public action_t {
public:
  redirect_messages_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary);
  void perform_action(id_set_t const& ids, completion_t const& completion) override;
  std::string get_description() const override;

private:
  ks::controller_t* _controller;
  std::string _recipient;
};

class export_messages_action_t : public action_t {
public:
  export_messages_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary);
  void perform_action(id_set_t const& ids, completion_t const& completion) override;
  std::string get_description() const override;
  std::string const& folder() const { return _folder; }

private:
  ks::controller_t* _controller;
  std::string _folder, _conditions, _relative_path, _filename;
};

class change_flags_action_t : public action_t {
public:
  change_flags_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary);
  void perform_action(id_set_t const& ids, completion_t const& completion) override;
  std::string get_description() const override;

private:
  ks::controller_t* _controller;
  std::vector<std::string> _enable, _disable;
};

class run_command_action_t : public action_t {
public:
  run_command_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary);
  void perform_action(id_set_t const& ids, completion_t const& completion) override;
  std::string get_description() const override;

private:
  ks::controller_t* _controller;
  vez::uuid_t _command;
};

class send_message_action_t : public action_t {
public:
  send_message_action_t(ks::controller_t* controller, plist::dictionary_t const&) : _controller(controller) { }
  void perform_action(id_set_t const& ids, completion_t const& completion) override;
  std::string get_description() const override { return "sendMessage"; }

private:
  ks::controller_t* _controller;
};

class change_headers_action_t : public action_t {
public:
  change_headers_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary);
  void perform_action(id_set_t const& ids, completion_t const& completion) override;
  std::string get_description() const override { return "changeHeaders"; }

private:
  ks::controller_t* _controller;
  std::map<std::string, std::string> _headers;
  std::map<std::string, std::string> _format_strings;
};

} // namespace action
