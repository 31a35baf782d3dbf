#include "dispatch_thread.h"

#include <cstdio>
#include <cstring>

namespace vez::dispatch::detail {

int start_detached_thread(void* (*entry)(void*), void* argument, char const* role)
{
  pthread_t thread;
  int const error = pthread_create(&thread, nullptr, entry, argument);
  if(error != 0) {
    std::fprintf(stderr, "Error: Unable to start the dispatch %s thread: %s\n", role, std::strerror(error));
    return error;
  }
  pthread_detach(thread);
  return 0;
}

} // namespace vez::dispatch::detail
