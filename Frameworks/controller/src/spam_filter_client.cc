#include <controller/spam_filter_client.h>
#include <platform/main_thread.h>
#include <controller/controller.h>

#include <foundation/user_defaults.h>

#include <cstdio>

namespace ks {

namespace {

// The code a send to an application that is not running gets, so that logs
// read the same as with a filter that failed to start.
constexpr int no_such_process = -600;

} // namespace

void unavailable_spam_filter_t::fail_launch()
{
  std::fputs("Warning: Failed to launch SpamSieve. Disabling it to avoid repeated checks.\n", stderr);
  vez::defaults::remove(spam_filter_enabled_key);
  vez::defaults::synchronize();
  std::fprintf(stderr, "Failed to send message to SpamSieve: %d\n", no_such_process);
}

bool unavailable_spam_filter_t::train(spam_verdict_t, std::string_view)
{
  fail_launch();
  return false;
}

std::optional<uint32_t> unavailable_spam_filter_t::score(std::string_view)
{
  fail_launch();
  return std::nullopt;
}

std::shared_ptr<spam_filter_client_t> make_spam_filter_client()
{
  // A bridge to the program at vez::defaults::get(spam_filter_program_key)
  // belongs here; until one exists every request is refused.
  return std::make_shared<unavailable_spam_filter_t>();
}

spam_filter_client_t* controller_t::get_spam_filter()
{
  KS_MAIN_THREAD_ONLY();
  if(!spam_filter)
    spam_filter = make_spam_filter_client();
  return spam_filter.get();
}

} // namespace ks
