// ks-core: starts the core without an interface, as the application shell
// does (the application record, the command line's user defaults, the
// registered defaults, the start-up phases of the controller, cleanup at the
// end), and runs one operation. A test tool: it is never shipped.
#include <controller/controller.h>
#include <controller/import.h>
#include <controller/rebuild_handover.h>
#include <rules/scripts_manager.h>

#include <accounts/account.h>
#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <accounts/sent_archive.h>
#include <accounts/smtp_account_manager.h>
#include <accounts/source_callback.h>
#include <network/connection.h>
#include <network/credentials.h>
#include <network/imap.h>
#include <network/net_link.h>
#include <query/keep_alive.h>
#include <query/persistent_set_query.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <query/query_text.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_parser_registry.h>
#include <foundation/allocator_settings.h>
#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/openssl_at_exit.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/clock.h>
#include <platform/main_loop.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <climits>
#include <cmath>
#include <functional>
#include <optional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

char const* const usage =
  "Usage: ks-core [--support FOLDER] [-Key value ...] OPERATION [ARGUMENTS]\n"
  "Operations:\n"
  "  init                          start and stop; prints what the store holds\n"
  "  identities                    one line per identity: server URL, addresses\n"
  "  add-identity URL ADDRESSES    adds an identity (written at exit)\n"
  "  change-and-wait SECONDS       adds the identity pending@example.com, prints\n"
  "                                \"changed\" and turns the main loop that long\n"
  "  add-messages N                adds N messages, each saved at once; prints\n"
  "                                \"saved ID\" after each save is on disk\n"
  "  sync [SECONDS]                synchronises every IMAP account of\n"
  "                                \"Sources.plist\" from its server (at most\n"
  "                                SECONDS, 120 by default); prints\n"
  "                                \"synchronized URL\" per account, \"messages: N\"\n"
  "                                once everything is saved, then closes every\n"
  "                                connection (\"disconnected\"); exit status 2\n"
  "                                when time ran out. An account that cannot be\n"
  "                                synchronised (offline, a server certificate\n"
  "                                that did not verify, no keyring) is not waited\n"
  "                                for: \"not synchronized URL: REASON\", exit\n"
  "                                status 1\n"
  "  send-draft SUBJECT [SECONDS]  sends the stored draft with that subject as\n"
  "                                send does and waits until it went out and its\n"
  "                                copy is in the account's Sent mailbox (60 s by\n"
  "                                default); prints \"sent URL\"\n"
  "  send ID [--later DATE] [--wait SECONDS]\n"
  "                                sends the stored draft ID as the composer's send\n"
  "                                command does (its date renewed, replied and\n"
  "                                forwarded messages marked); --later sets its\n"
  "                                send-later date (\"YYYY-MM-DD HH:MM:SS +ZZZZ\")\n"
  "                                first. Prints \"queued SMTPURL\"; when it was\n"
  "                                not queued, the reason on standard error and\n"
  "                                exit status 1. With --wait it then waits until\n"
  "                                the server accepted it and its copy is filed on\n"
  "                                the IMAP server (prints \"sent URL\"; exit\n"
  "                                status 2 when time ran out)\n"
  "  send-now ID [--wait SECONDS]  sends a draft waiting for its send-later date\n"
  "                                at once; prints and waits as send does\n"
  "  wait-sent ID [SECONDS]        waits until the queued message ID was accepted\n"
  "                                by its server and its copy is filed on the\n"
  "                                IMAP server (60 s by default); prints \"sent\n"
  "                                URL\", exit status 2 when time ran out\n"
  "  new-draft URL [SECONDS]       builds a new draft from a mailto URL, read as\n"
  "                                a link from outside (untrusted), and stores it\n"
  "                                in the Drafts mailbox of its identity (waits at\n"
  "                                most SECONDS, 10 by default); prints\n"
  "                                \"draft ID MAILBOX\" once it is saved, exit\n"
  "                                status 1 when no draft was made\n"
  "  reply ID [--all] [--wait SECONDS]\n"
  "                                builds the reply to the stored message (to its\n"
  "                                sender, or with --all to all) and saves it as a\n"
  "                                draft in the Drafts mailbox of its identity, as\n"
  "                                a composer's save leaves it (waits at most\n"
  "                                SECONDS, 10 by default); prints \"draft NEWID\",\n"
  "                                exit status 1 when nothing was built\n"
  "  forward ID [--to ADDRESS] [--wait SECONDS]\n"
  "                                the same for a forward (to ADDRESS); prints\n"
  "                                \"draft NEWID\", or \"loop\" (exit status 1) when\n"
  "                                the loop guard refused it\n"
  "  redirect ID [--to ADDRESS] [--wait SECONDS]\n"
  "                                the same for a redirection of the message\n"
  "  move TARGET [--wait SECONDS] (ID ... | --query QUERY)\n"
  "                                moves the messages (ids, or the current set of\n"
  "                                a query such as \"$Msgs.filter(subject = 'x')\")\n"
  "                                to TARGET (a mailbox URL, \"trash\", \"junk\",\n"
  "                                \"inbox\", \"previous\" ...) in one batch; prints\n"
  "                                \"moved N\". With --wait it then waits until the\n"
  "                                servers have carried the moves out (prints\n"
  "                                \"carried out\" or \"pending N\"; exit status 2\n"
  "                                when time ran out)\n"
  "  copy TARGET (ID ... | --query QUERY)\n"
  "                                copies the messages to TARGET (as move) in one\n"
  "                                batch, as the copy command does; prints\n"
  "                                \"copied ID NEWID\" per copy made and \"copied N\"\n"
  "  create-mailbox URL            makes the mailbox (its URL) as the mailbox list's\n"
  "                                New Mailbox does; prints \"created URL\", or\n"
  "                                \"refused\" (exit status 1)\n"
  "  delete-mailbox URL            deletes the mailbox as the mailbox list's Delete\n"
  "                                does; prints \"deleted\", or \"refused\" (exit\n"
  "                                status 1)\n"
  "  move-mailbox FROM TO [--copy] [--wait SECONDS]\n"
  "                                moves (or copies) the mailbox FROM, with the\n"
  "                                mailboxes inside it, to the new mailbox TO, also\n"
  "                                of another account; prints \"moved\", \"copied\"\n"
  "                                or \"refused\". With --wait it then waits until\n"
  "                                the servers have carried it out; prints \"source\n"
  "                                deleted\" or \"source kept\" (a message nobody\n"
  "                                here fetched keeps it)\n"
  "  flag set|clear FLAG [--wait SECONDS] (ID ... | --query QUERY)\n"
  "                                sets or clears a flag or keyword on the\n"
  "                                messages through the controller (junk rules\n"
  "                                and announcements included) in one batch and\n"
  "                                saves; prints \"flagged N\" (N stored messages);\n"
  "                                exit status 1 for a keyword that cannot be set.\n"
  "                                With --wait it then waits until the servers\n"
  "                                hold the new flags (prints \"carried out\" or\n"
  "                                \"pending N\"; exit status 2 when time ran out)\n"
  "  verify ID                     runs the checks before sending on the stored\n"
  "                                message ID and prints the description of each\n"
  "                                problem found, one per line; exit status 1 when\n"
  "                                ID is no stored message\n"
  "  delete [--expunge] (ID ... | --query QUERY)\n"
  "                                deletes the messages in one batch: each moves\n"
  "                                to its account's trash or, with --expunge (or\n"
  "                                when in the trash), waits to be expunged from\n"
  "                                its server; prints \"deleted N\" and \"not\n"
  "                                deleted ID\" for each message left (exit\n"
  "                                status 1 then)\n"
  "  undelete (ID ... | --query QUERY)\n"
  "                                takes back the deletion of the messages as\n"
  "                                an undo of it does (waiting expunges and\n"
  "                                \\Deleted marks); prints \"undeleted N\"\n"
  "  list                          one line per stored message, sorted: its\n"
  "                                mailbox path, subject and flags (sorted),\n"
  "                                separated by tabs\n"
  "  wait-rebuild [SECONDS]        waits until a rebuild of the store that the\n"
  "                                start began has read every old message file\n"
  "                                (at most SECONDS, 60 by default); prints\n"
  "                                \"messages: N\", exit status 2 when time ran out\n"
  "  import MAILBOX PATH...        imports the message files and folders into the\n"
  "                                mailbox (its URL); prints \"progress N\" as\n"
  "                                messages are added (saving first), the import's\n"
  "                                log lines, and\n"
  "                                \"messages: N\" once everything is saved; a\n"
  "                                mailbox that cannot take messages is refused\n"
  "                                with the reason (exit status 1)\n"
  "  rebuild                       asks for a rebuild of the store at the next\n"
  "                                start (as the corruption handling does),\n"
  "                                without opening the store\n"
  "  rebuild-progress [SECONDS]    as wait-rebuild, printing \"progress N\" and\n"
  "                                saving whenever rebuilt messages were added\n"
  "  verify-files                  \"messages: N, missing files: M\": stored\n"
  "                                messages whose file cannot be read\n"
  "  export FOLDER [CONTENT [RELATIVE [NAMES]]]\n"
  "                                writes every stored message (or, with a\n"
  "                                CONTENT option-set UUID, its chosen parts or\n"
  "                                renderings) below FOLDER, placed and named by\n"
  "                                the RELATIVE and NAMES option-set UUIDs; prints\n"
  "                                \"exported PATH\" per file and \"failed ID\" per\n"
  "                                part not written; exit status 1 when any failed\n"
  "  show ID                       one stored message: its header lines as its\n"
  "                                file has them, the location and sending\n"
  "                                pseudo-headers the store holds (\"#source\",\n"
  "                                \"#uid\", \"#flags\" always), an empty line and\n"
  "                                its text; exit status 1 for no such message\n"
  "  find QUERY                    the ids of the stored messages the query holds,\n"
  "                                one per line, ascending (with KS_CORE_QUERY_TIME\n"
  "                                set, \"Note: query time N ms\" on standard error)\n"
  "  locations                     one line per stored message, sorted: its\n"
  "                                Message-ID, \"#source\", \"#uid\" and \"#flags\"\n"
  "                                (sorted), separated by tabs\n"
  "  online URL                    takes the account or mailbox (its URL) online,\n"
  "                                as the user does after a rebuild; prints\n"
  "                                \"online URL\" once that is saved\n"
  "Options:\n"
  "  --ca FILE                     also trusts the certificate authorities in FILE\n"
  "  --clock-offset SECONDS        runs the process's clock that many seconds\n"
  "                                ahead (negative: behind), so a send-later\n"
  "                                date can be made to have passed\n"
  "Environment:\n"
  "  KS_CORE_PASSWORD              the password every account is given\n"
  "Test options:\n"
  "  --kill-at-handover-step STEP  kill -9 the process at that step of a\n"
  "                                pending rebuild's hand-over\n"
  "  --kill-when-sent              kill -9 the process when an SMTP server has\n"
  "                                accepted a message, before it is filed\n"
  "An operation that succeeded ends with exit status 1 all the same when\n"
  "changes could not be saved before the process ended.\n";

