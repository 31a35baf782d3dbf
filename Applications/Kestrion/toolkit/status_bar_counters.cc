/*
 * Turns the counters of a data source into tray items in two stages: a pure refresh updates one
 * item per position, then each item is compared with what was last recorded for it and only
 * differences go further. Items and their icons and menus sit in parallel vectors matched by
 * index. Both only grow, so an index captured by a menu or icon callback stays valid. The setters
 * lead into the same update, and callbacks look their counter up again when they run.
 */
#include "status_bar_counters.h"

#include <foundation/user_defaults.h>

#include <QtCore/QTimer>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include <algorithm>

namespace vez::toolkit::tray_counters {

void refresh(std::vector<item_t>& items, std::vector<counter_t> const& counters, bool show_zero_counts)
{
  // One flag per item, true until a counter claims it. New items append a false flag, which keeps
  // both vectors the same length.
  std::vector<bool> stale(items.size(), true);
  // The decrement sits in the test because the index is unsigned: three counters give 2, 1, 0, and
  // an empty list gives no pass. If counters 0 and 2 share a position, 2 writes first and 0 then
  // overwrites title, visibility and owner.
  for(std::size_t i = counters.size(); i-- > 0;) {
    counter_t const& counter = counters[i];
    auto found = std::find_if(items.begin(), items.end(), [&](item_t const& item) { return item.position == counter.position; });
    if(found == items.end()) {
      items.push_back(item_t{ counter.position, counter.color });
      stale.push_back(false);
      // Appending may reallocate the vector, so the iterator is taken afresh.
      found = items.end() - 1;
    }
    stale[std::size_t(found - items.begin())] = false;
    found->visible = counter.count > 0 || show_zero_counts;
    found->dimmed = counter.count == 0;
    found->title = QString::number(counter.count);
    found->counter = int(i);
  }
  for(std::size_t i = 0; i < items.size(); ++i) {
    // Unclaimed items stay in place, since erasing one would shift the indices that menus and
    // icons rely on. Owner -1 leaves the menu empty.
    if(stale[i]) {
      items[i].visible = false;
      items[i].counter = -1;
    }
  }
}

QImage paint(item_t const& item, int side, qreal device_pixel_ratio)
{
  // The image is sized in physical pixels and drawn in logical ones: side 22 at ratio 2 gives 44
  // by 44 pixels, while the painter still works in 0 to 22.
  QImage image(QSize(side, side) * device_pixel_ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(device_pixel_ratio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  if(item.dimmed)
    painter.setOpacity(0.5);
  // The tray's background is the panel's and unknown here: the number sits
  // white on a pill of the counter's colour so it reads on any panel.
  QRectF const pill = QRectF(0, 0, side, side).adjusted(0.5, side * 0.18, -0.5, -side * 0.18);
  painter.setPen(Qt::NoPen);
  painter.setBrush(item.color.isValid() ? item.color : QColor(Qt::gray));
  painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
  QFont font = QGuiApplication::font();
  font.setBold(true);
  font.setPixelSize(std::max(6, int(pill.height() * 0.72)));
  // Wide numbers get a smaller face rather than being cut.
  for(int guard = 0; guard < 8; ++guard) {
    // Shrinks one pixel at a time until the number leaves 3 units of width free or the face is
    // down to 6 pixels.
    if(QFontMetricsF(font).horizontalAdvance(item.title) <= pill.width() - 3 || font.pixelSize() <= 6)
      break;
    font.setPixelSize(font.pixelSize() - 1);
  }
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(pill, Qt::AlignCenter, item.title);
  return image;
}

} // namespace vez::toolkit::tray_counters

using namespace vez::toolkit;

struct VezStatusBarCountersController::shown_t {
  std::unique_ptr<QSystemTrayIcon> icon;
  std::unique_ptr<QMenu> menu;
  std::optional<tray_counters::item_t> painted; // what the icon shows now
};

VezStatusBarCountersController& VezStatusBarCountersController::shared()
{
  // Allocated once and never deleted, so no static destructor tears down icons and menus after the
  // application object has gone.
  static VezStatusBarCountersController* const instance = new VezStatusBarCountersController;
  return *instance;
}

namespace {

std::optional<bool>& always_slot()
{
  static std::optional<bool> always;
  return always;
}

} // namespace

bool VezStatusBarCountersController::always_show_zero_counts()
{
  std::optional<bool>& always = always_slot();
  if(!always)
    always = vez::defaults::get_bool("KsStatusBarShowZeroCounts");
  return *always;
}

void VezStatusBarCountersController::forget_always_show_zero_counts()
{
  always_slot().reset();
}

VezStatusBarCountersController::VezStatusBarCountersController()
  : _show_zero(always_show_zero_counts()), _tray(QSystemTrayIcon::isSystemTrayAvailable())
{
}

VezStatusBarCountersController::~VezStatusBarCountersController() = default;

void VezStatusBarCountersController::set_data_source(data_source_t source)
{
  _source = std::move(source);
  did_update_counter();
}

void VezStatusBarCountersController::set_show_zero_counts(bool show)
{
  if(always_show_zero_counts() || show == _show_zero)
    return;
  _show_zero = show;
  did_update_counter();
}

void VezStatusBarCountersController::did_update_counter()
{
  if(!_source)
    return;
  // Replaced before the refresh because each item's owner is an index into exactly this vector.
  _counters = _source();
  tray_counters::refresh(_items, _counters, _show_zero || always_show_zero_counts());
  while(_shown.size() < _items.size())
    _shown.push_back(std::make_unique<shown_t>());
  for(std::size_t i = 0; i < _items.size(); ++i)
    show_item(i);
}

void VezStatusBarCountersController::show_item(std::size_t index)
{
  tray_counters::item_t const& item = _items[index];
  shown_t& shown = *_shown[index];
  // The comparison covers the owner index and visibility too, so a counter that merely moved in
  // the list still gets past this point.
  if(shown.painted && *shown.painted == item)
    return;
  // Only title and dimming can change the picture, as an item's colour is fixed when it is made.
  // Other changes update the tooltip and visibility without repainting.
  bool const look_changed = !shown.painted || shown.painted->title != item.title || shown.painted->dimmed != item.dimmed;
  if(look_changed && (item.visible || shown.painted))
    ++_paints;
  if(!shown.menu) {
    shown.menu = std::make_unique<QMenu>();
    shown.menu->setAccessibleName(QStringLiteral("Counter"));
    // Filled at opening time from the current counters, so the menu follows whichever counter owns
    // the item then.
    connect(shown.menu.get(), &QMenu::aboutToShow, this, [this, index] {
      shown_t& shown = *_shown[index];
      shown.menu->clear();
      int const owner = _items[index].counter;
      if(owner >= 0 && std::size_t(owner) < _counters.size() && _counters[std::size_t(owner)].fill_menu)
        _counters[std::size_t(owner)].fill_menu(shown.menu.get());
    });
  }
  if(!_tray) {
    // Recorded without a tray as well, so an unchanged item returns early next time.
    shown.painted = item;
    return;
  }
  if(!shown.icon) {
    shown.icon = std::make_unique<QSystemTrayIcon>();
    // The icon does not take ownership of the menu; shown_t holds both.
    shown.icon->setContextMenu(shown.menu.get());
    connect(shown.icon.get(), &QSystemTrayIcon::activated, this, [this, index](QSystemTrayIcon::ActivationReason reason) {
      if(reason == QSystemTrayIcon::Trigger)
        _shown[index]->menu->popup(QCursor::pos());
    });
  }
  if(look_changed) {
    qreal const ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1;
    shown.icon->setIcon(QIcon(QPixmap::fromImage(tray_counters::paint(item, 22, ratio))));
  }
  int const owner = item.counter;
  QString const name = owner >= 0 ? _counters[std::size_t(owner)].name : QString();
  shown.icon->setToolTip(name.isEmpty() ? item.title : QStringLiteral("%1: %2").arg(name, item.title));
  shown.icon->setVisible(item.visible);
  shown.painted = item;
}

QMenu* VezStatusBarCountersController::menu(std::size_t index) const
{
  return index < _shown.size() ? _shown[index]->menu.get() : nullptr;
}

void VezStatusBarCountersController::pop_up_status_item_menu(int)
{
  // Icons exist only where there is a tray, so without one nothing pops up.
  if(_shown.empty() || !_shown.front()->icon)
    return;
  QTimer::singleShot(0, this, [this] {
    if(!_shown.empty() && _shown.front()->menu)
      _shown.front()->menu->popup(QCursor::pos());
  });
}
