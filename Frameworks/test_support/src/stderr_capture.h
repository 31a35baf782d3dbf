#pragma once
// Redirects file descriptor 2 to a temporary file while alive; `text()` returns
// everything written so far. Captures writes from stdio, iostreams and raw write(2).
#include <string>

namespace ks::test {

class stderr_capture_t {
public:
  stderr_capture_t();
  ~stderr_capture_t();
  stderr_capture_t(stderr_capture_t const&) = delete;
  stderr_capture_t& operator=(stderr_capture_t const&) = delete;

  std::string text() const;

private:
  int _saved_fd = -1;
  int _capture_fd = -1;
};

} // namespace ks::test
