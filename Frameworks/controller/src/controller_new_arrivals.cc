// What happens to messages new to the store, and the named set "Block".
//
// The handler of "$Msgs" gains runs after the scope that stored the messages
// closed, so the store's reference threading already holds them. Its own
// changes (muting, the spam filter's verdicts) open scopes of their own,
// which the query graph reports later in the usual way.
#include <controller/controller.h>
#include <platform/main_thread.h>
#include <controller/message_values.h>

#include <accounts/imap_account_manager.h>
#include <query/complete_threading.h>
#include <query/query_manager.h>
#include <query/query_text.h>
#include <query/reference_threading.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_values.h>

#include <VezMIME/field_parser_registry.h>
#include <VezMIME/field_path.h>
#include <VezMIME/value_formatters.h>
#include <foundation/corruption.h>
#include <foundation/no_header_value.h>
#include <foundation/string_of_numbers.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <set>

namespace ks {

namespace {

char const muted[] = "$Muted";

// The lower-cased To and Cc addresses of a stored message, from its columns.
std::set<std::string> recipient_addresses(database_t& store, int32_t id)
{
  std::set<std::string> addresses;
  database_values_data_source_t const values(id, &store.oracle_manager);
  for(char const* path : { "to.split.address", "cc.split.address" })
  {
    for(std::string const& address : values.get_values_for_key(string_to_field_path(path), nullptr))
    {
      if(has_header_value(address))
        addresses.insert(text::lowercase(address));
    }
  }
  return addresses;
}

// New messages of IMAP mailboxes the account knows and has synchronised
// before wait for the end of their account's pass ("account.synchronized").
void remember_for_synchronization(controller_t& controller, id_set_t const& added)
{
  imap_account_manager_t* const manager = controller.imap_manager();
  if(!manager)
    return;
  for(int32_t const id : added)
  {
    std::string const source = controller.database->get_header_string(id, "#source");
    std::string const server = field("#source.server", source);
    // Asked quietly first: a message of no account is no account's news.
    if(field("#source.protocol", source) != "imap" || !manager->account_for_key(server) || !manager->exists_mailbox(source, false)
      || manager->is_new_mailbox(source))
      continue;
    controller.synchronized_new_messages[server].insert(id);
  }
}

// Whether the message lies in an IMAP mailbox still on its first pass: its
// messages are what was there before, not news for the spam filter.
bool in_new_mailbox(controller_t& controller, int32_t id)
{
  imap_account_manager_t* const manager = controller.imap_manager();
  if(!manager)
    return false;
  std::string const source = controller.database->get_header_string(id, "#source");
  return field("#source.protocol", source) == "imap" && manager->account_for_key(field("#source.server", source))
    && manager->is_new_mailbox(source);
}

void evaluate_new_messages(controller_t& controller, id_set_t const& added, bool debug)
{
  if(!controller.spam_filter_query)
    controller.update_spamsieve_query();
  query::query_t* const query = controller.spam_filter_query;
  id_set_t evaluate;
  for(int32_t const id : added)
  {
    bool const member = query && query->contains(id);
    if(member && !in_new_mailbox(controller, id))
      evaluate.insert(id);
    if(debug && query)
    {
      std::fprintf(stderr, member ? " Part of query: %s (%zu messages)\n" : " Not part of query: %s (%zu messages)\n",
        query->to_string().c_str(), query->size());
    }
  }
  controller.evaluate_with_spamsieve(evaluate, true);
}

} // namespace

void controller_t::did_register_new_messages(id_set_t const& added)
{
  KS_MAIN_THREAD_ONLY();
  if(added.empty())
    return;
  if(vez::defaults::get_bool("KsDebugNewMessageCrash"))
    std::fprintf(stderr, "Did register new messages: %s\n", text::string_of_numbers(added).c_str());
  // Messages a rebuild adds again are nobody's news.
  if(is_rebuilding())
    return;
  if(vez::defaults::get_bool("KsDebugMuting"))
    std::fprintf(stderr, "%zu new message(s) registered\n", added.size());

  mute_messages(muted_thread_moves(added));
  remember_for_synchronization(*this, added);

  if(vez::defaults::get_bool("KsDebugCountingIssue"))
    database->dump_messages(added);
  bool const spam_filter_enabled = vez::defaults::get_bool(spam_filter_enabled_key);
  bool const debug_spam = vez::defaults::get_bool("DebugSpamDetection");
  if(debug_spam)
  {
    std::fprintf(stderr, "%zu new messages detected (SpamSieve detection is %s)\n", added.size(),
      spam_filter_enabled ? "enabled" : "disabled");
  }
  if(spam_filter_enabled)
    evaluate_new_messages(*this, added, debug_spam);
}

controller_t::mute_moves_t controller_t::muted_thread_moves(id_set_t const& added)
{
  mute_moves_t moves;
  database_t& store = *database;
  if(!store.threading.initialised())
    return moves;
  bool const debug = vez::defaults::get_bool("KsDebugMuting");
  bool const debug_crash = vez::defaults::get_bool("KsDebugNewMessageCrash");
  bool const strong = vez::defaults::get_bool("KsStrongMutingEnabled");
  store.threading.load();
  reference_threading_t* const threading = store.threading.threading();
  for(int32_t const id : added)
  {
    if(debug)
      std::fprintf(stderr, " Analyzing message %d\n", id);
    if(debug_crash)
    {
      std::fprintf(stderr, " Getting parents for %d\n", id);
      std::fprintf(stderr, " Source: %s\n", store.get_header_string(id, "#source").c_str());
    }
    // A message the threading does not hold (gone again before the scope
    // ended) has no parents.
    if(!threading->contains(id))
      continue;
    std::vector<int32_t> const parents = threading->get_parent_msg_ids(id);
    if(parents.empty())
      continue;
    int32_t const parent = parents.front();
    // A parent already deleted mutes nothing.
    if(parent <= 0 || !store.is_part_of_msgs(parent))
      continue;
    if(debug)
      std::fprintf(stderr, "  Found parent: %d\n", parent);
    // The parent first: most new messages answer no muted thread, and a
    // parent in "Msgs" has "#flags".
    if(!get_flag_state(parent, muted) || get_flag_state(id, "\\Draft"))
      continue;
    if(debug)
      std::fputs("   Parent is muted\n", stderr);
    if(!strong)
    {
      std::set<std::string> const addresses = recipient_addresses(store, id);
      if(debug)
      {
        std::fputs("   Checking for any known addresses:\n", stderr);
        for(std::string const& address : addresses)
          std::fprintf(stderr, "    %s\n", address.c_str());
      }
      if(identities_manager
        && identities_manager->includes_identity_address(ks::flat_set<std::string>(addresses.begin(), addresses.end())))
      {
        if(debug)
          std::fputs("   Personal address used (not muting/moving)\n", stderr);
        continue;
      }
    }
    if(!store.is_root_body_part(parent))
      corruption::handle("Muted parent is not a root body part.\n");
    if(store.get_header_string(id, "subject.body") != store.get_header_string(parent, "subject.body"))
    {
      if(debug)
        std::fputs("   Subject changed (not muting/moving)\n", stderr);
      continue;
    }
    std::string const target = store.get_header_string(parent, "#source");
    if(debug)
    {
      std::fprintf(stderr, "   Muting/moving message from %s to %s\n", store.get_header_string(id, "#source").c_str(),
        target.c_str());
    }
    moves[target].insert(id);
  }
  return moves;
}

void controller_t::mute_messages(mute_moves_t const& moves)
{
  KS_MAIN_THREAD_ONLY();
  if(moves.empty())
    return;
  database::coalesce_t const scope(*database, "mute_messages");
  for(auto const& [mailbox, ids] : moves)
  {
    change_flags(ids, { muted, "\\Seen" }, { });
    move_messages(ids, mailbox);
  }
}

void controller_t::update_blocking_query()
{
  KS_MAIN_THREAD_ONLY();
  query::manager_implementation_t& aliases = database->query_manager.implementation();
  std::string block;
  if(vez::defaults::get_bool("KsBlockingEnabled"))
  {
    block = "$ALL_MESSAGES";
    std::string name = "ALL_MESSAGES";
    if(std::optional<std::string> const mailbox = vez::defaults::get_string("KsBlockMailbox"); mailbox && !mailbox->empty())
    {
      name = *mailbox;
      block = "$'" + text::escape_single_quotes(name) + "'";
    }
    // The mailbox manager defines the mailbox's set; until then it is empty.
    aliases.get_or_initialize_alias(name);
    // Without a chosen mailbox the preference still exempts not-junk messages.
    if(!vez::defaults::get_bool("KsBlockNotJunkMessages"))
      block += ".filter(#flags.flag !=[x] '$NotJunk')";
    block += " or ";
  }
  std::string const deleted = vez::defaults::get_bool("KsBlockNotJunkMessages")
    ? "#flags.flag = '\\Deleted'"
    : "(#flags.flag = '\\Deleted' and #flags.flag !=[x] '$NotJunk')";
  if(!vez::defaults::get_bool("KsDoNotBlockDeletedMessages"))
    block += "$Trash or ";
  std::string const fixed = "$Junk or $Msgs.filter(#flags.flag = '$Junk' or " + deleted + " or #imap-expunge exists)";
  // The mailbox name comes from the settings; should the text it makes not
  // compile, the fixed part alone blocks.
  query_parser::parse_error_t error;
  if(!query::set_alias_from_text(database->query_manager, "Block", block + fixed, error))
  {
    std::fprintf(stderr, "Warning: Ignoring KsBlockMailbox for blocking: not a query (%s)\n", error.describe().c_str());
    aliases.set_alias("Block", fixed);
  }
}

} // namespace ks
