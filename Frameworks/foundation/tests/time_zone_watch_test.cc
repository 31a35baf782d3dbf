// The zone watch against real zone files: a zone link pointed at another
// zone (the way the desktop's date settings change /etc/localtime), the file
// it then points at rewritten, and other changes beside the link, which are
// no change of zone.
#include <foundation/time_zone_watch.h>

#include <platform/main_loop.h>

#include <test_support/tz_pin.h>

#include "file_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <unistd.h>

using namespace std::chrono_literals;
namespace main_loop = vez::dispatch::main_loop;

namespace {

long local_offset()
{
  time_t const now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}

std::string zone_data(std::string const& name)
{
  std::ifstream in("/usr/share/zoneinfo/" + name, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
}

// Replaces `path` by a new link or file in one rename, as tools that change
// the system's zone do.
void link_by_rename(std::string const& target, std::string const& path)
{
  std::string const fresh = path + ".new";
  ASSERT_EQ(0, symlink(target.c_str(), fresh.c_str()));
  ASSERT_EQ(0, std::rename(fresh.c_str(), path.c_str()));
}

void write_by_rename(std::string const& path, std::string const& content)
{
  std::string const fresh = path + ".new";
  ks::test::write_file(fresh, content);
  ASSERT_EQ(0, std::rename(fresh.c_str(), path.c_str()));
}

TEST(TimeZoneWatch, AZoneLinkPointedElsewhereOrItsNewFileRewrittenIsNoticed)
{
  std::string const east2 = zone_data("Etc/GMT-2");
  std::string const east9 = zone_data("Etc/GMT-9");
  if(east2.empty() || east9.empty())
    GTEST_SKIP() << "no zone files in /usr/share/zoneinfo";

  ks::test::scratch_t scratch;
  // In two folders, so that following the link means watching elsewhere.
  mkdir((scratch / "zones").c_str(), 0755);
  mkdir((scratch / "other").c_str(), 0755);
  ks::test::write_file(scratch / "zones/east2", east2);
  ks::test::write_file(scratch / "other/east9", east9);
  std::string const link = scratch / "localtime";
  ASSERT_EQ(0, symlink((scratch / "zones/east2").c_str(), link.c_str()));
  ks::test::tz_pin_t const pinned(":" + link);
  ASSERT_EQ(2 * 3600, local_offset());

  int heard = 0;
  uint64_t const token = time_zone::add_observer([&] { ++heard; });
  time_zone::did_change(); // TZ was set here: a watch begun before follows it
  main_loop::run_ready();

  struct step_t {
    char const* what;
    std::function<void()> change;
    long offset;
    bool told;
  } const steps[] = {
    { "link pointed at another zone", [&] { link_by_rename(scratch / "other/east9", link); }, 9 * 3600, true },
    { "the zone now linked rewritten", [&] { write_by_rename(scratch / "other/east9", east2); }, 2 * 3600, true },
    { "another file beside the link", [&] { ks::test::write_file(scratch / "notes", "x"); }, 2 * 3600, false },
    { "the zone no longer linked rewritten", [&] { write_by_rename(scratch / "zones/east2", east9); }, 2 * 3600, false },
  };
  for(step_t const& step : steps) {
    SCOPED_TRACE(step.what);
    heard = 0;
    step.change();
    if(step.told)
      EXPECT_TRUE(main_loop::pump_until([&] { return heard > 0; }, 3s));
    main_loop::pump_until([] { return false; }, 400ms); // the rest of the batch, or what should not come
    EXPECT_EQ(step.told, heard > 0);
    EXPECT_EQ(step.offset, local_offset());
  }
  time_zone::remove_observer(token);
}

} // namespace
