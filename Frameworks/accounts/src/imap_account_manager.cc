/*
 * Decides which messages of the IMAP accounts need work on a server and feeds them to the planner,
 * `synchronize(ids, label)`. A live query, `$IMAPCandidates`, reports messages that enter it, and
 * each finished mailbox, message or account leads to another look at what is still a candidate
 * there. Long work goes in slices: what a batch leaves over waits in `continuations` and is served
 * when its mailbox is idle again. Mailbox events from the accounts are passed on to the listeners,
 * and the standard aliases such as `$Sent` are rebuilt from the accounts' mailboxes. `init()` has
 * to run first; several methods return early while `candidates_query` or `database` is still null.
 */
#include "imap_account_manager.h"

#include <platform/main_thread.h>

#include <accounts/imap_account.h>
#include <accounts/limited_arbiter.h>
#include <accounts/query_builders.h>
#include <accounts/source_callback.h>
#include <accounts/uid_values.h>
#include <query/alias_query.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <query/query_text.h>
#include <store/database.h>

#include <VezMIME/value_formatters.h>
#include <foundation/plist_writer.h>
#include <foundation/profiling_timer.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>

#include <algorithm>
#include <cstdio>

namespace ks {

namespace {

// Serves as both the alias name and the key of the change callback. `candidates_in_place()` spells
// the alias out again in its query text, so the two have to change together.
constexpr char const* candidates_identifier = "IMAPCandidates";

// The six standard types, in the order their aliases are defined.
constexpr char const* standard_types[] = { "archive", "drafts", "inbox", "sent", "junk", "trash" };

// Stores before this revision had no "ignoreServerSubscriptions" default of
// their own: their accounts keep following the server's subscriptions.
constexpr std::int32_t last_revision_following_subscriptions = 2554;

// "sent" gives "Sent", the alias queried as `$Sent`. The body part aliases below name `$Trash` and
// `$Junk` in this form.
std::string alias_for_type(std::string type)
{
  if(!type.empty() && type[0] >= 'a' && type[0] <= 'z')
    type[0] = char(type[0] - 'a' + 'A');
  return type;
}

plist::dictionary_t account_dictionary(account_t const& account)
{
  return { { "uuid", account.get_server_url() }, { "mailbox_type", "account" } };
}

// The messages of "IMAPCandidates" that lie in a place of the server S (and
// path P when given), or whose old copy still lies there.
std::string candidates_in_place(std::string const& server, std::string const* path)
{
  // The name goes between single quotes in the query text, so a quote inside it would otherwise
  // end the string early.
  std::string const s = text::escape_single_quotes(server);
  std::string query = "$IMAPCandidates.filter(#source.protocol =[c] 'imap' and #source.server =[c] '" + s + "'";
  if(path)
    query += " and #source.path =[c] '" + text::escape_single_quotes(*path) + "'";
  // With server "a" and path "X" the filter reads: source on a and in X, or `#old-uid` exists and
  // old source on a and in X. There are no inner parentheses, so it relies on "and" binding
  // tighter than "or", and each path term has to follow its own server term. A null path leaves
  // both path terms out and covers the whole server; an empty path is still compared.
  query += " or #old-uid exists and #old-source.server =[c] '" + s + "'";
  if(path)
    query += " and #old-source.path =[c] '" + text::escape_single_quotes(*path) + "'";
  return query + ")";
}

// A missing value, a value that is not a string and an empty string all give the fallback.
std::string default_string(char const* key, std::string const& fallback)
{
  std::optional<plist::any_t> const value = vez::defaults::get(key);
  std::string result;
  if(value && std::holds_alternative<std::string>(*value))
    result = std::get<std::string>(*value);
  return result.empty() ? fallback : result;
}

} // namespace

imap_account_manager_t::imap_account_manager_t(tags::manager_t* tags_manager)
  : account_manager_t(tags_manager)
{
}

imap_account_manager_t::~imap_account_manager_t()
{
  // The callback holds a bare `this`, so it has to be gone before the manager is. Key and delivery
  // kind are the same as at registration in `init()`; the query is null if `init()` never got that
  // far.
  if(candidates_query)
    candidates_query->remove_report_change_callback(candidates_identifier, query::query_t::deferred_callback);
}

// The first filter lists the reasons for work, any one of which is enough; the second lists what
// holds a message back. Each flag that is false adds a restriction. Without
// `upload_signed_or_encrypted_drafts`, a message with a `#draft-edition` and a `#security` other
// than 'none' stays out until it has `#relayed`.
std::string imap_account_manager_t::candidates_query_string(bool autosave_on_server,
  bool upload_signed_or_encrypted_drafts)
{
  return std::string("$Msgs.filter(#server-flags exists or (#source.protocol =[c] 'imap' and #uid !exists) or #uid =[c] "
                     "'*' or #old-uid exists or #imap-expunge =[c] 'yes' or #verify exists).filter(#imap-protocol-error "
                     "!exists and ##imap-blocked !exists")
    + (autosave_on_server ? "" : " and ##edit-mode !exists") + " and #relay !exists"
    + (upload_signed_or_encrypted_drafts
          ? ""
          : " and (#relayed exists or #draft-edition !exists or #security !exists or #security = 'none')")
    + ")";
}

void imap_account_manager_t::init(std::shared_ptr<database_t> store)
{
  // Cannot be done in the constructor: `shared_from_this()` needs a `shared_ptr` that already owns
  // the manager.
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer("IMAP manager initialization");
  protocol = "imap";
  // The arbiter gets a weak pointer, since the manager owns the arbiter and a strong one back
  // would keep both alive for good.
  arbiter = std::make_shared<limited_arbiter_t>(std::weak_ptr<account_manager_t>(shared_from_this()));
  account_manager_t::init(std::move(store));
  // Comes after the base `init()`, which takes over the store, and before `load()`, because
  // `make_account()` hands this map to the accounts it makes.
  uid_values = std::make_shared<uid::uid_values_t>(database);
  load("Sources.plist", "sources");

  std::string const text = candidates_query_string(vez::defaults::get_bool("KsAutosaveOnServerEnabled"),
    vez::defaults::get_bool("KsUploadSignedOrEncryptedDrafts"));
  candidates_query = database->query_manager.implementation().set_alias(candidates_identifier, text);
  candidates_query->add_report_change_callback(
    candidates_identifier,
    [this](query::id_set_ptr_t const& added, query::id_set_ptr_t const&) {
      // Messages that leave the query need no action here; `continue_planning()` drops them when
      // it reaches them.
      if(added)
        did_change_candidates(*added);
    },
    query::query_t::deferred_callback);
}

// --- accounts -----------------------------------------------------------------------------

std::shared_ptr<imap_account_t> imap_account_manager_t::create_imap_account(plist::dictionary_t const& settings)
{
  return std::make_shared<imap_account_t>(arbiter, database, tags_manager, settings);
}

std::shared_ptr<account_t> imap_account_manager_t::make_account(std::string const& scheme,
  plist::dictionary_t& settings, bool interactive)
{
  // Outgoing accounts belong in the SMTP manager's file: here one would
  // share the IMAP arbiter and never send. Refused, the entry is kept beside
  // the file at the next save (see the base).
  if(scheme != "imap")
    return nullptr;
  // Applies to accounts that are not being set up interactively. At revision 2554 an entry without
  // the key gets an explicit false; at 2555 it is left without one. It has to happen before the
  // account is made from `settings`, and `mark_changed()` gets the addition saved.
  if(!interactive && database->database_revision() <= last_revision_following_subscriptions
     && !settings.count("ignoreServerSubscriptions"))
  {
    settings["ignoreServerSubscriptions"] = false;
    mark_changed();
  }
  std::shared_ptr<imap_account_t> account = create_imap_account(settings);
  // The account skips its UID map updates while this pointer is null, so it is set before the
  // account is handed out.
  account->uid_values = uid_values;
  account->set_changes_callback_info(callback_info);
  return account;
}

void imap_account_manager_t::did_insert_account(std::shared_ptr<account_t> const& account, bool interactive)
{
  // The static cast holds because `make_account()` returns nothing but IMAP accounts or null.
  auto const imap = std::static_pointer_cast<imap_account_t>(account);
  // The empty name stands for the account itself. Listeners hear of it before a first
  // synchronization can report on its mailboxes.
  did_add_mailbox(imap.get(), imap->dict_for_mailbox_name("", {}, true));
  if(interactive)
    imap->synchronize_account("new", false, false);
}

// The pointers are borrowed from `accounts`: use them at once and do not keep them past a change
// of that map.
std::vector<imap_account_t*> imap_account_manager_t::imap_accounts() const
{
  std::vector<imap_account_t*> result;
  for(auto const& [key, account] : accounts)
  {
    if(auto* imap = dynamic_cast<imap_account_t*>(account.get()))
      result.push_back(imap);
  }
  return result;
}

std::size_t imap_account_manager_t::number_of_offline_accounts()
{
  KS_MAIN_THREAD_ONLY();
  std::size_t count = 0;
  for(imap_account_t* account : imap_accounts())
    count += account->get_state("") == "offline" ? 1 : 0;
  return count;
}

// --- candidates -------------------------------------------------------------------------------

void imap_account_manager_t::did_change_candidates(id_set_t const& entered)
{
  if(entered.empty())
    return;
  std::set<std::string> urls;
  // A set, so that a thousand messages moved into one mailbox cost one look-up of the account
  // below, not a thousand.
  for(std::int32_t const id : entered)
    urls.insert(database->get_header_string(id, "#source"));

  for(std::string const& url : urls)
  {
    // A message moved into a mailbox the account does not know yet: the
    // mailbox is made first, so the planner finds it.
    std::string path;
    imap_account_t* account = url == no_header_value ? nullptr : account_for_url(url, path);
    if(account && !path.empty() && !account->exists_mailbox_name(path, false))
      create_mailbox(url, true);
  }


  // Never inside the query machinery's delivery: a later turn of the main queue.
  std::weak_ptr<account_manager_t> const self = shared_from_this();
  // The manager may be gone by the time the block runs, hence the weak pointer. The ids and the
  // count are copied because both originals end with this call.
  vez::dispatch::main_queue().async([self, entered, count = urls.size()] {
    auto const manager = std::static_pointer_cast<imap_account_manager_t>(self.lock());
    if(!manager)
      return;
    char label[128];
    std::snprintf(label, sizeof(label), "%zu messages added in %zu mailboxes", entered.size(), count);
    manager->synchronize(entered, label);
  });
}

void imap_account_manager_t::remember_rest(std::string const& account_key, std::string const& path,
  id_set_t const& planned, id_set_t const& taken)
{
  // With 1 to 5 planned and 1 and 2 taken, 3, 4 and 5 are kept under the pair of account and path.
  // `account_key` has to be the account's server name, as `continue_planning()` looks the entry up
  // by that.
  KS_MAIN_THREAD_ONLY();
  // Only behind an action: its end serves the rest.
  if(taken.empty())
    return;
  std::vector<std::int32_t> rest;
  // Walking `planned` in order keeps `rest` ascending and free of duplicates, which the
  // `sorted_unique` insert takes for granted without checking.
  for(std::int32_t const id : planned)
  {
    if(!taken.contains(id))
      rest.push_back(id);
  }
  // In one merge: what a batch left over lies before the rest of a long
  // continuation, and one insert at a time would move all of it each time.
  if(!rest.empty())
    continuations[{ account_key, path }].insert(sorted_unique, rest.begin(), rest.end());
}

bool imap_account_manager_t::in_continuation(std::int32_t id) const
{
  KS_MAIN_THREAD_ONLY();
  for(auto const& [group, ids] : continuations)
    if(ids.contains(id))
      return true;
  return false;
}

// Answers true when the slice has put the mailbox to work, so that the end of that work can call
// for the next slice. False means that nothing is running for `path` and the caller may plan it in
// full.
bool imap_account_manager_t::continue_planning(imap_account_t& account, std::string const& path)
{
  auto const found = continuations.find({ account.get_server_name(), path });
  if(found == continuations.end())
    return false;
  // As much as one batch takes, from the front; what left the candidates or
  // went meanwhile drops out on the way. The rest waits for the end of the
  // slice's action: a slice costs its own size, not the continuation's.
  std::size_t const size = std::size_t(std::max<std::int64_t>(imap_batch_size(), 1));
  id_set_t& ids = found->second;
  id_set_t slice;
  auto it = ids.begin();
  // With a batch size of 2 and 1, 2, 3, 4 waiting, of which 1 is no longer a candidate, the slice
  // is 2 and 3. Everything up to 3 is erased, `left` is 1 and the label says "2 of 3".
  for(; it != ids.end() && slice.size() < size; ++it)
  {
    if(candidates_query->contains(*it) && !pending_ids.contains(*it))
      slice.insert(*it);
  }
  ids.erase(ids.begin(), it);
  std::size_t const left = ids.size();
  if(ids.empty())
    continuations.erase(found);
  // The size is at least 1, so an empty slice means the loop ran to the end, and the entry has
  // been erased above.
  if(slice.empty())
    return false;
  char label[64];
  std::snprintf(label, sizeof(label), ": continuing with %zu of %zu candidates", slice.size(), slice.size() + left);
  // `ids` and `found` are not touched from here on, so planning is free to change `continuations`;
  // the erase below looks the entry up by key again.
  synchronize(slice, path + label);
  // Nothing of it could go now: it is planned with everything else again.
  if(account.is_synchronized(path))
  {
    continuations.erase({ account.get_server_name(), path });
    return false;
  }
  return true;
}

bool imap_account_manager_t::serve_continuations(account_t* account, std::string const& key)
{
  auto* const imap = dynamic_cast<imap_account_t*>(account);
  if(!imap)
    return false;
  std::string const server = account->get_server_name();
  // The paths are collected first because `continue_planning()` erases entries from the map being
  // walked.
  std::vector<std::string> idle;
  for(auto const& [group, ids] : continuations)
    if(group.first == server && imap->is_synchronized(group.second))
      idle.push_back(group.second);
  bool served = false;
  // The call stands before `|| served` on purpose: the other way round, the first success would
  // keep the remaining mailboxes from being served.
  for(std::string const& path : idle)
    served = continue_planning(*imap, path) || served;
  // Serving another mailbox is not enough. If "INBOX" finished and just "Archive" got a slice,
  // "INBOX" is still idle, the answer is false and `did_finish()` goes on to plan it.
  return served && !imap->is_synchronized(key);
}

// Breaks the circle in which a pass fails, its end plans the same messages and they fail again.
// While the server is not answering, a place gets one pass for each value of `results_handled`: at
// 7 the first call answers false, a second true, and at 8 it is false again. Asking records the
// pass, so ask once, and just when a pass would follow.
bool imap_account_manager_t::repeats_unanswered_pass(account_t* account, std::string const& path)
{
  auto* const imap = dynamic_cast<imap_account_t*>(account);
  if(!imap)
    return false;
  std::pair<std::string, std::string> const place{ account->get_server_name(), path };
  if(!imap->server_not_answering)
  {
    passes_unanswered.erase(place);
    return false;
  }
  // `try_emplace` leaves an existing entry as it is, so when nothing was added `it->second` is the
  // count at the previous pass.
  auto const [it, added] = passes_unanswered.try_emplace(place, imap->results_handled);
  if(!added && it->second == imap->results_handled)
    return true;
  it->second = imap->results_handled;
  return false;
}

void imap_account_manager_t::did_finish(account_t* account, std::string const& key)
{
  KS_MAIN_THREAD_ONLY();
  // The cheap test first: with no candidates at all, no query for this mailbox has to be built.
  if(!candidates_query || candidates_query->current_set().empty())
    return;
  // The mailbox's own work goes on slice by slice: nothing else of it is
  // planned until that is used up. A slice that took the mailbox (as the
  // destination of a copy) leaves nothing to plan there now either.
  if(serve_continuations(account, key))
    return;
  if(repeats_unanswered_pass(account, key))
    return;
  std::string const text = candidates_in_place(account->get_server_name(), &key);
  // A copy of its own, so the set stays the same while planning changes the messages it was drawn
  // from.
  id_set_t const members = database->query_manager.query_for_query_string(text)->current_set();
  if(members.empty())
    return;
  char count[32];
  std::snprintf(count, sizeof(count), "%zu", members.size());
  // What continues elsewhere is planned there, slice by slice.
  bool const skipping = skip_continued;
  // The former value is put back afterwards, so that a call nested inside another leaves the outer
  // one's setting alone.
  skip_continued = !continuations.empty();
  synchronize(members, key + ": " + count + " candidates in '" + text + "'");
  skip_continued = skipping;
}

void imap_account_manager_t::did_finish(account_t*, std::set<std::int32_t> const& message_ids)
{
  KS_MAIN_THREAD_ONLY();
  // Has to come before any planning: a message still marked as pending is passed over, as in
  // `continue_planning()`. It is done even when there is no candidates query yet.
  for(std::int32_t const id : message_ids)
    pending_ids.erase(id);
  if(!candidates_query)
    return;
  id_set_t finished;
  for(std::int32_t const id : message_ids)
    finished.insert(id);
  id_set_t still;
  // Keeps those finished messages that are still candidates, for instance because an `#old-uid`
  // remains after another step is done. If 4, 5 and 6 finished and 5 is still in the query, 5
  // alone is planned again.
  candidates_query->for_each(finished.begin(), finished.end(), [&](std::int32_t id) { still.insert(id); });
  if(still.empty())
    return;
  char label[96];
  std::snprintf(label, sizeof(label), "more to synchronize for %zu of %zu messages\n", still.size(), finished.size());
  synchronize(still, label);
}

void imap_account_manager_t::plan_account(account_t& account, std::string const& why)
{
  if(!candidates_query || candidates_query->current_set().empty())
    return;
  // The null path covers every mailbox of the server, including messages moved elsewhere whose old
  // copy is still on it.
  std::string const text = candidates_in_place(account.get_server_name(), nullptr);
  id_set_t const members = database->query_manager.query_for_query_string(text)->current_set();
  if(members.empty())
    return;
  char count[32];
  std::snprintf(count, sizeof(count), "%zu", members.size());
  synchronize(members, why + " '" + account.get_server_name() + "', " + count + " more candidates");
}

void imap_account_manager_t::did_synchronize_server_to_client(account_t* account)
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t const dictionary = account_dictionary(*account);
  auto* imap = dynamic_cast<imap_account_t*>(account);
  if(imap && imap->is_synchronized(""))
  {
    // `repeats_unanswered_pass()` stands last because it records a pass; with no candidates there
    // would be none to record.
    if(candidates_query && !candidates_query->current_set().empty() && !repeats_unanswered_pass(account, ""))
      plan_account(*account, "synchronized");
    notify_listeners(dictionary, source_change::synchronized);
  }
  // Sent whether or not the account is fully synchronized, and after `synchronized` when both
  // apply.
  notify_listeners(dictionary, source_change::updated);
}

