#pragma once
// The check every main-thread-only entry point of the core makes first. The
// store, the query graph, the accounts and the controller lock nothing: a
// call from a worker would race the main queue and corrupt them quietly, so
// such a call ends the process at once, in every build, with
// "Fatal: <function> called off the main thread".
//
// The check is a thread-local read (dispatch::is_main_thread); the message
// is only built on the way out.
#include <platform/dispatch_queue.h>

namespace vez::dispatch {

// Prints "Fatal: <function> called off the main thread" (with the calling
// queue's label when it has one) and aborts. `function` may be a compiler's
// pretty function name: its return type and parameters are left out.
[[noreturn]] void main_thread_violation(char const* function);

inline void require_main_thread(char const* function)
{
  if(!is_main_thread())
    main_thread_violation(function);
}

} // namespace vez::dispatch

// First statement of a main-thread-only entry point.
#define KS_MAIN_THREAD_ONLY() ::vez::dispatch::require_main_thread(__PRETTY_FUNCTION__)
