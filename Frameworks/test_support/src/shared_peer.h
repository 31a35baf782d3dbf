#pragma once
// One peer server per test binary: started on first use, attempted once even
// when it fails (every later test then skips or fails at once instead of
// waiting for its own start), and stopped from a test environment's TearDown
// after the last test. `peer_t` befriends this class when its constructor is
// private, and has `bool start(std::string& failure)`.
#include <memory>
#include <mutex>
#include <string>

namespace ks::test {

// CI=true: a peer that cannot start fails the tests instead of skipping them.
bool running_under_ci();

template <typename peer_t>
class shared_peer_t {
public:
  static peer_t* get()
  {
    state_t& shared = state();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if(!shared.attempted)
    {
      shared.attempted = true;
      std::unique_ptr<peer_t> peer(new peer_t);
      if(peer->start(shared.failure))
        shared.peer = std::move(peer);
    }
    return shared.peer.get();
  }
  static std::string const& failure() { return state().failure; }
  static void stop()
  {
    state_t& shared = state();
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.peer.reset();
  }

private:
  struct state_t {
    std::mutex mutex;
    bool attempted = false;
    std::unique_ptr<peer_t> peer;
    std::string failure;
  };
  static state_t& state()
  {
    static state_t shared;
    return shared;
  }
};

} // namespace ks::test

// Declares `variable`, the shared peer of `type`, and skips the calling test
// when it could not be started (a developer machine without it); under CI=true
// that is a failure instead. `what` names the peer in the message.
#define KS_REQUIRE_SHARED_PEER(type, variable, what)                                              \
  type* variable = ks::test::shared_peer_t<type>::get();                                           \
  if(!variable)                                                                                     \
  {                                                                                                 \
    if(ks::test::running_under_ci())                                                                \
      FAIL() << what << " could not be started: " << ks::test::shared_peer_t<type>::failure();      \
    else                                                                                            \
      GTEST_SKIP() << what << " could not be started: " << ks::test::shared_peer_t<type>::failure(); \
  }
