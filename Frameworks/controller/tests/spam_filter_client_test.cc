/*
 * Checks two spam filter clients directly through the client interface, without any messages
 * arriving. The unavailable client must refuse training and scoring alike, print its warning, turn
 * the setting off and start no program, even with an executable of the right name on PATH. The
 * recording double must play back its scripted scores in order and keep what it was given, which
 * other tests build on.
 */
#include "controller_fixture.h"

#include <controller/spam_filter_client.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/user_defaults.h>
#include "recording_spam_filter.h"
#include <test_support/stderr_capture.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <sys/stat.h>

namespace ks::test {
namespace {

char const* const message = "From: a@example.com\nSubject: buy\n\nNow.\n";

// A program under the filter's name on PATH that leaves a mark when it runs.
class planted_program_t {
public:
  // The folder must end in a slash, because file names are appended to it directly. The folder
  // goes in front of the old PATH, so a lookup by name would find this program first.
  explicit planted_program_t(std::string const& folder) : _folder(folder)
  {
    std::string const program = folder + "SpamSieve";
    path::set_content(program, "#!/bin/sh\ntouch '" + mark() + "'\n");
    ::chmod(program.c_str(), 0755);
    // Copied into a string before setenv, which may invalidate the pointer from getenv. An unset
    // PATH is remembered as empty.
    char const* const old = std::getenv("PATH");
    _old_path = old ? old : "";
    ::setenv("PATH", (folder + ":" + _old_path).c_str(), 1);
  }
  ~planted_program_t() { ::setenv("PATH", _old_path.c_str(), 1); }
  std::string mark() const { return _folder + "ran"; }

private:
  std::string _folder;
  std::string _old_path;
};

TEST_F(controller_test_t, an_unavailable_spam_filter_fails_like_one_that_cannot_be_launched_and_switches_itself_off)
{
  start();
  planted_program_t const planted(support);
  struct request_t {
    char const* name;
    std::function<bool(spam_filter_client_t&)> ask; // true when the filter answered
  };
  request_t const requests[] = {
    { "train spam", [](spam_filter_client_t& filter) { return filter.train(spam_verdict_t::spam, message); } },
    { "train good", [](spam_filter_client_t& filter) { return filter.train(spam_verdict_t::good, message); } },
    { "score", [](spam_filter_client_t& filter) { return filter.score(message).has_value(); } },
  };
  for(request_t const& request : requests)
  {
    SCOPED_TRACE(request.name);
    // Needed in each pass, as the request before it switched the setting off.
    ASSERT_TRUE(vez::defaults::set(spam_filter_enabled_key, true));
    vez::defaults::set(spam_filter_program_key, support + "SpamSieve");
    stderr_capture_t const captured;
    EXPECT_FALSE(request.ask(*controller->get_spam_filter()));
    // Compares the whole text, so any additional output fails too.
    EXPECT_EQ(captured.text(),
      "Warning: Failed to launch SpamSieve. Disabling it to avoid repeated checks.\n"
      "Failed to send message to SpamSieve: -600\n");
    EXPECT_FALSE(vez::defaults::get_bool(spam_filter_enabled_key));
    // The setting stays for a later bridge; neither it nor PATH starts anything now.
    EXPECT_TRUE(vez::defaults::get(spam_filter_program_key).has_value());
    EXPECT_FALSE(path::exists(planted.mark()));
  }
}

TEST_F(controller_test_t, the_recording_spam_filter_answers_from_its_script_in_order)
{
  start();
  auto const filter = std::make_shared<recording_spam_filter_t>();
  // Three entries for four requests: once the script runs out, a score request gets no value.
  filter->scores = { 50, std::nullopt, 3 };
  filter->train_result = false;
  controller->spam_filter = filter;
  spam_filter_client_t& client = *controller->get_spam_filter();
  EXPECT_EQ(client.score("one"), 50u);
  EXPECT_EQ(client.score("two"), std::nullopt);
  EXPECT_EQ(client.score("three"), 3u);
  EXPECT_EQ(client.score("four"), std::nullopt);
  EXPECT_FALSE(client.train(spam_verdict_t::good, "five"));
  // Requests are recorded whether or not they were given a score.
  EXPECT_EQ(filter->scored, (std::vector<std::string>{ "one", "two", "three", "four" }));
  EXPECT_EQ(filter->trainings, (std::vector<recording_spam_filter_t::training_t>{ { spam_verdict_t::good, "five" } }));
}

} // namespace
} // namespace ks::test
