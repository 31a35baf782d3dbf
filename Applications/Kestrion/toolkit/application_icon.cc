#include "application_icon.h"

#include <foundation/user_defaults.h>

#include <QtCore/QCoreApplication>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <cmath>
#include <utility>

namespace vez::toolkit::icon_counters {

bool at_top(QString const& position)
{
  return position.startsWith(QLatin1String("top"));
}

bool at_right(QString const& position)
{
  return position.endsWith(QLatin1String("Right"));
}

QRectF badge_rect(QSizeF icon, QSizeF text, QString const& position, bool old_style)
{
  float const margin_x = old_style ? 14 : 16, margin_y = old_style ? 15 : 17;
  float const h = float(text.height()) + margin_y;
  float const w = std::max(float(text.width()) + margin_x, h);
  double const x = at_right(position) ? icon.width() - w : 0;
  double const y = at_top(position) ? 0 : icon.height() - h;
  return QRectF(x, y, w, h);
}

plan_t plan(std::vector<counter_t> const& counters, bool use_standard_label)
{
  bool const standard = (counters.size() == 1 && counters.front().position == QLatin1String("topRight")) || use_standard_label;
  plan_t result;
  bool taken = false;
  if(!standard) {
    result.painted = counters;
    return result;
  }
  // The launcher has one badge: the first top-right counter takes it, and
  // later top-right counters are painted as usual.
  for(counter_t const& counter : counters) {
    if(!taken && counter.position == QLatin1String("topRight")) {
      if(counter.count > 0)
        result.launcher_count = counter.count;
      else
        result.launcher_count = std::optional<std::uint64_t>();
      taken = true;
      continue;
    }
    result.painted.push_back(counter);
  }
  return result;
}

QFont counter_font(double points)
{
  QFont font = QGuiApplication::font();
  font.setPointSizeF(points > 0 ? points : 26);
  font.setBold(true);
  return font;
}

namespace {

// The font at `scale` of its size, whichever way the size was given.
QFont scaled_font(QFont font, double scale)
{
  if(scale == 1)
    return font;
  if(font.pointSizeF() > 0)
    font.setPointSizeF(font.pointSizeF() * scale);
  else
    font.setPixelSize(std::max(1, int(std::lround(font.pixelSize() * scale))));
  return font;
}

// Two badges at different corners closer than `gap`.
bool clash(placed_badge_t const& a, placed_badge_t const& b, double gap)
{
  bool const same_corner = at_top(a.position) == at_top(b.position) && at_right(a.position) == at_right(b.position);
  double const half = gap / 2;
  return !same_corner && a.rect.adjusted(-half, -half, half, half).intersects(b.rect.adjusted(-half, -half, half, half));
}

} // namespace

std::vector<placed_badge_t> layout(QSizeF icon, std::vector<counter_t> const& counters, bool show_zero_counts,
  QFont const& font, bool old_style, QPaintDevice const* device)
{
  // Apart by a little air that still shows when the icon is drawn small;
  // the font never shrinks to nothing (only a tiny icon gets that far).
  double const gap = std::max(2.0, icon.width() * 0.04);
  double const smallest = 0.1;
  std::vector<placed_badge_t> badges;
  std::vector<double> scales;
  auto const place = [&](placed_badge_t& badge, double scale) {
    badge.font = scaled_font(font, scale);
    QFontMetricsF const metrics = device ? QFontMetricsF(badge.font, device) : QFontMetricsF(badge.font);
    badge.rect = badge_rect(icon, QSizeF(metrics.horizontalAdvance(badge.text), metrics.height()), badge.position, old_style);
  };
  for(counter_t const& counter : counters) {
    if(counter.count == 0 && !show_zero_counts)
      continue;
    placed_badge_t badge { {}, {}, QString::number(counter.count), counter.position,
      counter.color.isValid() ? counter.color : QColor(Qt::red) };
    place(badge, 1);
    badges.push_back(std::move(badge));
    scales.push_back(1);
  }
  // Shrinking only ever moves badges away from each other, so one pass over
  // the pairs settles them all.
  std::vector<std::pair<std::size_t, std::size_t>> gave_way;
  for(std::size_t i = 0; i < badges.size(); ++i) {
    for(std::size_t j = i + 1; j < badges.size(); ++j) {
      if(!clash(badges[i], badges[j], gap))
        continue;
      placed_badge_t a = badges[i], b = badges[j];
      auto const clash_at = [&](double scale) {
        place(a, scale);
        place(b, scale);
        return clash(a, b, gap);
      };
      double fits = smallest, too_big = std::min(scales[i], scales[j]);
      if(!clash_at(fits)) {
        for(int step = 0; step < 12; ++step) {
          double const middle = (fits + too_big) / 2;
          (clash_at(middle) ? too_big : fits) = middle;
        }
      }
      scales[i] = scales[j] = fits;
      place(badges[i], fits);
      place(badges[j], fits);
      gave_way.emplace_back(i, j);
    }
  }
  // Badges that gave way to each other share one font, also when one of them
  // shrank further for a third (smaller still never makes a new overlap).
  for(std::size_t round = 0; round < badges.size(); ++round)
    for(auto const& [i, j] : gave_way)
      scales[i] = scales[j] = std::min(scales[i], scales[j]);
  for(std::size_t i = 0; i < badges.size(); ++i)
    if(scales[i] != 1)
      place(badges[i], scales[i]);
  // Still apart at the smallest font (a tiny icon): each badge keeps to its
  // half of the icon, across the edge the two share (left and right halves
  // for badges on one edge or diagonally apart, top and bottom for one side).
  for(std::size_t i = 0; i < badges.size(); ++i) {
    for(std::size_t j = i + 1; j < badges.size(); ++j) {
      if(!clash(badges[i], badges[j], gap))
        continue;
      bool const one_side = at_right(badges[i].position) == at_right(badges[j].position);
      for(placed_badge_t* badge : { &badges[i], &badges[j] }) {
        QRectF& rect = badge->rect;
        if(one_side) {
          double const h = std::min(rect.height(), icon.height() / 2 - gap / 2);
          rect = QRectF(rect.x(), at_top(badge->position) ? 0 : icon.height() - h, rect.width(), h);
        } else {
          double const w = std::min(rect.width(), icon.width() / 2 - gap / 2);
          rect = QRectF(at_right(badge->position) ? icon.width() - w : 0, rect.y(), w, rect.height());
        }
        badge->clipped = true;
      }
    }
  }
  return badges;
}

QImage paint(QImage const& base, std::vector<counter_t> const& counters, bool show_zero_counts, QFont const& font,
  bool old_style)
{
  QImage image = base.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QSizeF const icon = QSizeF(image.size()) / image.devicePixelRatio();
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  for(placed_badge_t const& placed : layout(icon, counters, show_zero_counts, font, old_style, &image)) {
    QFontMetricsF const metrics(placed.font, &image);
    QRectF const& badge = placed.rect;
    QSizeF const text_size(metrics.horizontalAdvance(placed.text), metrics.height());
    double const radius = std::min(badge.width(), badge.height()) / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(placed.color);
    painter.drawRoundedRect(badge, radius, radius);
    // Centred, each coordinate rounded, then one point lower.
    float const tx = std::round(float(badge.x() + badge.width() / 2 - text_size.width() / 2));
    float const ty = std::round(float(badge.y() + badge.height() / 2 - text_size.height() / 2)) + 1;
    painter.save();
    if(placed.clipped)
      painter.setClipRect(badge);
    painter.setFont(placed.font);
    painter.setPen(Qt::white);
    painter.drawText(QPointF(tx, ty + metrics.ascent()), placed.text);
    painter.restore();
  }
  return image;
}

} // namespace vez::toolkit::icon_counters

