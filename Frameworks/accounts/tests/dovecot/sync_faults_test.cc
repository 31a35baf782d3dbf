// Synchronisation under faults, against the shared Dovecot: connections cut
// in the middle of a body download (the proxy killed, the session kicked by
// the server), the server restarted while INBOX waits in IDLE, flags changed
// by another client while the user changes them here, mailboxes deleted and
// renamed elsewhere, our process killed with SIGKILL in the middle of a
// synchronisation and of a save, and the store's disk filling up.
//
// The account runs in the synchronisation driver, a program of its own with
// "KsDebugUIDVALIDITY" on (a UID map that disagrees with the store stops it).
// After each fault: every server message is stored exactly once with the
// right "#source" and "#uid" and its whole body, what was stored before the
// fault stays the same message, the rest arrives on a fresh connection, and
// INBOX goes back to IDLE and still hears of new mail.
#include "sync_fault_support.h"

#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

constexpr char password[] = "fault password";
// About 15 MB, passed at 6 MB a second by the throttling proxy: the body
// download lasts a good two seconds, so that a cut half a second into it
// lands in it on any machine.
constexpr std::size_t inbox_messages = 150;
constexpr std::size_t message_size = 100 * 1024;
constexpr double download_rate = 6e6;
constexpr auto into_the_download = 500ms;

// The flags of a user's INBOX messages on the server by UID, as doveadm
// reports them ("\Recent" left out: it is the session's, not the message's).
std::map<std::uint32_t, std::set<std::string>> server_flags(dovecot_t const& server, std::string const& user)
{
  std::map<std::uint32_t, std::set<std::string>> flags;
  std::optional<std::string> const text =
    server.doveadm({ "-f", "tab", "fetch", "-u", user, "uid flags", "mailbox", "INBOX", "all" });
  if(!text)
    return flags;
  std::vector<std::string> const lines = text::split(*text, "\n");
  for(std::size_t i = 1; i < lines.size(); ++i)
  {
    std::size_t const tab = lines[i].find('\t');
    if(tab == std::string::npos)
      continue;
    std::set<std::string>& set = flags[std::uint32_t(std::strtoul(lines[i].c_str(), nullptr, 10))];
    for(std::string const& flag : text::split(text::trim(lines[i].substr(tab + 1), " \t\r"), " "))
      if(!flag.empty() && flag != "\\Recent")
        set.insert(flag);
  }
  return flags;
}

class sync_faults : public testing::Test {
protected:
  void SetUp() override
  {
    KS_REQUIRE_DOVECOT(server);
    _server = server;
    fresh_account("");
  }
  void TearDown() override { forget_account(); }

  // A new user on the server and a new store for the driver; the test's
  // name with the suffix names the user.
  void fresh_account(std::string const& suffix)
  {
    forget_account();
    user = testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
    for(char& c : user)
      c = c == '_' ? '-' : c;
    _server->add_user(user, password);
    folder = make_temp_dir("ks-faults");
    support = folder + "/support/";
  }
  void forget_account()
  {
    driver.kill_now();
    if(folder.empty())
      return;
    if(!HasFailure())
      remove_tree(folder);
    else
      std::fprintf(stderr, "Note: the driver's files stay in %s\n", folder.c_str());
    folder.clear();
  }

  void add_inbox_mail(std::size_t count, std::string const& prefix = "m")
  {
    for(std::size_t i = 0; i != count; ++i)
      _server->add_message(user, "INBOX", test_message(prefix + std::to_string(i), message_size - (i % 7) * 1024));
  }

  std::map<std::string, std::string> environment() const
  {
    return { { "HOME", folder }, { "XDG_CONFIG_HOME", folder + "/config" }, { "XDG_DATA_HOME", folder + "/data" },
      { "XDG_STATE_HOME", folder + "/state" }, { "XDG_CACHE_HOME", folder + "/cache" },
      { "XDG_RUNTIME_DIR", "" }, { "TMPDIR", folder }, { "KS_DRIVER_PASSWORD", password } };
  }

  // Starts the driver on the port (the server's own unless a proxy's).
  void start_driver(std::uint16_t port, std::string const& until, std::vector<std::string> extra = {})
  {
    std::vector<std::string> argv = { sync_driver_path(), "--support", support, "--port", std::to_string(port),
      "--user", user, "--ca", _server->ca_file(), "--until", until, "--timeout", "150", "--retry-delay", "1" };
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(driver.start(argv, environment(), folder + "/driver.err"));
  }
  std::uint16_t port() const { return _server->imap_port(); }

