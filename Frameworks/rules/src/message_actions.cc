// Actions on stored messages (message_actions.h).
#include "message_actions.h"
#include "command_on_messages.h"
#include "message_ids.h"

#include <controller/controller.h>

#include <bundles/index.h>
#include <composition/construct_reply.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_header_oracle.h>

#include <VezMIME/address_list.h>
#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>
#include <VezMIME/header_format_string.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/url.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>

#include <cstdio>

namespace action {

namespace {

std::string text_value(plist::dictionary_t const& dictionary, char const* key)
{
  std::string value;
  plist::get_key_path(dictionary, key, value);
  return value;
}

std::vector<std::string> text_array(plist::dictionary_t const& dictionary, char const* key)
{
  std::vector<std::string> values;
  if(plist::array_t const* const array = plist::get_array(dictionary, key))
  {
    for(plist::any_t const& element : *array)
    {
      if(auto const* const text = std::get_if<std::string>(&element))
        values.push_back(*text);
    }
  }
  return values;
}

std::map<std::string, std::string> text_map(plist::dictionary_t const& dictionary, char const* key)
{
  std::map<std::string, std::string> values;
  if(plist::dictionary_t const* const map = plist::get_dictionary(dictionary, key))
  {
    for(auto const& [name, value] : *map)
    {
      if(auto const* const text = std::get_if<std::string>(&value))
        values.emplace(name, *text);
    }
  }
  return values;
}

// The columns of a message's place: the store keeps its file under the
// mailbox of "#source", and the UID index follows "#uid" and the old place
// of a pending move. They change only with a move.
bool is_location_header(std::string const& name)
{
  return name == "#source" || name == "#uid" || name == "#old-source" || name == "#old-uid";
}

int& automatic_depth()
{
  static int depth = 0;
  return depth;
}

// The addresses of an address field's value, lower-case, in order.
std::vector<std::string> addresses_of(std::string const& value)
{
  std::vector<std::string> addresses;
  header::for_each_address(value.data(), value.data() + value.size(),
    [&](header::match_t const&, header::name_and_email_t const& parts) {
      if(!parts.email.empty())
        addresses.push_back(text::lowercase(parts.email.str()));
    });
  return addresses;
}

std::vector<std::string> header_values(body_part_t const& message, std::string const& name)
{
  std::vector<std::string> values;
  auto const [first, last] = message.headers.equal_range(name);
  for(auto it = first; it != last; ++it)
    values.push_back(it->second);
  return values;
}

// A field's keyword: its value up to a comment or parameter, trimmed and
// lower-case ("Auto-Replied (vacation)" is "auto-replied").
std::string keyword_of(std::string const& value)
{
  return text::lowercase(text::trim(value.substr(0, value.find_first_of("(;")), " \t\r\n"));
}

std::string shown_message(database_t& store, int32_t id)
{
  std::string const message_id = store.get_header_string(id, "message-id");
  return has_header_value(message_id) ? text::format("%d, %s", id, text::visible_controls(message_id).c_str())
                                      : std::to_string(id);
}

// The address of the recipient that the user's own redirection of the
// message, or of a stored copy of it (the same Message-ID), already named.
std::string earlier_redirection_of(database_t& store, int32_t id, std::string const& recipient,
  ks::flat_set<std::string> const& own_addresses);

// Why a message is the user's own automatic mail (sent automatically, from
// one of the user's addresses: a rule's forward or reply); empty when not.
std::string own_automatic_mail(database_t& store, int32_t id, ks::flat_set<std::string> const& own_addresses)
{
  std::shared_ptr<body_part_t> const message = store.is_root_body_part(id) ? store.body_part_ptr_for_msg(id, false) : nullptr;
  if(!message)
    return std::string();
  std::string automatic;
  for(std::string const& value : header_values(*message, "auto-submitted"))
  {
    if(keyword_of(value) != "no")
      automatic = text::trim(value, " \t\r\n");
  }
  if(automatic.empty())
    return std::string();
  for(std::string const& value : header_values(*message, "from"))
  {
    for(std::string const& address : addresses_of(value))
    {
      if(own_addresses.contains(address))
        return "the user's own address " + address + " sent it automatically (Auto-Submitted: " + automatic + ")";
    }
  }
  return std::string();
}

// A message a rule made and sends on its own says so, for the programs
// that answer or pass on mail (and for the user's own rules).
void mark_as_sent_automatically(ks::controller_t& controller, int32_t id)
{
  database_t& store = *controller.database;
  std::shared_ptr<body_part_t> const message = store.body_part_ptr_for_msg(id, false);
  if(!message || message->get_header("auto-submitted", no_header_value) == "auto-generated")
    return;
  message->set_header("auto-submitted", "auto-generated");
  store.update_subpart_ids(message.get());
  controller.update_message(id);
}

// The nesting of "runCommand" actions performed from commands' answers.
int& command_depth()
{
  static int depth = 0;
  return depth;
}

} // namespace

automatic_scope_t::automatic_scope_t()
{
  ++automatic_depth();
}

automatic_scope_t::~automatic_scope_t()
{
  --automatic_depth();
}

bool is_automatic()
{
  return automatic_depth() > 0;
}

std::string automatic_reply_refusal(body_part_t const& message, ks::flat_set<std::string> const& own_addresses)
{
  for(std::string const& value : header_values(message, "auto-submitted"))
  {
    if(keyword_of(value) != "no")
      return "it was sent automatically (Auto-Submitted: " + text::trim(value, " \t\r\n") + ")";
  }
  for(std::string const& value : header_values(message, "precedence"))
  {
    std::string const precedence = keyword_of(value);
    if(precedence == "bulk" || precedence == "list" || precedence == "junk")
      return "it came in bulk (Precedence: " + text::trim(value, " \t\r\n") + ")";
  }
  if(message.headers.contains("list-id"))
    return "it came from a mailing list (List-Id)";
  for(std::string const& value : header_values(message, "return-path"))
  {
    std::vector<std::string> const path = addresses_of(value);
    std::string const address = path.empty() ? std::string() : path.front();
    std::string const local = address.substr(0, address.find('@'));
    if(address.empty() || local == "mailer-daemon")
      return "it is a delivery report (Return-Path: " + text::trim(value, " \t\r\n") + ")";
  }
  for(std::string const& value : header_values(message, "from"))
  {
    for(std::string const& address : addresses_of(value))
    {
      if(own_addresses.contains(address))
        return "it came from the user's own address " + address;
    }
  }
  return std::string();
}

std::string earlier_redirection_recipient(body_part_t const& message, std::string const& recipient,
  ks::flat_set<std::string> const& own_addresses)
{
  bool own_block = false;
  for(char const* name : { "resent-from", "resent-sender" })
  {
    for(std::string const& value : header_values(message, name))
    {
      for(std::string const& address : addresses_of(value))
        own_block = own_block || own_addresses.contains(address);
    }
  }
  if(!own_block)
    return std::string();
  ks::flat_set<std::string> named;
  for(char const* name : { "resent-to", "resent-cc", "resent-bcc", "resent-from", "resent-sender" })
  {
    for(std::string const& value : header_values(message, name))
    {
      for(std::string const& address : addresses_of(value))
        named.insert(address);
    }
  }
  for(std::string const& address : addresses_of(recipient))
  {
    if(named.contains(address))
      return address;
  }
  return std::string();
}

namespace {

std::string earlier_redirection_of(database_t& store, int32_t id, std::string const& recipient,
  ks::flat_set<std::string> const& own_addresses)
{
  if(!store.is_root_body_part(id))
    return std::string();
  std::vector<int32_t> copies{ id };
  std::string const message_id = store.get_header_string(id, "message-id");
  if(has_header_value(message_id) && !message_id.empty())
  {
    if(database_header_oracle_t* const column = store.get_oracle_manager().oracle_for_persistent_header("message-id"))
    {
      for(int32_t const copy : column->get_unsorted_msg_ids_for_value(message_id))
      {
        if(copy != id)
          copies.push_back(copy);
      }
    }
  }
  for(int32_t const copy : copies)
  {
    if(!store.is_root_body_part(copy))
      continue;
    std::shared_ptr<body_part_t> const message = store.body_part_ptr_for_msg(copy, false);
    std::string const again = message ? earlier_redirection_recipient(*message, recipient, own_addresses) : std::string();
    if(!again.empty())
      return again;
  }
  return std::string();
}

} // namespace

bool is_safe_header_value(std::string const& value)
{
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool is_own_temporary_file(std::string const& file)
{
  std::string const folder = command::command_files_folder();
  if(is_no_header_value(folder))
    return false;
  return path::resolve(file).starts_with(path::resolve(folder) + "/");
}

// ---------------------------------------------------------------------------
// New messages and replies

construct_action_t::construct_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary) :
  _controller(controller)
{
  for(auto const& [name, value] : text_map(dictionary, "headers"))
  {
    if(!is_safe_header_value(value))
    {
      std::fprintf(stderr, "Warning: Newlines in header values not allowed (%s)\n", name.c_str());
      continue;
    }
    if(is_location_header(text::lowercase(name)))
    {
      std::fprintf(stderr, "Warning: Not setting %s of a new message: its place is its Drafts mailbox\n",
        text::lowercase(name).c_str());
      continue;
    }
    _headers.emplace(name, value);
  }
  auto const body = dictionary.find("body");
  if(body != dictionary.end())
  {
    if(auto const* const text = std::get_if<std::string>(&body->second); text && !text->empty())
      _headers.emplace("##body", *text);
  }
  // The path becomes a file URL with its unsafe bytes escaped, so the
  // attachment is the file named and no other.
  for(std::string const& file : text_array(dictionary, "attachments"))
    _headers.emplace("attachment-url", url::from_path(file));
  for(std::string const& file : text_array(dictionary, "temporaryAttachments"))
  {
    _headers.emplace("attachment-url", url::from_path(file));
    // Only files this program made are deleted with the action; a file the
    // command names elsewhere is attached and left alone.
    if(is_own_temporary_file(file))
      _temporary_files.push_back(file);
  }
  for(std::string const& option : text_array(dictionary, "options"))
  {
    if(option == "replySender")
      _reply_options |= reply::kReplySender;
    else if(option == "replyAll")
      _reply_options |= reply::kReplyAll;
  }
}

construct_action_t::~construct_action_t()
{
  for(std::string const& file : _temporary_files)
    path::remove(file);
}

void create_message_action_t::perform_action(id_set_t const& ids, completion_t const& completion)
{
  for(size_t i = 0; i < ids.size(); ++i)
  {
    _controller->construct_new_mailto_message(0, reply::parameters_t::from_application(_headers),
      [completion](int32_t message_id) {
        if(completion && message_id > 0)
          completion(id_set_t{ message_id });
      });
  }
}

reply_messages_action_t::reply_messages_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary) :
  construct_action_t(controller, dictionary)
{
  auto const subpart = dictionary.find("subpart");
  if(subpart != dictionary.end())
  {
    if(auto const* const text = std::get_if<std::string>(&subpart->second); text && !text->empty())
      _headers.emplace("##subpart", *text);
  }
  if(_reply_options == 0)
    _reply_options = reply::kReplyAll;
}

