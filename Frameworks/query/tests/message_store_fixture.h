#pragma once
// A real message store in a memory folder, for the tests that add generated
// messages through the whole add path (parsing, columns, the global
// threading) rather than setting columns by hand (query_fixture.h).
#include <platform/main_loop.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <test_support/fixed_clock.h>
#include <test_support/store_home.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ks::test {

class message_store_test_t : public testing::Test, protected store_home_t {
protected:
  message_store_test_t() : store_home_t("ks-message-store") { }
  void SetUp() override
  {
    clock = std::make_unique<fixed_clock_t>(1700000000);
    open_store();
  }
  void TearDown() override
  {
    close_store();
    clock.reset();
  }

  void reopen()
  {
    close_store();
    open_store();
  }

  // Lets the pending releases whose delay has passed run.
  void pass_time(double seconds)
  {
    clock->advance(seconds);
    for(int i = 0; i < 4; ++i)
      vez::dispatch::main_loop::run_once(std::chrono::nanoseconds(0));
  }

  // Each query computed afresh: every result nobody holds goes first.
  std::vector<id_set_t> fresh_answers(std::vector<std::string> const& texts)
  {
    for(int i = 0; i < 8; ++i)
      pass_time(query::query_t::release_delay() + 1);
    std::vector<id_set_t> result;
    for(std::string const& text : texts)
    {
      query::query_t* const query = store->query_manager.query_for_query_string(text);
      EXPECT_TRUE(query) << text;
      result.push_back(query ? query->current_set() : id_set_t());
    }
    return result;
  }

  std::unique_ptr<fixed_clock_t> clock;
};

} // namespace ks::test