  // Waits for a "stored N" line with N in the range.
  bool wait_for_stored(std::size_t low, std::size_t high, std::chrono::milliseconds limit)
  {
    return driver.wait_for(
      [&](std::string const& line) {
        if(line.rfind("stored ", 0) != 0)
          return false;
        std::size_t const count = std::strtoul(line.c_str() + 7, nullptr, 10);
        return count >= low && count <= high;
      },
      limit);
  }
  bool wait_for_idle(std::chrono::milliseconds limit = 120s) { return driver.wait_for_line("idle", limit); }

  // Ends a driver that runs "--until never" with a last save.
  testing::AssertionResult stop_driver()
  {
    driver.signal(SIGTERM);
    return exited_cleanly(driver.wait(30s));
  }
  // Waits for a driver running "--until idle" to end by itself.
  testing::AssertionResult finish_driver() { return exited_cleanly(driver.wait(150s)); }
  testing::AssertionResult exited_cleanly(std::optional<int> const& status)
  {
    if(!status)
    {
      driver.kill_now();
      return testing::AssertionFailure() << "the driver did not finish" << driver_diagnostics();
    }
    if(!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
      return testing::AssertionFailure() << "the driver ended with status " << *status << driver_diagnostics();
    return testing::AssertionSuccess();
  }

  std::string driver_diagnostics() const
  {
    std::string text = "\n--- driver output (last lines):\n";
    std::size_t const from = driver.lines.size() > 30 ? driver.lines.size() - 30 : 0;
    for(std::size_t i = from; i < driver.lines.size(); ++i)
      text += driver.lines[i] + "\n";
    std::string const errors = read_text(folder + "/driver.err");
    text += "--- driver standard error (last 3000 bytes):\n"
      + (errors.size() > 3000 ? errors.substr(errors.size() - 3000) : errors);
    return text;
  }
  static std::string read_text(std::string const& path)
  {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if(!file)
      return std::string();
    std::string text;
    char buffer[4096];
    for(std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, file)) != 0;)
      text.append(buffer, count);
    std::fclose(file);
    return text;
  }

  // The store as the driver lists it, after recovering an interrupted save.
  std::vector<stored_message_t> dump()
  {
    child_process_t lister;
    std::vector<stored_message_t> messages;
    if(!lister.start({ sync_driver_path(), "--support", support, "--dump" }, environment(), folder + "/driver.err"))
    {
      ADD_FAILURE() << "the driver cannot be started";
      return messages;
    }
    std::optional<int> const status = lister.wait(60s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "dump failed" << driver_diagnostics();
    for(std::string const& line : lister.lines)
    {
      std::vector<std::string> const words = text::split(line, " ", 7);
      if(words.size() < 6 || words[0] != "message")
        continue;
      stored_message_t message;
      message.id = std::int32_t(std::strtol(words[1].c_str(), nullptr, 10));
      message.source = words[2];
      message.uid = words[3] == "-" ? 0 : std::uint32_t(std::strtoul(words[3].c_str(), nullptr, 10));
      message.body_bytes = std::strtoul(words[4].c_str(), nullptr, 10);
      message.message_id = words[5];
      message.flags = words.size() > 6 ? words[6] : std::string();
      messages.push_back(message);
    }
    return messages;
  }

  std::string mailbox_url(std::string const& mailbox) const { return "imap://" + user + "@127.0.0.1/" + mailbox; }

  // Every message of the mailboxes on the server is stored exactly once
  // under its mailbox and UID, with its body; nothing else is stored for
  // them. Returns the store's messages by Message-ID.
  std::map<std::string, stored_message_t> expect_store_matches_server(std::vector<std::string> const& mailboxes)
  {
    std::vector<stored_message_t> const stored = dump();
    std::map<std::string, stored_message_t> by_message_id;
    std::map<std::string, int> copies;
    for(stored_message_t const& message : stored)
    {
      ++copies[message.message_id];
      by_message_id[message.message_id] = message;
    }
    std::size_t expected = 0;
    for(std::string const& mailbox : mailboxes)
    {
      std::optional<std::vector<server_message_t>> const on_server = server_messages(*_server, user, mailbox);
      EXPECT_TRUE(on_server) << mailbox;
      if(!on_server)
        continue;
      expected += on_server->size();
      for(server_message_t const& message : *on_server)
      {
        EXPECT_EQ(copies[message.message_id], 1) << mailbox << " UID " << message.uid << " " << message.message_id;
        stored_message_t const& local = by_message_id[message.message_id];
        EXPECT_EQ(local.source, mailbox_url(mailbox)) << message.message_id;
        EXPECT_EQ(local.uid, message.uid) << message.message_id;
        EXPECT_GT(local.body_bytes, 2000u) << message.message_id << ": the body was stored";
      }
    }
    EXPECT_EQ(stored.size(), expected) << "nothing stored that the server does not hold";
    return by_message_id;
  }

  // As expect_store_matches_server for INBOX, and every stored message has
  // the server's flags and keywords.
  void expect_store_and_flags_match_server()
  {
    std::map<std::uint32_t, std::set<std::string>> const on_server = server_flags(*_server, user);
    for(auto const& [message_id, message] : expect_store_matches_server({ "INBOX" }))
    {
      std::set<std::string> stored;
      for(std::string const& flag : text::split(message.flags, " "))
        if(!flag.empty() && flag != "-" && flag != "\\Recent")
          stored.insert(flag);
      auto const found = on_server.find(message.uid);
      ASSERT_NE(found, on_server.end()) << message_id;
      EXPECT_EQ(stored, found->second) << message_id << " UID " << message.uid << ": " << message.flags;
    }
  }

  // What was stored before a fault is the same message afterwards.
  static void expect_kept(std::vector<stored_message_t> const& before, std::map<std::string, stored_message_t> const& after)
  {
    for(stored_message_t const& message : before)
    {
      auto const it = after.find(message.message_id);
      ASSERT_NE(it, after.end()) << message.message_id << " was lost";
      EXPECT_EQ(it->second.id, message.id) << message.message_id << " was stored again";
      if(message.body_bytes != 0)
        EXPECT_EQ(it->second.body_bytes, message.body_bytes) << message.message_id;
    }
  }

  // New mail reaches the idling account: IDLE really resumed.
  void expect_idle_hears_new_mail(std::size_t stored_now)
  {
    _server->add_message(user, "INBOX", test_message("after-" + user, 3000));
    EXPECT_TRUE(wait_for_stored(stored_now + 1, stored_now + 1, 60s)) << "new mail did not arrive" << driver_diagnostics();
    EXPECT_TRUE(wait_for_idle(60s)) << driver_diagnostics();
  }

  // Started again after the driver ended in the middle of the download: it
  // finishes it, IDLE hears new mail, and every message stored `before` is
  // kept.
  void expect_restart_finishes_and_keeps(std::vector<stored_message_t> const& before, std::uint16_t port)
  {
    ASSERT_NO_FATAL_FAILURE(start_driver(port, "never"));
    ASSERT_TRUE(wait_for_stored(inbox_messages, inbox_messages, 120s)) << driver_diagnostics();
    ASSERT_TRUE(wait_for_idle()) << driver_diagnostics();
    ASSERT_NO_FATAL_FAILURE(expect_idle_hears_new_mail(inbox_messages));
    ASSERT_TRUE(stop_driver());
    expect_kept(before, expect_store_matches_server({ "INBOX" }));
  }

  // The server logged the end of one of the user's sessions after it had
  // sent some of the INBOX's bodies but not all ("body_count=N").
  bool session_ended_mid_download() const
  {
    std::string const session = "imap(" + user + ")";
    auto const found = [&] {
      std::string const log = _server->log();
      for(std::size_t at = log.find(session); at != std::string::npos; at = log.find(session, at + 1))
      {
        std::string const line = log.substr(at, log.find('\n', at) - at);
        std::size_t const count = line.find(" body_count=");
        if(line.find("Disconnected") == std::string::npos || count == std::string::npos)
          continue;
        std::size_t const bodies = std::strtoul(line.c_str() + count + 12, nullptr, 10);
        if(bodies > 0 && bodies < inbox_messages)
          return true;
      }
      return false;
    };
    // Dovecot logs a session's end a moment after it.
    for(int attempt = 0; attempt < 100; ++attempt)
    {
      if(found())
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  dovecot_t* _server = nullptr;
  std::string user;
  std::string folder;
  std::string support;
  child_process_t driver;
};

TEST_F(sync_faults, a_connection_cut_in_the_middle_of_the_body_download)
{
  enum class cut_t { kill_proxy, kick_session };
  for(cut_t const cut : { cut_t::kill_proxy, cut_t::kick_session })
  {
    SCOPED_TRACE(cut == cut_t::kill_proxy ? "socat proxy killed" : "doveadm kick");
    fresh_account(cut == cut_t::kill_proxy ? "-proxy" : "-kick");
    add_inbox_mail(inbox_messages);
    // The account, socat (killed), the throttle, Dovecot.
    throttle_t throttle(port(), download_rate);
    ASSERT_TRUE(throttle.start());
    proxy_t proxy(throttle.port());
    ASSERT_TRUE(proxy.start());
    ASSERT_NO_FATAL_FAILURE(start_driver(proxy.port(), "never"));
    ASSERT_TRUE(driver.wait_for_line("fetching", 120s)) << driver_diagnostics();
    std::this_thread::sleep_for(into_the_download);
    if(cut == cut_t::kill_proxy)
    {
      proxy.kill();
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(proxy.start()) << "the proxy's port was taken";
    }
    else
    {
      ASSERT_TRUE(_server->doveadm({ "kick", user })) << _server->log();
    }

    EXPECT_TRUE(session_ended_mid_download()) << "the cut missed the body download:\n" << _server->log();
    ASSERT_TRUE(wait_for_stored(inbox_messages, inbox_messages, 120s)) << driver_diagnostics();
    ASSERT_TRUE(wait_for_idle()) << driver_diagnostics();
    ASSERT_NO_FATAL_FAILURE(expect_idle_hears_new_mail(inbox_messages));
    ASSERT_TRUE(stop_driver());
    expect_store_matches_server({ "INBOX" });
    proxy.kill();
  }
}

TEST_F(sync_faults, dovecot_restarted_while_inbox_idles)
{
  add_inbox_mail(20);
  ASSERT_NO_FATAL_FAILURE(start_driver(port(), "never"));
  ASSERT_TRUE(wait_for_idle()) << driver_diagnostics();
  ASSERT_THAT(driver.lines, testing::Contains("stored 20"));

  std::string failure;
  ASSERT_TRUE(_server->restart(failure)) << failure;
  // Mail that arrives while the account is away, and after it is back.
  _server->add_message(user, "INBOX", test_message("during-restart", 5000));
  ASSERT_TRUE(wait_for_stored(21, 21, 90s)) << driver_diagnostics();
  ASSERT_TRUE(wait_for_idle()) << driver_diagnostics();
  ASSERT_NO_FATAL_FAILURE(expect_idle_hears_new_mail(21));
  ASSERT_TRUE(stop_driver());
  expect_store_matches_server({ "INBOX" });
}

TEST_F(sync_faults, flags_changed_by_another_client_while_changed_here)
{
  // UID n is message n-1; flags as the server starts with them.
  char const* const initial[] = { "", "S", "S", "S", "F" };
  for(std::size_t i = 0; i != std::size(initial); ++i)
    _server->add_message(user, "INBOX", test_message("flags" + std::to_string(i), 4000), initial[i]);
  ASSERT_NO_FATAL_FAILURE(start_driver(port(), "idle"));
  ASSERT_TRUE(finish_driver());

  ASSERT_TRUE(second_client(port(), user, password,
    { "select INBOX", "store 1 +FLAGS (\\Flagged)", "store 2 -FLAGS (\\Seen)", "store 3 +FLAGS (\\Answered)",
      "store 5 -FLAGS (\\Flagged)" }));
  // Meanwhile the user, here: reads 1, unreads 3, flags 4 and unflags 5 too.
  ASSERT_NO_FATAL_FAILURE(start_driver(port(), "idle",
    { "--set-flag", "1:\\Seen:1", "--set-flag", "3:\\Seen:0", "--set-flag", "4:\\Flagged:1", "--set-flag", "5:\\Flagged:0" }));
  ASSERT_TRUE(finish_driver());

  std::map<std::string, stored_message_t> const stored = expect_store_matches_server({ "INBOX" });
  struct expected_t {
    char const* message_id;
    std::set<std::string> flags;
  };
  expected_t const expected[] = {
    { "<flags0@fault.test>", { "\\Flagged", "\\Seen" } }, // both sides added: both kept
    { "<flags1@fault.test>", {} },                         // only the server changed
    { "<flags2@fault.test>", { "\\Answered" } },           // each side changed another flag
    { "<flags3@fault.test>", { "\\Flagged", "\\Seen" } },  // only the user changed
    { "<flags4@fault.test>", {} },                         // both removed the same flag
  };
  for(expected_t const& message : expected)
  {
    auto const it = stored.find(message.message_id);
    ASSERT_NE(it, stored.end()) << message.message_id;
    std::set<std::string> flags;
    for(std::string const& flag : text::split(it->second.flags, " "))
      if(!flag.empty() && flag != "-" && flag[0] == '\\')
        flags.insert(flag);
    EXPECT_EQ(flags, message.flags) << message.message_id << ": " << it->second.flags;
  }
}

// While the program was away another client renumbered INBOX (a new
// UIDVALIDITY), flagged one message, expunged another and delivered a new
// one, and the user changed flags here. At the next start INBOX, known from
// the saved state, synchronises beside the account's list: the renumbering is
// found, every server message is stored once under its UID, the other
// client's changes arrive and the user's stay.
TEST_F(sync_faults, inbox_renumbered_while_away_with_changes_on_both_sides)
{
  for(int i = 0; i != 5; ++i)
    _server->add_message(user, "INBOX", test_message("renumbered" + std::to_string(i), 4000));
  ASSERT_NO_FATAL_FAILURE(start_driver(port(), "idle"));
  ASSERT_TRUE(finish_driver());

  ASSERT_TRUE(_server->doveadm({ "mailbox", "update", "-u", user, "--uid-validity", "4242", "INBOX" }).has_value());
  ASSERT_TRUE(second_client(port(), user, password, { "select INBOX", "store 2 +FLAGS (\\Flagged)", "expunge 5" }));
  _server->add_message(user, "INBOX", test_message("renumbered-new", 4000));
  ASSERT_NO_FATAL_FAILURE(start_driver(port(), "idle", { "--set-flag", "1:\\Flagged:1", "--set-flag", "3:\\Answered:1" }));
  ASSERT_TRUE(finish_driver());
  // A second start, INBOX unchanged since, keeps it so.
  ASSERT_NO_FATAL_FAILURE(start_driver(port(), "idle"));
  ASSERT_TRUE(finish_driver());

  std::map<std::string, stored_message_t> const stored = expect_store_matches_server({ "INBOX" });
  EXPECT_EQ(stored.count("<renumbered4@fault.test>"), 0u) << "expunged elsewhere";
  EXPECT_EQ(stored.count("<renumbered-new@fault.test>"), 1u) << "delivered meanwhile";
  // The driver plans no client-to-server work: the user's flags stay
  // here, as the local work a renumbering must not lose.
  struct expected_t {
    char const* message_id;
    char const* flag;
  } const expected[] = {
    { "<renumbered0@fault.test>", "\\Flagged" },  // the user's
    { "<renumbered1@fault.test>", "\\Flagged" },  // the other client's
    { "<renumbered2@fault.test>", "\\Answered" }, // the user's
  };
  for(expected_t const& message : expected)
  {
    auto const it = stored.find(message.message_id);
    ASSERT_NE(it, stored.end()) << message.message_id;
    EXPECT_THAT(it->second.flags, testing::HasSubstr(message.flag)) << message.message_id;
  }
}

TEST_F(sync_faults, mailboxes_deleted_and_renamed_elsewhere)
{
  add_inbox_mail(4);
  for(int i = 0; i != 4; ++i)
  {
    _server->add_message(user, "Archive", test_message("archive" + std::to_string(i), 4000));
    _server->add_message(user, "Projects", test_message("project" + std::to_string(i), 4000));
  }
  ASSERT_NO_FATAL_FAILURE(start_driver(port(), "idle"));
  ASSERT_TRUE(finish_driver());
  expect_store_matches_server({ "INBOX", "Archive", "Projects" });

  ASSERT_TRUE(second_client(port(), user, password, { "delete Archive", "rename Projects Done" }));
  ASSERT_NO_FATAL_FAILURE(start_driver(port(), "idle"));
  ASSERT_TRUE(finish_driver());
  std::map<std::string, stored_message_t> const stored = expect_store_matches_server({ "INBOX", "Done" });
  for(auto const& [message_id, message] : stored)
  {
    EXPECT_NE(message.source, mailbox_url("Archive")) << message_id;
    EXPECT_NE(message.source, mailbox_url("Projects")) << message_id;
  }
}

TEST_F(sync_faults, our_process_killed_in_the_middle_of_a_synchronisation_and_of_a_save)
{
  enum class moment_t { mid_sync, mid_save };
  for(moment_t const moment : { moment_t::mid_sync, moment_t::mid_save })
  {
    SCOPED_TRACE(moment == moment_t::mid_sync ? "kill -9 mid-sync" : "kill -9 mid-save");
    fresh_account(moment == moment_t::mid_sync ? "-sync" : "-save");
    add_inbox_mail(inbox_messages);
    throttle_t throttle(port(), download_rate);
    ASSERT_TRUE(throttle.start());
    ASSERT_NO_FATAL_FAILURE(start_driver(throttle.port(), "never"));
    ASSERT_TRUE(driver.wait_for_line("fetching", 120s)) << driver_diagnostics();
    if(moment == moment_t::mid_sync)
      std::this_thread::sleep_for(into_the_download);
    else
    {
      // The first save after the bodies were stored holds them all.
      ASSERT_TRUE(wait_for_stored(1, inbox_messages, 120s)) << driver_diagnostics();
      ASSERT_TRUE(driver.wait_for_line("saving", 30s)) << driver_diagnostics();
    }
    driver.kill_now();
    if(moment == moment_t::mid_sync)
      EXPECT_TRUE(session_ended_mid_download()) << "the kill missed the body download:\n" << _server->log();

    ASSERT_NO_FATAL_FAILURE(expect_restart_finishes_and_keeps(dump(), throttle.port()));
  }
}

// A file system of its own for the store, small enough to fill up; root
// only (mount(2)). It goes at the end of the case.
class small_disk_t {
public:
  small_disk_t(std::string path, char const* size) : _path(std::move(path))
  {
    _mounted = ::mkdir(_path.c_str(), 0700) == 0
      && ::mount("tmpfs", _path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~small_disk_t()
  {
    if(_mounted)
      ::umount2(_path.c_str(), MNT_DETACH);
  }
  small_disk_t(small_disk_t const&) = delete;
  small_disk_t& operator=(small_disk_t const&) = delete;

  bool mounted() const { return _mounted; }
  std::string const& path() const { return _path; }
  bool grow(char const* size)
  {
    return ::mount("tmpfs", _path.c_str(), "tmpfs", MS_REMOUNT, (std::string("size=") + size).c_str()) == 0;
  }

private:
  std::string _path;
  bool _mounted = false;
};

// The disk fills in the middle of the first download: the save that no
// longer fits ends the driver with a failure (the application asks "Retry"
// or "Quit"; with no one to ask it quits), what the saves before it stored
// is kept, and once there is room again the next start finishes the
// download.
TEST_F(sync_faults, the_disk_filling_up_in_the_middle_of_the_first_download)
{
  small_disk_t disk(folder + "/small", "10m");
  if(!disk.mounted())
    GTEST_SKIP() << "a small file system for the store cannot be mounted here (root only)";
  support = disk.path() + "/support/";
  add_inbox_mail(inbox_messages);
  throttle_t throttle(port(), download_rate);
  ASSERT_TRUE(throttle.start());
  ASSERT_NO_FATAL_FAILURE(start_driver(throttle.port(), "never"));
  // The first save, a second into the download, still fits.
  ASSERT_TRUE(driver.wait_for_line("saved", 60s)) << driver_diagnostics();
  std::optional<int> const status = driver.wait(120s);
  ASSERT_TRUE(status) << "the driver went on with a full disk" << driver_diagnostics();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0)
    << "a save that failed ended as a success" << driver_diagnostics();
  EXPECT_THAT(read_text(folder + "/driver.err"), testing::HasSubstr("No space left on device"));

  ASSERT_TRUE(disk.grow("200m"));
  std::vector<stored_message_t> const before = dump();
  EXPECT_FALSE(before.empty()) << "the first save's messages were lost";
  EXPECT_LT(before.size(), inbox_messages) << "the disk did not fill in the middle of the download";
  ASSERT_NO_FATAL_FAILURE(expect_restart_finishes_and_keeps(before, throttle.port()));
}

// The running account resynchronised again and again (SIGUSR1: a list on
// INBOX's own connection, INBOX back to IDLE there) while another client
// flags and expunges INBOX's messages: whenever a change lands (in IDLE,
// during a list, between the two), the store ends up as the server is, and
// IDLE still hears new mail.
TEST_F(sync_faults, resynchronisations_of_the_running_account_miss_no_change_made_meanwhile)
{
  add_inbox_mail(12, "warm");
  ASSERT_NO_FATAL_FAILURE(start_driver(port(), "never"));
  ASSERT_TRUE(wait_for_idle()) << driver_diagnostics();
  ASSERT_THAT(driver.lines, testing::Contains("stored 12"));

  child_process_t client;
  ASSERT_TRUE(start_second_client(client, port(), user, password,
    { "select INBOX", "store 1 +FLAGS (\\Flagged)", "sleep 0.02", "expunge 2", "sleep 0.02",
      "store 3 +FLAGS (\\Answered)", "sleep 0.02", "expunge 4", "sleep 0.02", "store 5 +FLAGS (\\Seen)",
      "sleep 0.02", "expunge 6", "sleep 0.02", "store 7 +FLAGS (\\Flagged)" }));
  auto const resync = [&] {
    driver.signal(SIGUSR1);
    return driver.wait_for([](std::string const& line) { return line.rfind("resynced ", 0) == 0; }, 30s);
  };
  std::optional<int> client_status;
  for(int round = 0; round != 200 && !client_status; ++round)
  {
    ASSERT_TRUE(resync()) << driver_diagnostics();
    client_status = client.wait(1ms);
  }
  if(!client_status)
    client_status = client.wait(30s);
  ASSERT_TRUE(client_status && WIFEXITED(*client_status) && WEXITSTATUS(*client_status) == 0)
    << "the second client failed";
  ASSERT_TRUE(resync()) << driver_diagnostics();
  // The expunged messages leave the store on a turn of the main loop after
  // the listing that found them gone, which may come after "resynced": the
  // count is awaited, bounded, not read at that moment.
  auto const last_stored = [&] {
    auto const found = std::find_if(driver.lines.rbegin(), driver.lines.rend(),
      [](std::string const& line) { return line.rfind("stored ", 0) == 0; });
    return found == driver.lines.rend() ? std::string() : *found;
  };
  if(last_stored() != "stored 9")
    wait_for_stored(9, 9, 30s);
  EXPECT_EQ(last_stored(), "stored 9") << driver_diagnostics();
  ASSERT_NO_FATAL_FAILURE(expect_idle_hears_new_mail(9));
  ASSERT_TRUE(stop_driver());

  // The messages by UID: the server's order of saving is not the names'.
  std::map<std::uint32_t, std::string> flags_by_uid;
  for(auto const& [message_id, message] : expect_store_matches_server({ "INBOX" }))
    flags_by_uid[message.uid] = message.flags;
  for(std::uint32_t const gone : { 2u, 4u, 6u })
    EXPECT_EQ(flags_by_uid.count(gone), 0u) << "UID " << gone << " was expunged";
  std::pair<std::uint32_t, char const*> const flagged[] = { { 1, "\\Flagged" }, { 3, "\\Answered" }, { 5, "\\Seen" },
    { 7, "\\Flagged" } };
  for(auto const& [uid, flag] : flagged)
    EXPECT_THAT(text::split(flags_by_uid[uid], " "), testing::Contains(std::string(flag))) << "UID " << uid;
}


// Another client changes INBOX in bursts while the running account idles
// there, in each order its untagged responses can reach the idling
// connection (FETCH and EXPUNGE before EXISTS, EXISTS before them, the
// newest messages expunged before new ones come), and new mail follows.
// While the account downloads that mail, the running application asks for
// a synchronisation of the whole account (SIGUSR1): it must be served once
// the account is at rest, and the account must get back to IDLE with the
// server's state stored. The download goes through a throttle, so that the
// request lands while the account is busy on any machine.
TEST_F(sync_faults, bursts_of_changes_then_new_mail_while_inbox_idles)
{
  constexpr std::size_t initial = 30;
  constexpr std::size_t arriving = 20;
  // `download_started` waits until the driver fetches the new mail, so that
  // the next step lands in the download (about three seconds).
  enum class step_t { client, new_mail, download_started };
  struct scenario_t {
    char const* name;
    std::vector<std::pair<step_t, std::vector<std::string>>> steps;
  };
  scenario_t const scenarios[] = {
    { "flags-expunges-then-mail",
      { { step_t::client,
          { "select INBOX", "store 1:30 +FLAGS ($Churn)", "expunge 2,5,8,11,14,17,20,23",
            "store 3:30 +FLAGS (\\Flagged)", "store 1:12 -FLAGS (\\Seen)" } },
        { step_t::new_mail, {} } } },
    { "mail-then-expunges-and-flags",
      { { step_t::new_mail, {} },
        { step_t::client,
          { "select INBOX", "expunge 31:34", "store 35:50 +FLAGS (\\Seen $Churn)", "expunge 1:6",
            "store 7:20 +FLAGS (\\Answered)" } } } },
    { "mail-then-flags-during-the-download",
      { { step_t::new_mail, {} }, { step_t::download_started, {} },
        { step_t::client, { "select INBOX", "store 25:50 +FLAGS (\\Seen $Churn)" } } } },
    { "newest-expunged-then-mail",
      { { step_t::client, { "select INBOX", "expunge 26:30", "store 20:25 +FLAGS (\\Flagged)" } },
        { step_t::new_mail, {} } } },
    { "flags-only-then-mail",
      { { step_t::client, { "select INBOX", "store 1:30 -FLAGS (\\Seen)", "store 1:30 +FLAGS ($Churn)" } },
        { step_t::new_mail, {} } } },
  };
  for(scenario_t const& scenario : scenarios)
  {
    SCOPED_TRACE(scenario.name);
    fresh_account(std::string("-") + scenario.name);
    for(std::size_t i = 0; i != initial; ++i)
      _server->add_message(user, "INBOX", test_message("old" + std::to_string(i) + "-" + user, 4000), "S");
    // About 400 KB of new mail at 150 KB a second: a download of seconds.
    throttle_t throttle(port(), 150e3);
    ASSERT_TRUE(throttle.start());
    ASSERT_NO_FATAL_FAILURE(start_driver(throttle.port(), "never"));
    ASSERT_TRUE(wait_for_idle()) << driver_diagnostics();

    bool fetching = false;
    for(auto const& [kind, commands] : scenario.steps)
    {
      if(kind == step_t::download_started)
      {
        ASSERT_TRUE(driver.wait_for_line("fetching", 60s)) << "the new mail was not heard" << driver_diagnostics();
        fetching = true;
      }
      else if(kind == step_t::client)
      {
        std::string output;
        ASSERT_TRUE(second_client(port(), user, password, commands, &output)) << output;
      }
      else
      {
        for(std::size_t i = 0; i != arriving; ++i)
          _server->add_message(user, "INBOX", test_message("new" + std::to_string(i) + "-" + user, 20000));
      }
    }
    if(!fetching)
      ASSERT_TRUE(driver.wait_for_line("fetching", 60s)) << "the new mail was not heard" << driver_diagnostics();
    driver.signal(SIGUSR1);
    ASSERT_TRUE(driver.wait_for([](std::string const& line) { return line.rfind("resynced ", 0) == 0; }, 90s))
      << "the account did not come back to rest" << driver_diagnostics();
    ASSERT_NO_FATAL_FAILURE(expect_idle_hears_new_mail(server_messages(*_server, user, "INBOX").value_or(std::vector<server_message_t>()).size()));
    ASSERT_TRUE(stop_driver());
    expect_store_and_flags_match_server();
  }
}

// Another client's churn (keywords, flags, expunges) reaches the store
// exactly, heard by the running account in IDLE before the resynchronisation
// the application asks for, and found by a start after it (IDLE off: nothing
// was running). What IDLE delivered is not fetched again: that
// resynchronisation finds INBOX unchanged since. The program is killed once
// the running account reports the churn resynchronised (the store's removal
// of the expunged messages still going on): what it reported done is on the
// disk, no expunged message listed and every flag the server's. Started
// after the churn, it is killed as it stores the result. Either way the next
// start reaches the server's state.
TEST_F(sync_faults, churn_by_another_client_arrives_exactly_across_a_kill)
{
  constexpr std::size_t initial = 40;
  constexpr std::size_t left = 30;
  std::vector<std::string> const churn = { "select INBOX", "store 1:40 +FLAGS ($Churn)", "store 1:20 -FLAGS (\\Seen)",
    "store 21:40 +FLAGS (\\Flagged \\Answered)", "store 2:6 -FLAGS ($Churn)", "expunge 3,7,11,15,19,23,27,31,35,39" };
  for(bool const idle_on : { true, false })
  {
    SCOPED_TRACE(idle_on ? "heard in IDLE, then a resynchronisation" : "found by a start after the churn");
    fresh_account(idle_on ? "-idle" : "-start");
    for(std::size_t i = 0; i != initial; ++i)
      _server->add_message(user, "INBOX", test_message("c" + std::to_string(i) + "-" + user, 4000), "S");
    std::string output;
    if(idle_on)
    {
      // The account's log on standard error, to see what the resynchronisation did.
      ASSERT_TRUE(path::make_dir(folder + "/config/Kestrion"));
      ASSERT_TRUE(path::set_content(folder + "/config/Kestrion/Preferences.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>KsDebugOutputToStderr</key><true/><key>KsConnectionLogsOnStderrEnabled</key><true/></dict></plist>\n"));
      // The first session sees the new messages as recent, whose flags every
      // synchronisation reads again; the second finds none recent any more.
      for(int run = 0; run != 2; ++run)
      {
        ASSERT_NO_FATAL_FAILURE(start_driver(port(), "idle"));
        ASSERT_TRUE(finish_driver());
      }
      ASSERT_NO_FATAL_FAILURE(start_driver(port(), "never"));
      ASSERT_TRUE(wait_for_idle()) << driver_diagnostics();
      ASSERT_TRUE(second_client(port(), user, password, churn, &output)) << output;
      // The expunges come last: once they are stored IDLE has heard it all.
      ASSERT_TRUE(wait_for_stored(left, left, 60s)) << driver_diagnostics();
      ASSERT_TRUE(wait_for_idle(60s)) << driver_diagnostics();
      std::size_t const heard = read_text(folder + "/driver.err").size();
      driver.signal(SIGUSR1);
      ASSERT_TRUE(driver.wait_for([](std::string const& line) { return line.rfind("resynced ", 0) == 0; }, 60s))
        << driver_diagnostics();
      driver.kill_now();
      std::string const resync = read_text(folder + "/driver.err").substr(heard);
      EXPECT_NE(resync.find("Mailbox \u201cINBOX\u201d is unchanged since the list."), std::string::npos)
        << "the resynchronisation fetched INBOX's changes again:\n" << resync;
      EXPECT_EQ(dump().size(), left) << "an expunged message is listed after the resynchronisation";
      expect_store_and_flags_match_server();
    }
    else
    {
      ASSERT_NO_FATAL_FAILURE(start_driver(port(), "idle"));
      ASSERT_TRUE(finish_driver());
      ASSERT_TRUE(second_client(port(), user, password, churn, &output)) << output;
      ASSERT_NO_FATAL_FAILURE(start_driver(port(), "never"));
      ASSERT_TRUE(wait_for_stored(left, left, 60s)) << driver_diagnostics();
      driver.kill_now();
    }
    ASSERT_NO_FATAL_FAILURE(start_driver(port(), "idle"));
    ASSERT_TRUE(finish_driver());
    expect_store_and_flags_match_server();
  }
}

} // namespace
} // namespace ks::test
