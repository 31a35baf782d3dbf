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

// What the key stores: "x y width height", then " maximized" for a window
// left maximised. Runs that know no such word read the four numbers alone
// and open the window at its normal frame.
struct stored_frame_t {
  QRect frame;
  bool maximized = false;
};

char const* const maximized_word = "maximized";

// Nothing when no frame is stored, or when the text is no frame (or smaller
// than 100 by 100). A later word other than ours is left for whoever wrote it.
std::optional<stored_frame_t> stored_frame(std::optional<std::string> const& stored)
{
  if(!stored)
    return std::nullopt;
  std::istringstream text(*stored);
  int x = 0, y = 0, width = 0, height = 0;
  if(!(text >> x >> y >> width >> height) || width < 100 || height < 100)
    return std::nullopt;
  std::string word;
  bool const maximized = (text >> word) && word == maximized_word;
  return stored_frame_t{ QRect(x, y, width, height), maximized };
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
  // A maximised window keeps the frame the user restores it to, and says
  // it was maximised.
  bool const maximized = window.isMaximized();
  QRect const frame = maximized && window.normalGeometry().isValid() ? window.normalGeometry() : window.geometry();
  // A window still where the stored frame was brought onto the screens of
  // this run (it was left on a larger screen, or at another scale) keeps
  // that frame stored: back there, it comes back as the user left it.
  std::string const key = window_frame_key(name);
  if(std::optional<stored_frame_t> const stored = stored_frame(vez::defaults::get_string(key));
     stored && stored->maximized == maximized && stored->frame != frame &&
     (frame_on_screens(stored->frame, margins_of(window)) == frame || frame_on_screens(stored->frame) == frame))
    return;
  std::ostringstream text;
  text << frame.x() << ' ' << frame.y() << ' ' << frame.width() << ' ' << frame.height();
  if(maximized)
    text << ' ' << maximized_word;
  vez::defaults::set(key, plist::any_t(text.str()));
}

bool restore_window_frame(QWidget& window, std::string const& name)
{
  std::string const key = window_frame_key(name);
  std::optional<std::string> const stored = vez::defaults::get_string(key);
  if(!stored)
    return false;
  std::optional<stored_frame_t> const frame = stored_frame(stored);
  if(!frame) {
    std::fprintf(stderr, "Warning: %s: \"%s\" is no window frame; the window opens at its default place.\n", key.c_str(), stored->c_str());
    return false;
  }
  window.setGeometry(frame_on_screens(frame->frame));
  // After the frame, which becomes the one the window is restored to.
  if(frame->maximized)
    window.setWindowState(window.windowState() | Qt::WindowMaximized);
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
  // The desktop places a maximised window itself; a frame set on it would
  // take it out of that state.
  if(window.isMaximized() || window.isFullScreen())
    return;
  QRect const inner = window.geometry();
  QRect const kept = frame_on_screens(inner, margins_of(window));
  if(kept != inner)
    window.setGeometry(kept);
}

} // namespace vez::toolkit
