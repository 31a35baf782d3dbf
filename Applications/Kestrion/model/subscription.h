#pragma once
// The one kind of change subscription the model hands out: whatever it
// registered with the core (a query callback, an observer) is removed when
// the subscription goes, so a holder that is destroyed can never be called
// again. Move-only; `cancel` ends it early. Main thread only.
#include <functional>
#include <utility>

class KsSubscription {
public:
  KsSubscription() = default;
  explicit KsSubscription(std::function<void()> remove) : _remove(std::move(remove)) { }
  ~KsSubscription() { cancel(); }
  KsSubscription(KsSubscription&& other) noexcept : _remove(std::exchange(other._remove, nullptr)) { }
  KsSubscription& operator=(KsSubscription&& other) noexcept
  {
    if(this != &other) {
      cancel();
      _remove = std::exchange(other._remove, nullptr);
    }
    return *this;
  }
  KsSubscription(KsSubscription const&) = delete;
  KsSubscription& operator=(KsSubscription const&) = delete;

  bool active() const { return static_cast<bool>(_remove); }
  void cancel()
  {
    if(auto remove = std::exchange(_remove, nullptr))
      remove();
  }

private:
  std::function<void()> _remove;
};