void imap_account_manager_t::did_list_mailboxes(account_t* account)
{
  KS_MAIN_THREAD_ONLY();
  plan_account(*account, "listed");
}

// --- listeners ----------------------------------------------------------------------------------

void imap_account_manager_t::notify_listeners(plist::dictionary_t const& mailbox, int kind)
{
  // A listener may take itself out while it is told.
  std::set<std::shared_ptr<source_callback_base_t>> const listeners = source_callbacks;
  // The copied set also keeps each listener alive through the loop. One that is removed by another
  // during the round is still told this time.
  for(auto const& listener : listeners)
    listener->did_change(mailbox, kind);
}

void imap_account_manager_t::did_stop(account_t* account, std::string const& reason)
{
  plist::dictionary_t dictionary = account_dictionary(*account);
  dictionary["reason"] = reason;
  notify_listeners(dictionary, source_change::stopped);
}

void imap_account_manager_t::did_update_mailbox(account_t*, plist::dictionary_t const& mailbox)
{
  KS_MAIN_THREAD_ONLY();
  notify_listeners(mailbox, source_change::updated);
}

void imap_account_manager_t::did_add_mailbox(account_t*, plist::dictionary_t const& mailbox)
{
  KS_MAIN_THREAD_ONLY();
  if(vez::defaults::get_bool("KsDebugAddMailbox"))
    std::fprintf(stderr, "Adding mailbox: '%s'\n", plist::to_s(mailbox).c_str());
  notify_listeners(mailbox, source_change::added);
}

