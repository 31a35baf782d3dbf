#pragma once
// The processor time the calling thread has used. Tests that bound how long
// some work may take measure this instead of the wall clock, so a machine
// busy with other work does not fail them while a slow algorithm still does.
#include <chrono>

#include <time.h>

namespace ks::test {

inline std::chrono::nanoseconds thread_cpu_time()
{
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

inline double thread_seconds()
{
  return std::chrono::duration<double>(thread_cpu_time()).count();
}

} // namespace ks::test
