/*
 * Checks, with real files in a scratch folder, how saving behaves when a write fails: what the
 * user is asked, that Retry writes again, that Quit ends the process, and what placeholder text
 * stands in for a message that is gone. Tests that need answers install an alert_recorder_t, which
 * replaces the alert service while it is in scope and logs the requests. A file size limit
 * provokes the failures, and the answering callback lifts it so that a later attempt succeeds. The
 * last test covers tags, which are kept in an extended attribute.
 */
#include "file_test_support.h"

#include <foundation/application.h>
#include <foundation/dummy_message.h>
#include <foundation/path_tags.h>
#include <foundation/safe_write.h>
#include <platform/alert.h>
#include <platform/dispatch_queue.h>
#include <platform/main_loop.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/xattr.h>

using namespace std::chrono_literals;

namespace {

using ks::test::lexists;
using ks::test::read_file;
using ks::test::write_file;

using ks::test::file_size_limit_t;

// Answers every alert with `respond`, remembering what was asked and where.
struct alert_recorder_t {
  explicit alert_recorder_t(std::function<int(vez::alert::request_t const&)> respond)
  {
    // The service captures this, so the recorder must stay at one address until its destructor
    // runs. Both lists are filled before respond is called, so a callback that reads
    // requests.size() already counts the alert it is answering.
    previous = vez::alert::set_service([this, respond](vez::alert::request_t const& request) {
      requests.push_back(request);
      on_main_thread.push_back(vez::dispatch::is_main_thread());
      return respond(request);
    });
  }
  // Puts back the service found at construction, so nested recorders have to end in reverse order,
  // as locals do.
  ~alert_recorder_t() { vez::alert::set_service(previous); }

  std::vector<vez::alert::request_t> requests;
  // Entry i tells whether requests[i] was answered on the main thread.
  std::vector<bool> on_main_thread;
  vez::alert::service_t previous;
};

class SafeWrite : public testing::Test {
protected:
  void SetUp() override
  {
    // The fast style forks and runs the death-test statement right in the child, without starting
    // the test binary anew.
    GTEST_FLAG_SET(death_test_style, "fast");
    vez::dispatch::main_loop::run_ready();
  }
  ks::test::scratch_t dir;
};

} // namespace

TEST_F(SafeWrite, FailedWritesAskTheUserAndRetry)
{
  std::string const big(100000, 'b');
  file_size_limit_t limit(4096);
  // The first alert leaves the limit in place and the second lifts it, so the attempts go fail,
  // fail, succeed, which gives the two requests asserted below. The lambda may name alerts inside
  // its own initializer because it runs only once a write fails.
  alert_recorder_t alerts([&](vez::alert::request_t const&) {
    // The user frees some space, then retries.
    if(alerts.requests.size() == 2)
      limit.lift();
    return vez::alert::first_button;
  });

  ks::test::stderr_capture_t capture;
  path::safe_set_content(dir / "big", big);
  EXPECT_EQ(read_file(dir / "big"), big);

  ASSERT_EQ(alerts.requests.size(), 2u);
  for(auto const& request : alerts.requests)
  {
    EXPECT_EQ(request.header, "Kestrion failed to save a file to disk");
    // The / operator binds tighter than +, so the path is joined before the surrounding text is
    // added.
    EXPECT_EQ(request.message, "Failed writing file (" + dir / "big" + "). Error: File too large");
    EXPECT_EQ(request.buttons, (std::vector<std::string>{ "Retry", "Quit" }));
  }
}

TEST_F(SafeWrite, WritesOffTheMainThreadAskOnIt)
{
  std::string const big(100000, 'c');
  file_size_limit_t limit(4096);
  alert_recorder_t alerts([&](vez::alert::request_t const&) {
    limit.lift();
    return vez::alert::first_button;
  });

  // Set by the writer and polled by the main thread, hence atomic.
  std::atomic<bool> done{false};
  ks::test::stderr_capture_t capture;
  std::thread writer([&]{
    path::_safe_set_content(dir / "big", big.data(), big.data() + big.size(), true);
    done = true;
  });
  // The alert is answered on the main thread while the writer waits, so the loop must be pumped
  // before the join. Joining first would leave both threads waiting for each other.
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&]{ return done.load(); }, 5s));
  writer.join();
  EXPECT_EQ(read_file(dir / "big"), big);
  ASSERT_EQ(alerts.on_main_thread.size(), 1u);
  EXPECT_TRUE(alerts.on_main_thread[0]);
}

TEST_F(SafeWrite, QuitEndsTheProcessAtOnce)
{
  // Without anyone to ask, the answer is "Quit": no endless retrying.
  write_file(dir / "file", "a file where a folder should be");
  // The target lies below a regular file, so the write cannot succeed. The statement runs in a
  // child process; if the call came back, the child would exit with 3 instead of the expected 1.
  EXPECT_EXIT({
    path::safe_set_content(dir / "file/x", "content");
    std::fprintf(stderr, "returned\n");
    std::exit(3);
  }, testing::ExitedWithCode(1), testing::HasSubstr("answering \"Quit\""));
}

