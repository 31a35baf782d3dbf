// Re-registering a stored message whose tree changed: a draft the composer
// saved, a rule's header change, a draft being sent.
//
// The store writes a message from its raw text. A tree changed in memory
// (a new Date, a removed In-Reply-To, a rebuilt body) no longer has raw text
// that says so: it is written out as RFC 5322 text first and read back under
// the stored ids, so that the file and the columns hold the new text.
#include <controller/controller.h>
#include <platform/main_thread.h>
#include <controller/message_values.h>

#include <accounts/imap_account_manager.h>
#include <query/persistent_set_query.h>
#include <query/tags_manager.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_parser_registry.h>
#include <VezMIME/generate.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace ks {

namespace {

// Resent- fields set since the raw text was read stay newer than it after
// a save too: the raw text keeps the block as it was read.
bool changes_real_header(body_part_t const& part)
{
  return !part.resent_headers_set.empty() || std::any_of(part.updated_headers.begin(), part.updated_headers.end(),
    [](std::string const& name) { return !name.starts_with("#"); });
}

// Whether the tree's raw text no longer matches it: a part without raw text,
// a changed real header (a Resent- field set since the text was read), a
// part added or taken out. Only parts already
// decoded are looked at; the others still are their raw text.
bool needs_writing(body_part_t const& part)
{
  if(!part.header_begin || !part.body_end || changes_real_header(part) || !part.deleted_subparts.empty())
    return true;
  return std::any_of(part.subparts.begin(), part.subparts.end(),
    [](body_part_t const& sub) { return sub.unique_id < 0 || needs_writing(sub); });
}

// Gives the parts of the re-read tree the ids of the edited one where the
// shape agrees. Where it does not, the new parts get new ids and the edited
// tree's stored parts are handed over for removal. Every header of a part is
// written again (the names the edited part dropped too).
void carry_ids(body_part_t& fresh, body_part_t& edited)
{
  fresh.unique_id = edited.unique_id;
  fresh.updated_headers = edited.updated_headers;
  for(auto const& [name, value] : fresh.headers)
  {
    if(!name.starts_with("#"))
      fresh.updated_headers.insert(name);
  }
  for(auto const& [name, value] : edited.headers)
  {
    if(!name.starts_with("#"))
      fresh.updated_headers.insert(name);
  }
  fresh.has_changed = true;
  fresh.deleted_subparts = edited.deleted_subparts;
  if(edited.unique_id < 0)
    return;
  std::string const type = edited.type();
  bool const nested = type == "multipart" || type == "message" || !edited.subparts.empty();
  if(nested)
  {
    fresh.decode_body();
    edited.decode_body();
  }
  if(fresh.subparts.size() == edited.subparts.size())
  {
    // The store keeps a part's stored subparts in ascending order, before
    // any new one. A stored part that the user put after a later one, or
    // after a new one (attachments reordered, one inserted before them), is
    // written as a new part and its stored version is handed over for
    // removal.
    int32_t previous = 0;
    bool new_before = false;
    auto it = edited.subparts.begin();
    for(body_part_t& sub : fresh.subparts)
    {
      body_part_t& old = *it++;
      if(old.unique_id > 0 && (old.unique_id < previous || new_before))
      {
        fresh.deleted_subparts[old.unique_id] = std::make_shared<body_part_t>(old);
        new_before = true;
        continue;
      }
      if(old.unique_id > 0)
        previous = old.unique_id;
      else
        new_before = true;
      carry_ids(sub, old);
    }
    return;
  }
  for(body_part_t& sub : edited.subparts)
  {
    if(sub.unique_id > 0)
      fresh.deleted_subparts[sub.unique_id] = std::make_shared<body_part_t>(sub);
  }
}

// The reverse once the store wrote the tree: the parts the edited tree
// gained since its last save (temporary ids) take the ids the store gave
// their written counterparts, where the shape agrees. A draft kept open in
// the composer is saved again and again from the same tree: with temporary
// ids left, each save would store its new parts once more beside the
// earlier ones.
void adopt_ids(body_part_t& edited, body_part_t& written)
{
  if(written.unique_id > 0)
    edited.unique_id = written.unique_id;
  if(edited.subparts.size() != written.subparts.size())
    return;
  auto it = written.subparts.begin();
  for(body_part_t& sub : edited.subparts)
    adopt_ids(sub, *it++);
}

// The tree as the store can write it: itself when its raw text is current,
// else its text written out and read back, with the pseudo-headers the edit
// set or removed.
std::shared_ptr<body_part_t> writable_tree(std::shared_ptr<body_part_t> const& part)
{
  if(!needs_writing(*part))
    return part;
  byte_vector_t bytes;
  part->generate_rfc822(generate::none, bytes);
  std::shared_ptr<body_part_t> const fresh = copy_body_part(bytes);
  for(auto const& [name, value] : part->headers)
  {
    if(name.starts_with("#") && part->updated_headers.contains(name))
      fresh->add_header(name, value);
  }
  carry_ids(*fresh, *part);
  return fresh;
}

std::vector<std::string> words(std::string const& value)
{
  std::vector<std::string> result;
  if(!has_header_value(value))
    return result;
  for(std::string const& word : text::split(value, " "))
  {
    if(!word.empty())
      result.push_back(word);
  }
  return result;
}

bool debugging_drafts_mailbox()
{
  return vez::defaults::get_bool("KsDebugSend") || vez::defaults::get_bool("KsDebugDerivedIdentity");
}

} // namespace

