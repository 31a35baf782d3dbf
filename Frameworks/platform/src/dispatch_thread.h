#pragma once
// Threads of the dispatch layer (workers, the timer thread) keep the
// asynchronous signals (termination, interrupt, user signals, child, hang-up)
// blocked, so those reach the main thread and the blocking calls of jobs are not
// interrupted by them. Not for callers outside the dispatch layer.
#include <pthread.h>

namespace vez::dispatch::detail {

// pthread_create with those signals blocked in the new thread; returns its error number.
int create_thread_without_async_signals(pthread_t* thread, void* (*entry)(void*), void* argument);

} // namespace vez::dispatch::detail
