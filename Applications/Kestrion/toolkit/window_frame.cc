#include "window_frame.h"

#include <foundation/user_defaults.h>

#include <QtWidgets/QWidget>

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
  window.setGeometry(x, y, width, height);
  return true;
}

} // namespace vez::toolkit
