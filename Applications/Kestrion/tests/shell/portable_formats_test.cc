// A desktop session in another language: Qt's application object handed the
// environment's locale to the C library (as LC_ALL here). After the start's
// reset, the text other programs read is the same as everywhere.
#include <shell/portable_formats.h>

#include <display/system_colors.h>
#include <foundation/text.h>
#include <foundation/time_units.h>
#include <test_support/c_library_locale.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace {

constexpr int64_t december_first_2026 = 1796083200; // 00:00:00 UTC

TEST(PortableFormats, TextForOtherProgramsDoesNotFollowTheDesktopLanguage)
{
  ks::test::tz_pin_t const utc("UTC");
  ks::test::c_library_locale_t const german("de_DE", LC_ALL);
  if(!german.loaded())
    GTEST_SKIP() << german.why();
  // What the session gives before the reset: the forms a server or the
  // web engine refuses.
  ASSERT_EQ(date_in_local_zone(december_first_2026, "%e-%b-%Y %T"), " 1-Dez-2026 00:00:00 +0000");
  ASSERT_EQ(text::format("%.1fpt", 12.5), "12,5pt");

  ks::shell::keep_portable_c_formats();

  // The internal date of an upload, and reading a server's back.
  EXPECT_EQ(date_in_local_zone(december_first_2026, "%e-%b-%Y %T"), " 1-Dec-2026 00:00:00 +0000");
  EXPECT_EQ(seconds_since_epoch("1-Dec-2026 00:00:00 +0000", "%e-%b-%Y %T"), december_first_2026);
  // The viewer's style sheet and numbers read from settings.
  EXPECT_EQ(css::css_color_from_color({ 1, 0.5, 0, 0.25 }), "rgba(255, 128, 0, 0.25)");
  EXPECT_EQ(text::format("%.1fpt", 12.5), "12.5pt");
  EXPECT_EQ(std::strtod("0.75", nullptr), 0.75);
}

} // namespace