// What the shell registers before the core starts.
plist::dictionary_t registered_defaults()
{
  return { { "KsDeleteBehavior", "moveToDeletedMessages" }, { "KsBlockingEnabled", true }, { "KsBlockMailbox", "ALL_MESSAGES" },
    { "KsBlockNotJunkMessages", true } };
}

std::string kill_step;

void kill_at_step(char const* step)
{
  if(kill_step == step)
    std::raise(SIGKILL);
}

// A stored value as printed: the missing-value marker is no text a person
// should ever see, so a field the message lacks prints as nothing.
std::string printable(std::string const& value)
{
  return has_header_value(value) ? value : std::string();
}

int list_identities(ks::controller_t& controller)
{
  plist::array_t const* const identities = controller.get_identities_manager()->identities();
  if(!identities)
    return 0;
  for(plist::any_t const& entry : *identities)
  {
    if(auto const* identity = std::get_if<plist::dictionary_t>(&entry))
    {
      std::string url, addresses;
      plist::get_key_path(*identity, "serverURL", url);
      plist::get_key_path(*identity, "emailAddresses", addresses);
      std::printf("%s %s\n", url.c_str(), addresses.c_str());
    }
  }
  return 0;
}

int add_messages(ks::controller_t& controller, long count)
{
  database_t& store = *controller.database;
  for(long i = 0; i < count; ++i)
  {
    std::string const text = "From: anna@example.com\nSubject: Message " + std::to_string(i) + "\n\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", "imap://anna%40example.com@mail.example.com/INBOX");
    int32_t const id = store.add_message(message, database::add_none);
    controller.save_now();
    std::printf("saved %d\n", id);
    std::fflush(stdout);
  }
  return 0;
}

// Hears which accounts finished a pass from their server, and which stopped
// until the user acts (a refused certificate, no keyring): those are not
// waited for.
struct synchronized_accounts_t : ks::source_callback_base_t {
  void did_change(plist::dictionary_t const& account, int kind) override
  {
    std::string url, reason;
    if(!plist::get_key_path(account, "uuid", url))
      return;
    if(kind == ks::source_change::synchronized && urls.insert(url).second)
    {
      std::printf("synchronized %s\n", url.c_str());
      std::fflush(stdout);
    }
    if(kind == ks::source_change::stopped && plist::get_key_path(account, "reason", reason))
      stop(url, reason);
  }
  void stop(std::string const& url, std::string const& reason)
  {
    if(!urls.insert(url).second)
      return;
    ++stopped;
    std::printf("not synchronized %s: %s\n", url.c_str(), reason.c_str());
    std::fflush(stdout);
  }
  std::set<std::string> urls;
  size_t stopped = 0;
};

// Nothing waits and every open connection only idles.
bool at_rest(ks::account_t const& account)
{
  if(!account.waiting_actions.empty())
    return false;
  for(std::shared_ptr<ks::connection_t> const& connection : account.active_connections)
  {
    auto const imap = std::dynamic_pointer_cast<ks::imap_t>(connection);
    if(connection->get_action() && !(imap && imap->is_idle_running()))
      return false;
  }
  return true;
}

bool close_connections(ks::controller_t& controller);

