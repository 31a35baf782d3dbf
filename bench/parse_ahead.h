#pragma once
// Messages read from their files and parsed ahead of the store, on threads
// of their own, and handed to the main thread in order: what the import does
// (its reading thread reads and parses, the main thread only adds). The
// store's add itself stays on the main thread.
//
// Owned by the main thread, which alone calls `next`; the workers touch only
// the trees they make until a tree is handed over. At most `window` parsed
// messages wait, so memory stays bounded however far the workers get ahead.
#include <VezMIME/body_part.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

class parse_ahead_t {
public:
  // `parse` makes the tree of message `index` (and counts its bytes into
  // the second argument); called on a worker thread.
  using parse_t = std::function<std::shared_ptr<body_part_t>(uint64_t index, uint64_t& bytes)>;

  parse_ahead_t(uint64_t first, uint64_t last, size_t threads, parse_t parse, size_t window = 256)
    : _first(first), _last(last), _window(std::max<size_t>(window, 2 * wake_slice)), _parse(std::move(parse)), _slots(_window)
  {
    for(size_t thread = 0; thread != threads; ++thread)
      _workers.emplace_back([this] { work(); });
  }
  ~parse_ahead_t()
  {
    {
      std::lock_guard const lock(_mutex);
      _stopping = true;
    }
    _free.notify_all();
    for(std::thread& worker : _workers)
      worker.join();
  }
  parse_ahead_t(parse_ahead_t const&) = delete;
  parse_ahead_t& operator=(parse_ahead_t const&) = delete;

  // The tree of the next message in order, waiting for it when needed; its
  // bytes are added to `bytes`.
  std::shared_ptr<body_part_t> next(uint64_t& bytes)
  {
    std::unique_lock lock(_mutex);
    slot_t& slot = _slots[(_taken - _first) % _window];
    if(!slot.ready)
    {
      _consumer_waiting = true;
      _ready.wait(lock, [&] { return slot.ready; });
      _consumer_waiting = false;
    }
    std::shared_ptr<body_part_t> tree = std::move(slot.tree);
    bytes += slot.bytes;
    slot = slot_t{};
    ++_taken;
    // Waking the workers for every slot would cost the main thread more
    // than their parsing saves it: they are woken a slice at a time.
    bool const wake = (_taken - _first) % wake_slice == 0;
    lock.unlock();
    if(wake)
      _free.notify_all();
    return tree;
  }

private:
  struct slot_t {
    std::shared_ptr<body_part_t> tree;
    uint64_t bytes = 0;
    bool ready = false;
  };

  void work()
  {
    while(true)
    {
      uint64_t index = 0;
      {
        std::unique_lock lock(_mutex);
        _free.wait(lock, [&] { return _stopping || _next == _last || _next < _taken + _window; });
        if(_stopping || _next == _last)
          return;
        index = _next++;
      }
      uint64_t bytes = 0;
      std::shared_ptr<body_part_t> tree = _parse(index, bytes);
      bool wake = false;
      {
        std::lock_guard const lock(_mutex);
        slot_t& slot = _slots[(index - _first) % _window];
        slot.tree = std::move(tree);
        slot.bytes = bytes;
        slot.ready = true;
        wake = _consumer_waiting;
      }
      if(wake)
        _ready.notify_one();
    }
  }

  uint64_t const _first;
  uint64_t const _last;
  size_t const _window;
  parse_t const _parse;
  std::mutex _mutex;
  static constexpr uint64_t wake_slice = 32;
  std::condition_variable _ready; // the main thread waits for its slot
  std::condition_variable _free;  // the workers wait for room
  bool _consumer_waiting = false;
  std::vector<slot_t> _slots;
  uint64_t _next = _first;
  uint64_t _taken = _first;
  bool _stopping = false;
  std::vector<std::thread> _workers;
};

} // namespace bench