void reply_messages_action_t::perform_action(id_set_t const& ids, completion_t const& completion)
{
  if(!is_automatic())
  {
    reply(ids, _headers, completion);
    return;
  }
  // A rule's reply answers people, never a program: replying to an
  // autoresponder, a list or the user's own sent copy starts an exchange
  // that nobody ends.
  database_t& store = *_controller->database;
  ks::flat_set<std::string> const own_addresses = _controller->get_identities_manager()->get_all_addresses();
  id_set_t answered;
  for(int32_t const id : ids)
  {
    std::shared_ptr<body_part_t> const message = store.is_root_body_part(id) ? store.body_part_ptr_for_msg(id, false) : nullptr;
    std::string const refusal = message ? automatic_reply_refusal(*message, own_addresses) : std::string();
    if(!refusal.empty())
    {
      std::fprintf(stderr, "Note: Not replying automatically to message %s: %s\n", shown_message(store, id).c_str(),
        text::visible_controls(refusal).c_str());
      continue;
    }
    answered.insert(id);
  }
  std::multimap<std::string, std::string> headers;
  for(auto const& [name, value] : _headers)
  {
    if(text::lowercase(name) != "auto-submitted")
      headers.emplace(name, value);
  }
  headers.emplace("auto-submitted", "auto-replied");
  reply(answered, headers, completion);
}