// Every IMAP account at rest; true without a manager.
bool all_at_rest(ks::imap_account_manager_t const* manager)
{
  if(!manager)
    return true;
  for(auto const& [key, each] : manager->accounts)
  {
    if(!at_rest(*each))
      return false;
  }
  return true;
}

int synchronize(ks::controller_t& controller, double seconds)
{
  ks::imap_account_manager_t* const manager = controller.imap_manager();
  if(!manager || manager->accounts.empty())
  {
    std::fputs("Error: No IMAP account in Sources.plist\n", stderr);
    return 1;
  }
  auto const listener = std::make_shared<synchronized_accounts_t>();
  manager->source_callbacks.insert(listener);
  // An offline account (a rebuilt store leaves them so) is not synchronised
  // at all: said at once, with the way back, instead of waiting for it.
  for(auto const& [key, each] : manager->accounts)
  {
    auto const* const account = dynamic_cast<ks::imap_account_t const*>(each.get());
    std::string const reason = account ? account->unavailable_reason() : std::string();
    if(!reason.empty())
    {
      std::string const url = account->get_server_url();
      std::fprintf(stderr, "Error: %s\n", reason.c_str());
      listener->stop(url, reason + " (ks-core: online " + url + ")");
    }
  }
  manager->synchronize("", false, false);

  auto const finished = [&] {
    // An account that went offline meanwhile is not waited for either.
    for(auto const& [key, each] : manager->accounts)
    {
      auto const* const account = dynamic_cast<ks::imap_account_t const*>(each.get());
      if(std::string const reason = account ? account->unavailable_reason() : std::string(); !reason.empty())
        listener->stop(account->get_server_url(), reason);
    }
    return listener->urls.size() >= manager->accounts.size() && all_at_rest(manager);
  };
  bool const done = vez::dispatch::main_loop::pump_until(finished, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  manager->source_callbacks.erase(listener);
  controller.save_now();
  std::printf("messages: %zu\n", controller.database->msgs->current_set().size());
  bool const closed = close_connections(controller);
  if(!done || !closed)
    return 2;
  return listener->stopped == 0 ? 0 : 1;
}

// As the shell quits: every connection closed, with progress. True when all
// closed within 30 s.
bool close_connections(ks::controller_t& controller)
{
  bool closed = controller.is_disconnected();
  if(!closed)
  {
    controller.disconnect([&](bool all_closed, std::string const& description) {
      closed = all_closed;
      if(!description.empty())
        std::fprintf(stderr, "%s\n", description.c_str());
    });
    vez::dispatch::main_loop::pump_until([&] { return closed; }, std::chrono::seconds(30));
  }
  std::puts(closed ? "disconnected" : "still connected");
  std::fflush(stdout);
  return closed;
}

// The stored message with this subject; 0 when none.
int32_t message_with_subject(database_t& store, std::string const& subject)
{
  for(int32_t const id : store.msgs->current_set())
  {
    if(store.get_header_string(id, "subject") == subject)
      return id;
  }
  return 0;
}

double wait_option(std::vector<std::string> const& words, size_t& first);

// Whether the draft is filed: the server took it, it is in its Sent mailbox
// with its copy there, and the old copy's deletion is done.
bool sent_and_filed(database_t& store, int32_t id)
{
  std::string const uid = store.get_header_string(id, "#uid");
  return store.exists_header(id, "#relayed") && has_header_value(uid) && uid != "*" && !store.exists_header(id, "#old-uid");
}

// Turns the main loop until the message is sent and filed and the accounts
// are at rest, at most `seconds`; prints "sent URL" (or "not filed URL") and
// closes every connection. 0, or 2 when time ran out.
int wait_until_sent(ks::controller_t& controller, int32_t id, double seconds)
{
  database_t& store = *controller.database;
  ks::imap_account_manager_t* const manager = controller.imap_manager();
  bool const done = vez::dispatch::main_loop::pump_until([&] { return sent_and_filed(store, id) && all_at_rest(manager); },
    std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  controller.save_now();
  std::printf("%s %s\n", sent_and_filed(store, id) ? "sent" : "not filed", printable(store.get_header_string(id, "#source")).c_str());
  bool const closed = close_connections(controller);
  return done && closed ? 0 : 2;
}

// After queueing without waiting: everything on the disk, and a send that
// started meanwhile ends before the process does.
int finish_without_waiting(ks::controller_t& controller)
{
  controller.save_now();
  if(!controller.is_disconnected())
  {
    bool closed = false;
    controller.disconnect([&](bool all_closed, std::string const&) { closed = all_closed; });
    vez::dispatch::main_loop::pump_until([&] { return closed; }, std::chrono::seconds(30));
  }
  return 0;
}

// Prints "queued SMTPURL" for a queued message, else says why not (exit 1).
int report_send_result(ks::controller_t& controller, int32_t id, ks::controller_t::send_result_t result)
{
  if(result != ks::controller_t::send_result_t::queued)
  {
    std::fprintf(stderr, "Error: Message %d was not queued for sending (%s)\n", id, ks::send_result_name(result));
    controller.save_now();
    return 1;
  }
  std::printf("queued %s\n", printable(controller.database->get_header_string(id, "#relay")).c_str());
  std::fflush(stdout);
  return 0;
}

// The id of a stored draft that can be handed to send_message, or 0 after
// an error line (the controller takes a message already queued for a
// programming error).
int32_t sendable_message(database_t& store, std::string const& word)
{
  char* end = nullptr;
  long const id = std::strtol(word.c_str(), &end, 10);
  if(word.empty() || *end != '\0' || id <= 0 || id > INT32_MAX || !store.is_part_of_msgs(int32_t(id)))
  {
    std::fprintf(stderr, "Error: No stored message %s\n", word.c_str());
    return 0;
  }
  if(store.exists_header(int32_t(id), "#relay"))
  {
    std::fprintf(stderr, "Error: Message %ld is already queued for sending\n", id);
    return 0;
  }
  // As the composer: only a draft is sent (a sent message is none).
  if(!store.get_flag_state(int32_t(id), "\\Draft"))
  {
    std::fprintf(stderr, "Error: Message %ld is not a draft\n", id);
    return 0;
  }
  return int32_t(id);
}

// A send-later date as the composer writes it: "YYYY-MM-DD HH:MM:SS" and an
// optional zone " +HHMM".
bool is_send_later_date(std::string const& text)
{
  static std::string const shape = "dddd-dd-dd dd:dd:dd";
  if(text.size() != shape.size() && text.size() != shape.size() + 6)
    return false;
  for(size_t i = 0; i < shape.size(); ++i)
  {
    if(shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return false;
  }
  if(text.size() == shape.size())
    return true;
  return text[19] == ' ' && (text[20] == '+' || text[20] == '-') &&
    std::all_of(text.begin() + 21, text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// send ID [--later DATE] [--wait SECONDS]
int send(ks::controller_t& controller, std::vector<std::string> const& words)
{
  database_t& store = *controller.database;
  std::string later;
  double seconds = 0;
  for(size_t i = 2; i < words.size(); ++i)
  {
    if(words[i] == "--later" && i + 1 < words.size())
      later = words[++i];
    else if(words[i] == "--wait" && i + 1 < words.size())
      seconds = std::atof(words[++i].c_str());
    else
    {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  if(!later.empty() && !is_send_later_date(later))
  {
    std::fprintf(stderr, "Error: Not a send-later date: %s\n", later.c_str());
    return 2;
  }
  int32_t const id = sendable_message(store, words[1]);
  if(id == 0)
    return 1;
  if(!later.empty())
  {
    database::coalesce_t const scope(store, "ks-core send");
    store.set_header(id, "#send-later-date", later);
  }
  if(int const status = report_send_result(controller, id, controller.send_message(id, false)))
    return status;
  return seconds > 0 ? wait_until_sent(controller, id, seconds) : finish_without_waiting(controller);
}

// send-now ID [--wait SECONDS]
int send_now(ks::controller_t& controller, std::vector<std::string> const& words)
{
  database_t& store = *controller.database;
  size_t first = 2;
  double const seconds = wait_option(words, first);
  if(first != words.size())
  {
    std::fputs(usage, stderr);
    return 2;
  }
  char* end = nullptr;
  long const id = std::strtol(words[1].c_str(), &end, 10);
  if(words[1].empty() || *end != '\0' || id <= 0 || id > INT32_MAX || !store.is_part_of_msgs(int32_t(id)))
  {
    std::fprintf(stderr, "Error: No stored message %s\n", words[1].c_str());
    return 1;
  }
  if(int const status = report_send_result(controller, int32_t(id), controller.send_now(int32_t(id))))
    return status;
  return seconds > 0 ? wait_until_sent(controller, int32_t(id), seconds) : finish_without_waiting(controller);
}

// wait-sent ID [SECONDS]: for a message queued by an earlier run (the send
// queue offers it at the start).
int wait_sent(ks::controller_t& controller, std::vector<std::string> const& words)
{
  char* end = nullptr;
  long const id = std::strtol(words[1].c_str(), &end, 10);
  if(words[1].empty() || *end != '\0' || id <= 0 || id > INT32_MAX || !controller.database->is_part_of_msgs(int32_t(id)))
  {
    std::fprintf(stderr, "Error: No stored message %s\n", words[1].c_str());
    return 1;
  }
  return wait_until_sent(controller, int32_t(id), words.size() == 3 ? std::atof(words[2].c_str()) : 60.0);
}

// Stands in for the controller when a server accepted a message: the process
// dies as a crash right after the server's answer would kill it.
struct killed_when_sent_t : ks::send_controller_t {
  void did_send_message(int32_t, std::string const&) override { std::raise(SIGKILL); }
};
bool kill_when_sent = false;

// The stored draft with that subject, sent as the send command does; waits
// until it went out and was filed.
int send_draft(ks::controller_t& controller, std::string const& subject, double seconds)
{
  database_t& store = *controller.database;
  int32_t const id = message_with_subject(store, subject);
  if(id == 0 || store.exists_header(id, "#relay"))
  {
    std::fprintf(stderr, "Error: No stored draft \u201C%s\u201D that could be sent\n", subject.c_str());
    return 1;
  }
  ks::controller_t::send_result_t const result = controller.send_message(id, false);
  if(result != ks::controller_t::send_result_t::queued)
  {
    std::fprintf(stderr, "Error: The draft \u201C%s\u201D was not queued for sending (%s)\n", subject.c_str(),
      ks::send_result_name(result));
    controller.save_now();
    return 1;
  }
  return wait_until_sent(controller, id, seconds);
}

// A new draft from a mailto URL as a link in a message or a web page
// would give it: the URL is not trusted.
int new_draft(ks::controller_t& controller, std::string const& url, double seconds)
{
  std::optional<int32_t> made;
  controller.construct_new_mailto_message(database::add_none, reply::parameters_t::from_url(url, false), true, std::string(), -1,
    [&](int32_t id) { made = id; });
  vez::dispatch::main_loop::pump_until([&] { return made.has_value(); }, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  if(!made || *made <= 0)
  {
    std::fprintf(stderr, "Error: No draft was made from %s\n", url.c_str());
    return 1;
  }
  controller.save_now();
  std::printf("draft %d %s\n", *made, printable(controller.database->get_header_string(*made, "#source")).c_str());
  return 0;
}

// The options of reply, forward and redirect after the id: "--all",
// "--to ADDRESS", "--wait SECONDS"; false (after an error line) for others.
struct derived_draft_options_t {
  bool all = false;
  std::string to = no_header_value;
  double seconds = 10.0;
};

bool read_derived_draft_options(std::vector<std::string> const& words, bool accepts_all, bool accepts_to,
  derived_draft_options_t& options)
{
  for(size_t i = 2; i < words.size(); ++i)
  {
    if(accepts_all && words[i] == "--all")
      options.all = true;
    else if(accepts_to && words[i] == "--to" && i + 1 < words.size())
      options.to = words[++i];
    else if(words[i] == "--wait" && i + 1 < words.size())
      options.seconds = std::atof(words[++i].c_str());
    else
    {
      std::fprintf(stderr, "Error: Unknown option %s\n", words[i].c_str());
      return false;
    }
  }
  return true;
}

// The stored message id of words[1]; 0 (after an error line) when it is none.
int32_t stored_message_id(ks::controller_t& controller, std::string const& word)
{
  char* end = nullptr;
  long const id = std::strtol(word.c_str(), &end, 10);
  if(word.empty() || *end != '\0' || id <= 0 || id > INT32_MAX || !controller.database->is_part_of_msgs(int32_t(id)))
  {
    std::fprintf(stderr, "Error: Not a stored message: %s\n", word.c_str());
    return 0;
  }
  return int32_t(id);
}

// Waits for the construction's completion, then saves the new draft as the
// composer does when the user saves it (out of the set of new messages),
// writes everything and prints "draft NEWID". With `guarded`, an id 0 is
// the loop guard's refusal ("loop").
int finish_derived_draft(ks::controller_t& controller, std::optional<int32_t> const& made, double seconds, bool guarded)
{
  vez::dispatch::main_loop::pump_until([&] { return made.has_value(); }, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  if(!made || *made <= 0)
  {
    if(guarded && made)
      std::puts("loop");
    std::fputs("Error: No draft was made\n", stderr);
    return 1;
  }
  database_t& store = *controller.database;
  if(store.is_part_of_new_msgs(*made))
  {
    // The loaded tree's parts get their stored ids first, as the composer's
    // do when it opens the draft: without them the update takes every part
    // for a new one and the stored parts for parts gone.
    std::shared_ptr<body_part_t> const tree = store.body_part_ptr_for_msg(*made, false);
    store.update_subpart_ids(tree.get());
    store.add_message(tree, database::update);
  }
  controller.save_now();
  std::printf("draft %d\n", *made);
  return 0;
}

int reply_to_message(ks::controller_t& controller, std::vector<std::string> const& words)
{
  derived_draft_options_t options;
  int32_t const id = stored_message_id(controller, words[1]);
  if(!id || !read_derived_draft_options(words, true, false, options))
    return 1;
  std::optional<int32_t> made;
  controller.construct_reply_to_messages({ id }, options.all ? reply::kReplyAll : reply::kReplySender, std::nullopt,
    [&](int32_t new_id) { made = new_id; });
  return finish_derived_draft(controller, made, options.seconds, false);
}

int forward_message(ks::controller_t& controller, std::vector<std::string> const& words)
{
  derived_draft_options_t options;
  int32_t const id = stored_message_id(controller, words[1]);
  if(!id || !read_derived_draft_options(words, false, true, options))
    return 1;
  std::optional<int32_t> made;
  controller.construct_forwarding_of_messages({ id }, 0, options.to, [&](int32_t new_id) { made = new_id; });
  return finish_derived_draft(controller, made, options.seconds, true);
}

int redirect_message(ks::controller_t& controller, std::vector<std::string> const& words)
{
  derived_draft_options_t options;
  int32_t const id = stored_message_id(controller, words[1]);
  if(!id || !read_derived_draft_options(words, false, true, options))
    return 1;
  std::optional<int32_t> made;
  controller.construct_redirection_of_message(id, options.to, [&](int32_t new_id) { made = new_id; });
  return finish_derived_draft(controller, made, options.seconds, true);
}

// Prints "progress N" whenever the number of stored messages changed, at
// most every 100 ms; with `save`, saves first (a test tool: the kill tests
// want saves while messages keep coming).
struct progress_t {
  ks::controller_t& controller;
  bool save = false;
  std::chrono::milliseconds interval{ 100 };
  size_t shown = 0;
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();

  void tick()
  {
    if(std::chrono::steady_clock::now() < next)
      return;
    next = std::chrono::steady_clock::now() + interval;
    size_t const count = controller.database->msgs->current_set().size();
    if(count == shown)
      return;
    if(save)
      controller.save_now();
    shown = count;
    std::printf("progress %zu\n", count);
    std::fflush(stdout);
  }
};

int import_files(ks::controller_t& controller, std::string const& mailbox, std::vector<std::string> const& paths)
{
  std::shared_ptr<import::import_t> const job = controller.import_messages(paths, mailbox);
  if(!job)
    return 1; // refused, with the reason on standard error
  progress_t progress{ controller, true };
  auto const print_log = [&] {
    for(std::string const& line : job->take_log_lines())
      std::printf("%s%s", line.c_str(), line.ends_with("\n") ? "" : "\n");
    std::fflush(stdout);
  };
  bool const done = vez::dispatch::main_loop::pump_until([&] {
    progress.tick();
    print_log();
    return job->is_finished();
  }, std::chrono::minutes(30));
  print_log();
  controller.save_now();
  std::printf("messages: %zu\n", controller.database->msgs->current_set().size());
  return done ? 0 : 2;
}

// As the corruption handling asks for a rebuild: the marker names a backup
// folder of the support folder that does not exist yet. The store is not
// opened for it, so that a store too damaged to open can still be rebuilt.
int request_rebuild()
{
  std::string support = vez::application_t::support(".");
  if(!support.empty() && support.back() != '/')
    support += '/';
  path::make_dir(support);
  std::string const folder = controller::request_rebuild(support);
  if(folder.empty())
    return 1;
  std::printf("requested %s\n", folder.c_str());
  return 0;
}

int wait_for_rebuild(ks::controller_t& controller, double seconds, bool show_progress)
{
  // Rebuilt messages come in batches, a fast machine's in well under 100 ms:
  // a kill test needs the lines (and saves) between them.
  progress_t progress{ controller, true, std::chrono::milliseconds(5) };
  bool const done = vez::dispatch::main_loop::pump_until([&] {
    if(show_progress)
      progress.tick();
    return !controller.is_rebuilding();
  }, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  controller.save_now();
  std::printf("messages: %zu\n", controller.database->msgs->current_set().size());
  return done ? 0 : 2;
}

int verify_files(ks::controller_t& controller)
{
  database_t& store = *controller.database;
  size_t missing = 0;
  for(int32_t const id : store.msgs->current_set())
  {
    size_t size = 0;
    if(!store.raw_body_for_msg(id, size, false))
      ++missing;
  }
  std::printf("messages: %zu, missing files: %zu\n", store.msgs->current_set().size(), missing);
  return 0;
}

// The ids named on the command line: numbers, or "--query" and a query
// text; nullopt (after an error line) for anything else.
std::optional<id_set_t> ids_from_words(database_t& store, std::vector<std::string> const& words, size_t first)
{
  id_set_t ids;
  for(size_t i = first; i < words.size(); ++i)
  {
    if(words[i] == "--query" && i + 1 < words.size())
    {
      std::string const& text = words[++i];
      auto const started = std::chrono::steady_clock::now();
      query_parser::parse_error_t error;
      query::query_t* const query = query::query_for_text(store.query_manager, text, error);
      if(!query)
      {
        std::fprintf(stderr, "Error: Not a query: %s (%s)\n", text.c_str(), error.describe().c_str());
        return std::nullopt;
      }
      id_set_t const& found = query->current_set();
      // The benchmarks compare their own searches with this one alone.
      if(std::getenv("KS_CORE_QUERY_TIME"))
        std::fprintf(stderr, "Note: query time %.3f ms\n",
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      ids.insert(found.begin(), found.end());
      continue;
    }
    char* end = nullptr;
    long const id = std::strtol(words[i].c_str(), &end, 10);
    if(words[i].empty() || *end != '\0' || id <= 0 || id > INT32_MAX)
    {
      std::fprintf(stderr, "Error: Not a message id: %s\n", words[i].c_str());
      return std::nullopt;
    }
    ids.insert(int32_t(id));
  }
  return ids;
}

// Waits until nothing of `pending` is left and every account is at rest (the
// client-to-server work carried the changes out), at most `seconds`; prints
// "carried out" or "pending N" and closes every connection.
int wait_until_carried_out(ks::controller_t& controller, std::function<size_t()> const& pending, double seconds)
{
  ks::imap_account_manager_t* const manager = controller.imap_manager();
  auto const carried_out = [&] {
    if(pending() != 0)
      return false;
    return all_at_rest(manager);
  };
  bool const done = vez::dispatch::main_loop::pump_until(carried_out, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  controller.save_now();
  if(size_t const left = pending())
    std::printf("pending %zu\n", left);
  else
    std::puts("carried out");
  bool const closed = close_connections(controller);
  return done && closed ? 0 : 2;
}

// "--wait SECONDS" at words[first]: the seconds, and `first` moved past it.
double wait_option(std::vector<std::string> const& words, size_t& first)
{
  if(words.size() <= first + 1 || words[first] != "--wait")
    return 0;
  first += 2;
  return std::atof(words[first - 1].c_str());
}

// Moves the messages in one batch; with a time limit, waits until the
// client-to-server work has carried every move out.
int move(ks::controller_t& controller, std::vector<std::string> const& words)
{
  std::string const target = words[1];
  size_t first = 2;
  double const seconds = wait_option(words, first);
  database_t& store = *controller.database;
  std::optional<id_set_t> const ids = ids_from_words(store, words, first);
  if(!ids)
    return 2;
  controller.move_messages(*ids, target);
  std::printf("moved %zu\n", ids->size());
  std::fflush(stdout);
  if(seconds <= 0)
  {
    controller.save_now();
    return 0;
  }
  return wait_until_carried_out(controller, [&] {
    size_t count = 0;
    for(int32_t const id : *ids)
    {
      if(store.is_part_of_msgs(id) && (store.exists_header(id, "#old-uid") || !store.exists_header(id, "#uid")
        || store.get_header_string(id, "#uid") == "*"))
        ++count;
    }
    return count;
  }, seconds);
}

// Copies the messages in one batch, as controller_t::copy_messages does,
// naming each copy made.
int copy(ks::controller_t& controller, std::vector<std::string> const& words)
{
  database_t& store = *controller.database;
  std::optional<id_set_t> const ids = ids_from_words(store, words, 2);
  if(!ids)
    return 2;
  size_t made = 0;
  {
    database::coalesce_t const scope(store, "copy_messages");
    for(int32_t const id : *ids)
    {
      if(int32_t const copy = controller.copy_message(id, words[1]))
      {
        std::printf("copied %d %d\n", id, copy);
        ++made;
      }
    }
  }
  controller.save_now();
  std::printf("copied %zu\n", made);
  return 0;
}

// Makes or deletes a mailbox through the account layer, as the mailbox
// list does.
int change_mailbox(ks::controller_t& controller, std::string const& operation, std::string const& url)
{
  ks::imap_account_manager_t* const manager = controller.imap_manager();
  if(!manager)
  {
    std::fputs("Error: No IMAP account in Sources.plist\n", stderr);
    return 1;
  }
  bool done = false;
  if(operation == "create-mailbox")
  {
    std::string const made = manager->create_mailbox(url, false);
    done = has_header_value(made);
    if(done)
      std::printf("created %s\n", made.c_str());
  }
  else if((done = manager->delete_mailbox(url)))
    std::puts("deleted");
  if(!done)
    std::puts("refused");
  controller.save_now();
  return done ? 0 : 1;
}

// Sets or clears one flag on the messages in one batch; with a time limit,
// waits until the servers hold the new flags (no message keeps the record
// of what its server last knew).
int change_flag(ks::controller_t& controller, std::vector<std::string> const& words)
{
  std::string const& how = words[1];
  if(how != "set" && how != "clear")
  {
    std::fputs(usage, stderr);
    return 2;
  }
  size_t first = 3;
  double const seconds = wait_option(words, first);
  database_t& store = *controller.database;
  std::optional<id_set_t> const ids = ids_from_words(store, words, first);
  if(!ids)
    return 2;
  std::vector<std::string> const none;
  std::vector<std::string> const flag{ words[2] };
  std::vector<std::string> const refused = how == "set" ? controller.change_flags(*ids, flag, none) : controller.change_flags(*ids, none, flag);
  size_t const stored = std::count_if(ids->begin(), ids->end(), [&](int32_t id) { return store.is_root_body_part(id); });
  std::printf("flagged %zu\n", refused.empty() ? stored : size_t(0));
  std::fflush(stdout);
  if(!refused.empty())
    return 1;
  if(seconds <= 0)
  {
    controller.save_now();
    return 0;
  }
  return wait_until_carried_out(controller, [&] {
    return size_t(std::count_if(ids->begin(), ids->end(), [&](int32_t id) {
      return store.is_part_of_msgs(id) && (store.exists_header(id, "#server-flags") || store.exists_header(id, "#old-server-flags"));
    }));
  }, seconds);
}

// The export command of the message list on every stored message, in the
// background, as the interface starts it.
int export_messages(ks::controller_t& controller, std::vector<std::string> const& words)
{
  auto const word = [&](size_t index) { return index < words.size() ? words[index] : std::string(); };
  auto const finished = std::make_shared<std::optional<ks::controller_t::export_results_t>>();
  auto const mutex = std::make_shared<std::mutex>();
  controller.export_with_options(controller.database->msgs->current_set(), database::save_unique | database::save_background,
    word(1), word(2), word(3), word(4), [finished, mutex](ks::controller_t::export_results_t const& results) {
      std::lock_guard<std::mutex> const lock(*mutex);
      *finished = results;
    });
  auto const done = [&] {
    std::lock_guard<std::mutex> const lock(*mutex);
    return finished->has_value();
  };
  if(!vez::dispatch::main_loop::pump_until(done, std::chrono::seconds(120)))
  {
    std::fputs("Error: The export did not finish within 120 s\n", stderr);
    return 2;
  }
  std::lock_guard<std::mutex> const lock(*mutex);
  int status = 0;
  for(auto const& [id, path] : **finished)
  {
    if(is_no_header_value(path))
    {
      std::printf("failed %d\n", id);
      status = 1;
    }
    else
      std::printf("exported %s\n", path.c_str());
  }
  return status;
}

// Moves (or copies) a mailbox; with a time limit, waits until the servers
// have carried it out: every message of the new mailbox has its copy there,
// and the old mailbox's deletion is done or was withdrawn.
int move_mailbox(ks::controller_t& controller, std::vector<std::string> const& words)
{
  std::string const from = words[1];
  std::string const to = words[2];
  bool copy = false;
  double seconds = 0;
  for(size_t i = 3; i < words.size(); ++i)
  {
    if(words[i] == "--copy")
      copy = true;
    else if(words[i] == "--wait" && i + 1 < words.size())
      seconds = std::atof(words[++i].c_str());
    else
    {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  if(!controller.move_mailbox(from, to, copy))
  {
    std::printf("refused\n");
    controller.save_now();
    return 1;
  }
  std::puts(copy ? "copied" : "moved");
  std::fflush(stdout);
  ks::imap_account_manager_t* const manager = controller.imap_manager();
  if(seconds <= 0 || !manager)
  {
    controller.save_now();
    return 0;
  }
  database_t& store = *controller.database;
  // The deletion waits for as long as the store holds messages of the
  // mailbox (one that came in meanwhile keeps it).
  query::query_t* const in_source =
    store.query_manager.query_for_query_string(ks::query_string_for_source_mailbox(
      field_parsers_singleton.apply_field_string("#source.server", from),
      field_parsers_singleton.apply_field_string("#source.path", from)));
  query::keep_alive_t const live(in_source);
  auto const carried_out = [&] {
    if(!manager->candidates_query->current_set().empty() || !manager->pending_ids.empty())
      return false;
    if(!copy && manager->exists_mailbox(from, true) && manager->is_deleted(from) && in_source->current_set().empty())
      return false;
    return all_at_rest(manager);
  };
  bool const done = vez::dispatch::main_loop::pump_until(carried_out, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  controller.save_now();
  std::puts(manager->exists_mailbox(from, true) ? "source kept" : "source deleted");
  std::printf("messages: %zu\n", store.msgs->current_set().size());
  bool const closed = close_connections(controller);
  return done && closed ? 0 : 2;
}

// The checks the shell runs when the user sends a draft, with the
// descriptions its confirmation alert would show.
int verify_message(ks::controller_t& controller, std::string const& word)
{
  char* end = nullptr;
  long const id = std::strtol(word.c_str(), &end, 10);
  if(end == word.c_str() || *end || id < 1 || id > INT32_MAX || !controller.database->is_root_body_part(static_cast<int32_t>(id)))
  {
    std::fprintf(stderr, "Error: %s is no stored message\n", word.c_str());
    return 1;
  }
  int32_t const message_id = static_cast<int32_t>(id);
  controller.perform_message_verifications(message_id);
  std::shared_ptr<body_part_t> const message = controller.database->body_part_ptr_for_msg(message_id, true);
  for(details::entry_t const& entry : message->details[details::send_verification])
  {
    auto const description = entry.find("description");
    std::printf("%s\n", description == entry.end() ? "" : description->second.c_str());
  }
  return 0;
}

// Deletes the messages in one batch and saves.
int delete_messages(ks::controller_t& controller, std::vector<std::string> const& words)
{
  bool const expunge = words.size() > 1 && words[1] == "--expunge";
  std::optional<id_set_t> const ids = ids_from_words(*controller.database, words, expunge ? 2 : 1);
  if(!ids)
    return 2;
  id_set_t const kept = controller.delete_messages(*ids, expunge);
  controller.save_now();
  std::printf("deleted %zu\n", ids->size() - kept.size());
  for(int32_t const id : kept)
    std::printf("not deleted %d\n", id);
  return kept.empty() ? 0 : 1;
}

// Takes back the deletion of the messages in one batch and saves.
int undelete_messages(ks::controller_t& controller, std::vector<std::string> const& words)
{
  std::optional<id_set_t> const ids = ids_from_words(*controller.database, words, 1);
  if(!ids)
    return 2;
  controller.cancel_deletion_of_messages(*ids);
  controller.save_now();
  std::printf("undeleted %zu\n", ids->size());
  return 0;
}

// What the store holds, in a form a server's listing can be compared with.
int list_messages(ks::controller_t& controller)
{
  database_t& store = *controller.database;
  std::vector<std::string> lines;
  for(int32_t const id : store.msgs->current_set())
  {
    std::vector<std::string> flags = text::split(printable(store.get_header_string(id, "#flags")), " ");
    // \Recent is the session flag a server gives whichever connection sees a
    // message first: kept locally as the message's "new" mark, but no state
    // of the server's to compare with.
    std::erase_if(flags, [](std::string const& flag) { return flag.empty() || text::ascii_iequals(flag, "\\Recent"); });
    std::sort(flags.begin(), flags.end());
    lines.push_back(printable(store.get_header_string(id, "#source.path")) + "\t" + printable(store.get_header_string(id, "subject")) +
      "\t" + text::join(flags, " "));
  }
  std::sort(lines.begin(), lines.end());
  for(std::string const& line : lines)
    std::printf("%s\n", line.c_str());
  return 0;
}

// The pseudo-headers that say where a message lives and how it was sent, in
// the order a reader wants them; "#source", "#uid" and "#flags" are printed
// also when the store has none (an empty value).
char const* const shown_pseudo_headers[] = { "#source", "#uid", "#flags", "#server-flags", "#old-source", "#old-uid",
  "#smtp-account", "#relay", "#relay-date", "#relayed", "#smtp-protocol-error", "#send-later-date", "#draft-edition",
  "#security", "#security-protocol" };

std::string stored_value(database_t& store, int32_t id, char const* field)
{
  std::string const value = store.exists_header(id, field) ? store.get_header_string(id, field) : std::string();
  return has_header_value(value) ? value : std::string();
}

// "#flags" as a set: sorted, single blanks.
std::string sorted_flags(database_t& store, int32_t id)
{
  std::vector<std::string> flags = text::split(stored_value(store, id, "#flags"), " ");
  std::erase(flags, std::string());
  std::sort(flags.begin(), flags.end());
  return text::join(flags, " ");
}

int show_message(ks::controller_t& controller, std::string const& word)
{
  database_t& store = *controller.database;
  char* end = nullptr;
  long const id = std::strtol(word.c_str(), &end, 10);
  size_t size = 0;
  char const* const raw = !word.empty() && *end == '\0' && id > 0 && id <= INT32_MAX && store.is_part_of_msgs(int32_t(id))
    ? store.raw_body_for_msg(int32_t(id), size, false)
    : nullptr;
  std::shared_ptr<body_part_t> const message = raw ? store.body_part_ptr_for_msg(int32_t(id), false) : nullptr;
  if(!message)
  {
    std::fprintf(stderr, "Error: No stored message %s\n", word.c_str());
    return 1;
  }
  // The header block ends at the first empty line; CRs of CR LF files go.
  std::string_view const file(raw, size);
  for(size_t from = 0; from < file.size();)
  {
    size_t const to = std::min(file.find('\n', from), file.size());
    std::string_view line = file.substr(from, to - from);
    if(line.ends_with('\r'))
      line.remove_suffix(1);
    if(line.empty())
      break;
    std::printf("%.*s\n", int(line.size()), line.data());
    from = to + 1;
  }
  for(size_t i = 0; i < std::size(shown_pseudo_headers); ++i)
  {
    char const* const field = shown_pseudo_headers[i];
    bool const always = i < 3;
    if(!always && !store.exists_header(int32_t(id), field))
      continue;
    std::string const value = i == 2 ? sorted_flags(store, int32_t(id)) : stored_value(store, int32_t(id), field);
    std::printf("%s: %s\n", field, value.c_str());
  }
  std::string const text = message->text_body_string();
  std::printf("\n%s%s", text.c_str(), text.empty() || text.ends_with("\n") ? "" : "\n");
  return 0;
}

int find_messages(ks::controller_t& controller, std::string const& query)
{
  std::optional<id_set_t> const ids = ids_from_words(*controller.database, { "--query", query }, 0);
  if(!ids)
    return 2;
  for(int32_t const id : *ids)
    std::printf("%d\n", id);
  return 0;
}

// Where every message lives, keyed by its Message-ID rather than its id, so
// that two stores (before and after a rebuild) can be compared line by line.
int list_locations(ks::controller_t& controller)
{
  database_t& store = *controller.database;
  std::vector<std::string> lines;
  for(int32_t const id : store.msgs->current_set())
  {
    lines.push_back(stored_value(store, id, "message-id") + "\t" + stored_value(store, id, "#source") + "\t" +
      stored_value(store, id, "#uid") + "\t" + sorted_flags(store, id));
  }
  std::sort(lines.begin(), lines.end());
  for(std::string const& line : lines)
    std::printf("%s\n", line.c_str());
  return 0;
}

// A rebuilt store leaves its accounts offline until the user says so.
int take_online(ks::controller_t& controller, std::string const& url)
{
  controller.take_online(url);
  controller.save_now();
  std::printf("online %s\n", url.c_str());
  std::fflush(stdout);
  return close_connections(controller) ? 0 : 2;
}

int run(ks::controller_t& controller, std::vector<std::string> const& words)
{
  std::string const& operation = words[0];
  auto const argument = [&](size_t index) { return index < words.size() ? words[index] : std::string(); };
  if(operation == "init")
  {
    std::printf("messages: %zu\n", controller.database->msgs->current_set().size());
    return 0;
  }
  if(operation == "identities")
    return list_identities(controller);
  if(operation == "add-identity" && words.size() >= 3)
  {
    controller.get_identities_manager()->add_identity({ { "serverURL", argument(1) }, { "emailAddresses", argument(2) } });
    return 0;
  }
  if(operation == "change-and-wait" && words.size() == 2)
  {
    controller.get_identities_manager()->add_identity({ { "serverURL", "imap://pending@example.com" }, { "emailAddresses", "pending@example.com" } });
    std::puts("changed");
    std::fflush(stdout);
    vez::dispatch::main_loop::pump_until([] { return false; }, std::chrono::milliseconds(std::atol(argument(1).c_str()) * 1000));
    return 0;
  }
  if(operation == "delete" && words.size() >= 2)
    return delete_messages(controller, words);
  if(operation == "undelete" && words.size() >= 2)
    return undelete_messages(controller, words);
  if(operation == "list" && words.size() == 1)
    return list_messages(controller);
  if(operation == "add-messages" && words.size() == 2)
    return add_messages(controller, std::atol(argument(1).c_str()));
  if((operation == "wait-rebuild" || operation == "rebuild-progress") && words.size() <= 2)
    return wait_for_rebuild(controller, words.size() == 2 ? std::atof(argument(1).c_str()) : 60.0, operation == "rebuild-progress");
  if(operation == "import" && words.size() >= 3)
    return import_files(controller, argument(1), std::vector<std::string>(words.begin() + 2, words.end()));
  if(operation == "verify-files" && words.size() == 1)
    return verify_files(controller);
  if(operation == "send-draft" && (words.size() == 2 || words.size() == 3))
    return send_draft(controller, argument(1), words.size() == 3 ? std::atof(argument(2).c_str()) : 60.0);
  if(operation == "send" && words.size() >= 2)
    return send(controller, words);
  if(operation == "send-now" && words.size() >= 2)
    return send_now(controller, words);
  if(operation == "wait-sent" && (words.size() == 2 || words.size() == 3))
    return wait_sent(controller, words);
  if(operation == "new-draft" && (words.size() == 2 || words.size() == 3))
    return new_draft(controller, argument(1), words.size() == 3 ? std::atof(argument(2).c_str()) : 10.0);
  if(operation == "reply" && words.size() >= 2)
    return reply_to_message(controller, words);
  if(operation == "forward" && words.size() >= 2)
    return forward_message(controller, words);
  if(operation == "redirect" && words.size() >= 2)
    return redirect_message(controller, words);
  if(operation == "flag" && words.size() >= 4)
    return change_flag(controller, words);
  if(operation == "verify" && words.size() == 2)
    return verify_message(controller, argument(1));
  if(operation == "move" && words.size() >= 2)
    return move(controller, words);
  if(operation == "copy" && words.size() >= 3)
    return copy(controller, words);
  if((operation == "create-mailbox" || operation == "delete-mailbox") && words.size() == 2)
    return change_mailbox(controller, operation, argument(1));
  if(operation == "move-mailbox" && words.size() >= 3)
    return move_mailbox(controller, words);
  if(operation == "export" && words.size() >= 2 && words.size() <= 5)
    return export_messages(controller, words);
  if(operation == "show" && words.size() == 2)
    return show_message(controller, argument(1));
  if(operation == "find" && words.size() == 2)
    return find_messages(controller, argument(1));
  if(operation == "locations" && words.size() == 1)
    return list_locations(controller);
  if(operation == "online" && words.size() == 2)
    return take_online(controller, argument(1));
  if(operation == "sync" && words.size() <= 2)
    return synchronize(controller, words.size() == 2 ? std::atof(argument(1).c_str()) : 120.0);
  std::fputs(usage, stderr);
  return 2;
}

} // namespace

int main(int argc, char const* argv[])
{
  vez::allocator::keep_large_blocks_mapped();
  vez::crypto::keep_openssl_at_exit();
  vez::application_t const application(argc, argv);
  vez::application_t::set_name(vez::application_t::bundle_name);

  std::vector<std::string> words;
  for(int i = 1; i < argc; ++i)
  {
    std::string const arg = argv[i];
    if(arg == "--support" && i + 1 < argc)
    {
      // A relative folder is taken from the current folder, once, here.
      if(!vez::application_t::set_support_path(argv[++i]))
      {
        std::fprintf(stderr, "Error: Cannot use the support folder %s: it is no full path and the current folder "
          "cannot be read\n", argv[i]);
        return 2;
      }
      continue;
    }
    if(arg == "--ca" && i + 1 < argc)
    {
      ks::net::set_extra_ca_file_for_testing(std::string(argv[++i]));
      continue;
    }
    if(arg == "--clock-offset" && i + 1 < argc)
    {
      char* end = nullptr;
      double const offset = std::strtod(argv[++i], &end);
      if(*end != '\0' || !std::isfinite(offset))
      {
        std::fprintf(stderr, "Error: Not a number of seconds: %s\n", argv[i]);
        return 2;
      }
      auto const shift = std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(offset));
      vez::clock::set_now_function([shift] { return std::chrono::system_clock::now() + shift; });
      continue;
    }
    if(arg == "--kill-when-sent")
    {
      kill_when_sent = true;
      continue;
    }
    if(arg == "--kill-at-handover-step" && i + 1 < argc)
    {
      kill_step = argv[++i];
      continue;
    }
    if(arg == "--help" || arg == "-h")
    {
      // Asked for: the usage is the answer, not a complaint.
      std::fputs(usage, stdout);
      return 0;
    }
    if(arg.size() > 1 && arg[0] == '-' && arg[1] != '-')
    {
      ++i; // a user default, read by set_arguments
      continue;
    }
    words.push_back(arg);
  }
  if(words.empty())
  {
    std::fputs(usage, stderr);
    return 2;
  }
  vez::defaults::set_arguments(argc, argv);
  vez::defaults::register_defaults(registered_defaults());
  if(!kill_step.empty())
    controller::set_handover_hook(kill_at_step);
  if(char const* const password = std::getenv("KS_CORE_PASSWORD"))
  {
    std::string const secret = password;
    ks::set_password_requester([secret](ks::password_request_t const&, ks::password_reply_t reply) { reply(secret, no_header_value); });
  }

  if(words.size() == 1 && words[0] == "rebuild")
    return request_rebuild();
  // Event scripts and filter chains run as in the application.
  rules::install_scripts_manager();
  ks::controller_t& controller = *ks::controller_t::create();
  controller.init();
  controller.init_managers_1();
  // The interface's mailbox list loads here, and with it every account's
  // mailbox tree.
  controller.get_all_sources();
  controller.init_managers();
  killed_when_sent_t killer;
  if(kill_when_sent)
  {
    // The send queue's results reach the controller on the main queue, which
    // turns only from here on.
    if(auto* const smtp = dynamic_cast<ks::smtp_account_manager_t*>(controller.smtp_account_manager.get()))
      smtp->controller = &killer;
  }
  controller.init_scripts_manager();
  int status = run(controller, words);
  bool const stopped = controller.cleanup();
  // What the quit's saves could not write goes with the process: whoever
  // ran it must not read success from the status.
  if(controller.save_pending() && status == 0)
    status = 1;
  if(!stopped)
  {
    // A connection job still runs: the exit-time teardown would pull
    // OpenSSL away under it. Everything is saved; only the output is left.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
