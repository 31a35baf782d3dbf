#include "dispatch_thread.h"

#include <csignal>
#include <initializer_list>

namespace vez::dispatch::detail {

int create_thread_without_async_signals(pthread_t* thread, void* (*entry)(void*), void* argument)
{
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for(int const signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGWINCH})
    sigaddset(&blocked, signal);
  // The new thread inherits the mask in force while it is created.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  int const error = pthread_create(thread, nullptr, entry, argument);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

} // namespace vez::dispatch::detail