void imap_account_manager_t::did_delete_mailbox(account_t*, plist::dictionary_t const& mailbox)
{
  KS_MAIN_THREAD_ONLY();
  notify_listeners(mailbox, source_change::removed);
}

void imap_account_manager_t::did_rename_mailbox(account_t*, plist::dictionary_t const& mailbox)
{
  KS_MAIN_THREAD_ONLY();
  // The description carries the former URL as "oldUUID", put there by `local_rename_of_mailbox()`,
  // so a listener can find what it knew under the old name.
  notify_listeners(mailbox, source_change::renamed);
}

void imap_account_manager_t::did_change_standard_mailbox(account_t*, std::string const& type)
{
  KS_MAIN_THREAD_ONLY();
  // The alias is renewed before the listeners hear of it, so one that reads it at once gets the
  // new set. The change belongs to a type and not to one mailbox, hence the empty dictionary.
  update_standard_query(type);
  notify_listeners({}, source_change::standard_mailbox);
}

// --- standard aliases ---------------------------------------------------------------------------

void imap_account_manager_t::update_standard_query(std::string const& type)
{
  KS_MAIN_THREAD_ONLY();
  std::string text;
  if(type == "sent")
  {
    // The user may keep sent mail in a local mailbox of another name. The
    // name comes from the settings: a name that would not make a valid
    // query falls back to the accounts' sent mailboxes instead of stopping
    // the program.
    std::string const name = default_string("KsSentMailbox", "Sent");
    // "Sent" is also the fallback, so an unset default and an explicit "Sent" both lead to the
    // accounts' own sent mailboxes. Another name, say "Posted", is tried as `$'Posted'`.
    if(name != "Sent")
    {
      std::string const local = "$'" + text::escape_single_quotes(name) + "'";
      if(database->query_manager.verify_query_string(local))
        text = local;
      else
        std::fprintf(stderr, "Warning: Ignoring KsSentMailbox “%s”: not a usable mailbox name.\n", name.c_str());
    }
  }
  if(text.empty())
  {
    // Accounts without a mailbox of this type add nothing, and a URL named twice goes in once.
    std::set<std::string> urls;
    for(imap_account_t* account : imap_accounts())
    {
      std::string const url = account->get_standard_mailbox(type);
      if(url != no_header_value && !url.empty())
        urls.insert(url);
    }
    text = generate_query_for_mailboxes(urls);
  }
  // The mailbox URLs come from the account files: should they make a text
  // that does not compile, the set stays empty rather than the program stopping.
  query_parser::parse_error_t error;
  if(!query::set_alias_from_text(database->query_manager, alias_for_type(type), text, error))
  {
    std::fprintf(stderr, "Warning: The %s mailboxes make no query (%s); their set is left as it was\n", type.c_str(), error.describe().c_str());
    // Makes sure the alias exists even if its first definition failed, as other queries refer to
    // it by name.
    database->query_manager.implementation().get_or_initialize_alias(alias_for_type(type));
  }
}

