// The controller locks nothing: its entry points called from a worker end
// the program with a line that names them.
#include "controller_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace ks::test {
namespace {

using testing::HasSubstr;

class controller_main_thread_test : public controller_test_t {};

TEST_F(controller_main_thread_test, entry_points_called_from_a_worker_end_the_program_naming_themselves)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  start();
  struct row_t {
    char const* function;
    std::function<void()> call;
  };
  row_t const rows[] = {
    { "ks::controller_t::is_disconnected", [&] { controller->is_disconnected(); } },
    { "ks::controller_t::save_now", [&] { controller->save_now(); } },
    { "ks::controller_t::messages_folder_enabled", [&] { controller->messages_folder_enabled(); } },
  };
  for(auto const& row : rows)
  {
    EXPECT_DEATH({
      std::thread worker(row.call);
      worker.join();
    }, HasSubstr(std::string("Fatal: ") + row.function + " called off the main thread")) << row.function;
  }
}

} // namespace
} // namespace ks::test
