#pragma once
// The dispatch layer's own threads (workers, the pool's supervisor, the timer
// thread) are detached: they live as long as the process or until they retire,
// and the objects they serve are never destroyed. Signals are left unblocked in
// them on purpose: a mask blocked here would be inherited by every child process
// spawned from a worker. Not for callers outside the dispatch layer.
#include <pthread.h>

namespace vez::dispatch::detail {

// Starts a detached thread; returns 0 or the error number, after reporting it on
// standard error with `role` naming the thread.
int start_detached_thread(void* (*entry)(void*), void* argument, char const* role);

} // namespace vez::dispatch::detail
