#pragma once
// A listener list guarded by a mutex. Listeners are called over a copy taken
// under the mutex, outside it, so a listener may add or remove listeners
// (itself included) while it is being called.
//
// Thread: any; listeners run on the caller's thread.
#include <algorithm>
#include <mutex>
#include <vector>

namespace vez {

template <typename T, bool unused = false>
class callbacks_t {
public:
  void add(T* listener)
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _listeners.push_back(listener);
  }

  // Only a registered listener may be removed; the others keep their order.
  void remove(T* listener)
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = std::find(_listeners.begin(), _listeners.end(), listener);
    if(it != _listeners.end())
      _listeners.erase(it);
  }

  std::vector<T*> dup() const
  {
    std::lock_guard<std::mutex> lock(_mutex);
    return _listeners;
  }

  template <typename F, typename... Args>
  void operator()(F member, Args&&... args)
  {
    for(T* listener : dup())
      (listener->*member)(args...);
  }

private:
  mutable std::mutex _mutex;
  std::vector<T*> _listeners;
};

} // namespace vez
