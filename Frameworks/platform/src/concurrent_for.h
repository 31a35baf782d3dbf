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
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace vez {

template <typename F>
void concurrent_for(size_t count, size_t threads, F const& work)
{
  size_t const wanted = std::min(count, threads);
  if(wanted <= 1)
  {
    for(size_t index = 0; index != count; ++index)
      work(index);
    return;
  }
  // Each thread starts on a run of adjacent indices of its own and helps
  // with the others' once it is through: callers order their work (files
  // sorted by path), and threads creating files in one folder wait for each
  // other on the folder, spinning on processors the rest of the program
  // could use, where threads in different folders do not.
  struct run_t {
    std::atomic<size_t> next{0};
    size_t end = 0;
  };
  std::unique_ptr<run_t[]> const runs(new run_t[wanted]);
  for(size_t run = 0; run != wanted; ++run)
  {
    runs[run].next.store(count * run / wanted);
    runs[run].end = count * (run + 1) / wanted;
  }
  auto const drain = [&](size_t own) {
    for(size_t step = 0; step != wanted; ++step)
    {
      run_t& run = runs[(own + step) % wanted];
      for(size_t index = run.next.fetch_add(1); index < run.end; index = run.next.fetch_add(1))
        work(index);
    }
  };
  std::vector<std::thread> helpers;
  for(size_t helper = 1; helper < wanted; ++helper)
  {
    try
    {
      helpers.emplace_back(drain, helper);
    }
    catch(std::system_error const&)
    {
      break;
    }
  }
  drain(0);
  for(std::thread& helper : helpers)
    helper.join();
}

} // namespace vez
