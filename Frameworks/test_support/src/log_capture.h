#pragma once
// Collects what is logged through vez::log while alive, instead of printing it.
#include <platform/log.h>

#include <mutex>
#include <string>
#include <vector>

namespace ks::test {

class log_capture_t {
public:
  log_capture_t();
  ~log_capture_t();
  log_capture_t(log_capture_t const&) = delete;
  log_capture_t& operator=(log_capture_t const&) = delete;

  std::vector<std::string> errors() const;

private:
  mutable std::mutex _mutex;
  std::vector<std::string> _errors;
  vez::log::sink_t _previous;
};

} // namespace ks::test
