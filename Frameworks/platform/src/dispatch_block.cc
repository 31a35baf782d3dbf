/*
 * Runs a block and turns whatever it throws, standard exception or not, into one line on standard
 * error and an abort.
 */
#include "dispatch_block.h"
#include "dispatch_queue.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace vez::dispatch::detail {
namespace {

[[noreturn]] void die(char const* what)
{
  // Still the throwing block's queue, since callers mark the thread around run_block.
  std::string const label = current_queue_label();
  std::fprintf(stderr, "Fatal: A block on dispatch queue \"%s\" threw an exception: %s\n",
    label.empty() ? "(none)" : label.c_str(), what);
  std::abort();
}

} // namespace

void run_block(block_t const& block) noexcept
{
  try {
    block();
  } catch(std::exception const& error) {
    die(error.what());
  } catch(...) {
    die("(not a standard exception)");
  }
}

} // namespace vez::dispatch::detail