void imap_account_manager_t::update_standard_queries()
{
  KS_MAIN_THREAD_ONLY();
  if(!database)
    return;
  vez::timer_t const timer("Setting up standard IMAP queries");
  // Runs before the two aliases below, whose texts refer to `$Trash` and `$Junk`.
  for(char const* type : standard_types)
    update_standard_query(type);
  database->query_manager.implementation().set_alias("TrashBodyParts",
    "$Parts.filter(#root-body-part =[c] $Trash.#body-part-id or #body-part-id =[c] $Trash.#body-part-id)");
  database->query_manager.implementation().set_alias("JunkBodyParts",
    "$Parts.filter(#root-body-part =[c] $Junk.#body-part-id or #body-part-id =[c] $Junk.#body-part-id)");

  std::set<std::string> gmail_servers;
  for(imap_account_t* account : imap_accounts())
  {
    if(account->is_gimap())
      gmail_servers.insert(account->get_server_name());
  }
  // The alias is defined even without a Gmail account, as the empty set, so queries that name
  // `$Gmail` still have something to refer to.
  database->query_manager.implementation().set_alias("Gmail", gmail_servers.empty()
      ? std::string("$EmptySet")
      : generate_query_for_values("$Msgs.filter(#source.protocol =[c] 'imap')", "#source.server", gmail_servers));
}

