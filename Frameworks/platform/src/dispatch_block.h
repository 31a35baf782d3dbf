#pragma once
// The layer's exception policy: blocks must not throw. Parts of the program
// answer failures with bool, optional or result codes, so an exception that
// leaves a block is a programming error. Every block runs through run_block,
// which ends the process at once with a "Fatal: " line naming the queue and
// the exception, instead of letting the exception unwind through a worker,
// the main loop or a sync() caller, where it would leave the queue held and
// every later caller of sync() waiting for ever.
#include "dispatch_work_item.h"

namespace vez::dispatch::detail {

void run_block(block_t const& block) noexcept;

} // namespace vez::dispatch::detail
