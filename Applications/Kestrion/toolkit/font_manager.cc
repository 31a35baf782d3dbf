/*
 * Follows keyboard focus to the nearest font target and carries that target's font between user
 * defaults and the font dialog. A focus change enters at set_target(), which records the target
 * and, once the panel exists, has update() load its font there. In the other direction a choice in
 * the dialog goes to change_font(), which writes it to defaults and does not touch the view; views
 * redraw through VezFontTargetWatcher. The static readers need neither panel nor focus. The
 * application object has to exist before shared() is first called, since the constructor connects
 * to qApp.
 */
#include "font_manager.h"

#include "command_router.h"
#include "defaults_signals.h"
#include "font_panel.h"

#include <foundation/user_defaults.h>

#include <QtCore/QStringList>
#include <QtGui/QFontDatabase>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFontDialog>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cstdio>
#include <set>

namespace {

// A bad stored value is reported once per key and value, not at every redraw.
void warn_unreadable_font(std::string const& key, std::string const& value)
{
  static std::set<std::pair<std::string, std::string>> reported;
  if(reported.emplace(key, value).second)
    std::fprintf(stderr, "Warning: The font stored under %s is not a font; the default font is used.\n", key.c_str());
}

} // namespace

bool VezEqualFonts(QFont const& a, QFont const& b)
{
  // Compares the form that change_font() stores, so a difference that the stored text cannot
  // express does not count.
  return a.toString() == b.toString();
}

VezFontManager& VezFontManager::shared()
{
  // Lives as long as the process: the dialog it owns is a window, which must
  // not be deleted after the application object has gone.
  static VezFontManager* instance = new VezFontManager;
  return *instance;
}

VezFontManager::VezFontManager()
{
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    // A null widget means that no widget has focus now; the last target stays. Focus inside the
    // font panel keeps it too, because set_target() finds no target among the panel's widgets.
    if(now)
      set_target(now);
  });
}

VezFontManager::~VezFontManager() = default;

std::optional<QFont> VezFontManager::font_from_string(std::string const& text)
{
  QString const stored = QString::fromStdString(text);
  QStringList const fields = stored.split(QLatin1Char(','));
  // A family and a size at least; QFont::fromString() takes a lone word as
  // a family of the default size, which is no stored font.
  if(fields.size() < 2 || fields[0].trimmed().isEmpty())
    return std::nullopt;
  bool point_ok = false;
  bool pixel_ok = false;
  double const points = fields[1].toDouble(&point_ok);
  int const pixels = fields.size() > 2 ? fields[2].toInt(&pixel_ok) : 0;
  // Either size is enough here: "Serif,12,-1" passes on 12 points, "Serif,-1,16" on 16 pixels, and
  // "Serif,0,0" is refused. With two fields pixel_ok stays false and the point size decides.
  if(!(point_ok && points > 0) && !(pixel_ok && pixels > 0))
    return std::nullopt;
  QFont font;
  if(!font.fromString(stored))
    return std::nullopt;
  return font;
}

QFont VezFontManager::default_font_for_target(VezFontManagerTarget const& target)
{
  if(std::optional<QFont> font = target.default_font())
    return *font;
  return QApplication::font();
}

QFont VezFontManager::font_for_target(VezFontManagerTarget const& target)
{
  std::string const key = target.font_defaults_identifier();
  if(!key.empty()) {
    // The raw value is read so that one of another type can be told from an unset key: both end at
    // the default font, but only the first is reported.
    if(std::optional<plist::any_t> const value = vez::defaults::get(key)) {
      std::string const* text = std::get_if<std::string>(static_cast<plist::variant_t const*>(&*value));
      if(text) {
        if(std::optional<QFont> font = font_from_string(*text))
          return *font;
        warn_unreadable_font(key, *text);
      } else {
        warn_unreadable_font(key, "(not text)");
      }
    }
  }
  return default_font_for_target(target);
}

int VezFontManager::line_height_delta(std::string const& key)
{
  if(key.empty())
    return 0;
  std::optional<std::string> const text = vez::defaults::get_string(key);
  if(!text)
    return 0;
  bool ok = false;
  int const delta = QString::fromStdString(*text).toInt(&ok);
  // "25" gives 10 and "-3" stays -3, while "1.5" does not read as an integer and gives 0. The
  // limits match the range of the accessory's spin box.
  return ok ? std::clamp(delta, -10, 10) : 0;
}

void VezFontManager::set_target(QWidget* view)
{
  VezFontManagerTarget* found = nullptr;
  QWidget* found_widget = nullptr;
  for(QWidget* widget = view; widget && !found; widget = widget->parentWidget()) {
    if(auto* target = dynamic_cast<VezFontManagerTarget*>(widget)) {
      found = target;
      found_widget = widget;
    }
  }
  if(!found)
    return;
  std::string const identifier = found->font_defaults_identifier();
  // The key is compared as well as the widget, because one view may name a different key later.
  // Focus moving between children of the same target ends here and leaves the dialog alone.
  if(found_widget == _target_widget && identifier == _font_defaults_identifier)
    return;
  _font_defaults_identifier = identifier;
  _target = found;
  // This QPointer guards the raw _target beside it: once the widget is destroyed, target() gives
  // null instead of a dangling pointer. Both are set before update(), which reads them.
  _target_widget = found_widget;
  if(_panel)
    update();
  Q_EMIT target_changed();
}

