// The controller locks nothing: its entry points called from a worker end
// the program with a line that names them.
#include "controller_fixture.h"

#include <composition/signatures.h>
#include <controller/address_list.h>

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
  signatures::manager_t* const signatures = controller->get_signatures_manager();
  addresses::manager_t* const blocked = controller->get_blacklist_manager();
  struct row_t {
    char const* function;
    std::function<void()> call;
  };
  row_t const rows[] = {
    { "ks::controller_t::is_disconnected", [&] { controller->is_disconnected(); } },
    { "ks::controller_t::save_now", [&] { controller->save_now(); } },
    { "ks::controller_t::messages_folder_enabled", [&] { controller->messages_folder_enabled(); } },
    { "signatures::manager_t::add_temporary_signature", [&] { signatures->add_temporary_signature("-- \nMe"); } },
    { "signatures::manager_t::signature_for_uuid", [&] { signatures->signature_for_uuid("none", "me@example.com"); } },
    { "addresses::manager_t::add", [&] { blocked->add("spam@example.com"); } },
    { "addresses::manager_t::contains", [&] { blocked->contains("spam@example.com"); } },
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