// --- synchronising ------------------------------------------------------------------------------

void imap_account_manager_t::synchronize(std::string const& url, bool quick, bool persistent)
{
  // Takes three kinds of `url`: empty for all accounts, a standard type such as "inbox" for that
  // mailbox in each account, and a real URL for one mailbox or, without a path, one account.
  // `quick` reaches single mailboxes; the account-wide calls do not take it.
  KS_MAIN_THREAD_ONLY();
  if(url.empty())
  {
    for(imap_account_t* account : imap_accounts())
      account->synchronize_account("explicit", false, false);
    return;
  }
  // A text without a colon is read as a type. The calls below come back here with what
  // `get_standard_mailbox()` gave, so that has to be a URL with a colon or it would be read as a
  // type again.
  if(url.find(':') == std::string::npos)
  {
    std::vector<std::string> mailboxes;
    for(auto const& [key, account] : accounts)
    {
      std::string const mailbox = get_standard_mailbox(account->get_server_url(), url);
      if(mailbox != no_header_value && !mailbox.empty())
        mailboxes.push_back(mailbox);
    }
    for(std::string const& mailbox : mailboxes)
      synchronize(mailbox, quick, persistent);
    return;
  }
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  if(!account)
    return;
  if(!path.empty() && path != no_header_value)
    account->synchronize_mailbox(path, quick, persistent);
  else
    account->synchronize_account("manual...", persistent, false);
}

void imap_account_manager_t::synchronize_all()
{
  KS_MAIN_THREAD_ONLY();
  synchronize(std::string(), false, false);
}

void imap_account_manager_t::resync_gmail_accounts()
{
  KS_MAIN_THREAD_ONLY();
  for(imap_account_t* account : imap_accounts())
  {
    // The same test fills the `$Gmail` alias, so both cover the same accounts.
    if(account->is_gimap())
      account->synchronize_account("resync_gmail", true, true);
  }
}

} // namespace ks
