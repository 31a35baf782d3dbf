/*
 * Checks the helpers that other tests stand on: the temporary home, the captures of stderr and
 * log, the pinned zone and clock, and run_program. The temporary home is looked at inside a block
 * and again after it, since its destructor does half the work. run_program goes through a table of
 * cases, one that succeeds and others that each fail at a different stage.
 */
#include <test_support/certificates.h>
#include <test_support/fixed_clock.h>
#include <test_support/log_capture.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

TEST(TestSupport, TempHomeRedirectsAndRestoresTheEnvironment)
{
  // getenv gives null for an unset variable, which a std::string cannot be built from; unset
  // counts as empty here and in the check after the block.
  std::string const old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::string folder;
  {
    ks::test::temp_home_t home;
    // A copy, because path() refers to a member that is gone by the time the folder's removal is
    // checked.
    folder = home.path();
    EXPECT_EQ(std::getenv("HOME"), folder);
    EXPECT_EQ(std::getenv("XDG_DATA_HOME"), folder + "/.local/share");
    EXPECT_TRUE(std::filesystem::is_directory(home.config_home()));
    // The mask keeps the nine permission bits, so this asks for exactly 0700.
    EXPECT_EQ(std::filesystem::status(home.runtime_dir()).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(std::getenv("HOME") ? std::getenv("HOME") : "", old_home);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(TestSupport, StderrCaptureSeesStdioAndRawWrites)
{
  ks::test::stderr_capture_t capture;
  std::fprintf(stderr, "Warning: %d\n", 42);
  // write goes past stdio to the descriptor; stderr is unbuffered, so the two texts arrive in
  // order.
  ASSERT_EQ(write(STDERR_FILENO, "raw\n", 4), 4);
  EXPECT_EQ(capture.text(), "Warning: 42\nraw\n");
}

TEST(TestSupport, PinnedZoneAndClock)
{
  {
    ks::test::tz_pin_t zone("Asia/Tokyo");
    time_t const t = 0;
    struct tm local;
    // localtime_r need not read TZ itself: it relies on the pin's tzset. Time 0 is midnight UTC,
    // 09:00 in Tokyo.
    localtime_r(&t, &local);
    EXPECT_EQ(local.tm_hour, 9);
  }
  ks::test::fixed_clock_t clock(1000.5);
  EXPECT_DOUBLE_EQ(vez::clock::now_since_1970(), 1000.5);
  clock.advance(600);
  EXPECT_DOUBLE_EQ(vez::clock::now_since_1970(), 1600.5);
}

TEST(TestSupport, LogCaptureCollectsErrors)
{
  ks::test::log_capture_t capture;
  vez::log::error("pattern_t: %s (%s)", "bad", "a(b");
  ASSERT_EQ(capture.errors().size(), 1u);
  EXPECT_EQ(capture.errors()[0], "pattern_t: bad (a(b)");
}

// A setup step run as a program must not pass when the program never ran,
// its output went elsewhere, or its end was not seen; the failure says which.
TEST(TestSupport, RunProgramFailsWithTheReasonWheneverTheProgramDidNotSucceed)
{
  ks::test::temp_home_t home;
  std::string const out = home.path() + "/out.txt";
  struct case_t {
    char const* what;
    std::vector<std::string> args;
    std::string out_path;
    bool ignore_children; // SIGCHLD ignored: the system reaps the child, waitpid finds none
    char const* reason;   // in the failure; null: it succeeds
  } const cases[] = {
    { "success", { "/bin/sh", "-c", "echo said" }, out, false, nullptr },
    { "a failure of its own", { "/bin/sh", "-c", "exit 3" }, "", false, "/bin/sh exited with status 3" },
    { "no such program", { home.path() + "/no-such-program" }, "", false, "no-such-program could not be started (No such file or directory)" },
    { "killed", { "/bin/sh", "-c", "kill -KILL $$" }, "", false, "/bin/sh was ended by signal 9" },
    { "output file cannot be made", { "/bin/sh", "-c", "echo lost" }, home.path() + "/missing/out.txt", false,
      "/bin/sh had no output files (No such file or directory)" },
    { "end not seen", { "/bin/sh", "-c", "exit 1" }, "", true, "/bin/sh ended unseen: waitpid failed" },
  };
  for(case_t const& given : cases)
  {
    std::string failure;
    // The signal's handling belongs to the whole process, so it is put back right after the run,
    // or later cases could not wait for their children. SIG_DFL is a mere filler where nothing
    // changed.
    auto const previous = given.ignore_children ? std::signal(SIGCHLD, SIG_IGN) : SIG_DFL;
    bool const ran = ks::test::run_program(given.args, given.out_path, "", &failure);
    if(given.ignore_children)
      std::signal(SIGCHLD, previous);
    if(!given.reason)
    {
      EXPECT_TRUE(ran) << given.what << ": " << failure;
      EXPECT_EQ(ks::test::read_text_file(given.out_path), "said\n") << given.what;
      continue;
    }
    EXPECT_FALSE(ran) << given.what;
    // Only a part is matched, as the message may hold the temporary folder's path, which differs
    // between runs.
    EXPECT_NE(failure.find(given.reason), std::string::npos) << given.what << ": " << failure;
  }
}