void reply_messages_action_t::reply(id_set_t const& ids, std::multimap<std::string, std::string> const& headers,
  completion_t const& completion)
{
  _controller->reply_messages(ids, _reply_options, reply::parameters_t::from_application(headers),
    [completion](id_set_t const& created) {
      if(completion)
        completion(created);
    });
}

// ---------------------------------------------------------------------------
// Moving, deleting and copying

move_messages_action_t::move_messages_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary) :
  _controller(controller)
{
  plist::get_key_path(dictionary, "mailbox", _mailbox);
  plist::get_key_path(dictionary, "mailboxType", _mailbox);
}

void move_messages_action_t::perform_action(id_set_t const& ids, completion_t const&)
{
  if(_mailbox.empty())
  {
    std::fprintf(stderr, "Warning: Unable to move message without a destination specified (mailbox or mailboxType)\n");
    return;
  }
  _controller->move_messages(ids, _mailbox);
}

std::string move_messages_action_t::get_description() const
{
  return text::format("moveMessage (%s)", _mailbox.c_str());
}

void expunge_messages_action_t::perform_action(id_set_t const& ids, completion_t const&)
{
  _controller->delete_messages(ids, true);
}

copy_messages_action_t::copy_messages_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary) :
  _controller(controller),
  _variables(text_map(dictionary, "variables"))
{
  plist::get_key_path(dictionary, "mailbox", _mailbox);
  plist::get_key_path(dictionary, "mailboxType", _mailbox);
}

