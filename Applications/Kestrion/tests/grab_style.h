// The look every grab tool renders with: Qt's Fusion style, and with "dark"
// a dark palette of its own, since the offscreen platform has no desktop
// theme to follow.
#pragma once

#include <QtGui/QPainter>
#include <QtGui/QPalette>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyleFactory>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ks::grab {

inline QPalette dark_palette()
{
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(45, 45, 48));
  palette.setColor(QPalette::WindowText, QColor(230, 230, 230));
  palette.setColor(QPalette::Base, QColor(30, 30, 30));
  palette.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
  palette.setColor(QPalette::Text, QColor(230, 230, 230));
  palette.setColor(QPalette::Button, QColor(55, 55, 58));
  palette.setColor(QPalette::ButtonText, QColor(230, 230, 230));
  palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
  palette.setColor(QPalette::ToolTipBase, QColor(60, 60, 64));
  palette.setColor(QPalette::ToolTipText, QColor(230, 230, 230));
  palette.setColor(QPalette::Mid, QColor(90, 90, 94));
  palette.setColor(QPalette::Light, QColor(80, 80, 84));
  // The shades a style and our header fills draw edges and gradients with;
  // left at the light palette's they drew a light band over dark views.
  palette.setColor(QPalette::Midlight, QColor(68, 68, 72));
  palette.setColor(QPalette::Dark, QColor(35, 35, 38));
  palette.setColor(QPalette::Shadow, QColor(15, 15, 15));
  palette.setColor(QPalette::Link, QColor(100, 160, 255));
  for(auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, QColor(120, 120, 124));
  return palette;
}

// Checks the tool's arguments (printing `usage` when they are short) and
// picks Qt's offscreen platform unless another is asked for; call it before
// the QApplication is made.
inline bool start(int argc, char** argv, char const* usage)
{
  if(argc < 2)
  {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    return false;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  return true;
}

// `mode` is the tool's optional second argument ("dark" or none).
inline void use_style(char const* mode)
{
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  if(mode && std::strcmp(mode, "dark") == 0)
    QApplication::setPalette(dark_palette());
}

// The tests' grabs: the same look, dark with KS_GRAB_DARK=1. Returns the
// palette to put back when the test is done.
inline QPalette use_test_style()
{
  QPalette const previous = QApplication::palette();
  QApplication::setStyle(QStringLiteral("Fusion"));
  char const* dark = std::getenv("KS_GRAB_DARK");
  if(dark && *dark == '1')
    QApplication::setPalette(dark_palette());
  return previous;
}

// Two windows' grabs side by side on the desktop's background, as the user
// sees them.
inline QPixmap side_by_side(QPixmap const& left, QPixmap const& right)
{
  int const gap = 24;
  QSizeF const a = left.deviceIndependentSize(), b = right.deviceIndependentSize();
  qreal const ratio = left.devicePixelRatio();
  QPixmap beside(QSize(int((a.width() + b.width() + 3 * gap) * ratio), int((std::max(a.height(), b.height()) + 2 * gap) * ratio)));
  beside.setDevicePixelRatio(ratio);
  beside.fill(QApplication::palette().color(QPalette::Mid));
  QPainter painter(&beside);
  painter.drawPixmap(gap, gap, left);
  painter.drawPixmap(int(a.width()) + 2 * gap, gap, right);
  return beside;
}

} // namespace ks::grab
