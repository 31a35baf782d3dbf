// Copies of messages are new messages parsed again from the stored text of
// the copied ones, with no UID, so that the client-to-server work uploads
// them; mailboxes move by a rename on their server or by moving (or
// copying) every message into a new mailbox, and the mailboxes inside them
// likewise into new ones inside it.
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
#include <store/placeholder.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_parser_registry.h>
#include <VezMIME/security_services.h>
#include <foundation/no_header_value.h>
#include <security/analyze.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ks {

namespace {

// The store's values of these fields travel with a copy.
char const* const copied_columns[] = { "#flags", "#source", "#send-later-string" };

constexpr analyze::options_t copy_analysis = analyze::kVerify | analyze::kDecrypt | analyze::kExpandTNEF | analyze::kRecurse;

// The stored messages lying in the mailbox.
id_set_t messages_in(controller_t& controller, std::string const& url)
{
  std::string const text = query_string_for_source_mailbox(field("#source.server", url), field("#source.path", url));
  return controller.database->query_manager.query_for_query_string(text)->current_set();
}

// A mailbox and the mailboxes inside it, as they were before any of them
// moved: the new ones must not be met again while the tree is walked (a copy
// made inside the copied mailbox would be copied into itself). A level known
// only through the mailboxes below it is no mailbox of its own, nor is one
// the server lists as a level (\Noselect) that holds no messages here: the
// new tree gets it as a level again, made with the mailboxes inside it, and
// a move deletes the old one once they are gone. A mailbox being deleted is
// left out.
struct mailbox_tree_t {
  std::string url;
  bool own = true;
  bool listed_level = false;
  std::vector<mailbox_tree_t> inside;
};

bool is_listed_level(controller_t& controller, std::string const& url)
{
  imap_account_manager_t* const manager = controller.imap_manager();
  return manager->get_mailbox_flags(url) == "noselect" && messages_in(controller, url).empty();
}

mailbox_tree_t tree_of_mailbox(controller_t& controller, std::string const& url, bool mailbox)
{
  imap_account_manager_t* const manager = controller.imap_manager();
  bool const level = mailbox && is_listed_level(controller, url);
  mailbox_tree_t tree{ url, mailbox && !level, level, {} };
  for(std::string const& child : manager->submailboxes(url))
  {
    bool const exists = manager->exists_mailbox(child, false);
    if(!exists || !manager->is_deleted(child))
      tree.inside.push_back(tree_of_mailbox(controller, child, exists));
  }
  return tree;
}

// The URL a mailbox inside another gets inside the other's new place: under
// its own last name, or the one a rename not carried out yet gives it (the
// name the user sees).
std::string place_inside(imap_account_manager_t& manager, std::string const& parent_url, std::string const& url)
{
  std::string const renamed = manager.pending_new_name(url);
  std::string const& name = renamed.empty() ? url : renamed;
  return parent_url + "/" + name.substr(name.rfind('/') + 1);
}

// True, after telling why, when a mailbox inside the tree could not be made
// in its new place under `target`; asked before anything is made, so that a
// refused name leaves everything as it was.
bool refuses_new_places(imap_account_manager_t& manager, mailbox_tree_t const& tree, std::string const& target)
{
  for(mailbox_tree_t const& child : tree.inside)
  {
    std::string const place = place_inside(manager, target, child.url);
    if((child.own && manager.refuses_mailbox_name(place)) || refuses_new_places(manager, child, place))
      return true;
  }
  return false;
}

// Whether the mailbox of `url` is the one of `container` or lies inside it.
bool lies_within(imap_account_manager_t& manager, std::string const& url, std::string const& container)
{
  std::string const inner = manager.normalize_mailbox(url);
  std::string const outer = manager.normalize_mailbox(container);
  return has_header_value(inner) && has_header_value(outer) && (inner == outer || inner.starts_with(outer + "/"));
}

void carry_messages(controller_t& controller, std::string const& from, std::string const& target, bool copy)
{
  imap_account_manager_t* const manager = controller.imap_manager();
  id_set_t const messages = messages_in(controller, from);
  if(copy)
  {
    controller.copy_messages(messages, target);
    return;
  }
  std::string const type = manager->get_mailbox_type(from);
  if(has_header_value(type) && type != "inbox")
    manager->set_mailbox_type(target, type);
  controller.move_messages(messages, target);
}

// The steps of move_mailbox for a mailbox and those inside it, into
// `target` (made already); false when one inside could not be made and
// stays, and with it the mailboxes around it.
bool carry_mailbox(controller_t& controller, mailbox_tree_t const& tree, std::string const& target, bool copy)
{
  imap_account_manager_t* const manager = controller.imap_manager();
  if(tree.own)
    carry_messages(controller, tree.url, target, copy);
  // Each new parent exists before the mailboxes inside it are made.
  bool whole = true;
  for(mailbox_tree_t const& child : tree.inside)
  {
    std::string place = place_inside(*manager, target, child.url);
    if(child.own)
      place = manager->create_mailbox(place, true);
    if(!has_header_value(place))
    {
      std::fprintf(stderr, "Warning: Mailbox '%s' stays where it was: its new place could not be made.\n",
        child.url.c_str());
      whole = false;
      continue;
    }
    whole = carry_mailbox(controller, child, place, copy) && whole;
  }
  // Children first, as a server keeps a parent that has children. The
  // account deletes a mailbox on its server only once every message moved
  // out of it has its copy in the new place.
  if(!copy && (tree.own || tree.listed_level) && whole)
    manager->delete_mailbox(tree.url);
  return whole;
}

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
    || ::database::is_own_placeholder(store, message_id, *stored))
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
  // Past the placeholder check, a placeholder header in the text is its
  // sender's: the copy records that as its original does.
  ::database::note_outside_arrival(*copy);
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
  // Its submailboxes go along, so a mailbox moved inside itself would be
  // deleted around its own new place.
  if(!copy && lies_within(*manager, to, from))
  {
    std::fprintf(stderr, "Warning: Not moving mailbox '%s' to '%s', which lies inside it.\n", from.c_str(), to.c_str());
    return false;
  }
  mailbox_tree_t const tree = tree_of_mailbox(*this, from, true);
  if(refuses_new_places(*manager, tree, to))
    return false;
  // A level moved stays a level, made with the mailboxes inside it.
  std::string const created = tree.own ? manager->create_mailbox(to, true) : to;
  if(!has_header_value(created) || created == from)
    return false;
  carry_mailbox(*this, tree, created, copy);
  return true;
}

} // namespace ks