VezFontPanel* VezFontManager::font_panel(bool create)
{
  if(!_panel && create) {
    _panel = new VezFontPanel;
    connect(_panel->dialog(), &QFontDialog::currentFontChanged, this, [this](QFont const& font) {
      if(!_updating)
        change_font(font);
    });
    connect(_panel->accessory(), &VezFontPanelAccessory::reset_requested, this, &VezFontManager::reset_font);
    // _panel has to be assigned by now: update() calls font_panel(true) itself and would otherwise
    // build panel after panel.
    update();
  }
  return _panel;
}

void VezFontManager::order_front_font_panel()
{
  VezFontPanel* panel = font_panel(true);
  panel->show();
  panel->raise();
}

void VezFontManager::update()
{
  VezFontPanel* panel = font_panel(true);
  _updating = true;
  std::string line_height_key;
  VezFontPanelAccessory* accessory = panel->accessory();
  if(VezFontManagerTarget* current = target()) {
    line_height_key = current->font_line_height_defaults_identifier();
    QFont const font = font_for_target(*current);
    panel->dialog()->setCurrentFont(font);
    // Goes by the font, not by whether a value is stored: a stored font equal to the default also
    // counts as the default and disables the reset button.
    accessory->set_default_font_selected(VezEqualFonts(font, default_font_for_target(*current)));
    QString const name = _target_widget->accessibleName();
    panel->setWindowTitle(name.isEmpty() ? tr("Fonts") : tr("Fonts: %1").arg(name));
  } else {
    accessory->set_default_font_selected(true);
    panel->setWindowTitle(tr("Fonts"));
  }
  accessory->set_line_height_key(line_height_key);
  _updating = false;
}

void VezFontManager::change_font(QFont const& font)
{
  VezFontManagerTarget* current = target();
  if(!current)
    return;
  vez::defaults::set(current->font_defaults_identifier(), plist::any_t(font.toString().toStdString()));
  // Only the reset button is brought in line here; a full update() would put the font back into
  // the dialog it has just come from.
  if(_panel)
    _panel->accessory()->set_default_font_selected(VezEqualFonts(font, default_font_for_target(*current)));
}

void VezFontManager::reset_font()
{
  VezFontManagerTarget* current = target();
  if(!current)
    return;
  vez::defaults::remove(current->font_defaults_identifier());
  if(_panel)
    update();
}

bool VezFontManager::default_font_selected() const
{
  return _panel ? _panel->accessory()->default_font_selected() : false;
}

void VezFontManager::register_commands(VezCommandTarget& target)
{
  shared(); // follows focus from now on
  target.register_command("orderFrontFontPanel:", {
    [] { shared().order_front_font_panel(); },
    [] { return shared().has_target(); }, {}, {}});
  target.register_command("resetFont:", {
    [] { shared().reset_font(); },
    [] { return shared().has_target() && !shared().default_font_selected(); }, {}, {}});
}

VezFontTargetWatcher::VezFontTargetWatcher(VezFontManagerTarget const& target, QObject* parent, std::function<void()> changed)
  : QObject(parent), _defaults(new VezUserDefaults(this))
{
  // The keys are read once, during construction, and the target is not kept. A target that later
  // names other keys needs a new watcher.
  _defaults->observe(target.font_defaults_identifier());
  if(std::string const line_height = target.font_line_height_defaults_identifier(); !line_height.empty())
    _defaults->observe(line_height);
  connect(_defaults, &VezUserDefaults::changed, this, [changed = std::move(changed)] { changed(); });
}

VezFontTargetWatcher::~VezFontTargetWatcher() = default;

// pixelSize() is -1 for a font sized in points, which is then converted: 12 points give 12 * 96 /
// 72 = 16 pixels.
std::pair<std::string, float> font_family_and_pixel_size(QFont const& font)
{
  // CSS pixels are 1/96 inch, points 1/72.
  float const pixels = font.pixelSize() > 0 ? static_cast<float>(font.pixelSize()) : static_cast<float>(font.pointSizeF() * 96.0 / 72.0);
  return {font.family().toStdString(), pixels};
}

namespace {

// Lets a bare defaults key pass through font_for_target(), with the same checks and fallback as a
// view's font.
class message_font_target_t final : public VezFontManagerTarget {
public:
  explicit message_font_target_t(std::string key) : _key(std::move(key)) { }
  std::string font_defaults_identifier() const override { return _key; }
  std::optional<QFont> default_font() const override
  {
    if(_key == "KsMessageViewFixedFont")
      return QFontDatabase::systemFont(QFontDatabase::FixedFont);
    return std::nullopt;
  }

private:
  std::string _key;
};

} // namespace

QFont message_view_font(std::string const& key)
{
  return VezFontManager::font_for_target(message_font_target_t(key));
}
