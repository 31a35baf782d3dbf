#pragma once
// The process's local notification centre: named "Ks..." notifications with a
// user-info dictionary, delivered synchronously to every observer of the name
// in the order they were added. Main thread only, as the objects that post
// (signatures, accounts, the store) and the views that observe live there.
#include <foundation/plist.h>

#include <cstdint>
#include <functional>
#include <string>

namespace notification_center {

using observer_t = std::function<void(std::string const& name, plist::dictionary_t const& user_info)>;

// Returns a token for `remove_observer`; never 0.
uint64_t add_observer(std::string const& name, observer_t observer);
void remove_observer(uint64_t token);

// An observer added by an observer is first called at the next post; one
// removed is not called again, even later in the same post.
void post(std::string const& name, plist::dictionary_t const& user_info = { });

// Removes an observer when it goes out of scope.
class observation_t {
public:
  observation_t(std::string const& name, observer_t observer) : _token(add_observer(name, std::move(observer))) { }
  ~observation_t() { remove_observer(_token); }
  observation_t(observation_t const&) = delete;
  observation_t& operator=(observation_t const&) = delete;

private:
  uint64_t _token;
};

} // namespace notification_center
