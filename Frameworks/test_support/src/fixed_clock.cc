#include "fixed_clock.h"

namespace ks::test {

fixed_clock_t::fixed_clock_t(double seconds_since_1970) : _seconds(seconds_since_1970)
{
  _previous = vez::clock::set_now_function([this]{
    auto const since_epoch = std::chrono::duration<double>(_seconds.load());
    return vez::clock::time_point_t(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  });
}

fixed_clock_t::~fixed_clock_t()
{
  vez::clock::set_now_function(std::move(_previous));
}

} // namespace ks::test
