// The account managers lock nothing: their entry points called from a worker
// end the program with a line that names them.
#include <accounts/imap_account_manager.h>
#include <accounts/smtp_account_manager.h>
#include <accounts/wizard_state.h>
#include <accounts/wizard_status.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

namespace ks::test {
namespace {

using testing::HasSubstr;

// Builds the managers and the wizard state on the main thread, then lets a worker make one call
// per row.
TEST(accounts_main_thread, entry_points_called_from_a_worker_end_the_program_naming_themselves)
{
  // This style runs the test binary again for each death test instead of only forking, so the
  // child sets everything up afresh before it starts its worker.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto const imap = std::make_shared<imap_account_manager_t>();
  auto const smtp = std::make_shared<smtp_account_manager_t>();
  auto const setup = wizard::state_t::create("Me", "me@example.com");
  struct row_t {
    // The name expected in the message; is_disconnected is called on the SMTP manager but reported
    // under account_manager_t.
    char const* function;
    std::function<void()> call;
  };
  row_t const rows[] = {
    { "ks::imap_account_manager_t::synchronize_all", [&] { imap->synchronize_all(); } },
    { "ks::imap_account_manager_t::get_mailbox_type", [&] { imap->get_mailbox_type("imap://me@imap.example.com/INBOX"); } },
    { "ks::account_manager_t::is_disconnected", [&] { smtp->is_disconnected(); } },
    { "ks::wizard::state_t::create", [&] { wizard::state_t::create("Me", "me@example.com"); } },
    { "ks::wizard::state_t::start_search", [&] { setup->start_search([](std::shared_ptr<wizard::state_t> const&) { }); } },
    { "ks::wizard::state_t::is_busy", [&] { setup->is_busy(); } },
    { "ks::wizard::CurrentWizardStatus", [&] { wizard::CurrentWizardStatus(*setup); } },
  };
  for(auto const& row : rows)
  {
    // The death happens in a child process, so the loop goes on to the next row. Without the join,
    // the thread's destructor could end the child first, without the expected line.
    EXPECT_DEATH({
      std::thread worker(row.call);
      worker.join();
    }, HasSubstr(std::string("Fatal: ") + row.function + " called off the main thread")) << row.function;
  }
  // The same call returns normally on the main thread. The start_search row ran only in a child,
  // so this state never began a search.
  EXPECT_FALSE(setup->is_busy());
}

} // namespace
} // namespace ks::test
