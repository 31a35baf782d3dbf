/*
 * Keeps one process-wide factor for animation lengths and tells from Qt's platform name whether
 * windows can be placed.
 */
#include "animation.h"

#include <QtGui/QGuiApplication>

#include <algorithm>
#include <cmath>

namespace vez::toolkit {
namespace {

double scale_factor = 1.0;

} // namespace

void set_animation_scale(double scale)
{
  // NaN and infinity become 1, negatives 0.
  scale_factor = std::isfinite(scale) ? std::max(0.0, scale) : 1.0;
}

double animation_scale()
{
  return scale_factor;
}

int animation_duration(int milliseconds)
{
  // At scale 0.5, 25 gives 12.5, rounded to 13.
  return static_cast<int>(std::lround(std::max(0, milliseconds) * scale_factor));
}

bool can_place_windows()
{
  return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

} // namespace vez::toolkit
