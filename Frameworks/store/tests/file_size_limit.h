#pragma once
// A limit on the size of the files the process writes, for tests of writes
// that fail: past it a write fails with EFBIG, as on a full disk. It holds
// for every thread of the process (the save queue's writer too).
#include <csignal>

#include <sys/resource.h>

namespace ks::test {

// Writes past the limit fail with EFBIG while it lives.
class file_size_limit_t {
public:
  explicit file_size_limit_t(rlim_t bytes)
  {
    ::getrlimit(RLIMIT_FSIZE, &_saved);
    _handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit const limit = { bytes, _saved.rlim_max };
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~file_size_limit_t()
  {
    ::setrlimit(RLIMIT_FSIZE, &_saved);
    std::signal(SIGXFSZ, _handler);
  }

private:
  struct rlimit _saved;
  void (*_handler)(int);
};

} // namespace ks::test
