#pragma once
// A limit on the size of the files the process writes, for tests of writes
// that fail: past it a write fails with EFBIG, as on a full disk, and
// SIGXFSZ is ignored meanwhile. It holds for every thread of the process
// (a save queue's writer too). Not for tests that run at the same time in
// one process.
#include <csignal>

#include <sys/resource.h>

namespace ks::test {

// Writes past the limit fail while it lives; `set` moves it, `lift` takes
// it off before the end.
class file_size_limit_t {
public:
  explicit file_size_limit_t(rlim_t bytes)
  {
    ::getrlimit(RLIMIT_FSIZE, &_saved);
    _handler = std::signal(SIGXFSZ, SIG_IGN);
    set(bytes);
  }
  ~file_size_limit_t()
  {
    lift();
    std::signal(SIGXFSZ, _handler);
  }
  file_size_limit_t(file_size_limit_t const&) = delete;
  file_size_limit_t& operator=(file_size_limit_t const&) = delete;

  void set(rlim_t bytes)
  {
    struct rlimit const limit = { bytes, _saved.rlim_max };
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  void lift() { ::setrlimit(RLIMIT_FSIZE, &_saved); }

private:
  struct rlimit _saved;
  void (*_handler)(int);
};

} // namespace ks::test