bool controller_t::update_message(int32_t message_id, std::shared_ptr<body_part_t> const& written)
{
  KS_MAIN_THREAD_ONLY();
  database_t& store = *database;
  if(store.exists_header(message_id, "#imap-expunge"))
  {
    std::fprintf(stderr, "Warning: Cannot update message waiting to be expunged from IMAP (%d)\n", message_id);
    return false;
  }
  bool const was_new = store.is_part_of_new_msgs(message_id);
  if(!was_new && !store.is_part_of_msgs(message_id))
  {
    std::fprintf(stderr, "Error: Cannot update message which does not exist (%d)\n", message_id);
    return false;
  }
  database::coalesce_t const scope(store, "update_message");
  static bool const debug_new_message = vez::defaults::get_bool("KsDebugNewMessageCrash");
  if(debug_new_message)
    std::fprintf(stderr, "was_new_msg: %d\n", was_new ? 1 : 0);

  std::shared_ptr<body_part_t> const part = store.body_part_ptr_for_msg(message_id, true);
  if(part->text_dirty)
  {
    std::fprintf(stderr, "Error: Message %d cannot be updated while its text is being generated\n", message_id);
    return false;
  }
  bool const sender_changed = part->updated_headers.contains(part->is_resent() ? "resent-from" : "from");
  if(store.is_in_edit_mode(message_id))
  {
    update_tags_of_draft(message_id, *part);
    std::string const later = part->get_header("#send-later-string", no_header_value);
    store.set_header(message_id, "#send-later-string", has_header_value(later) ? later : std::string());
  }

  std::shared_ptr<body_part_t> tree = written;
  if(tree)
    carry_ids(*tree, *part);
  else
    tree = writable_tree(part);
  if(store.coalesced_add_message(tree, database::update) != message_id)
  {
    std::fprintf(stderr, "Error: Message %d could not be written again\n", message_id);
    return false;
  }
  // Written: the next update of the edited tree starts from here.
  if(tree != part)
    adopt_ids(*part, *tree);
  part->updated_headers.clear();
  part->has_changed = false;

  std::string const edition = store.get_header_string(message_id, "#draft-edition");
  long const previous = has_header_value(edition) ? std::strtol(edition.c_str(), nullptr, 10) : 0;
  store.set_header(message_id, "#draft-edition", std::to_string(std::max(previous, 0L) + 1));

  std::string const source = store.get_header_string(message_id, "#source");
  std::string const uid = store.get_header_string(message_id, "#uid");
  if(has_header_value(source) && source.starts_with("imap:") && !was_new && uid != "*")
    move_message(message_id, source, true);

  if(sender_changed)
    move_draft_to_drafts_of_sender(message_id);
  return true;
}

void controller_t::update_tags_of_draft(int32_t message_id, body_part_t const& part)
{
  database_t& store = *database;
  tags::manager_t* const tags = get_tags_manager();
  std::vector<std::string> const chosen = words(part.get_header("##tags", no_header_value));
  std::vector<std::string> const had =
    tags ? tags->filter_keywords_to_tag_keywords(words(store.get_header_string(message_id, "#flags"))) : std::vector<std::string>();
  // The composer spells a keyword as the tag list does, the message as the
  // client that set it did; the store takes both for one flag, and so must
  // this, or a tag the user kept would be cleared as one taken away.
  using keywords_t = std::set<std::string, less_than_strcasecmp>;
  keywords_t const wanted(chosen.begin(), chosen.end());
  keywords_t const present(had.begin(), had.end());
  std::vector<std::string> added, removed;
  std::set_difference(wanted.begin(), wanted.end(), present.begin(), present.end(), std::back_inserter(added),
    wanted.key_comp());
  std::set_difference(present.begin(), present.end(), wanted.begin(), wanted.end(), std::back_inserter(removed),
    wanted.key_comp());
  if(added.empty() && removed.empty())
    return;
  database::coalesce_t const scope(store, "set_tags");
  for(std::string const& keyword : added)
    set_flag_state(message_id, keyword, true);
  for(std::string const& keyword : removed)
    set_flag_state(message_id, keyword, false);
}

void controller_t::move_draft_to_drafts_of_sender(int32_t message_id)
{
  database_t& store = *database;
  bool const debug = debugging_drafts_mailbox();
  std::string const from = store.get_header_string(message_id, store.exists_header(message_id, "resent-from") ? "resent-from" : "from");
  if(debug)
    std::fprintf(stderr, "From header updated for message %d (%s)\n", message_id, from.c_str());
  if(!has_header_value(from))
    return;
  std::string const address = field_parsers_singleton.apply_field_string("from.address", from);
  if(!is_present(address) || !identities_manager)
    return;
  identities_manager_t::identity_t const* const identity = identities_manager->identity_for_from_string(address);
  if(!identity)
    return;
  std::string const drafts = drafts_mailbox_of_identity(identity);
  if(debug)
    std::fprintf(stderr, " Found identity with drafts mailbox: %s\n", drafts.c_str());
  if(!is_present(drafts))
    return;
  std::string const source = store.get_header_string(message_id, "#source");
  if(debug)
    std::fprintf(stderr, " Source: %s\n", source.c_str());
  if(has_header_value(source) && source == drafts)
    return;
  if(debug)
    std::fprintf(stderr, " Move message to: %s\n", drafts.c_str());
  store.add_event(message_id, "Moving message to a different drafts folder");
  std::fprintf(stderr, "Note: Moving message %d to a different drafts folder: '%s'\n", message_id, drafts.c_str());
  move_message(message_id, drafts, false);
}

} // namespace ks
