#include <test_support/fixed_clock.h>
#include <test_support/log_capture.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <unistd.h>

TEST(TestSupport, TempHomeRedirectsAndRestoresTheEnvironment)
{
  std::string const old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::string folder;
  {
    ks::test::temp_home_t home;
    folder = home.path();
    EXPECT_EQ(std::getenv("HOME"), folder);
    EXPECT_EQ(std::getenv("XDG_DATA_HOME"), folder + "/.local/share");
    EXPECT_TRUE(std::filesystem::is_directory(home.config_home()));
    EXPECT_EQ(std::filesystem::status(home.runtime_dir()).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(std::getenv("HOME") ? std::getenv("HOME") : "", old_home);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(TestSupport, StderrCaptureSeesStdioAndRawWrites)
{
  ks::test::stderr_capture_t capture;
  std::fprintf(stderr, "Warning: %d\n", 42);
  ASSERT_EQ(write(STDERR_FILENO, "raw\n", 4), 4);
  EXPECT_EQ(capture.text(), "Warning: 42\nraw\n");
}

TEST(TestSupport, PinnedZoneAndClock)
{
  {
    ks::test::tz_pin_t zone("Asia/Tokyo");
    time_t const t = 0;
    struct tm local;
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
