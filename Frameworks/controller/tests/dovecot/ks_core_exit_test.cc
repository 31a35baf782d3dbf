// The headless core ending while its accounts still work on the server:
// an import starts uploading at once, and the process exits in the middle
// of it. The exit must not crash.
#include "../core_process.h"

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace ks::test {
namespace {

using testing::HasSubstr;
using testing::Not;

class ks_core_exit_t : public testing::Test {
protected:
  ks_core_exit_t() : support(make_memory_temp_dir("ks-core-exit") + "/"), files(make_memory_temp_dir("ks-core-exit-files") + "/") { }
  ~ks_core_exit_t() override
  {
    ::unsetenv("KS_CORE_PASSWORD");
    remove_tree(support);
    remove_tree(files);
  }

  void write_account(std::string const& user)
  {
    plist::dictionary_t const account{ { "serverURL", "imap://" + user + "@127.0.0.1" }, { "portSelection", "manual" },
      { "port", std::to_string(server->imap_port()) } };
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } },
      plist::plist_format_xml));
  }

  struct result_t {
    int status = -1;
    int signal = 0;
    std::string output;
    std::string errors;
  };
  result_t run(std::vector<std::string> arguments, bool trusted = true)
  {
    arguments.insert(arguments.begin(), { "--support", support });
    if(trusted)
      arguments.insert(arguments.begin(), { "--ca", server->ca_file() });
    std::string const error_path = files + "stderr.txt";
    core_process_t process(arguments, error_path);
    result_t result;
    for(std::string line = process.line(); !line.empty(); line = process.line())
      result.output += line + "\n";
    int const status = process.wait();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.errors = path::content(error_path);
    return result;
  }

  temp_home_t home;
  std::string support;
  std::string files;
  dovecot_t* server = nullptr;
};

// Each run ends as soon as the import is saved, with the uploads it started
// still connecting, in a TLS handshake (trusted or refused certificate) or
// sending. The exit stops and waits for them instead of tearing OpenSSL down
// under them; under the sanitisers a job left inside OpenSSL crashed there.
TEST_F(ks_core_exit_t, an_import_that_exits_while_uploading_never_crashes)
{
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  ::setenv("KS_CORE_PASSWORD", "correct horse", 1);
  std::string box;
  for(int i = 0; i < 200; ++i)
    box += "From bob@example.org Mon Jan  1 00:00:00 2024\r\nFrom: bob@example.org\r\nMessage-ID: <exit" + std::to_string(i)
      + "@example.org>\r\nSubject: Upload " + std::to_string(i) + "\r\n\r\n" + std::string(2000, 'x') + "\r\n\r\n";
  ASSERT_TRUE(path::set_content(files + "box.mbox", box));
  for(int round = 0; round < 8; ++round)
  {
    SCOPED_TRACE(round);
    // A fresh store each round: a refused certificate takes the account
    // offline for good. A fresh server mailbox too: the uploads of an earlier
    // round, fetched before the exit, would count beside the import's.
    std::string const user = "ks-core-exit-uploads-" + std::to_string(round);
    server->add_user(user, "correct horse");
    remove_tree(support);
    ASSERT_TRUE(path::make_dir(support));
    write_account(user);
    bool const trusted = round % 2 == 1;
    result_t const imported = run({ "import", "imap://" + user + "@127.0.0.1/INBOX", files + "box.mbox" }, trusted);
    EXPECT_EQ(imported.signal, 0) << imported.errors;
    EXPECT_EQ(imported.status, 0) << imported.errors;
    EXPECT_THAT(imported.output, HasSubstr("messages: 200\n"));
    EXPECT_THAT(imported.errors, Not(HasSubstr("Sanitizer")));
  }
}

} // namespace
} // namespace ks::test