void copy_messages_action_t::perform_action(id_set_t const& ids, completion_t const& completion)
{
  if(_mailbox.empty())
  {
    // Without a destination, the messages' own mailbox when they share one.
    database_t& store = *_controller->database;
    for(int32_t const id : ids)
    {
      std::string const source = store.get_header_string(id, "#source");
      if(_mailbox.empty())
      {
        _mailbox = source;
      }
      else if(source != _mailbox)
      {
        _mailbox.clear();
        break;
      }
    }
    if(is_no_header_value(_mailbox))
      _mailbox.clear();
  }
  if(_variables.empty())
  {
    _controller->copy_messages(ids, _mailbox);
    return;
  }
  _controller->copy_and_expand_messages(ids, _mailbox, _variables, [completion](id_set_t const& created) {
    if(completion)
      completion(created);
  });
}

std::string copy_messages_action_t::get_description() const
{
  return text::format("copyMessage (%s)", _mailbox.c_str());
}

// ---------------------------------------------------------------------------
// Forwarding and redirecting

forward_messages_action_t::forward_messages_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary) :
  _controller(controller)
{
  plist::get_key_path(dictionary, "recipient", _recipient);
}

void forward_messages_action_t::perform_action(id_set_t const& ids, completion_t const&)
{
  if(_recipient.empty() || ids.empty())
    return;
  static bool const without_attaching = vez::defaults::get_bool("KsRulesForwardWithoutAttaching");
  reply::options const options = without_attaching ? 0 : reply::kForwardAsAttachment;
  std::weak_ptr<ks::controller_t> const weak = _controller->weak_from_this();
  bool const automatic = is_automatic();
  ks::flat_set<std::string> const own_addresses =
    automatic ? _controller->get_identities_manager()->get_all_addresses() : ks::flat_set<std::string>();
  for(int32_t const id : ids)
  {
    // Every forward is a new message: a rule's forward that reaches a rule
    // of the user's that forwards it (the user's other account, or the same
    // one) would be forwarded again, each time wrapped once more, for ever.
    // What the user's own rules sent automatically is so not forwarded by
    // a rule.
    if(automatic)
    {
      std::string const refusal = own_automatic_mail(*_controller->database, id, own_addresses);
      if(!refusal.empty())
      {
        std::fprintf(stderr, "Note: Not forwarding message %s automatically: %s\n", shown_message(*_controller->database, id).c_str(),
          text::visible_controls(refusal).c_str());
        continue;
      }
    }
    _controller->construct_forwarding_of_messages({ id }, options, _recipient, [weak, automatic](int32_t new_id) {
      if(new_id <= 0 || weak.expired())
        return;
      vez::dispatch::main_queue().async([weak, new_id, automatic] {
        std::shared_ptr<ks::controller_t> const controller = weak.lock();
        if(!controller || !controller->database->body_part_for_body_part_id(new_id, false, nullptr))
          return;
        if(automatic)
          mark_as_sent_automatically(*controller, new_id);
        controller->send_message(new_id, true);
      });
    });
  }
}

std::string forward_messages_action_t::get_description() const
{
  return text::format("forwardMessage (%s)", _recipient.c_str());
}

