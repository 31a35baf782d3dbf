// The store locks nothing: its entry points called from a worker end the
// program with a line that names them, before anything is touched.
#include "database_fixture.h"

#include <store/coalesce.h>
#include <store/header_oracle.h>
#include <store/oracle_manager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace ks::test {
namespace {

using testing::HasSubstr;

// The base fixture's SetUp runs first, then the store is opened on the thread that runs the test,
// so the calls made directly in the test body count as main-thread calls.
class store_main_thread_test : public database_test_t {
protected:
  void SetUp() override
  {
    database_test_t::SetUp();
    open();
  }
};

TEST_F(store_main_thread_test, entry_points_called_from_a_worker_end_the_program_naming_themselves)
{
  // The message and both column objects are fetched here, on the main thread. Were the subject
  // column looked up inside a worker's lambda, the program would end in oracle_for_field_string
  // and name that function instead of the header_oracle_t one under test.
  int32_t const id = add(plain_message("threads"));
  oracle_manager_t& columns = store->get_oracle_manager();
  header_oracle_t* const subject = columns.oracle_for_field_string("subject");
  struct row_t {
    // Compared literally with the text after "Fatal: ", so it must match the name the entry point
    // prints.
    char const* function;
    std::function<void()> call;
  };
  row_t const rows[] = {
    { "database_t::get_header_string", [&] { store->get_header_string(id, "subject"); } },
    { "database_t::add_message", [&] { store->add_message(make_message(plain_message("late")), database::add_none); } },
    { "database_t::set_flag_state", [&] { store->set_flag_state(id, "\\Seen", true); } },
    { "database_t::body_part_ptr_for_msg", [&] { store->body_part_ptr_for_msg(id, false); } },
    { "oracle_manager_t::oracle_for_field_string", [&] { columns.oracle_for_field_string("from"); } },
    { "header_oracle_t::get_value_for_msg_id", [&] { subject->get_value_for_msg_id(id); } },
    { "header_oracle_t::apply_no_return", [&] { subject->apply_no_return(id_set_t{ id }, [](body_header_string_t const&) { }, 0); } },
    { "header_oracle_t::get_unsorted_msg_ids_for_value", [&] { subject->get_unsorted_msg_ids_for_value("threads"); } },
    { "header_oracle_t::did_change_header", [&] { subject->did_change_header(id); } },
    { "database::coalesce_t::coalesce_t", [&] { database::coalesce_t const scope(*store, "worker"); } },
  };
  for(auto const& row : rows)
  {
    // EXPECT_DEATH runs its statement in a child process, so the store of this process survives
    // for the next row. The join matters: destroying a thread that is still joinable calls
    // std::terminate, which could end the child before the worker has printed its line.
    EXPECT_DEATH({
      std::thread worker(row.call);
      worker.join();
    }, HasSubstr(std::string("Fatal: ") + row.function + " called off the main thread")) << row.function;
  }
  // On the main thread the same calls go through.
  EXPECT_EQ(store->get_header_string(id, "subject"), "threads");
}

} // namespace
} // namespace ks::test
