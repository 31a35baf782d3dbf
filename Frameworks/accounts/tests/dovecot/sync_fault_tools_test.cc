// The faults the synchronisation tests inject are real: killing the proxy
// ends sessions that are open through it, and it comes back on its port; a
// restarted Dovecot keeps its mail and UIDs; the second client's changes
// reach the server.
#include "sync_fault_support.h"

#include <gmock/gmock.h>

#include <set>
#include <string>

#include <sys/wait.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

TEST(sync_fault_tools, proxy_cuts_restart_and_second_client)
{
  KS_REQUIRE_DOVECOT(server);
  std::string const user = "fault-tools";
  std::string const password = "tools password";
  server->add_user(user, password);
  for(int i = 0; i != 3; ++i)
    server->add_message(user, "INBOX", test_message("tools" + std::to_string(i), 3000));

  proxy_t proxy(server->imap_port());
  ASSERT_TRUE(proxy.start());
  std::string report;
  ASSERT_TRUE(second_client(proxy.port(), user, password, { "select INBOX", "store 2 +FLAGS (\\Flagged)" }, &report))
    << report;
  std::optional<std::string> const flags =
    server->doveadm({ "-f", "tab", "fetch", "-u", user, "flags", "mailbox", "INBOX", "uid", "2" });
  ASSERT_TRUE(flags);
  EXPECT_THAT(*flags, testing::HasSubstr("\\Flagged"));

  // A session open through the proxy ends when the proxy is killed.
  child_process_t open_session;
  ASSERT_TRUE(start_second_client(open_session, proxy.port(), user, password, { "select INBOX", "sleep 2", "noop" }));
  ASSERT_TRUE(open_session.wait_for([](std::string const& line) { return line.rfind("select INBOX", 0) == 0; }, 20s));
  proxy.kill();
  std::optional<int> const status = open_session.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(WEXITSTATUS(*status), 0) << "the session outlived the proxy";
  EXPECT_THAT(open_session.lines.back(), testing::HasSubstr("connection lost"));
  EXPECT_FALSE(second_client(proxy.port(), user, password, { "noop" }));
  ASSERT_TRUE(proxy.start());
  EXPECT_TRUE(second_client(proxy.port(), user, password, { "noop" })) << "the proxy is back on its port";

  std::optional<std::vector<server_message_t>> const before = server_messages(*server, user, "INBOX");
  std::string failure;
  ASSERT_TRUE(server->restart(failure)) << failure;
  std::optional<std::vector<server_message_t>> const after = server_messages(*server, user, "INBOX");
  ASSERT_TRUE(before && after);
  ASSERT_EQ(after->size(), 3u);
  ASSERT_EQ(before->size(), 3u);
  // Dovecot numbers files put into the Maildir in the order it reads the
  // folder, not the order they were written in: the same message keeps its
  // UID, whichever that is.
  std::set<std::string> ids;
  for(std::size_t i = 0; i != 3; ++i)
  {
    EXPECT_EQ((*after)[i].uid, (*before)[i].uid);
    EXPECT_EQ((*after)[i].message_id, (*before)[i].message_id);
    ids.insert((*after)[i].message_id);
  }
  EXPECT_EQ(ids, (std::set<std::string>{ "<tools0@fault.test>", "<tools1@fault.test>", "<tools2@fault.test>" }));
  EXPECT_TRUE(second_client(proxy.port(), user, password, { "noop" })) << "served again after the restart";
  proxy.kill();
}

} // namespace
} // namespace ks::test
