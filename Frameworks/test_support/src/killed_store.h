#pragma once
// What the kill tests of the store check after each kill: the store folder a
// killed process left, and the stored test messages told apart. Header only,
// as store_home.h, so that only tests that link the store include it.
#include <store/database.h>
#include <store/store_check.h>

#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/no_header_value.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace ks::test {

// What a kill leaves is a crash's tail, never damage that would send the
// store to a rebuild: the interrupted saves are recovered, nothing in the
// folder counts as damage, and `open` (which opens the store) says nothing
// of corruption, of a fatal fault or of the word index, which is committed
// with the columns it describes. The lock the recovery took is let go first.
inline void expect_the_kill_left_no_damage(std::string const& support, std::function<void()> const& open)
{
  atomic_saving::handle_markers(support);
  std::optional<std::string> const damage = store_check::find_damage(support);
  EXPECT_FALSE(damage) << *damage;
  ::close(atomic_saving::lock_fd);
  atomic_saving::lock_fd = -1;
  stderr_capture_t capture;
  open();
  std::string const text = capture.text();
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("corruption"))) << text;
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("Fatal"))) << text;
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("word index"))) << text;
}

// The number of a stored corpus message, from its Message-ID
// "<seed in hex>.<number>@mail.example.com".
inline std::optional<std::uint64_t> corpus_number_of(database_t& store, std::int32_t id)
{
  std::string const value = store.get_header_string(id, "message-id");
  size_t const dot = value.find('.');
  if(!has_header_value(value) || dot == std::string::npos)
    return std::nullopt;
  return std::strtoull(value.c_str() + dot + 1, nullptr, 10);
}

} // namespace ks::test
