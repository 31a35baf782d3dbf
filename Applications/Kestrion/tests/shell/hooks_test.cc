// The hooks the application installs into the core: one list, one order,
// and a start-up report of those left empty.
#include "../qt_harness.h"

#include <shell/hooks.h>
#include <toolkit/alert_dialog.h>
#include <toolkit/main_loop_qt.h>

#include <foundation/corruption.h>
#include <network/oauth2_tokens.h>
#include <rules/scripts_manager.h>
#include <platform/alert.h>
#include <platform/input_event.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(Hooks, InstalledInTheListedOrderAndTheEmptyOnesReported)
{
  auto const& list = ks::shell::hooks();
  ASSERT_FALSE(list.empty());
  // The main loop comes first: every later hook may post to the main queue.
  EXPECT_STREQ(list.front().installer, "vez::dispatch::main_loop::set_driver");
  std::set<std::string> names;
  for(auto const& hook : list)
    EXPECT_TRUE(names.insert(hook.name).second) << "listed twice: " << hook.name;

  vez::toolkit::uninstall_qt_main_loop();
  std::vector<std::string> const empty = ks::shell::install_hooks();

  EXPECT_TRUE(vez::toolkit::qt_main_loop_installed());
  // What the list says it installed is installed: the alert service and the
  // browser opener are no longer the headless defaults.
  auto const alert_service = vez::alert::set_service({});
  EXPECT_TRUE(static_cast<bool>(alert_service));
  vez::alert::set_service(alert_service);
  auto const opener = ks::set_browser_opener({});
  EXPECT_TRUE(static_cast<bool>(opener));
  ks::set_browser_opener(opener);
  EXPECT_TRUE(vez::current_event().has_value());
  // Bundles' script filters and code highlighting get the hidden runner.
  javascript::runner_t const runner = javascript::set_runner({});
  EXPECT_TRUE(static_cast<bool>(runner));
  // A damaged store asks through the reset window instead of ending the
  // program.
  EXPECT_TRUE(static_cast<bool>(corruption::_callback));
  corruption::_callback = nullptr;

  std::vector<std::string> expected_empty;
  for(auto const& hook : list)
    if(!hook.install)
      expected_empty.push_back(hook.name);
  EXPECT_EQ(empty, expected_empty);

  ks::test::stderr_capture_t capture;
  ks::shell::report_empty_hooks(empty);
  std::string const report = capture.text();
  for(auto const& name : expected_empty)
    EXPECT_NE(report.find("Note: The interface leaves the hook \"" + name + "\""), std::string::npos) << name;
  for(auto const& hook : list)
    if(hook.install)
      EXPECT_EQ(report.find("\"" + std::string(hook.name) + "\""), std::string::npos) << hook.name;

  vez::toolkit::uninstall_alert_service();
  ks::set_browser_opener({});
  vez::toolkit::uninstall_qt_main_loop();
}

} // namespace
