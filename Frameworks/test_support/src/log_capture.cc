/*
 * Swaps the vez::log sink for one that keeps error messages and drops the other levels, until
 * destruction puts the earlier sink back.
 */
#include "log_capture.h"

namespace ks::test {

log_capture_t::log_capture_t()
{
  _previous = vez::log::set_sink([this](vez::log::level_t level, std::string const& message){
    if(level != vez::log::level_t::error)
      return;
    std::lock_guard<std::mutex> lock(_mutex);
    _errors.push_back(message);
  });
}

log_capture_t::~log_capture_t()
{
  vez::log::set_sink(std::move(_previous));
}

std::vector<std::string> log_capture_t::errors() const
{
  // The list is copied under the lock because another thread may be logging.
  std::lock_guard<std::mutex> lock(_mutex);
  return _errors;
}

} // namespace ks::test
