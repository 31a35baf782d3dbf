/*
 * Lets a test wait by running event loops until a condition holds, and saves a widget's picture on
 * request. pump_for hands pump_both a condition that only watches the clock. grab_when_asked
 * restyles and sizes the widget, then pumps before grabbing.
 */
#include "qt_harness.h"

#include "grab_style.h"

#include <toolkit/main_loop_qt.h>

#include <platform/main_loop.h>

#include <cstdlib>
#include <string>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtWidgets/QStyle>
#include <QtWidgets/QWidget>

namespace ks::test {

bool pump_both(std::function<bool()> const& done, std::chrono::milliseconds timeout)
{
  auto const limit = std::chrono::steady_clock::now() + timeout;
  while(!done()) {
    // At the limit the condition is asked once more, so one that came true just then still counts.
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
  // The extra second keeps pump_both's own limit out of the way: 200 ms gets a limit of 1200 ms.
  pump_both([&] { return std::chrono::steady_clock::now() >= limit; }, duration + std::chrono::seconds(1));
}

bool grab_when_asked(QWidget* widget, char const* variable, bool keep_size)
{
  char const* const file = std::getenv(variable);
  if(!file)
    return true;
  ks::grab::use_style(std::getenv((std::string(variable) + "_STYLE").c_str()));
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  if(!keep_size)
    widget->adjustSize();
  pump_for(std::chrono::milliseconds(200));
  return widget->grab().save(QString::fromLocal8Bit(file));
}

} // namespace ks::test