redirect_messages_action_t::redirect_messages_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary) :
  _controller(controller)
{
  plist::get_key_path(dictionary, "recipient", _recipient);
}

void redirect_messages_action_t::perform_action(id_set_t const& ids, completion_t const&)
{
  if(_recipient.empty() || ids.empty())
    return;
  ks::controller_t* const controller = _controller;
  ks::flat_set<std::string> const own_addresses =
    is_automatic() ? controller->get_identities_manager()->get_all_addresses() : ks::flat_set<std::string>();
  for(int32_t const id : ids)
  {
    // A message the user's rule redirected once that comes back (the other
    // side sends it on to the user again, or the user's rule on the other
    // account does) is not sent the same way again: the two would pass it
    // between them for ever. The user's redirection of it is in its own
    // Resent- block, or, when the other side wrote a block of its own in
    // its place, in the copy stored when it went out.
    if(is_automatic())
    {
      std::string const again = earlier_redirection_of(*controller->database, id, _recipient, own_addresses);
      if(!again.empty())
      {
        std::fprintf(stderr, "Note: Not redirecting message %s to %s again: it was redirected there before\n",
          shown_message(*controller->database, id).c_str(), text::visible_controls(again).c_str());
        continue;
      }
    }
    controller->construct_redirection_of_message(id, _recipient, [controller](int32_t new_id) {
      if(new_id > 0 && controller->database->body_part_for_body_part_id(new_id, false, nullptr))
        controller->send_message(new_id, true);
    });
  }
}

std::string redirect_messages_action_t::get_description() const
{
  return text::format("redirectMessage (%s)", _recipient.c_str());
}

// ---------------------------------------------------------------------------
// Export, flags, commands, sending, headers

export_messages_action_t::export_messages_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary) :
  _controller(controller),
  _folder(text_value(dictionary, "folderPath")),
  _conditions(text_value(dictionary, "conditionsUUID")),
  _relative_path(text_value(dictionary, "relativePathUUID")),
  _filename(text_value(dictionary, "filenameUUID"))
{
  if(_folder.starts_with("file://"))
  {
    _folder = url::replace_percent_escapes(std::string_view(_folder).substr(7));
    if(_folder.starts_with("localhost"))
      _folder = url::replace_percent_escapes(std::string_view(_folder).substr(9));
  }
}

void export_messages_action_t::perform_action(id_set_t const& ids, completion_t const&)
{
  if(_folder.empty())
    return;
  // The options of the interface's export command: unique names, written in the background.
  _controller->export_with_options(ids, database::save_unique | database::save_background, _folder, _conditions,
    _relative_path, _filename);
}

std::string export_messages_action_t::get_description() const
{
  return text::format("exportMessage (%s)", _folder.c_str());
}

change_flags_action_t::change_flags_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary) :
  _controller(controller),
  _enable(text_array(dictionary, "enable")),
  _disable(text_array(dictionary, "disable"))
{
}

void change_flags_action_t::perform_action(id_set_t const& ids, completion_t const&)
{
  _controller->change_flags(ids, _enable, _disable);
}

std::string change_flags_action_t::get_description() const
{
  return text::format("changeFlags (enable: %s, disable: %s)", text::join(_enable, ", ").c_str(),
    text::join(_disable, ", ").c_str());
}

run_command_action_t::run_command_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary) :
  _controller(controller)
{
  plist::get_key_path(dictionary, "scriptUUID", _command);
}

void run_command_action_t::perform_action(id_set_t const& ids, completion_t const&)
{
  bundles::item_ptr const item = _command.is_null() ? nullptr : bundles::lookup(_command);
  if(!item || item->kind() != bundles::kItemTypeCommand)
  {
    // A rule outlives the bundle of its command: without a word, the rule
    // would look as if it ran.
    if(_command.is_null())
      std::fprintf(stderr, "Warning: Not running a command: the action names none (scriptUUID)\n");
    else
      std::fprintf(stderr, "Warning: Not running command %s: no installed bundle command has this UUID\n", vez::to_s(_command).c_str());
    return;
  }
  // A command whose answer runs a command, and so on, stops at the limit.
  if(command_depth() >= max_command_depth)
  {
    std::fprintf(stderr, "Warning: Not running command %s: commands nested %d deep\n", vez::to_s(_command).c_str(),
      command_depth());
    return;
  }
  ++command_depth();
  plist::dictionary_t const result = command::run(_controller, item, ids);
  if(plist::array_t const* const actions = plist::get_array(result, "actions"))
  {
    for(plist::any_t const& element : *actions)
    {
      auto const* const dictionary = std::get_if<plist::dictionary_t>(&element);
      if(!dictionary)
        continue;
      id_set_t named;
      if(plist::array_t const* const values = plist::get_array(*dictionary, "ids"))
        named = rules::message_ids(*values);
      if(action_ptr const action = parse(_controller, *dictionary))
        action->perform_action(named.empty() ? ids : named, nullptr);
    }
  }
  --command_depth();
}

