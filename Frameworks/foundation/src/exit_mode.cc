/*
 * Keeps the flag in a relaxed atomic, which orders no other memory accesses.
 */
#include "exit_mode.h"

#include <atomic>

namespace exit_mode {
namespace {

std::atomic<bool> exiting{false};

} // namespace

bool is_exiting()
{
  return exiting.load(std::memory_order_relaxed);
}

void set_exiting(bool value)
{
  exiting.store(value, std::memory_order_relaxed);
}

} // namespace exit_mode