namespace {

using namespace vez::toolkit;

QImage base_icon()
{
  QIcon icon = QGuiApplication::windowIcon();
  if(icon.isNull())
    icon = QIcon::fromTheme(QStringLiteral("mail-client"), QIcon::fromTheme(QStringLiteral("internet-mail")));
  if(!icon.isNull())
    return icon.pixmap(QSize(128, 128)).toImage().scaled(128, 128);
  // No icon anywhere: a plain tile, so that counters still have something to
  // sit on.
  QImage image(128, 128, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x3478f6));
  painter.drawRoundedRect(QRectF(8, 8, 112, 112), 24, 24);
  painter.setBrush(Qt::white);
  painter.drawRect(QRectF(28, 40, 72, 48));
  painter.setPen(QPen(QColor(0x3478f6), 5));
  painter.drawPolyline(QPolygonF({ QPointF(30, 42), QPointF(64, 68), QPointF(98, 42) }));
  return image;
}

double font_points()
{
  std::optional<std::string> const text = vez::defaults::get_string("KsDockCounterFontSize");
  return text ? std::atof(text->c_str()) : 0;
}

} // namespace

VezApplicationIconController& VezApplicationIconController::shared()
{
  static VezApplicationIconController* const instance = new VezApplicationIconController;
  return *instance;
}

VezApplicationIconController::VezApplicationIconController()
  : _launcher(&VezApplicationIconController::send_launcher_update), _base(base_icon()), _icon(_base)
{
  if(QCoreApplication* const app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, &VezApplicationIconController::will_terminate);
}

void VezApplicationIconController::set_data_source(data_source_t source)
{
  _source = std::move(source);
  did_update_counter();
}

void VezApplicationIconController::set_show_zero_counts(bool show)
{
  _show_zero = show;
  did_update_counter();
}

void VezApplicationIconController::set_launcher_sink(launcher_sink_t sink)
{
  _launcher = std::move(sink);
}

void VezApplicationIconController::did_update_counter()
{
  if(!_source)
    return;
  icon_counters::plan_t next = icon_counters::plan(_source(), vez::defaults::get_bool("KsUseStandardBadgeLabel"));
  if(_shown && _shown_zero == _show_zero && *_shown == next)
    return;
  if(!_shown || _shown->launcher_count != next.launcher_count) {
    if(_launcher)
      _launcher(next.launcher_count);
  }
  // A number that moved only on the launcher leaves the icon as it is.
  if(!_shown || _shown_zero != _show_zero || _shown->painted != next.painted) {
    _icon = icon_counters::paint(_base, next.painted, _show_zero, icon_counters::counter_font(font_points()),
      vez::defaults::get_bool("KsUseOldStyleCounters"));
    ++_paints;
    if(qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
      QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(_icon)));
  }
  _shown = std::move(next);
  _shown_zero = _show_zero;
}

void VezApplicationIconController::will_terminate()
{
  // The plain icon and no launcher badge once the program is gone.
  if(_shown && _shown->launcher_count && _launcher)
    _launcher(std::nullopt);
  _source = nullptr;
  _shown.reset();
}

void VezApplicationIconController::send_launcher_update(std::optional<std::uint64_t> count)
{
  QDBusConnection bus = QDBusConnection::sessionBus();
  if(!bus.isConnected())
    return;
  QString desktop = QGuiApplication::desktopFileName();
  if(desktop.isEmpty())
    desktop = QStringLiteral("kestrion");
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/com/zorvath/Kestrion/LauncherEntry"),
    QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("count"), QVariant::fromValue<qint64>(qint64(count.value_or(0))));
  properties.insert(QStringLiteral("count-visible"), count.has_value());
  signal << QStringLiteral("application://%1.desktop").arg(desktop) << properties;
  bus.send(signal);
}