std::string run_command_action_t::get_description() const
{
  return text::format("runCommand (uuid: %s)", vez::to_s(_command).c_str());
}

void send_message_action_t::perform_action(id_set_t const& ids, completion_t const&)
{
  database_t& store = *_controller->database;
  for(int32_t const id : ids)
  {
    if(has_header_value(store.get_header_string(id, "#relay")))
    {
      std::fprintf(stderr, "Warning: Attempt to send message which is already being relayed (%d).\n", id);
      continue;
    }
    if(!store.get_flag_state(id, "\\Draft"))
    {
      std::fprintf(stderr, "Warning: Attempt to send message which is not a draft (%d).\n", id);
      continue;
    }
    oracle_manager_t& oracles = store.get_oracle_manager();
    if(oracles.oracle_for_persistent_header("security-generation-detail")->exists_header(id)
       || oracles.oracle_for_persistent_header("html-generation-details")->exists_header(id))
    {
      std::fprintf(stderr, "Warning: Attempt to send message with unresolved generation issues (%d).\n", id);
      continue;
    }
    _controller->send_message(id, true);
  }
}

change_headers_action_t::change_headers_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary) :
  _controller(controller),
  _headers(text_map(dictionary, "headers")),
  _format_strings(text_map(dictionary, "formatStrings"))
{
}

void change_headers_action_t::perform_action(id_set_t const& ids, completion_t const&)
{
  if(_headers.empty() && _format_strings.empty())
    return;
  // Printable ASCII without space and colon, the whole name: "^" and "$"
  // of the engine's syntax bound a line, and a name holding a line break
  // would pass by its first line.
  static regexp::pattern_t const valid_name("\\A[!-9;-~]+\\z");
  database_t& store = *_controller->database;
  // All the messages are one change of the store: the live queries (other
  // rules among them) hear of them once, and not once per message.
  database::coalesce_t const scope(store, "change_headers");
  for(int32_t const id : ids)
  {
    // Only stored messages: an id that names nothing does nothing.
    if(!store.is_root_body_part(id))
      continue;
    std::shared_ptr<body_part_t> const message = store.body_part_ptr_for_msg(id, false);
    if(!message)
      continue;
    std::map<std::string, std::string> values = _headers;
    for(auto const& [name, format] : _format_strings)
    {
      std::string const expanded = header_format_string_t(format).expand(field_path_t(), body_part_values_data_source_t(*message));
      if(has_header_value(expanded))
        values[name] = expanded;
    }
    bool changed = false;
    for(auto const& [given_name, value] : values)
    {
      if(!regexp::search(valid_name, given_name.data(), given_name.data() + given_name.size()))
      {
        std::fprintf(stderr, "Warning: Ignoring invalid header name (%s)\n", given_name.c_str());
        continue;
      }
      if(!is_safe_header_value(value))
      {
        std::fprintf(stderr, "Warning: Newlines in header values not allowed (%s)\n", given_name.c_str());
        continue;
      }
      std::string const name = text::lowercase(given_name);
      if(is_location_header(name))
      {
        std::fprintf(stderr, "Warning: Not setting %s of message %d: it changes only when the message moves (moveMessage)\n",
          name.c_str(), id);
        continue;
      }
      if(name.starts_with("#"))
      {
        store.set_header(id, name, value);
        continue;
      }
      std::string const current = message->get_header(name, no_header_value);
      if(current == value)
        continue;
      if(!message->headers.contains("original-" + name))
        message->set_header("original-" + name, is_no_header_value(current) ? std::string() : current);
      message->set_header(name, value);
      changed = true;
    }
    if(changed)
    {
      store.update_subpart_ids(message.get());
      _controller->update_message(id);
    }
  }
}

} // namespace action
