#include "qt_harness.h"

#include <toolkit/main_loop_qt.h>

#include <platform/main_loop.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

namespace ks::test {

bool pump_both(std::function<bool()> const& done, std::chrono::milliseconds timeout)
{
  auto const limit = std::chrono::steady_clock::now() + timeout;
  while(!done()) {
    if(std::chrono::steady_clock::now() >= limit)
      return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    if(!vez::toolkit::qt_main_loop_installed())
      vez::dispatch::main_loop::run_once(std::chrono::milliseconds(1));
  }
  return true;
}

void pump_for(std::chrono::milliseconds duration)
{
  auto const limit = std::chrono::steady_clock::now() + duration;
  pump_both([&] { return std::chrono::steady_clock::now() >= limit; }, duration + std::chrono::seconds(1));
}

} // namespace ks::test
