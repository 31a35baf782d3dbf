#pragma once
// Watches a descriptor from the main loop and runs a handler on a queue while
// it is readable (or writable). The handler should read (or write) what it can:
// as long as the condition holds it is called again at each turn, but never
// while its previous call has not returned. End of file, hang-up and errors
// count as readable, so the handler learns of them from its read.
//
// The source starts at once and watches until cancel() or destruction. After
// cancel() returns the handler is not started again; a call already under way
// on another queue finishes, so close the descriptor only after the source is
// cancelled from the handler's own queue (for main-queue sources: any time on
// the main thread). A descriptor that is closed while still watched is reported
// once and the source cancels itself.
#include "dispatch_queue.h"

#include <memory>

namespace vez::dispatch {

class fd_source_t {
public:
  enum class kind_t { read, write };

  fd_source_t(int fd, kind_t kind, queue_t const& queue, block_t handler);
  ~fd_source_t();
  fd_source_t(fd_source_t const&) = delete;
  fd_source_t& operator=(fd_source_t const&) = delete;

  void cancel();
  bool is_cancelled() const;
  int fd() const;

  struct state_t;

private:
  std::shared_ptr<state_t> _state;
};

} // namespace vez::dispatch
