// A server that says what no sound server says, against the synchronisation
// of an account into a real store: between the account and a real Dovecot a
// proxy rewrites the server's lines (literals announced at sizes no message
// has, data for UIDs never asked for, a UID of 0, sequence numbers out of
// range, a UIDVALIDITY or UIDNEXT that changes, a flood of untagged lines,
// wrong tags, a BYE in the middle of a FETCH).
//
// After each: the synchronisation ended within its bound, the messages
// stored before and the one that exists only here are still stored, nothing
// the server never held was stored, no message is stored twice; and once the
// server speaks soundly again every message of the mailbox is stored once,
// with its server UID.
//
// Then a server put back from a backup of its mail, files and indexes, with
// the same UIDVALIDITY: it is behind what was read here before.
#include "../proxied_account_fixture.h"

#include <test_support/certificates.h>

#include <foundation/atomic_saving.h>
#include <foundation/text.h>
#include <network/imap.h>
#include <network/modified_utf7.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

namespace ks::test {
namespace {

using namespace std::chrono_literals;
using direction_t = fault_proxy_t::direction_t;

std::string text_of(std::string const& name)
{
  return "From: a@example.org\r\nSubject: " + name + "\r\nMessage-ID: <" + name + "@hostile.test>\r\n\r\nBody of " + name
    + "\r\n";
}

// A whole FETCH response of message `n` with a body that no server holds.
std::string forged_body_response(std::string const& n, std::string const& uid)
{
  std::string const body = text_of("forged");
  return "* " + n + " FETCH (UID " + uid + " RFC822.SIZE " + std::to_string(body.size()) + " BODY[] {"
    + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
}

// The resident size of this process now ("VmRSS") or its peak since the
// last reset ("VmHWM"), in bytes.
std::size_t resident(char const* field)
{
  std::ifstream status("/proc/self/status");
  for(std::string line; std::getline(status, line);)
  {
    if(line.rfind(field, 0) == 0 && line.size() > std::strlen(field) && line[std::strlen(field)] == ':')
      return std::size_t(std::stoull(line.substr(std::strlen(field) + 1))) << 10;
  }
  return 0;
}

// The peak starts again from the current size.
void reset_resident_peak()
{
  std::ofstream("/proc/self/clear_refs") << "5";
}

bool is_tagged_ok(std::string const& line)
{
  return line.size() > 3 && line[0] != '*' && line[0] != '+' && line.find(" OK ") != std::string::npos;
}

// What the proxy makes of the server's lines in one case. Called on the
// proxy's thread; `fired` counts the lines it changed.
struct hostile_case_t {
  char const* name;
  std::function<std::string(std::string const& line, std::atomic<int>& fired)> rewrite;
  // The text the protocol log shows for it; empty when none is owed.
  char const* diagnostic = "";
  // A cut of the connection the proxy makes as well; none when null.
  std::function<void(fault_proxy_t&)> cut = nullptr;
  // The mailbox is read again from nothing (a new UIDVALIDITY): the messages
  // that have a server copy are stored anew, under new ids.
  bool fetched_again = false;
};

std::string once(std::atomic<int>& fired, std::string const& line, std::string const& changed)
{
  if(fired.load() != 0)
    return line;
  ++fired;
  return changed;
}

// The line announcing the body literal of a fetched message.
std::regex const body_announcement(R"(^(\* \d+ FETCH \(.*BODY\[\] \{)(\d+)(\}\r\n)$)");
// The first FETCH response of a body fetch.
std::regex const first_body_fetch(R"(^\* (\d+) FETCH \(UID (\d+) .*BODY\[\] \{\d+\}\r\n$)");

std::vector<hostile_case_t> hostile_cases()
{
  auto announce = [](char const* size) {
    return [size](std::string const& line, std::atomic<int>& fired) {
      std::smatch m;
      if(!std::regex_match(line, m, body_announcement))
        return line;
      return once(fired, line, m[1].str() + size + m[3].str());
    };
  };
  // Before the first body of a fetch.
  auto before_body = [](std::function<std::string(std::string const& n, std::string const& uid)> make) {
    return [make](std::string const& line, std::atomic<int>& fired) {
      std::smatch m;
      if(!std::regex_match(line, m, first_body_fetch))
        return line;
      return once(fired, line, make(m[1].str(), m[2].str()) + line);
    };
  };
  // Before the completion of the body fetch (the first command that got a
  // body), so after every body. Each case runs once.
  // The text is made when it is sent: the large ones are held only by the
  // case that runs.
  auto after_bodies_made = [](std::function<std::string()> make) {
    auto seen_body = std::make_shared<std::atomic<bool>>(false);
    return [make, seen_body](std::string const& line, std::atomic<int>& fired) {
      if(std::regex_match(line, first_body_fetch))
        *seen_body = true;
      if(!*seen_body || !is_tagged_ok(line) || fired.load() != 0)
        return line;
      return once(fired, line, make() + line);
    };
  };
  auto after_bodies = [after_bodies_made](std::string added) {
    return after_bodies_made([added] { return added; });
  };
  // Every INTERNALDATE the server reports, written otherwise.
  auto internal_dates = [](std::string written) {
    return [written](std::string const& line, std::atomic<int>& fired) {
      static std::regex const date(R"(INTERNALDATE "[^"]*")");
      if(!std::regex_search(line, date))
        return line;
      ++fired;
      return std::regex_replace(line, date, "INTERNALDATE " + written); // no "$" in any of them
    };
  };
  // The selection's modification sequence, each time, as `code` says.
  auto modseq_code = [](std::string code) {
    return [code](std::string const& line, std::atomic<int>& fired) {
      static std::regex const highest(R"(^\* OK \[HIGHESTMODSEQ \d+\])");
      if(!std::regex_search(line, highest))
        return line;
      ++fired;
      return "* OK [" + code + "] Changed\r\n";
    };
  };
  return {
    { "a literal announced at 2^63 bytes", announce("9223372036854775808"), "announced a literal of" },
    { "a literal announced at 4 GiB", announce("4294967296"), "announced a literal of" },
    { "a literal announced beyond 64 bits", announce("18446744073709551616"), "Unable to parse fetched BODY[]" },
    { "the same UID twice with different bodies", before_body(forged_body_response),
      "Data returned twice for UID" },
    { "a body for a UID never asked for and beyond UIDNEXT",
      after_bodies(forged_body_response("1", "4000")), "Detected mismatch in UIDs" },
    { "a body for a message never announced", after_bodies(forged_body_response("50", "4000")),
      "never announced" },
    { "a UID of 0", after_bodies("* 1 FETCH (UID 0 FLAGS ())\r\n"), "Detected mismatch in UIDs" },
    { "a FETCH of message 0", after_bodies("* 0 FETCH (UID 1 FLAGS ())\r\n"), "out of range" },
    { "an EXPUNGE beyond the mailbox", after_bodies("* 50 EXPUNGE\r\n"), "out of range" },
    { "an EXPUNGE of message 0", after_bodies("* 0 EXPUNGE\r\n"), "out of range" },
    { "a BODYSTRUCTURE nested 10,000 deep",
      after_bodies("* 1 FETCH (BODYSTRUCTURE " + std::string(10'000, '(') + "\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1"
        + std::string(10'000, ')') + ")\r\n"),
      "Unknown FETCH response" },
    { "a flood of untagged OK lines", after_bodies([] {
        std::string flood;
        for(int i = 0; i < 2'000'000; ++i)
          flood += "* OK Still here\r\n";
        return flood;
      }()) },
    { "a million keywords on one message", after_bodies_made([] {
        std::string flags = "* 1 FETCH (FLAGS (\\Seen";
        for(int i = 0; i < 1'000'000; ++i)
          flags += " k" + std::to_string(i);
        return flags + "))\r\n";
      }), "Warning: Ignoring flags beyond 5000" },
    { "one untagged line of 80 MB", after_bodies_made([] { return "* OK " + std::string(80u << 20, 'x') + "\r\n"; }),
      "longer than" },
    { "a completion with the wrong tag",
      [](std::string const& line, std::atomic<int>& fired) {
        if(!is_tagged_ok(line) || line.find("Fetch completed") == std::string::npos)
          return line;
        return once(fired, line, "Z" + line.substr(1));
      },
      "Unexpected end tag" },
    { "a BYE in the middle of a FETCH", before_body([](std::string const&, std::string const&) {
        return std::string("* BYE Server shutting down.\r\n");
      }) },
    { "a literal cut short, then the connection closed", nullptr, "",
      [](fault_proxy_t& proxy) { proxy.cut(direction_t::from_server, "BODY[] {", 1, 40); } },
    { "the connection closed in the middle of the second body", nullptr, "",
      [](fault_proxy_t& proxy) { proxy.cut(direction_t::from_server, "Subject: fifth", 1, 0); } },
    { "a new UIDVALIDITY at each selection",
      [](std::string const& line, std::atomic<int>& fired) {
        static std::regex const code(R"(^(\* OK \[UIDVALIDITY )(\d+)(\][^\n]*\n)$)");
        std::smatch m;
        if(!std::regex_match(line, m, code))
          return line;
        ++fired;
        return m[1].str() + std::to_string(std::stoul(m[2].str()) + std::uint32_t(fired.load())) + m[3].str();
      },
      "did not match known value", nullptr, true },
    { "an INTERNALDATE of NIL", internal_dates("NIL"), "INTERNALDATE is NIL" },
    { "an empty INTERNALDATE", internal_dates("\"\""), "Failed to parse INTERNALDATE." },
    { "an INTERNALDATE that is no date", internal_dates("\"yesterday, probably\"") },
    { "an INTERNALDATE in the year 9999", internal_dates("\"31-Dec-9999 23:59:59 -1200\"") },
    { "an INTERNALDATE before 1970", internal_dates("\" 1-Jan-1900 00:00:00 +0000\"") },
    { "an INTERNALDATE of 10 KB", internal_dates("\"" + std::string(10'000, '9') + "\"") },
    { "a HIGHESTMODSEQ beyond 64 bits at each selection", modseq_code("HIGHESTMODSEQ 18446744073709551616"),
      "HIGHESTMODSEQ value could not be parsed." },
    { "NOMODSEQ at each selection of a mailbox that had modification sequences", modseq_code("NOMODSEQ") },
    { "a MODSEQ beyond 64 bits", after_bodies("* 1 FETCH (MODSEQ (18446744073709551616))\r\n"),
      "Failed to parse MODSEQ value." },
    { "more messages announced than the listing names",
      [](std::string const& line, std::atomic<int>& fired) {
        static std::regex const exists(R"(^\* (\d+) EXISTS\r\n$)");
        std::smatch m;
        if(!std::regex_match(line, m, exists))
          return line;
        return once(fired, line, "* " + std::to_string(std::stoul(m[1].str()) + 2) + " EXISTS\r\n");
      } },
    { "EXISTS going down without EXPUNGE", after_bodies("* 2 EXISTS\r\n"), "decreased the number of messages" },
    { "UIDNEXT gone back to 1",
      [](std::string const& line, std::atomic<int>& fired) {
        std::size_t const at = line.find("[UIDNEXT ");
        if(at == std::string::npos)
          return line;
        ++fired;
        return line.substr(0, at) + "[UIDNEXT 1" + line.substr(line.find(']', at));
      } },
  };
}

class hostile_server_fixture : public proxied_account_fixture_t {
protected:
  // The user's account through the proxy (plain text, so that it can read
  // and rewrite what the server says), with INBOX only.
  void make(std::string const& user)
  {
    _user = user;
    _server->add_user(user, "correct horse");
    proxy = std::make_unique<fault_proxy_t>(_server->imap_port());
    open_account(user);
    if(HasFatalFailure())
      return;
    settle();
  }
  std::string url() const { return "imap://" + _user + "@127.0.0.1/INBOX"; }

  // True when the account came to rest within the bound. Meanwhile, every
  // tenth of a second, the protocol logs of its connections are read for
  // `diagnostic` (a retry may empty them).
  bool settle(std::chrono::seconds limit = 90s, std::string const& diagnostic = std::string(), bool* seen = nullptr)
  {
    auto next_look = std::chrono::steady_clock::now();
    return vez::dispatch::main_loop::pump_until(
      [&] {
        if(seen && !*seen && std::chrono::steady_clock::now() >= next_look)
        {
          *seen = protocol_logs().find(diagnostic) != std::string::npos;
          next_look = std::chrono::steady_clock::now() + 100ms;
        }
        return quiet();
      },
      limit);
  }
  // Only the logs, which their connections write under a lock: a job may be
  // running on any of them (a disconnect on a pooled one too), and its error
  // text, which it clears and sets as it goes, is its own until it ends. The
  // log has each error as "Error: ..." all the same.
  std::string protocol_logs() const
  {
    std::string text;
    auto add = [&](connection_t const& connection) {
      for(std::string const& line : connection.get_log())
        text += line + "\n";
    };
    for(auto const& connection : account->active_connections)
      add(*connection);
    for(auto const& connection : account->inactive_connections)
      add(*connection);
    return text;
  }
  bool synchronize()
  {
    account->synchronize_mailbox("INBOX", false, false);
    return settle();
  }

  std::int32_t local_only(std::string const& name)
  {
    std::string const text = text_of(name);
    byte_vector_t bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> parsed = copy_body_part(bytes);
    parsed->set_header("#source", url());
    parsed->set_header("#flags", "");
    database::coalesce_t const scope(*database, "test");
    return database->coalesced_add_message(parsed, database::add_none);
  }

  // Message-ID -> UID of the server's mailbox.
  std::map<std::string, std::uint32_t> on_server(std::string const& mailbox = "INBOX")
  {
    std::map<std::string, std::uint32_t> result;
    std::optional<std::vector<server_message_t>> const messages = server_messages(*_server, _user, mailbox);
    EXPECT_TRUE(messages.has_value());
    for(server_message_t const& message : messages.value_or(std::vector<server_message_t>()))
      result[message.message_id] = message.uid;
    return result;
  }

  // Message-ID -> (id, "#uid") of every message stored here; a second
  // copy of one fails the test.
  std::map<std::string, std::pair<std::int32_t, std::string>> stored()
  {
    std::map<std::string, std::pair<std::int32_t, std::string>> result;
    for(std::int32_t const id : database->msgs->current_set())
    {
      if(database->deleted_msgs->contains(id))
        continue;
      std::string const message_id = database->get_header_string(id, "message-id");
      EXPECT_EQ(result.count(message_id), 0u) << message_id << " is stored twice\n" << log();
      result[message_id] = { id, database->get_header_string(id, "#uid") };
    }
    return result;
  }

};

class hostile_server : public hostile_server_fixture, public testing::WithParamInterface<hostile_case_t> {};

TEST_P(hostile_server, the_synchronisation_survives_and_keeps_every_message)
{
  hostile_case_t const& hostile = GetParam();
  static int users = 0;
  make("hostile" + std::to_string(++users));
  ASSERT_FALSE(HasFatalFailure());
  for(char const* name : { "first", "second", "third" })
    _server->add_message(_user, "INBOX", text_of(name));
  ASSERT_TRUE(synchronize()) << log();
  auto const before = stored();
  ASSERT_EQ(before.size(), 3u) << log();
  std::int32_t const only_here = local_only("only-here");
  for(char const* name : { "fourth", "fifth", "sixth" })
    _server->add_message(_user, "INBOX", text_of(name));

  auto fired = std::make_shared<std::atomic<int>>(0);
  if(hostile.rewrite)
    proxy->rewrite_server([fired, rewrite = hostile.rewrite](std::string const& line) { return rewrite(line, *fired); });
  if(hostile.cut)
  {
    hostile.cut(*proxy);
    ++*fired;
  }
  reset_resident_peak();
  std::size_t const resident_before = resident("VmRSS");
  auto const start = std::chrono::steady_clock::now();
  account->synchronize_mailbox("INBOX", false, false);
  bool seen = *hostile.diagnostic == '\0';
  EXPECT_TRUE(settle(90s, hostile.diagnostic, &seen)) << "no rest within 90 s\n" << log();
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t const resident_peak = resident("VmHWM");
  proxy->rewrite_server(nullptr);
  EXPECT_GT(fired->load(), 0) << "the server's lines never had what the case changes\n" << log();
  if(hostile.cut)
    EXPECT_EQ(proxy->cuts(), 1) << log();
  if(!seen)
    seen = protocol_logs().find(hostile.diagnostic) != std::string::npos;
  EXPECT_TRUE(seen) << "the protocol log never said “" << hostile.diagnostic << "”\n" << protocol_logs();

  auto const during = stored();
  // What a list of flags may make a message hold here is bounded.
  for(auto const& [message_id, where] : during)
  {
    std::string const flags = database->get_header_string(where.first, "#flags");
    EXPECT_LE(text::split(flags, " ").size(), imap_limit::max_flags_per_list) << message_id;
    EXPECT_LE(flags.size(), imap_limit::max_flag_bytes_per_list + imap_limit::max_flags_per_list) << message_id;
  }
  for(auto const& [message_id, where] : before)
  {
    SCOPED_TRACE(message_id);
    ASSERT_EQ(during.count(message_id), 1u) << log();
    if(!hostile.fetched_again)
      EXPECT_EQ(during.at(message_id), where);
  }
  EXPECT_EQ(during.count("<forged@hostile.test>"), 0u) << log();
  EXPECT_EQ(during.count("<only-here@hostile.test>"), 1u);

  // The server speaks soundly again: every message is stored once, the one
  // that exists only here kept.
  ASSERT_TRUE(synchronize()) << log();
  auto const after = stored();
  auto const server_messages = on_server();
  ASSERT_EQ(server_messages.size(), 6u);
  for(auto const& [message_id, uid] : server_messages)
  {
    SCOPED_TRACE(message_id);
    ASSERT_EQ(after.count(message_id), 1u) << log();
    EXPECT_EQ(after.at(message_id).second, std::to_string(uid));
  }
  ASSERT_EQ(after.count("<only-here@hostile.test>"), 1u);
  EXPECT_EQ(after.at("<only-here@hostile.test>").first, only_here);
  EXPECT_EQ(after.count("<forged@hostile.test>"), 0u);
  EXPECT_EQ(after.size(), server_messages.size() + 1);
  std::printf("%s: %.1f s to rest under the hostile server, resident peak %zu MB (from %zu MB)\n", hostile.name,
    seconds, resident_peak >> 20, resident_before >> 20);
}

// Every file and folder below `root`, by path.
std::set<std::string> tree_of(std::string const& root)
{
  std::set<std::string> paths;
  std::error_code error;
  for(auto it = std::filesystem::recursive_directory_iterator(root, error);
      !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    paths.insert(it->path().string());
  return paths;
}

// Mailboxes named as no folder may be named: levels of "." and "..", a name
// whose modified UTF-7 spells "../" or "/", one that is no modified UTF-7,
// a mailbox below itself. Each stands for a real mailbox of the server with
// one message (the proxy renames it both ways), so the account lists it,
// selects it and stores its message.
TEST_F(hostile_server_fixture, mailbox_names_never_leave_the_account_folder)
{
  make("hostile-names");
  ASSERT_FALSE(HasFatalFailure());
  // The real name, the one shown, and whether the account can address it.
  // A name that is no modified UTF-7 is kept in the bytes the server sent,
  // marked as such, and goes back to the server in them.
  struct name_t {
    std::string first;
    std::string second;
    bool reachable;
  };
  std::vector<name_t> const names = {
    { "Evila", "..escape", true },
    { "Evilb", "..Evilb", true },
    { "Evilc", "&AC4ALgAv-up", true }, // "../up", but not the canonical form of it
    { "Evile", "&Jjo-bad&", true },
    { "Evilf", "Loop.Loop.Loop", true },
  };
  // The messages' text names no mailbox: the proxy renames every mention.
  auto const message_of = [](std::size_t i) { return "message-" + std::to_string(i); };
  for(std::size_t i = 0; i < names.size(); ++i)
  {
    ASSERT_TRUE(_server->doveadm({ "mailbox", "create", "-s", "-u", _user, names[i].first }).has_value());
    _server->add_message(_user, names[i].first, text_of(message_of(i)));
  }
  // Dovecot writes a name as an atom where it can, the client too.
  proxy->rewrite_server([names](std::string const& line) {
    std::string changed = line;
    for(auto const& [real, shown, reachable] : names)
      changed = text::replace_all(text::replace_all(changed, "\"" + real + "\"", real), real, "\"" + shown + "\"");
    return changed;
  });
  proxy->rewrite_client([names](std::string const& line) {
    std::string changed = line;
    for(auto const& [real, shown, reachable] : names)
      changed = text::replace_all(text::replace_all(changed, "\"" + shown + "\"", real), shown, real);
    return changed;
  });

  std::string const parent = std::filesystem::path(support).parent_path().parent_path().string();
  // Other tests share the parent folder, and the folders' own names are
  // random: only a file name these mailbox names could make counts, and only
  // below the folder looked at.
  auto const named_by_mailboxes = [](std::string const& name) {
    return name.find("escape") != std::string::npos || name.find("up") != std::string::npos
      || name.find("Loop") != std::string::npos || name.find("Evil") != std::string::npos;
  };
  auto const made_by_names = [&](std::string const& path) {
    std::filesystem::path const below = std::filesystem::path(path).lexically_relative(support);
    for(auto const& part : below)
    {
      if(named_by_mailboxes(part.string()))
        return true;
    }
    return false;
  };
  auto const beside = [&] {
    std::set<std::string> found;
    std::error_code error;
    for(auto it = std::filesystem::directory_iterator(parent, error);
        !error && it != std::filesystem::directory_iterator(); it.increment(error))
    {
      std::string const name = it->path().filename().string();
      if(name.rfind("ks-test-", 0) != 0 && named_by_mailboxes(name))
        found.insert(name);
    }
    return found;
  };
  std::set<std::string> const beside_before = beside();
  account->synchronize_account("test", true, false);
  ASSERT_TRUE(settle()) << log();
  // Each listed mailbox synchronises on its own schedule: ask for each.
  plist::dictionary_t const* const known = plist::get_dictionary(account->state, "mailboxes");
  ASSERT_NE(known, nullptr);
  std::vector<std::string> keys;
  for(auto const& [key, value] : *known)
    keys.push_back(key);
  for(std::string const& key : keys)
  {
    account->synchronize_mailbox(key, false, false);
    ASSERT_TRUE(settle()) << key << "\n" << log();
  }
  collector->save();
  atomic_saving::wait_for_pending_saves();

  // One folder for the account's mailboxes, and everything the names made
  // below it.
  std::string const servers = support + "Messages/IMAP";
  std::set<std::string> folders;
  for(auto const& entry : std::filesystem::directory_iterator(servers))
    folders.insert(entry.path().string());
  ASSERT_EQ(folders.size(), 1u) << text::join(std::vector<std::string>(folders.begin(), folders.end()), "\n");
  std::string const account_folder = *folders.begin() + "/";
  std::size_t made = 0;
  for(std::string const& path : tree_of(support))
  {
    if(!made_by_names(path))
      continue;
    ++made;
    EXPECT_EQ(path.rfind(account_folder, 0), 0u) << "outside the account's folder: " << path;
  }
  EXPECT_GT(made, 0u) << "the names made no folder to look at";
  for(std::string const& name : beside())
    EXPECT_EQ(beside_before.count(name), 1u) << "made beside the support folder: " << parent << "/" << name;
  // The messages of the mailboxes the account can address are stored, each
  // once, in the account.
  auto const here = stored();
  for(std::size_t i = 0; i < names.size(); ++i)
  {
    SCOPED_TRACE(names[i].second);
    auto const found = here.find("<" + message_of(i) + "@hostile.test>");
    if(!names[i].reachable)
    {
      EXPECT_EQ(found, here.end());
      continue;
    }
    ASSERT_NE(found, here.end()) << log();
    std::string const source = database->get_header_string(found->second.first, "#source");
    EXPECT_EQ(source.rfind("imap://" + _user + "@127.0.0.1/", 0), 0u) << source;
  }
}

// Mailboxes whose names are no modified UTF-7 ("R&D" sent raw, raw 8-bit
// UTF-8, an unterminated or non-canonical shift sequence), beside mailboxes
// whose proper names decode to the same text. The proxy gives each real
// mailbox of the server its odd name, both ways. Each is a mailbox of its
// own here, with its own message; messages move into and out of them, and
// they are renamed and deleted on the server, which hears the names in the
// bytes it sent.
TEST_F(hostile_server_fixture, names_that_are_no_modified_utf7_are_mailboxes_of_their_own)
{
  make("raw-names");
  ASSERT_FALSE(HasFatalFailure());
  std::string const mark = level_kept_as_sent;
  // The real name, the odd one, the account's name for it, and how the
  // server writes the odd one (8-bit bytes in a quoted string, as servers
  // that send them do, though only a literal may carry them).
  struct name_t {
    std::string real, shown, key, written;
  };
  auto const quoted = [](std::string const& name) { return "\"" + name + "\""; };
  std::vector<name_t> const names = {
    { "Rawa", "R&D", "R&D" + mark, quoted("R&D") },
    { "Rawb", "R&-D", "R&D", quoted("R&-D") },
    { "Rawc", "Entw\u00FCrfe", "Entw\u00FCrfe" + mark, quoted("Entw\u00FCrfe") },
    { "Rawd", "Entw&APw-rfe", "Entw\u00FCrfe", quoted("Entw&APw-rfe") },
    { "Rawe", "&Jjo", "&Jjo" + mark, quoted("&Jjo") },
    { "Rawf", "&AGEA-", "&AGEA-" + mark, quoted("&AGEA-") },
  };
  auto const message_of = [](std::size_t i) { return "message-" + std::to_string(i); };
  for(std::size_t i = 0; i < names.size(); ++i)
  {
    ASSERT_TRUE(_server->doveadm({ "mailbox", "create", "-s", "-u", _user, names[i].real }).has_value());
    _server->add_message(_user, names[i].real, text_of(message_of(i)));
  }
  auto const exists_on_server = [&](std::string const& mailbox) {
    return _server->doveadm({ "mailbox", "status", "-u", _user, "messages", mailbox }).has_value();
  };
  proxy->rewrite_server([names](std::string const& line) {
    std::string changed = line;
    for(auto const& name : names)
      changed = text::replace_all(text::replace_all(changed, "\"" + name.real + "\"", name.real), name.real, name.written);
    return changed;
  });
  proxy->rewrite_client([names](std::string const& line) {
    std::string changed = line;
    for(auto const& name : names)
      changed = text::replace_all(text::replace_all(changed, "\"" + name.shown + "\"", name.real), name.shown, name.real);
    return changed;
  });

  account->synchronize_account("test", true, false);
  ASSERT_TRUE(settle()) << log();
  for(auto const& name : names)
  {
    ASSERT_NE(account->find_mailbox_dict(name.key), nullptr) << name.key << "\n" << protocol_logs();
    account->synchronize_mailbox(name.key, false, false);
    ASSERT_TRUE(settle()) << name.key << "\n" << log();
  }
  auto const here = stored();
  for(std::size_t i = 0; i < names.size(); ++i)
  {
    SCOPED_TRACE(names[i].key);
    auto const found = here.find("<" + message_of(i) + "@hostile.test>");
    ASSERT_NE(found, here.end()) << log();
    EXPECT_EQ(database->get_header_string(found->second.first, "#source"), account->mailbox_url(names[i].key));
    EXPECT_EQ(found->second.second, std::to_string(on_server(names[i].real).begin()->second));
  }

  // Moved locally, each message is moved on the server: out of one odd
  // name into another, and out of one into the inbox.
  auto const move = [&](std::size_t i, std::string const& to) {
    std::int32_t const id = here.at("<" + message_of(i) + "@hostile.test>").first;
    std::string const from = account->mailbox_url(names[i].key);
    std::uint32_t const uid = std::uint32_t(std::stoul(database->get_header_string(id, "#uid")));
    {
      database::coalesce_t const scope(*database, "test");
      database->set_header(id, "#old-source", from);
      database->set_header(id, "#old-uid", std::to_string(uid));
      database->clear_header(id, "#uid");
      database->set_source(id, account->mailbox_url(to));
      uid_values->update_message_location(1, id, from, 1, from, 0, uid, true);
    }
    id_set_t batch(ks::sorted_unique, std::vector<std::int32_t>{ id });
    account->copy_messages(batch);
    ASSERT_EQ(batch.size(), 1u);
    ASSERT_TRUE(settle()) << log();
    EXPECT_NE(database->get_header_string(id, "#uid"), no_header_value) << log();
  };
  move(1, names[5].key);
  move(4, "INBOX");
  EXPECT_EQ(on_server(names[1].real).size(), 0u) << log();
  EXPECT_EQ(on_server(names[5].real).count("<" + message_of(1) + "@hostile.test>"), 1u) << log();
  EXPECT_EQ(on_server(names[4].real).size(), 0u) << log();
  EXPECT_EQ(on_server("INBOX").count("<" + message_of(4) + "@hostile.test>"), 1u) << log();

  // Renamed and deleted (once empty) on the server.
  EXPECT_TRUE(account->rename_mailbox(names[0].key, "Research"));
  ASSERT_TRUE(settle()) << log();
  ASSERT_NE(account->find_mailbox_dict("Research"), nullptr) << log();
  EXPECT_EQ(account->find_mailbox_dict(names[0].key), nullptr);
  EXPECT_FALSE(exists_on_server(names[0].real)) << log();
  EXPECT_EQ(on_server("Research").count("<" + message_of(0) + "@hostile.test>"), 1u) << log();
  EXPECT_TRUE(account->delete_mailbox(names[4].key));
  account->synchronize_mailbox(names[4].key, false, false);
  ASSERT_TRUE(settle()) << log();
  EXPECT_EQ(account->find_mailbox_dict(names[4].key), nullptr) << log();
  EXPECT_FALSE(exists_on_server(names[4].real)) << log();

  // Every message is stored once, where the server has it.
  account->synchronize_account("test", true, false);
  ASSERT_TRUE(settle()) << log();
  auto const after = stored();
  EXPECT_EQ(after.size(), names.size()) << log();
  std::map<std::string, std::string> const where = { { message_of(0), "Research" }, { message_of(1), names[5].key },
    { message_of(2), names[2].key }, { message_of(3), names[3].key }, { message_of(4), "INBOX" },
    { message_of(5), names[5].key } };
  for(auto const& [message, mailbox] : where)
  {
    SCOPED_TRACE(message);
    auto const found = after.find("<" + message + "@hostile.test>");
    ASSERT_NE(found, after.end()) << log();
    EXPECT_EQ(database->get_header_string(found->second.first, "#source"), account->mailbox_url(mailbox));
  }
}

// A list of 64 mailboxes whose names are a megabyte each: the account
// takes none of them, and the list holds none while it is read; the rest
// of the list is the account's as ever.
TEST_F(hostile_server_fixture, a_list_of_long_names_holds_none_of_them)
{
  make("long-names");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(_server->doveadm({ "mailbox", "create", "-s", "-u", _user, "Work" }).has_value());
  auto fired = std::make_shared<std::atomic<int>>(0);
  proxy->rewrite_server([fired](std::string const& line) {
    if(!is_tagged_ok(line) || line.find("List completed") == std::string::npos)
      return line;
    return once(*fired, line, [&] {
      std::string names;
      for(int i = 0; i < 64; ++i)
        names += "* LIST (\\HasNoChildren) \".\" Long" + std::to_string(i) + std::string(1u << 20, 'y') + "\r\n";
      return names + line;
    }());
  });
  reset_resident_peak();
  std::size_t const resident_before = resident("VmRSS");
  account->synchronize_account("test", true, false);
  bool seen = false;
  ASSERT_TRUE(settle(90s, "Warning: Ignoring listed mailboxes whose names are longer than", &seen)) << log();
  std::size_t const resident_peak = resident("VmHWM");
  proxy->rewrite_server(nullptr);
  EXPECT_GT(fired->load(), 0);
  EXPECT_TRUE(seen || protocol_logs().find("Warning: Ignoring listed mailboxes") != std::string::npos) << log();
  plist::dictionary_t const* const known = plist::get_dictionary(account->state, "mailboxes");
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->count("INBOX"), 1u);
  EXPECT_EQ(known->count("Work"), 1u) << log();
  for(auto const& [key, value] : *known)
    EXPECT_LE(key.size(), imap_limit::max_mailbox_name_length) << key.substr(0, 40);
  std::printf("a list of 64 names of 1 MB: resident peak %zu MB (from %zu MB)\n", resident_peak >> 20,
    resident_before >> 20);
}

// A server put back from a backup of its mail (files and indexes, the same
// UIDVALIDITY) while no session was open: what was recorded here since the
// backup is ahead of the server, which numbers its next changes from where
// the backup left it.
class restored_server : public hostile_server_fixture {
protected:
  std::string maildir() const { return _server->mailbox_path(_user, "INBOX"); }
  std::string backup() const { return maildir() + ".backup"; }
  void back_up() { ASSERT_TRUE(run_program({ "/bin/cp", "-a", maildir(), backup() })); }
  void restore()
  {
    account->break_connections();
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([] { return connection::pending_callbacks().empty(); }, 30s));
    std::error_code error;
    std::filesystem::remove_all(maildir(), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(run_program({ "/bin/cp", "-a", backup(), maildir() }));
  }
  void flag_on_server(char const* flag, std::string const& name)
  {
    ASSERT_TRUE(_server->doveadm({ "flags", "add", "-u", _user, flag, "mailbox", "INBOX", "header", "Message-ID",
      "<" + name + "@hostile.test>" }).has_value());
  }
  void unflag_on_server(char const* flag, std::string const& name)
  {
    ASSERT_TRUE(_server->doveadm({ "flags", "remove", "-u", _user, flag, "mailbox", "INBOX", "header", "Message-ID",
      "<" + name + "@hostile.test>" }).has_value());
  }
  std::string flags_here(std::string const& name)
  {
    auto const here = stored();
    auto const found = here.find("<" + name + "@hostile.test>");
    return found == here.end() ? std::string("(not stored)") : database->get_header_string(found->second.first, "#flags");
  }
};

// Changes made here by another client after the backup were read; after
// the restore the server's modification sequence is below the one recorded.
// The server's flags win (those of the backup, and the change another
// client makes after the restore), whether the synchronisation is quick or
// full.
class restored_flags : public restored_server, public testing::WithParamInterface<bool> {};

TEST_P(restored_flags, follow_a_server_whose_modification_sequence_went_back)
{
  bool const quick = GetParam();
  make(quick ? "restored-flags-quick" : "restored-flags");
  ASSERT_FALSE(HasFatalFailure());
  for(char const* name : { "first", "second", "third" })
    _server->add_message(_user, "INBOX", text_of(name));
  ASSERT_TRUE(synchronize()) << log();
  back_up();
  ASSERT_FALSE(HasFatalFailure());
  // Three changes after the backup, all read here.
  flag_on_server("\\Flagged", "first");
  flag_on_server("\\Seen", "first");
  flag_on_server("\\Answered", "third");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(synchronize()) << log();
  ASSERT_NE(flags_here("first").find("\\Flagged"), std::string::npos) << log();
  ASSERT_NE(flags_here("third").find("\\Answered"), std::string::npos) << log();

  restore();
  ASSERT_FALSE(HasFatalFailure());
  flag_on_server("\\Seen", "second"); // another client, after the restore
  ASSERT_FALSE(HasFatalFailure());
  account->synchronize_mailbox("INBOX", quick, false);
  ASSERT_TRUE(settle()) << log();
  EXPECT_EQ(flags_here("first"), "") << log();
  EXPECT_EQ(flags_here("second"), "\\Seen") << log();
  EXPECT_EQ(flags_here("third"), "") << log();
  EXPECT_NE(protocol_logs().find("below the one recorded"), std::string::npos) << protocol_logs();

  // From here the server's own numbers hold: a change is read as usual.
  flag_on_server("\\Flagged", "third");
  ASSERT_FALSE(HasFatalFailure());
  account->synchronize_mailbox("INBOX", quick, false);
  ASSERT_TRUE(settle()) << log();
  EXPECT_EQ(flags_here("third"), "\\Flagged") << log();
}

INSTANTIATE_TEST_SUITE_P(kinds, restored_flags, testing::Bool(),
  [](testing::TestParamInfo<bool> const& info) { return info.param ? "quick" : "full"; });

// One selection answered with a modification sequence no server reaches
// (2^63 - 1, the largest a server may use), recorded here; the server then
// answers with its own again. Another client's changes after it are read,
// the first at once and the next as usual.
TEST_F(restored_server, flags_are_read_after_one_absurd_modification_sequence)
{
  make("absurd-modseq");
  ASSERT_FALSE(HasFatalFailure());
  for(char const* name : { "first", "second" })
    _server->add_message(_user, "INBOX", text_of(name));
  ASSERT_TRUE(synchronize()) << log();
  auto fired = std::make_shared<std::atomic<int>>(0);
  proxy->rewrite_server([fired](std::string const& line) {
    static std::regex const highest(R"(^\* OK \[HIGHESTMODSEQ \d+\])");
    if(!std::regex_search(line, highest))
      return line;
    return once(*fired, line, "* OK [HIGHESTMODSEQ 9223372036854775807] Highest\r\n");
  });
  flag_on_server("\\Flagged", "first");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(synchronize()) << log();
  proxy->rewrite_server(nullptr);
  ASSERT_EQ(fired->load(), 1);
  EXPECT_EQ(flags_here("first"), "\\Flagged") << log();

  flag_on_server("\\Seen", "second");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(synchronize()) << log();
  EXPECT_EQ(flags_here("second"), "\\Seen") << log();
  flag_on_server("\\Answered", "second");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(synchronize()) << log();
  EXPECT_EQ(flags_here("second"), "\\Answered \\Seen") << log();
}

// A message delivered after the backup was read here with its UID; the
// restored server has it no more, and a synchronisation finds its UIDNEXT
// gone back below that UID: the next message delivered gets the UID again.
// The mailbox is read again as under a new UIDVALIDITY, so the new message
// is stored under that UID with its own body.
TEST_F(restored_server, a_uid_given_again_names_the_new_message)
{
  make("restored-uids");
  ASSERT_FALSE(HasFatalFailure());
  for(char const* name : { "first", "second" })
    _server->add_message(_user, "INBOX", text_of(name));
  ASSERT_TRUE(synchronize()) << log();
  back_up();
  ASSERT_FALSE(HasFatalFailure());
  _server->add_message(_user, "INBOX", text_of("lost"));
  ASSERT_TRUE(synchronize()) << log();
  auto const before = stored();
  ASSERT_EQ(before.count("<lost@hostile.test>"), 1u) << log();
  std::string const lost_uid = before.at("<lost@hostile.test>").second;

  restore();
  ASSERT_FALSE(HasFatalFailure());
  bool seen = false;
  account->synchronize_mailbox("INBOX", false, false);
  ASSERT_TRUE(settle(90s, "below UIDs known here", &seen)) << log();
  EXPECT_TRUE(seen || protocol_logs().find("below UIDs known here") != std::string::npos) << protocol_logs();
  _server->add_message(_user, "INBOX", text_of("new"));
  ASSERT_EQ(on_server().at("<new@hostile.test>"), std::stoul(lost_uid)) << "the server gave the UID again";
  ASSERT_TRUE(synchronize()) << log();

  auto const after = stored();
  auto const server = on_server();
  ASSERT_EQ(server.size(), 3u);
  for(auto const& [message_id, uid] : server)
  {
    SCOPED_TRACE(message_id);
    ASSERT_EQ(after.count(message_id), 1u) << log();
    EXPECT_EQ(after.at(message_id).second, std::to_string(uid)) << log();
  }
  EXPECT_EQ(database->get_header_string(after.at("<new@hostile.test>").first, "subject"), "new");
  // Whatever is kept of the message the server lost does not stand for
  // another one.
  if(auto const kept = after.find("<lost@hostile.test>"); kept != after.end())
    EXPECT_NE(kept->second.second, lost_uid) << log();
}

// A flag change made here waits to reach the server when the server
// renumbers the mailbox (a new UIDVALIDITY, its UIDs the same here): from
// the selection of the change on, at that one and the next two (the
// resynchronisation's selections among them), or announced in the middle
// of the session, after the change was stored. The mailbox is read again,
// every message is stored once, the change reaches the server and stays
// here, and the message that exists only here is kept.
struct renumbering_t {
  char const* name;
  // What the proxy adds to every UIDVALIDITY the server names at and after
  // the `n`-th selection (0 for the first) from the change on; with `mid`,
  // 1 from an unasked announcement before the flag change's completion on.
  std::function<std::uint32_t(int n)> offset;
  bool mid = false;
};

class renumbered_with_local_change : public hostile_server_fixture, public testing::WithParamInterface<renumbering_t> {};

TEST_P(renumbered_with_local_change, keeps_the_change)
{
  renumbering_t const& renumbering = GetParam();
  static int users = 0;
  make("renumbered" + std::to_string(++users));
  ASSERT_FALSE(HasFatalFailure());
  for(char const* name : { "first", "second", "third" })
    _server->add_message(_user, "INBOX", text_of(name));
  ASSERT_TRUE(synchronize()) << log();
  auto const before = stored();
  ASSERT_EQ(before.size(), 3u) << log();
  std::int32_t const only_here = local_only("only-here");

  struct state_t {
    std::mutex lock;
    int selections = 0;
    bool announced = false;
    std::uint32_t original = 0;
  };
  auto state = std::make_shared<state_t>();
  proxy->rewrite_server([state, renumbering](std::string const& line) {
    static std::regex const number(R"(UIDVALIDITY (\d+))");
    std::lock_guard<std::mutex> const held(state->lock);
    std::smatch m;
    bool const selection = line.rfind("* OK [UIDVALIDITY ", 0) == 0 && std::regex_search(line, m, number);
    if(selection)
      state->original = std::uint32_t(std::stoul(m[1].str()));
    std::uint32_t const add =
      renumbering.mid ? (state->announced ? 1u : 0u) : renumbering.offset(state->selections);
    if(selection)
      ++state->selections;
    std::string out;
    std::string rest = line;
    while(std::regex_search(rest, m, number))
    {
      out += m.prefix().str() + "UIDVALIDITY " + std::to_string(std::uint32_t(std::stoul(m[1].str()) + add));
      rest = m.suffix().str();
    }
    out += rest;
    if(renumbering.mid && !state->announced && is_tagged_ok(line) && line.find("Store completed") != std::string::npos)
    {
      state->announced = true;
      return "* OK [UIDVALIDITY " + std::to_string(state->original + 1) + "] Renumbered\r\n" + out;
    }
    return out;
  });
  std::int32_t const first = before.at("<first@hostile.test>").first;
  {
    database::coalesce_t const scope(*database, "test");
    ASSERT_TRUE(database->set_flag_state(first, "\\Flagged", true));
  }
  id_set_t batch(ks::sorted_unique, std::vector<std::int32_t>{ first });
  account->store_flags(batch);
  ASSERT_TRUE(settle()) << log();
  ASSERT_TRUE(synchronize()) << log();
  ASSERT_TRUE(synchronize()) << log();
  proxy->rewrite_server(nullptr);
  EXPECT_NE(log().find("New UIDVALIDITY value for mailbox 'INBOX'"), std::string::npos) << log();
  if(renumbering.mid)
  {
    std::lock_guard<std::mutex> const held(state->lock);
    EXPECT_TRUE(state->announced) << "the flag change was never completed by the server\n" << log();
  }

  auto const after = stored();
  auto const server = on_server();
  ASSERT_EQ(server.size(), 3u);
  for(auto const& [message_id, uid] : server)
  {
    SCOPED_TRACE(message_id);
    ASSERT_EQ(after.count(message_id), 1u) << log();
    EXPECT_EQ(after.at(message_id).second, std::to_string(uid)) << log();
  }
  ASSERT_EQ(after.count("<only-here@hostile.test>"), 1u);
  EXPECT_EQ(after.at("<only-here@hostile.test>").first, only_here);
  std::int32_t const first_now = after.at("<first@hostile.test>").first;
  EXPECT_TRUE(database->get_flags(first_now, false).contains("\\Flagged")) << log();
  std::optional<std::string> const flags = _server->doveadm(
    { "-f", "flow", "fetch", "-u", _user, "flags", "mailbox", "INBOX", "header", "Message-ID", "<first@hostile.test>" });
  ASSERT_TRUE(flags.has_value());
  EXPECT_NE(flags->find("\\Flagged"), std::string::npos) << *flags << "\n" << log();
}

void PrintTo(renumbering_t const& renumbering, std::ostream* out)
{
  *out << renumbering.name;
}

INSTANTIATE_TEST_SUITE_P(cases, renumbered_with_local_change,
  testing::Values(renumbering_t{ "from the selection of the change on", [](int) { return 1u; } },
    renumbering_t{ "at that selection and the next two", [](int n) { return std::uint32_t(std::min(n, 2) + 1); } },
    renumbering_t{ "announced in the middle of the session", [](int) { return 0u; }, true }),
  [](testing::TestParamInfo<renumbering_t> const& info) {
    std::string name;
    for(char const c : std::string(info.param.name))
      name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
  });

// The same on a server without CONDSTORE, through quick synchronisations,
// with as many messages after the restore as before it (the backup still
// has one that was expunged since, and not the one delivered since): past
// the last known UID the quick look sees nothing changed.
TEST_F(restored_server, a_quick_synchronisation_without_condstore_finds_a_uid_given_again)
{
  make("restored-quick-uids");
  ASSERT_FALSE(HasFatalFailure());
  fewer_capabilities_t const fewer(*_server, _user, "correct horse", { "CONDSTORE", "QRESYNC" });
  ASSERT_EQ(fewer.failure(), "");
  for(char const* name : { "first", "second", "third" })
    _server->add_message(_user, "INBOX", text_of(name));
  ASSERT_TRUE(synchronize()) << log();
  back_up();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(_server->doveadm({ "expunge", "-u", _user, "mailbox", "INBOX", "header", "Message-ID",
    "<third@hostile.test>" }).has_value());
  _server->add_message(_user, "INBOX", text_of("lost"));
  ASSERT_TRUE(synchronize()) << log();
  auto const before = stored();
  ASSERT_EQ(before.count("<lost@hostile.test>"), 1u) << log();
  ASSERT_EQ(before.count("<third@hostile.test>"), 0u) << log();
  std::string const lost_uid = before.at("<lost@hostile.test>").second;

  restore();
  ASSERT_FALSE(HasFatalFailure());
  bool seen = false;
  account->synchronize_mailbox("INBOX", true, false);
  ASSERT_TRUE(settle(90s, "below UIDs known here", &seen)) << log();
  EXPECT_TRUE(seen || protocol_logs().find("below UIDs known here") != std::string::npos) << protocol_logs();
  _server->add_message(_user, "INBOX", text_of("new"));
  ASSERT_EQ(on_server().at("<new@hostile.test>"), std::stoul(lost_uid)) << "the server gave the UID again";
  account->synchronize_mailbox("INBOX", true, false);
  ASSERT_TRUE(settle()) << log();

  auto const after = stored();
  auto const server = on_server();
  ASSERT_EQ(server.size(), 4u);
  for(auto const& [message_id, uid] : server)
  {
    SCOPED_TRACE(message_id);
    ASSERT_EQ(after.count(message_id), 1u) << log();
    EXPECT_EQ(after.at(message_id).second, std::to_string(uid)) << log();
  }
  EXPECT_EQ(database->get_header_string(after.at("<new@hostile.test>").first, "subject"), "new");
  if(auto const kept = after.find("<lost@hostile.test>"); kept != after.end())
    EXPECT_NE(kept->second.second, lost_uid) << log();
}

void PrintTo(hostile_case_t const& hostile, std::ostream* out)
{
  *out << hostile.name;
}

INSTANTIATE_TEST_SUITE_P(cases, hostile_server, testing::ValuesIn(hostile_cases()),
  [](testing::TestParamInfo<hostile_case_t> const& info) {
    std::string name;
    for(char const c : std::string(info.param.name))
      name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
  });

} // namespace
} // namespace ks::test
