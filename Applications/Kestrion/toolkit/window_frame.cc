#include "window_frame.h"

#include <foundation/user_defaults.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace vez::toolkit {

std::string window_frame_key(std::string const& name)
{
  return "NSWindow Frame " + name;
}

void save_window_frame(QWidget const& window, std::string const& name)
{
  QRect const frame = window.geometry();
  std::ostringstream text;
  text << frame.x() << ' ' << frame.y() << ' ' << frame.width() << ' ' << frame.height();
  vez::defaults::set(window_frame_key(name), plist::any_t(text.str()));
}

bool restore_window_frame(QWidget& window, std::string const& name)
{
  std::string const key = window_frame_key(name);
  std::optional<std::string> const stored = vez::defaults::get_string(key);
  if(!stored)
    return false;
  std::istringstream text(*stored);
  int x = 0, y = 0, width = 0, height = 0;
  if(!(text >> x >> y >> width >> height) || width < 100 || height < 100) {
    std::fprintf(stderr, "Warning: %s: \"%s\" is no window frame; the window opens at its default place.\n", key.c_str(), stored->c_str());
    return false;
  }
  window.setGeometry(frame_on_screens(QRect(x, y, width, height)));
  return true;
}

QRect frame_on_screens(QRect const& frame, QMargins const& margins)
{
  QRect const outer = frame.marginsAdded(margins);
  QScreen* best = nullptr;
  long long best_area = 0;
  for(QScreen* screen : QGuiApplication::screens()) {
    QRect const overlap = screen->availableGeometry().intersected(outer);
    long long const area = overlap.isEmpty() ? 0 : static_cast<long long>(overlap.width()) * overlap.height();
    if(area > best_area) {
      best_area = area;
      best = screen;
    }
  }
  if(!best)
    best = QGuiApplication::primaryScreen();
  if(!best)
    return frame;
  QRect const area = best->availableGeometry().marginsRemoved(margins);
  QRect result = frame;
  result.setWidth(std::max(1, std::min(frame.width(), area.width())));
  result.setHeight(std::max(1, std::min(frame.height(), area.height())));
  result.moveLeft(std::clamp(result.left(), area.left(), std::max(area.left(), area.right() - result.width() + 1)));
  result.moveTop(std::clamp(result.top(), area.top(), std::max(area.top(), area.bottom() - result.height() + 1)));
  return result;
}

void keep_on_screens(QWidget& window)
{
  QRect const inner = window.geometry();
  QRect const outer = window.frameGeometry();
  QMargins const margins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
    outer.bottom() - inner.bottom());
  QRect const kept = frame_on_screens(inner, margins);
  if(kept != inner)
    window.setGeometry(kept);
}

} // namespace vez::toolkit