TEST_F(SafeWrite, PlaceholderForALostFile)
{
  // The test does not create the Messages folder, so recreate_file has to cope with its absence.
  std::string const target = dir / "Messages/lost.eml";
  ASSERT_TRUE(atomic_saving::recreate_file(target, atomic_saving::reason::move_source_missing));
  std::string const content = read_file(target);

  std::string const head =
    "X-Kestrion-Dummy-Message: atomic\n"
    "From: Kestrion Database <no-reply@kestrion.invalid>\n"
    "Subject: Unexpectedly missing file\n"
    "Content-Type: text/plain; format=flowed; markup=markdown\n"
    "\n"
    "## Warning: Email not available on disk\n";
  EXPECT_EQ(content.substr(0, head.size()), head);
  // The reason sits between the two halves of the explanation.
  size_t const reason = content.find("presumably because malicious \ncontent was detected in the email.\n"
    "\nKestrion detected this problem when trying to move a file.\n"
    "\n### Now what?\n");
  EXPECT_NE(reason, std::string::npos);
  EXPECT_TRUE(content.ends_with("by using the \u201CHelp \u25B8 Send Feedback\u201D menu item.\n"));
  // The folders to exempt from scanning are this machine's, not another
  // platform's.
  vez::application_t::set_support_path(dir / "support");
  // The text is built after the support path is set, because the folders it lists are derived from
  // that path.
  std::string const placeholder = atomic_saving::atomic_dummy_message(atomic_saving::reason::move_source_missing);
  EXPECT_NE(placeholder.find("\n\t" + (dir / "support/Messages") + "\n"), std::string::npos) << placeholder;
  EXPECT_NE(placeholder.find("\n\t" + (dir / "support/Attachments") + "\n"), std::string::npos) << placeholder;
  EXPECT_EQ(placeholder.find("Library"), std::string::npos) << placeholder;
  // The checks above are EXPECTs, which do not leave the test, so the support path is reset even
  // when one fails.
  vez::application_t::reset();
}

TEST_F(SafeWrite, PlaceholderForAVanishedMessageKeepsHeaderNames)
{
  // Names are kept in order without their values, up to the first blank line. Content-Type is
  // dropped whatever its case, since the placeholder brings its own, and folded lines add nothing.
  // Names that are empty, contain spaces or exceed 50 characters are left out: 50 times k stays,
  // 51 times n goes.
  struct { std::string content; std::string names; } const cases[] = {
    { "From: a@b\nSubject: hi\nContent-Type: text/html\nX-Long: folded\n continued\n\nBody: not a header\n",
      "From:\nSubject:\nX-Long:\n" },
    { "Subject: crlf\r\nCONTENT-TYPE: text/plain\r\n\r\nBody: not a header\r\n", "Subject:\n" },
    { "Name With Space: x\n:empty name\n" + std::string(51, 'n') + ": too long\n" + std::string(50, 'k') + ": longest\n",
      std::string(50, 'k') + ":\n" },
    { "", "" },
  };
  for(auto const& c : cases)
  {
    std::string const message = atomic_saving::body_dummy_message(c.content.data(), c.content.data() + c.content.size(),
      atomic_saving::reason::vanished_after_saving);
    std::string const expected_head = "X-Kestrion-Dummy-Message: body\n" + c.names +
      "Content-Type: text/plain; format=flowed; markup=markdown\n\n## Warning: Email not available on disk\n";
    EXPECT_EQ(message.substr(0, expected_head.size()), expected_head) << c.content;
    EXPECT_NE(message.find("\nKestrion detected this problem immediately after saving a new email.\n"), std::string::npos);
  }
}

TEST_F(SafeWrite, TagsRoundTripThroughTheirAttribute)
{
  write_file(dir / "file", "x");
  // Not every file system takes user attributes, so one is tried first and the test is skipped if
  // that fails.
  if(::setxattr((dir / "file").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "no extended attributes here";

  std::vector<std::string> const tags = { "Red", "a,b", "back\\slash", "Work" };
  ASSERT_TRUE(path::set_tags(dir / "file", tags));
  EXPECT_EQ(path::tags(dir / "file"), tags);
  // getxattr adds no terminating zero. The zeroed buffer and the size less one guarantee it for
  // the string comparison.
  char value[64] = { };
  ASSERT_GT(::getxattr((dir / "file").c_str(), "user.xdg.tags", value, sizeof(value) - 1), 0);
  // Commas separate the tags, so a comma or backslash inside a tag gets a backslash in front: a,b
  // is stored as a\,b.
  EXPECT_STREQ(value, "Red,a\\,b,back\\\\slash,Work");

  ASSERT_TRUE(path::set_tags(dir / "file", {}));
  EXPECT_TRUE(path::tags(dir / "file").empty());
  EXPECT_TRUE(path::set_tags(dir / "file", {})); // nothing left to remove
  EXPECT_FALSE(path::set_tags(dir / "missing", { "Red" }));
}
