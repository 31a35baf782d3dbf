#pragma once
// Running one piece of work for many indices on a few threads at once, for
// work that mostly waits for the system (syncing, creating and writing
// files): the calling thread takes part, and returns when every index is
// done. The threads are made for the call and end with it; a thread the
// system refuses leaves its share to the others, so the work is always done.
// `work` must be safe to call from several threads at once.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vez {

template <typename F>
void concurrent_for(size_t count, size_t threads, F const& work)
{
  std::atomic<size_t> next{0};
  auto const drain = [&] {
    for(size_t index = next.fetch_add(1); index < count; index = next.fetch_add(1))
      work(index);
  };
  std::vector<std::thread> helpers;
  size_t const wanted = std::min(count, threads);
  for(size_t helper = 1; helper < wanted; ++helper)
  {
    try
    {
      helpers.emplace_back(drain);
    }
    catch(std::system_error const&)
    {
      break;
    }
  }
  drain();
  for(std::thread& helper : helpers)
    helper.join();
}

} // namespace vez
