#include "window_frame.h"

#include <foundation/user_defaults.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>

namespace vez::toolkit {

std::string window_frame_key(std::string const& name)
{
  return "NSWindow Frame " + name;
}

namespace {

// The frame stored under the key; nothing when none is, or when the text is
// no frame (or smaller than 100 by 100).
std::optional<QRect> stored_frame(std::optional<std::string> const& stored)
{
  if(!stored)
    return std::nullopt;
  std::istringstream text(*stored);
  int x = 0, y = 0, width = 0, height = 0;
  if(!(text >> x >> y >> width >> height) || width < 100 || height < 100)
    return std::nullopt;
  return QRect(x, y, width, height);
}

// The window's title bar and borders around its inside; none before the
// desktop has shown it.
QMargins margins_of(QWidget const& window)
{
  QRect const inner = window.geometry();
  QRect const outer = window.frameGeometry();
  return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(), outer.bottom() - inner.bottom());
}

} // namespace

void save_window_frame(QWidget const& window, std::string const& name)
{
  QRect const frame = window.geometry();
  // A window still where the stored frame was brought onto the screens of
  // this run (it was left on a larger screen, or at another scale) keeps
  // that frame stored: back there, it comes back as the user left it.
  std::string const key = window_frame_key(name);
  if(std::optional<QRect> const stored = stored_frame(vez::defaults::get_string(key));
     stored && *stored != frame && (frame_on_screens(*stored, margins_of(window)) == frame || frame_on_screens(*stored) == frame))
    return;
  std::ostringstream text;
  text << frame.x() << ' ' << frame.y() << ' ' << frame.width() << ' ' << frame.height();
  vez::defaults::set(key, plist::any_t(text.str()));
}

bool restore_window_frame(QWidget& window, std::string const& name)
{
  std::string const key = window_frame_key(name);
  std::optional<std::string> const stored = vez::defaults::get_string(key);
  if(!stored)
    return false;
  std::optional<QRect> const frame = stored_frame(stored);
  if(!frame) {
    std::fprintf(stderr, "Warning: %s: \"%s\" is no window frame; the window opens at its default place.\n", key.c_str(), stored->c_str());
    return false;
  }
  window.setGeometry(frame_on_screens(*frame));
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
  QRect const kept = frame_on_screens(inner, margins_of(window));
  if(kept != inner)
    window.setGeometry(kept);
}

} // namespace vez::toolkit
