// Action dictionaries (action.h).
#include "action.h"
#include "message_actions.h"
#include "notification_actions.h"

#include <map>
#include <vector>
#include <cstdio>
#include <string_view>

namespace action {

namespace {

enum class shape_t { text, plain_text, array, dictionary };

struct key_t {
  char const* name;
  shape_t shape;
};

// The keys each kind reads, by kind number.
std::vector<key_t> const& keys_of_kind(int kind)
{
  static std::vector<key_t> const none;
  static std::vector<key_t> const construct{ { "headers", shape_t::dictionary }, { "body", shape_t::plain_text },
    { "attachments", shape_t::array }, { "temporaryAttachments", shape_t::array }, { "options", shape_t::array } };
  static std::vector<key_t> const reply = [] {
    std::vector<key_t> keys = construct;
    keys.push_back({ "subpart", shape_t::plain_text });
    return keys;
  }();
  static std::map<int, std::vector<key_t>> const table{
    { 1, { { "path", shape_t::text } } },
    { 2, { { "mailboxUUID", shape_t::text }, { "mailbox", shape_t::text }, { "formatString", shape_t::text }, { "soundPath", shape_t::text } } },
    { 3, { { "mailbox", shape_t::text }, { "mailboxType", shape_t::text } } },
    { 5, construct },
    { 6, { { "mailbox", shape_t::text }, { "mailboxType", shape_t::text }, { "variables", shape_t::dictionary } } },
    { 7, { { "recipient", shape_t::text } } },
    { 8, { { "recipient", shape_t::text } } },
    { 9, { { "folderPath", shape_t::text }, { "conditionsUUID", shape_t::text }, { "relativePathUUID", shape_t::text },
           { "filenameUUID", shape_t::text } } },
    { 10, reply },
    { 11, { { "enable", shape_t::array }, { "disable", shape_t::array } } },
    { 12, { { "scriptUUID", shape_t::text } } },
    { 14, { { "headers", shape_t::dictionary }, { "formatStrings", shape_t::dictionary } } },
  };
  auto const found = table.find(kind);
  return found == table.end() ? none : found->second;
}

bool is_text_like(plist::any_t const& value)
{
  return std::holds_alternative<std::string>(value) || std::holds_alternative<bool>(value)
    || std::holds_alternative<int32_t>(value) || std::holds_alternative<uint64_t>(value);
}

bool has_shape(plist::any_t const& value, shape_t shape)
{
  switch(shape)
  {
    case shape_t::text: return is_text_like(value);
    case shape_t::plain_text: return std::holds_alternative<std::string>(value);
    case shape_t::array: return std::holds_alternative<plist::array_t>(value);
    case shape_t::dictionary: return std::holds_alternative<plist::dictionary_t>(value);
  }
  return false;
}

char const* shape_name(shape_t shape)
{
  switch(shape)
  {
    case shape_t::text: return "a text";
    case shape_t::plain_text: return "a text";
    case shape_t::array: return "an array";
    case shape_t::dictionary: return "a dictionary";
  }
  return "?";
}

} // namespace

int kind_of(std::string const& type)
{
  static std::map<std::string, int> const table{ { "playSound", 1 }, { "notify", 2 }, { "moveMessage", 3 },
    { "expungeMessage", 4 }, { "createMessage", 5 }, { "copyMessage", 6 }, { "forwardMessage", 7 },
    { "redirectMessage", 8 }, { "exportMessage", 9 }, { "replyMessage", 10 }, { "changeFlags", 11 },
    { "runCommand", 12 }, { "runScript", 12 }, { "sendMessage", 13 }, { "changeHeaders", 14 } };
  auto const found = table.find(type);
  return found == table.end() ? 0 : found->second;
}

action_ptr parse(ks::controller_t* controller, plist::dictionary_t const& dictionary)
{
  auto const type_entry = dictionary.find("type");
  if(type_entry == dictionary.end())
    return nullptr;
  std::string type;
  if(!is_text_like(type_entry->second) || !plist::get_key_path(dictionary, "type", type))
  {
    std::fprintf(stderr, "Warning: Skipping action whose type is not a text\n");
    return nullptr;
  }
  int const kind = kind_of(type);
  if(kind == 0)
  {
    std::fprintf(stderr, "Warning: Unknown query action type (%s)\n", type.c_str());
    return nullptr;
  }
  for(key_t const& key : keys_of_kind(kind))
  {
    auto const found = dictionary.find(key.name);
    if(found != dictionary.end() && !has_shape(found->second, key.shape))
    {
      std::fprintf(stderr, "Warning: Skipping action %s: “%s” is not %s\n", type.c_str(), key.name, shape_name(key.shape));
      return nullptr;
    }
  }

  switch(kind)
  {
    case 1: return std::make_shared<play_sound_action_t>(controller, dictionary);
    case 2: return std::make_shared<notify_action_t>(controller, dictionary);
    case 3: return std::make_shared<move_messages_action_t>(controller, dictionary);
    case 4: return std::make_shared<expunge_messages_action_t>(controller, dictionary);
    case 5: return std::make_shared<create_message_action_t>(controller, dictionary);
    case 6: return std::make_shared<copy_messages_action_t>(controller, dictionary);
    case 7: return std::make_shared<forward_messages_action_t>(controller, dictionary);
    case 8: return std::make_shared<redirect_messages_action_t>(controller, dictionary);
    case 9: return std::make_shared<export_messages_action_t>(controller, dictionary);
    case 10: return std::make_shared<reply_messages_action_t>(controller, dictionary);
    case 11: return std::make_shared<change_flags_action_t>(controller, dictionary);
    case 12: return std::make_shared<run_command_action_t>(controller, dictionary);
    case 13: return std::make_shared<send_message_action_t>(controller, dictionary);
    case 14: return std::make_shared<change_headers_action_t>(controller, dictionary);
  }
  return nullptr;
}

} // namespace action
