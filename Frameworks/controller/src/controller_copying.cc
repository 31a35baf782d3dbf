// Copies of messages are new messages parsed again from the stored text of
// the copied ones, with no UID, so that the client-to-server work uploads
// them; mailboxes move by a rename on their server or by moving (or
// copying) every message into a new mailbox.
#include <controller/controller.h>
#include <platform/main_thread.h>
#include <controller/message_values.h>
#include <controller/copy_collector.h>

#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <query/persistent_set_query.h>
#include <query/query.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_parser_registry.h>
#include <VezMIME/security_services.h>
#include <foundation/no_header_value.h>
#include <security/analyze.h>

#include <cstdio>

namespace ks {

namespace {

// The store's values of these fields travel with a copy.
char const* const copied_columns[] = { "#flags", "#source", "#send-later-string" };

constexpr analyze::options_t copy_analysis = analyze::kVerify | analyze::kDecrypt | analyze::kExpandTNEF | analyze::kRecurse;

} // namespace

std::shared_ptr<body_part_t> controller_t::duplicate_message(int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  database_t& store = *database;
  if(!store.is_part_of_msgs(message_id))
    return nullptr;
  std::shared_ptr<body_part_t> const stored = store.body_part_ptr_for_msg(message_id, false);
  // A placeholder explains a missing text; copying it would store the
  // explanation as if it were the message.
  if(!stored || !stored->header_begin || !stored->body_end || stored->body_end < stored->header_begin
    || has_header_value(stored->get_header("x-kestrion-dummy-message", no_header_value)))
  {
    std::fprintf(stderr, "Warning: Message %d has no text to copy\n", message_id);
    return nullptr;
  }
  byte_vector_t bytes(stored->header_begin, stored->body_end);
  std::shared_ptr<body_part_t> copy = copy_body_part(bytes);
  if(!copy)
    return nullptr;
  for(char const* column : copied_columns)
  {
    std::string const value = store.get_header_string(message_id, column);
    if(has_header_value(value))
      copy->set_header(column, value);
  }
  return copy;
}

int32_t controller_t::copy_message(int32_t message_id, std::string const& target)
{
  KS_MAIN_THREAD_ONLY();
  std::string const source = resolve_source(message_id, target);
  if(!has_header_value(source))
    return 0;
  std::shared_ptr<body_part_t> const copy = duplicate_message(message_id);
  if(!copy)
    return 0;
  copy->set_header("#source", source);
  return database->add_message(copy, database::add_none);
}

void controller_t::copy_messages(id_set_t const& ids, std::string const& target)
{
  KS_MAIN_THREAD_ONLY();
  database::coalesce_t const scope(*database, "copy_messages");
  for(int32_t const id : ids)
    copy_message(id, target);
}

void controller_t::copy_and_expand_messages(id_set_t const& ids, std::string const& target,
  std::map<std::string, std::string> const& variables, std::function<void(id_set_t const&)> completion)
{
  KS_MAIN_THREAD_ONLY();
  std::weak_ptr<controller_t> const weak = weak_from_this();
  auto const collector = std::make_shared<copy_collector_t>(ids.size(),
    [weak, completion = std::move(completion)](std::vector<std::shared_ptr<body_part_t>> const& copies) {
      id_set_t added;
      if(std::shared_ptr<controller_t> const self = weak.lock())
      {
        database::coalesce_t const scope(*self->database, "copy_and_expand_messages");
        for(std::shared_ptr<body_part_t> const& copy : copies)
        {
          if(int32_t const id = self->database->coalesced_add_message(copy, database::add_none))
            added.insert(id);
        }
      }
      if(completion)
        completion(added);
    });

  std::size_t index = 0;
  for(int32_t const id : ids)
  {
    std::size_t const position = index++;
    std::shared_ptr<body_part_t> const copy = duplicate_message(id);
    if(!copy)
    {
      collector->dropped(position);
      continue;
    }
    copy->event_callback = scripts_manager.get();
    security::analyze_body_part_without_callback(*copy, copy_analysis);
    copy->decode_body();
    auto const signature = variables.find("#signature-uuid");
    copy->signature_stylesheet = stylesheet_for_signature_uuid(signature == variables.end() ? std::string(no_header_value) : signature->second);
    copy->expand(variables, [weak, collector, copy, id, position, target](unsigned long code) {
      std::shared_ptr<controller_t> const self = weak.lock();
      if(code != 0 || !self)
      {
        std::fprintf(stderr, "Warning: The expanded copy of message %d could not be made (%lu)\n", id, code);
        collector->dropped(position);
        return;
      }
      if(!target.empty())
      {
        std::string const source = self->resolve_source(id, target);
        if(!has_header_value(source))
        {
          // A copy in the copied message's own mailbox is not what was asked.
          collector->dropped(position);
          return;
        }
        copy->set_header("#source", source);
      }
      collector->arrived(position, copy, 0);
    });
  }
  collector->finish_when_complete();
}

bool controller_t::move_mailbox(std::string const& from, std::string const& to, bool copy)
{
  KS_MAIN_THREAD_ONLY();
  imap_account_manager_t* const manager = imap_manager();
  if(!manager || manager->exists_mailbox(to, true))
    return false;
  // Refused once, with the reason, before the rename and the copy that
  // takes its place try the same name.
  if(manager->refuses_mailbox_name(to))
    return false;
  std::string const from_server = field("#source.server", from);
  if(!copy && from_server == field("#source.server", to) && manager->rename_mailbox(from, to))
    return true;
  std::string const created = manager->create_mailbox(to, true);
  if(!has_header_value(created) || created == from)
    return false;

  std::string const text = query_string_for_source_mailbox(from_server, field("#source.path", from));
  id_set_t const messages = database->query_manager.query_for_query_string(text)->current_set();
  if(copy)
  {
    copy_messages(messages, created);
    return true;
  }
  std::string const type = manager->get_mailbox_type(from);
  if(has_header_value(type) && type != "inbox")
    manager->set_mailbox_type(created, type);
  move_messages(messages, created);
  // The account deletes the mailbox on its server only once every message
  // moved out of it has its copy in the new place.
  manager->delete_mailbox(from);
  return true;
}

} // namespace ks
