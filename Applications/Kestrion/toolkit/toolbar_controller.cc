/*
 * Builds a window's toolbar from its settings and the rows of toolbarItems.plist, and keeps the
 * buttons in step with what the window can do. An identifier becomes a spacer, a registered view,
 * a checkable button or a holder with segments; a change of the shown list makes the whole toolbar
 * anew. Views, titles, icons and menus come from registries looked up by name, and a view must be
 * registered before a toolbar using it is built. Presses go to the command router and are followed
 * by a validation, as are clicks and most keys in the window. Watches on stored defaults refresh
 * single items in place.
 */
#include "toolbar_controller.h"

#include "menu_item.h"
#include "resources.h"
#include "symbols.h"
#include "typed_dictionary.h"

#include <foundation/application.h>
#include <foundation/profiling_timer.h>
#include <foundation/user_defaults.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtGui/QActionGroup>
#include <QtGui/QGuiApplication>
#include <QtGui/QPixmap>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

// Settings and saved toolbar lists hold these strings, so changing one would stop existing lists
// from matching.
char const* const VezToolbarFlexibleSpaceItemIdentifier = "NSToolbarFlexibleSpaceItem";
char const* const VezToolbarSpaceItemIdentifier = "NSToolbarSpaceItem";
char const* const VezToolbarSeparatorItemIdentifier = "NSToolbarSeparatorItem";

namespace {

using vez::toolkit::dict::bool_for_key;
using vez::toolkit::dict::string_for_key;

std::string const toolbar_marker = "\xEF\xBF\xBF";

// This registry and the three below are local statics, made at first use. Code elsewhere can
// therefore register from its own static initializers without depending on the order in which
// source files are initialized.
std::map<std::string, VezToolbarViewFactory>& toolbar_views()
{
  static std::map<std::string, VezToolbarViewFactory> views;
  return views;
}

std::map<std::string, VezToolbarTitleFormatter>& title_formatters()
{
  static std::map<std::string, VezToolbarTitleFormatter> formatters;
  return formatters;
}

std::map<std::string, VezToolbarImageFormatter>& image_formatters()
{
  static std::map<std::string, VezToolbarImageFormatter> formatters;
  return formatters;
}

std::map<std::string, VezToolbarMenuFiller>& menu_fillers()
{
  static std::map<std::string, VezToolbarMenuFiller> fillers;
  return fillers;
}

bool is_spacer(std::string const& identifier)
{
  return identifier == VezToolbarFlexibleSpaceItemIdentifier || identifier == VezToolbarSpaceItemIdentifier ||
         identifier == VezToolbarSeparatorItemIdentifier;
}

// Keeps the order and silently drops values that are not strings. A missing array gives an empty
// list, so callers that must tell missing from empty check for the key themselves.
std::vector<std::string> strings(std::optional<plist::array_t> const& array)
{
  std::vector<std::string> result;
  if(array) {
    for(plist::any_t const& value : *array) {
      if(value.index() == plist::kind_string)
        result.push_back(std::get<std::string>(value));
    }
  }
  return result;
}

// The row's title for people: the palette label, the label, the identifier.
QString item_title(std::string const& identifier)
{
  // Spacers are answered first because they are known by identifier alone and need no row in the
  // catalogue.
  if(identifier == VezToolbarFlexibleSpaceItemIdentifier)
    return QStringLiteral("Flexible Space");
  if(identifier == VezToolbarSpaceItemIdentifier)
    return QStringLiteral("Space");
  if(identifier == VezToolbarSeparatorItemIdentifier)
    return QStringLiteral("Separator");
  std::optional<plist::dictionary_t> row = SettingsForItemIdentifier(identifier);
  if(!row)
    return QString::fromStdString(identifier);
  QString title = string_for_key(*row, "paletteLabel");
  if(title.isEmpty())
    title = string_for_key(*row, "label");
  return title.isEmpty() ? QString::fromStdString(identifier) : title;
}

QIcon item_icon(plist::dictionary_t const& row)
{
  QString const symbol = string_for_key(row, "symbol");
  QIcon off = symbol.isEmpty() ? QIcon() : vez::toolkit::icon_for_symbol(symbol.toStdString());
  QString const enabled_symbol = string_for_key(row, "enabledSymbol");
  if(enabled_symbol.isEmpty())
    return off;
  QIcon const on = vez::toolkit::icon_for_symbol(enabled_symbol.toStdString());
  // When only one of the two symbols gives an icon, that one serves for both states.
  if(on.isNull() || off.isNull())
    return on.isNull() ? off : on;
  // One icon that shows the on symbol while the button is checked.
  QIcon both;
  // Several sizes are stored because an icon made of pixmaps scales them down but not up.
  for(int size : { 16, 24, 32, 48 }) {
    both.addPixmap(off.pixmap(size), QIcon::Normal, QIcon::Off);
    both.addPixmap(on.pixmap(size), QIcon::Normal, QIcon::On);
  }
  return both;
}

// "KsUseOldToolbar": segments show their labels, at their natural widths.
// Read at the first segmented item and kept for the process.
std::optional<bool>& text_only_segments()
{
  static std::optional<bool> text_only;
  return text_only;
}

bool use_text_only_segments()
{
  if(!text_only_segments())
    text_only_segments() = vez::defaults::get_bool("KsUseOldToolbar");
  return *text_only_segments();
}

// A segment's resource image ("image") and the size it is shown at: at
// most 19 points high, then scaled to "KsToolbarIconHeight" when that is
// set, the aspect ratio kept. Nothing when the row names no image that
// exists; the segment then shows its label.
std::optional<std::pair<QIcon, QSize>> segment_resource_image(plist::dictionary_t const& row)
{
  std::string const name = string_for_key(row, "image").toStdString();
  if(name.empty())
    return std::nullopt;
  QImage const image = vez::toolkit::resources::image(name);
  if(image.isNull() || image.height() <= 0)
    return std::nullopt;
  QSizeF size = image.size();
  // An image of 60 by 38 becomes 30 by 19 here. With "KsToolbarIconHeight" at 24 it then becomes
  // about 37.9 by 24, which is returned rounded as 38 by 24. Smaller images keep their size unless
  // the default is set.
  if(size.height() > 19)
    size = QSizeF(size.width() * 19 / size.height(), 19);
  if(std::optional<plist::any_t> const wanted = vez::defaults::get("KsToolbarIconHeight")) {
    // The value is wrapped in a dictionary of one entry so that the common reader does the
    // conversion to a number. A result of zero or less leaves the size as it was.
    double const height = vez::toolkit::dict::float_for_key(plist::dictionary_t{ { "height", *wanted } }, "height");
    if(height > 0)
      size = QSizeF(size.width() * height / size.height(), height);
  }
  // Icons never grow their pixmaps: the image is scaled here, sharp on
  // the screen's pixels.
  qreal const ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  // The aspect ratio is already in the computed size, so it is not applied a second time. At a
  // pixel ratio of 2, a size of 30 by 19 gives a pixmap of 60 by 38 pixels that still measures 30
  // by 19 in the layout.
  QPixmap pixmap = QPixmap::fromImage(image.scaled((QSizeF(size) * ratio).toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  pixmap.setDevicePixelRatio(ratio);
  QIcon icon(pixmap);
  // An image whose name ends in "Template" is marked as a mask, meaning that its shape counts and
  // its colours may be replaced. The name must be longer than the suffix itself.
  if(name.size() > 8 && name.compare(name.size() - 8, 8, "Template") == 0)
    icon.setIsMask(true);
  return std::make_pair(icon, size.toSize());
}

// The icon of a row in the customisation list: the item's, the first
// segment's for a group, else an empty one so every title lines up.
QIcon palette_icon(std::string const& identifier)
{
  QIcon icon;
  if(std::optional<plist::dictionary_t> row = SettingsForItemIdentifier(identifier)) {
    icon = item_icon(*row);
    std::vector<std::string> const segments = strings(vez::toolkit::dict::array_for_key(*row, "segmentedItems"));
    if(icon.isNull() && !segments.empty()) {
      if(std::optional<plist::dictionary_t> first = SettingsForItemIdentifier(segments.front()))
        icon = item_icon(*first);
    }
  }
  if(icon.isNull()) {
    QPixmap blank(20, 20);
    blank.fill(Qt::transparent);
    icon = QIcon(blank);
  }
  return icon;
}

} // namespace

// ---------------------------------------------------------------------------
// Catalogue

VezToolbarItemsManager::VezToolbarItemsManager()
{
  std::string const path = vez::application_t::resources("toolbarItems.plist");
  // This value stands for a resource that was not found. The catalogue then stays empty, lookups
  // give no row, and toolbars come out with nothing but their spacers.
  if(path == toolbar_marker) {
    std::fprintf(stderr, "Error: Unable to find resource 'toolbarItems'\n");
    return;
  }
  load(path);
}

VezToolbarItemsManager& VezToolbarItemsManager::sharedInstance()
{
  // Made at the first lookup, which is when the catalogue is read from disk. Later lookups use the
  // rows in memory.
  static VezToolbarItemsManager manager;
  return manager;
}

void VezToolbarItemsManager::load(std::string const& path)
{
  // Cleared before anything can fail, so a failed load leaves an empty catalogue and not the rows
  // of an earlier one.
  _items.clear();
  if(path.empty())
    return;
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  // The file stream tests false when opening failed; copying out of its buffer does not change its
  // state. A file that cannot be opened and one that cannot be parsed thus end in the same
  // message.
  std::optional<plist::any_t> value = file ? plist::try_parse(bytes.str()) : std::nullopt;
  if(!value || value->index() != plist::kind_dictionary) {
    std::fprintf(stderr, "Error: Unable to parse file at '%s'\n", path.c_str());
    return;
  }
  if(auto items = vez::toolkit::dict::dictionary_for_key(std::get<plist::dictionary_t>(*value), "toolbarItems"))
    _items = std::move(*items);
}

std::optional<plist::dictionary_t> SettingsForItemIdentifier(std::string const& identifier)
{
  return vez::toolkit::dict::dictionary_for_key(VezToolbarItemsManager::sharedInstance().toolbar_items(), identifier);
}

void VezRegisterToolbarView(std::string const& name, VezToolbarViewFactory factory)
{
  // A second registration under the same name replaces the first. This holds for the other three
  // registries too.
  toolbar_views()[name] = std::move(factory);
}

void VezRegisterToolbarTitleFormatter(std::string const& name, VezToolbarTitleFormatter formatter)
{
  title_formatters()[name] = std::move(formatter);
}

void VezRegisterToolbarImageFormatter(std::string const& name, VezToolbarImageFormatter formatter)
{
  image_formatters()[name] = std::move(formatter);
}

void VezRegisterToolbarMenuFiller(std::string const& name, VezToolbarMenuFiller filler)
{
  menu_fillers()[name] = std::move(filler);
}

namespace {

// Builds the defaults key for an item by capitalizing each "toggle" in the identifier and adding
// prefix and suffix. "toggleRead" with "List" gives "KsToggleReadList". Nothing else is
// capitalized, so "archive" gives "KsarchiveList". Stored values are found by these exact keys.
std::string value_key(std::string const& identifier, char const* suffix)
{
  std::string name = identifier;
  for(std::size_t at = name.find("toggle"); at != std::string::npos; at = name.find("toggle", at + 6))
    name[at] = 'T';
  return "Ks" + name + suffix;
}

} // namespace

std::string VezToolbarDefaultValueKey(std::string const& identifier)
{
  return value_key(identifier, "DefaultValue");
}

std::string VezToolbarListKey(std::string const& identifier)
{
  return value_key(identifier, "List");
}

// Follows an item's remembered value while the item is shown.
class VezToolbarValueWatch {
public:
  // The argument of the callback is ignored: the apply functions passed in read the stored value
  // themselves, which lets the same function serve for the first display and for later changes.
  VezToolbarValueWatch(std::string const& key, std::function<void()> apply)
    : _observation(key, [apply = std::move(apply)](std::string const&) { apply(); })
  {
  }

private:
  // Held as a member so that it is released together with the watch, which rebuild does by
  // clearing _watches.
  vez::defaults::observation_t _observation;
};

// ---------------------------------------------------------------------------
// Controller

VezToolbarController::VezToolbarController(plist::dictionary_t settings, VezCommandRouter const* router)
  : _settings(std::move(settings)), _router(router)
{
  QString const type = string_for_key(_settings, "type");
  // Only the first letter ends up in upper case: "mailViewer" becomes "Mailviewer". The result is
  // also part of the key under which the user's arrangement is saved, so a different spelling rule
  // here would lose saved arrangements.
  _identifier = type.isEmpty() ? "Toolbar" : type.left(1).toUpper().toStdString() + type.mid(1).toLower().toStdString();
  // The presence of the key decides, whatever it holds. Without it the saved arrangement is not
  // read and the customisation dialog does not open.
  _customizable = _settings.count("allowedIdentifiers") != 0;
  _toolbar = new QToolBar;
  _toolbar->setObjectName(QString::fromStdString(_identifier));
  _toolbar->setAccessibleName(QStringLiteral("Toolbar"));
  _toolbar->setMovable(false);
  _toolbar->setFloatable(false);
  _toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  _toolbar->setIconSize(QSize(20, 20));
  _toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
  // The button that shows the items a narrow window leaves no room for
  // (the search field among them) is no Tab stop in Qt: the keyboard could
  // not reach those items at all.
  for(QToolButton* const more : _toolbar->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
    if(more->inherits("QToolBarExtension")) {
      more->setFocusPolicy(Qt::TabFocus);
      more->setAccessibleName(QStringLiteral("More Toolbar Items"));
      more->setToolTip(QStringLiteral("More toolbar items"));
    }
  // Clicks and keys arrive at widgets all over the window, so the filter sits on the application;
  // eventFilter narrows them down to the toolbar's own window.
  if(QCoreApplication* const application = QCoreApplication::instance())
    application->installEventFilter(this);

  // These functions test _toolbar each time they run, because the window that took the toolbar may
  // have destroyed it by then.
  register_command("runToolbarCustomizationPalette:", { [this] { run_customization_dialog(_toolbar ? _toolbar->window() : nullptr); },
    [this] { return _customizable && _toolbar && _toolbar->isVisible(); }, {}, {} });
  register_command("toggleToolbarShown:", { [this] { if(_toolbar) _toolbar->setVisible(!_toolbar->isVisible()); }, {},
    [this] { return _toolbar && _toolbar->isVisible() ? QStringLiteral("Hide Toolbar") : QStringLiteral("Show Toolbar"); }, {} });

  // A saved list wins over the defaults even when it is empty, so a toolbar the user has emptied
  // stays empty. The list is applied without saving, which means that opening a window does not
  // write to the defaults.
  std::vector<std::string> shown = default_identifiers();
  if(_customizable) {
    if(auto saved = saved_identifiers())
      shown = *saved;
  }
  set_item_identifiers(shown, false);
}

VezToolbarController::~VezToolbarController()
{
  // The toolbar belongs to its window once added; a toolbar never placed
  // goes with us.
  if(_toolbar && !_toolbar->parent())
    delete _toolbar;
}

std::vector<std::string> VezToolbarController::allowed_identifiers() const
{
  if(!_settings.count("allowedIdentifiers")) {
    std::fprintf(stderr, "Error: No 'allowedIdentifiers' specified in settings file\n");
    return {};
  }
  return strings(vez::toolkit::dict::array_for_key(_settings, "allowedIdentifiers"));
}

std::vector<std::string> VezToolbarController::default_identifiers() const
{
  // An empty default list is respected; only a missing key falls back to the allowed items. With
  // neither key present, an error is printed and the toolbar is empty.
  if(_settings.count("defaultIdentifiers"))
    return strings(vez::toolkit::dict::array_for_key(_settings, "defaultIdentifiers"));
  return allowed_identifiers();
}

bool VezToolbarController::is_toolbar_item_available(std::string const& identifier) const
{
  // After a rebuild, _shown holds only the items that could be made, so an item without a row or
  // with an unknown view counts as not available.
  return std::find(_shown.begin(), _shown.end(), identifier) != _shown.end();
}

std::vector<QAction*> VezToolbarController::actions_for_item(std::string const& identifier) const
{
  auto const it = _actions.find(identifier);
  return it == _actions.end() ? std::vector<QAction*>() : it->second;
}

std::string VezToolbarController::defaults_key() const
{
  return "KsToolbar Configuration " + _identifier;
}

std::optional<std::vector<std::string>> VezToolbarController::saved_identifiers() const
{
  std::optional<plist::any_t> saved = vez::defaults::get(defaults_key());
  if(!saved)
    return std::nullopt;
  if(saved->index() != plist::kind_array) {
    std::fprintf(stderr, "Warning: %s is no list of toolbar items; the toolbar shows its default items\n", defaults_key().c_str());
    return std::nullopt;
  }
  // Only items the toolbar still allows come back, each once: a list
  // written by hand may name one twice, and an item is one control (a
  // second search field would be a second of everything it keeps). Spaces
  // repeat as they please.
  std::vector<std::string> const allowed = strings(vez::toolkit::dict::array_for_key(_settings, "allowedIdentifiers"));
  std::vector<std::string> result;
  std::set<std::string> taken;
  std::set<std::string> reported;
  // With a, b and c allowed, a saved list of b, space, b, x, space gives b, space, space. The
  // second b is warned about, once however often it is repeated, and x is dropped without a word.
  for(std::string const& identifier : strings(std::get<plist::array_t>(*saved))) {
    if(!is_spacer(identifier) && std::find(allowed.begin(), allowed.end(), identifier) == allowed.end())
      continue;
    if(!is_spacer(identifier) && !taken.insert(identifier).second) {
      if(reported.insert(identifier).second)
        std::fprintf(stderr, "Warning: %s lists the toolbar item “%s” more than once; it is shown once, where it is listed first\n",
          defaults_key().c_str(), identifier.c_str());
      continue;
    }
    result.push_back(identifier);
  }
  return result;
}

void VezToolbarController::set_item_identifiers(std::vector<std::string> const& identifiers, bool save)
{
  _shown = identifiers;
  // The list is saved as it was asked for, before rebuild drops what it cannot make. An item whose
  // view is not registered at the moment thus keeps its place in the saved arrangement.
  if(save) {
    plist::array_t array;
    for(std::string const& identifier : identifiers)
      array.emplace_back(identifier);
    vez::defaults::set(defaults_key(), array);
  }
  rebuild();
}

void VezToolbarController::rebuild()
{
  // QToolBar::clear() takes actions off the bar without deleting them. Those made with the toolbar
  // as owner are gathered here and deleted by hand. Segment actions belong to their holder or
  // button and go when the holder is deleted below; deleting them here as well would free them
  // twice.
  std::vector<QAction*> owned;
  for(auto& [identifier, actions] : _actions) {
    for(QAction* action : actions) {
      if(action->parent() == _toolbar)
        owned.push_back(action);
    }
  }
  _toolbar->clear();
  for(QAction* action : owned)
    delete action;
  for(auto& [identifier, widget] : _hosted)
    delete widget;
  _hosted.clear();
  // The old watches go before new items are made, since add_item adds fresh ones for the same
  // keys.
  _watches.clear();
  _actions.clear();
  // Items that cannot be made (no row, an unknown view) are left out.
  std::vector<std::string> made;
  for(std::string const& identifier : _shown) {
    if(add_item(identifier))
      made.push_back(identifier);
  }
  // Replaced only after the loop, which is still walking over _shown.
  _shown = std::move(made);
  validate_visible_items();
}

// The owner decides how long the action lives: the toolbar for a checkable button, the holder for
// a segment. The selector is kept as the action's data, where validate_visible_items finds the
// command again.
QAction* VezToolbarController::make_action(std::string const& identifier, plist::dictionary_t const& row, QWidget* owner)
{
  auto* action = new QAction(owner);
  QString label = string_for_key(row, "label");
  if(label.isEmpty())
    label = QString::fromStdString(identifier);
  action->setText(label);
  QString const tool_tip = string_for_key(row, "toolTip");
  action->setToolTip(tool_tip.isEmpty() ? label : tool_tip);
  QIcon const icon = item_icon(row);
  if(!icon.isNull())
    action->setIcon(icon);
  QString const selector = string_for_key(row, "selector");
  action->setData(selector);
  if(row.count("enabledSymbol"))
    action->setCheckable(true);
  // An item without a selector, or a controller without a router, performs nothing when pressed.
  // Validation follows because the command may have changed what other items can do. The router is
  // not owned and must outlive its use here.
  QObject::connect(action, &QAction::triggered, this, [this, selector] {
    if(!selector.isEmpty() && _router)
      _router->perform(selector.toStdString());
    validate_visible_items();
  });
  return action;
}

// Returns whether the item was placed; rebuild forgets those that were not. The order of the tests
// matters: a row with both "viewController" and "enabledSymbol" becomes a view, and
// set_state_for_item goes by the same precedence.
bool VezToolbarController::add_item(std::string const& identifier)
{
  if(identifier == VezToolbarSeparatorItemIdentifier) {
    _toolbar->addSeparator();
    return true;
  }
  if(identifier == VezToolbarFlexibleSpaceItemIdentifier || identifier == VezToolbarSpaceItemIdentifier) {
    auto* space = new QWidget;
    if(identifier == VezToolbarFlexibleSpaceItemIdentifier)
      space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    else
      space->setFixedWidth(16);
    _toolbar->addWidget(space);
    // Spaces may repeat, so each needs a key of its own. The number is the count of hosted widgets
    // so far, which grows with each space: two in a row after two other widgets get #2 and #3.
    _hosted[identifier + "#" + std::to_string(_hosted.size())] = space;
    return true;
  }
  std::optional<plist::dictionary_t> row = SettingsForItemIdentifier(identifier);
  if(!row) {
    std::fprintf(stderr, "Warning: The toolbar item “%s” has no row in toolbarItems.plist\n", identifier.c_str());
    return false;
  }
  if(row->count("viewController")) {
    std::string const name = string_for_key(*row, "viewController").toStdString();
    auto const factory = toolbar_views().find(name);
    if(factory == toolbar_views().end()) {
      std::fprintf(stderr, "Warning: The toolbar item “%s” names an unknown view “%s”\n", identifier.c_str(), name.c_str());
      return false;
    }
    // Called again on each rebuild, after the previous widget was deleted. The factory must
    // therefore return a new widget every time, and not null, since the result is used at once.
    QWidget* view = factory->second();
    view->setToolTip(string_for_key(*row, "toolTip"));
    view->setAccessibleName(item_title(identifier));
    _toolbar->addWidget(view);
    _hosted[identifier] = view;
    return true;
  }
  if(row->count("enabledSymbol")) {
    QAction* action = make_action(identifier, *row, _toolbar);
    _toolbar->addAction(action);
    // The toolbar makes the button for an action itself, so it can be adjusted only after the
    // action was added.
    if(auto* button = qobject_cast<QToolButton*>(_toolbar->widgetForAction(action))) {
      button->setAccessibleName(action->text());
      button->setMinimumWidth(45);
      if(action->icon().isNull())
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    }
    _actions[identifier] = { action };
    return true;
  }
  // A segmented item: one button per segment, side by side.
  std::vector<std::string> segments = strings(vez::toolkit::dict::array_for_key(*row, "segmentedItems"));
  // An item without segments is treated as a group of one, itself, so both kinds share the code
  // below.
  bool const grouped = !segments.empty();
  if(!grouped)
    segments = { identifier };
  auto* holder = new QWidget;
  holder->setAccessibleName(item_title(identifier));
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(grouped ? 0 : 2);
  QActionGroup* group = nullptr;
  // In a toggle group, checking one segment unchecks the others. The group is a child of the
  // holder and goes with it.
  if(grouped && bool_for_key(*row, "isToggle")) {
    group = new QActionGroup(holder);
    group->setExclusive(true);
  }
  // The minimum for segments that show only an icon, raised when the icon plus 8 needs more. An
  // icon 20 wide needs 28, so an ordinary segment stays at 35 while a narrow one gets 28.
  int const width = bool_for_key(*row, "isNarrow") ? 23 : 35;
  std::vector<QAction*> actions;
  for(std::string const& segment : segments) {
    // The item's own row is reused for a group of one. A segment without a row is reported and
    // left out, and the remaining segments still appear.
    std::optional<plist::dictionary_t> segment_row = segment == identifier ? row : SettingsForItemIdentifier(segment);
    if(!segment_row) {
      std::fprintf(stderr, "Warning: The toolbar segment “%s” has no row in toolbarItems.plist\n", segment.c_str());
      continue;
    }
    QAction* action = make_action(segment, *segment_row, holder);
    QSize icon_size(20, 20);
    // The order of preference is label only when the default asks for it, then the symbol, then
    // the resource image, then the label again when neither image exists.
    if(use_text_only_segments())
      action->setIcon(QIcon());
    else if(action->icon().isNull()) {
      if(auto const image = segment_resource_image(*segment_row)) {
        action->setIcon(image->first);
        icon_size = image->second;
      }
    }
    if(group) {
      action->setCheckable(true);
      group->addAction(action);
    }
    auto* button = new QToolButton;
    // The button takes text, icon and tool tip from its action and follows later changes to them.
    // Formatters can therefore work on the action alone, and the icon must be settled before the
    // style is chosen below.
    button->setDefaultAction(action);
    button->setAutoRaise(!grouped);
    button->setIconSize(icon_size);
    button->setAccessibleName(action->text());
    button->setFocusPolicy(Qt::TabFocus);
    if(action->icon().isNull())
      button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    else if(!string_for_key(*segment_row, "titleSelector").isEmpty())
      button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon); // the value's title shows
    else
      button->setMinimumWidth(std::max(width, icon_size.width() + 8));
    layout->addWidget(button);
    actions.push_back(action);
  }
  // Must be stored before show_value_list runs, which looks up the item's first action here.
  _actions[identifier] = actions;
  if(!grouped) {
    // The menu segment goes in first; the value segments are later inserted by position and so end
    // up in front of it.
    add_menu_segment(*row, holder, layout);
    show_default_value(identifier, *row, actions);
    show_value_list(identifier, *row, holder, layout);
  }
  _toolbar->addWidget(holder);
  _hosted[identifier] = holder;
  return true;
}

void VezToolbarController::show_value_list(std::string const& identifier, plist::dictionary_t const& row, QWidget* holder, QHBoxLayout* layout)
{
  std::string const title_name = string_for_key(row, "titleSelector").toStdString();
  if(title_name.empty() || _actions[identifier].empty())
    return;
  // The function below is kept in a watch, so it may be called when the widgets are gone. The
  // guards turn to null then. The layout needs none of its own, as it lives and dies with the
  // holder.
  QPointer<QWidget> guard(holder);
  QPointer<QAction> first = _actions[identifier].front();
  QString const selector = string_for_key(row, "selector");
  std::string const key = VezToolbarListKey(identifier);
  auto apply = [this, guard, first, layout, identifier, key, title_name, selector] {
    if(!guard || !first)
      return;
    // findChildren returns a list of its own, so deleting buttons while walking over it is fine.
    // Each button takes its action along.
    for(QToolButton* old : guard->findChildren<QToolButton*>(QStringLiteral("valueSegment"), Qt::FindDirectChildrenOnly))
      delete old;
    std::vector<QAction*> actions{ first.data() };
    std::optional<plist::any_t> const stored = vez::defaults::get(key);
    // A missing value or one that is no array counts as an empty list, which brings the single
    // remembered value's segment back.
    plist::array_t const list = stored && stored->index() == plist::kind_array ? std::get<plist::array_t>(*stored) : plist::array_t{};
    // A list replaces the remembered value's segment: one segment per
    // value, in order, before the menu segment.
    auto const formatter = title_formatters().find(title_name);
    bool const listed = !list.empty() && formatter != title_formatters().end();
    QToolButton* first_button = nullptr;
    for(QToolButton* button : guard->findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly))
      if(button->defaultAction() == first)
        first_button = button;
    if(first_button)
      first_button->setVisible(!listed);
    if(listed) {
      actions.clear();
      // With the hidden first button at 0 and the menu at 1, the values a and b are inserted at 1
      // and 2, and the menu moves to 3.
      int at = first_button ? layout->indexOf(first_button) + 1 : 0;
      for(plist::any_t const& entry : list) {
        // An entry that is not a string is handed to the formatter as an empty value.
        std::string const value = entry.index() == plist::kind_string ? std::get<std::string>(entry) : std::string();
        QString title = formatter->second(value);
        if(title.isEmpty())
          title = QString::fromStdString(value);
        auto* button = new QToolButton;
        auto* action = new QAction(title, button); // goes with its segment
        action->setData(selector);
        action->setToolTip(first->toolTip());
        QObject::connect(action, &QAction::triggered, this, [this, value, selector] {
          if(selector.isEmpty() || !_router)
            return;
          // Set only while the command runs, so that the code performing it can learn which
          // segment was pressed. Cleared right afterwards, or a later command from elsewhere would
          // seem to carry this value.
          _sending_value = value;
          _router->perform(selector.toStdString());
          _sending_value.reset();
          validate_visible_items();
        });
        button->setObjectName(QStringLiteral("valueSegment"));
        button->setDefaultAction(action);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setAutoRaise(true);
        button->setFocusPolicy(Qt::TabFocus);
        button->setAccessibleName(title);
        layout->insertWidget(at++, button);
        actions.push_back(action);
      }
    }
    // The old value actions were deleted above, so the stored list must be replaced before
    // validation walks over it; it would otherwise touch freed actions. While a list shows, the
    // hidden first action is not among those validated.
    _actions[identifier] = actions;
    validate_visible_items();
  };
  // Run once for the value stored now, and again by the watch whenever the key changes.
  apply();
  _watches.push_back(std::make_unique<VezToolbarValueWatch>(key, apply));
}

void VezToolbarController::add_menu_segment(plist::dictionary_t const& row, QWidget* holder, QHBoxLayout* layout)
{
  QString const filler_name = string_for_key(row, "menuSelector");
  if(filler_name.isEmpty())
    return;
  // A press on this segment only opens its menu, filled anew each time.
  auto* button = new QToolButton;
  button->setPopupMode(QToolButton::InstantPopup);
  button->setArrowType(Qt::DownArrow);
  button->setAutoRaise(true);
  button->setFixedWidth(15);
  // The arrow is the whole segment; no second indicator in its corner.
  button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
  button->setAccessibleName(QStringLiteral("%1 menu").arg(holder->accessibleName()));
  auto* menu = new QMenu(button);
  std::string const name = filler_name.toStdString();
  QObject::connect(menu, &QMenu::aboutToShow, menu, [this, menu, name] {
    menu->clear();
    // Looked up when the menu opens and not when the toolbar is built, so a filler may be
    // registered later than the toolbar. A missing one is reported once and leaves the menu empty.
    auto const filler = menu_fillers().find(name);
    if(filler != menu_fillers().end()) {
      filler->second(menu);
      // Whatever the filler put in, each item is chosen by a letter too,
      // in the submenus it made as well.
      vez::toolkit::give_letters_throughout(menu);
    } else if(_reported.insert(name).second)
      std::fprintf(stderr, "Warning: No code fills the toolbar menu “%s”\n", name.c_str());
  });
  button->setMenu(menu);
  layout->addWidget(button);
}

void VezToolbarController::show_default_value(std::string const& identifier, plist::dictionary_t const& row, std::vector<QAction*> const& actions)
{
  std::string const image_name = string_for_key(row, "imageSelector").toStdString();
  std::string const title_name = string_for_key(row, "titleSelector").toStdString();
  // Values are shown only for items that name a formatter and have at least one segment. An item
  // with neither name gets no watch either.
  if((image_name.empty() && title_name.empty()) || actions.empty())
    return;
  QPointer<QAction> action = actions.front();
  std::string const key = VezToolbarDefaultValueKey(identifier);
  // An image formatter takes precedence: when the row names one, the title is left alone even if
  // that formatter is unknown. Without a stored value, or when the formatter returns a null icon
  // or title, the item keeps what it shows. An empty title that is not null does replace the
  // label.
  auto apply = [action, key, image_name, title_name] {
    std::optional<std::string> const value = vez::defaults::get_string(key);
    if(!action || !value)
      return;
    if(!image_name.empty()) {
      auto const formatter = image_formatters().find(image_name);
      if(formatter != image_formatters().end()) {
        QIcon const icon = formatter->second(*value);
        if(!icon.isNull())
          action->setIcon(icon);
      }
      return;
    }
    auto const formatter = title_formatters().find(title_name);
    if(formatter != title_formatters().end()) {
      QString const title = formatter->second(*value);
      if(!title.isNull())
        action->setText(title);
    }
  };
  apply();
  _watches.push_back(std::make_unique<VezToolbarValueWatch>(key, apply));
}

bool VezToolbarController::eventFilter(QObject* watched, QEvent* event)
{
  QEvent::Type const type = event->type();
  // These two events are the ones that commonly change a selection and with it what the commands
  // can do. The filter only looks on: it returns false throughout, so the events go on to their
  // widgets.
  if(type != QEvent::MouseButtonRelease && type != QEvent::KeyPress)
    return false;
  auto* const widget = qobject_cast<QWidget*>(watched);
  if(!widget || !_toolbar || !_toolbar->window() || widget->window() != _toolbar->window())
    return false;
  // Typing changes no selection, and a validation over a large one takes a
  // while (30 ms for 20,000 messages): every key of a search would pay it.
  bool const typing = type == QEvent::KeyPress &&
    (widget->inherits("QLineEdit") || widget->inherits("QTextEdit") || widget->inherits("QPlainTextEdit") || widget->inherits("QAbstractSpinBox"));
  if(!typing)
    validate_soon();
  return false;
}

// Gathers requests into one validation: ten events handled before the timer fires cause one pass.
// The wait is also needed because a filter sees an event before its widget does; validating at
// once would judge the state from before the click.
void VezToolbarController::validate_soon()
{
  if(_validation_pending)
    return;
  _validation_pending = true;
  QPointer<VezToolbarController> const self(this);
  QTimer::singleShot(0, this, [self] {
    if(!self)
      return;
    // Cleared before the validation, so that a request made while it runs is scheduled and not
    // lost.
    self->_validation_pending = false;
    self->validate_visible_items();
  });
}

void VezToolbarController::validate_visible_items()
{
  if(!_router)
    return;
  vez::timer_t const timer("validateVisibleItems");
  for(auto& [identifier, actions] : _actions) {
    for(QAction* action : actions) {
      std::string const command = action->data().toString().toStdString();
      // An action without a command has nothing that could perform it, so it stays disabled.
      if(command.empty()) {
        action->setEnabled(false);
        continue;
      }
      // The set remembers what was reported, so this warning appears once per command and not on
      // every validation. The action is passed to the router for validation all the same.
      if(!_router->target_for(command) && _reported.insert(command).second)
        std::fprintf(stderr, "Warning: The toolbar item “%s” sends “%s”, which nothing in this window performs\n",
          identifier.c_str(), command.c_str());
      _router->validate(action);
    }
  }
}

// Reaches only items with a hosted widget: registered views and segment holders. Checkable buttons
// are made by the toolbar and are not found here, nor does an item count that is currently hidden,
// for example for lack of room. The caller learns this from the false result.
bool VezToolbarController::focus_item(std::string const& identifier)
{
  if(!_toolbar || !_toolbar->isVisible())
    return false;
  auto const it = _hosted.find(identifier);
  if(it == _hosted.end() || !it->second->isVisible())
    return false;
  it->second->setFocus(Qt::ShortcutFocusReason);
  return true;
}

std::optional<std::size_t> VezToolbarController::index_of_item_identifier(std::string const& identifier) const
{
  auto const it = std::find(_shown.begin(), _shown.end(), identifier);
  if(it == _shown.end())
    return std::nullopt;
  return static_cast<std::size_t>(it - _shown.begin());
}

void VezToolbarController::insert_item_with_item_identifier(std::string const& identifier)
{
  // An item already shown is not added again. Otherwise it goes right after the first flexible
  // space: a, flexible space, b becomes a, flexible space, new item, b. A toolbar without a
  // flexible space is left unchanged. The change is not saved, so the user's own arrangement stays
  // as it was.
  if(index_of_item_identifier(identifier))
    return;
  std::optional<std::size_t> const space = index_of_item_identifier(VezToolbarFlexibleSpaceItemIdentifier);
  if(!space)
    return;
  std::vector<std::string> shown = _shown;
  shown.insert(shown.begin() + static_cast<std::ptrdiff_t>(*space + 1), identifier);
  set_item_identifiers(shown, false);
}

void VezToolbarController::remove_item_with_item_identifier(std::string const& identifier)
{
  std::optional<std::size_t> const index = index_of_item_identifier(identifier);
  if(!index)
    return;
  std::vector<std::string> shown = _shown;
  // Only the first occurrence goes, which matters for spaces, since they may appear several times.
  // This is not saved either.
  shown.erase(shown.begin() + static_cast<std::ptrdiff_t>(*index));
  set_item_identifiers(shown, false);
}

void VezToolbarController::set_state_for_item(bool on, std::string const& identifier)
{
  std::optional<plist::dictionary_t> const row = SettingsForItemIdentifier(identifier);
  // Applies to checkable buttons only, the rows that add_item turns into a single action with two
  // symbols.
  if(!row || !row->count("enabledSymbol") || row->count("viewController"))
    return;
  // setChecked does not emit triggered, so showing a state this way does not send the item's
  // command.
  for(QAction* action : actions_for_item(identifier))
    action->setChecked(on);
}

void VezToolbarController::run_customization_dialog(QWidget* parent)
{
  if(!_customizable)
    return;
  QDialog dialog(parent);
  dialog.setWindowTitle(QStringLiteral("Customize Toolbar"));
  dialog.setAccessibleName(QStringLiteral("Customize Toolbar"));
  auto* layout = new QVBoxLayout(&dialog);
  auto* explanation = new QLabel(QStringLiteral("Tick the items to show; drag them, or move them with the buttons, into order."));
  explanation->setWordWrap(true);
  layout->addWidget(explanation);
  auto* list = new QListWidget;
  list->setAccessibleName(QStringLiteral("Toolbar items"));
  list->setDragDropMode(QAbstractItemView::InternalMove);
  list->setIconSize(QSize(20, 20));
  list->setSpacing(1);
  explanation->setBuddy(list);
  layout->addWidget(list);

  // Lists the shown items first in their order and ticked, then the remaining allowed ones
  // unticked. With b, a shown and a, b, c allowed, the rows are b, a, c with c unticked. A space
  // shown twice gets two rows.
  auto fill = [this, list](std::vector<std::string> const& shown) {
    list->clear();
    std::vector<std::string> order = shown;
    for(std::string const& identifier : allowed_identifiers()) {
      if(std::find(order.begin(), order.end(), identifier) == order.end())
        order.push_back(identifier);
    }
    for(std::string const& identifier : order) {
      auto* item = new QListWidgetItem(item_title(identifier), list);
      item->setIcon(palette_icon(identifier));
      item->setData(Qt::UserRole, QString::fromStdString(identifier));
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsDragEnabled);
      // Without the drop flag a dragged row can land only between rows. Dropped onto another row,
      // it would replace that one.
      item->setFlags(item->flags() & ~Qt::ItemIsDropEnabled);
      bool const on = std::find(shown.begin(), shown.end(), identifier) != shown.end();
      item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
  };
  fill(_shown);

  // Ordering without a pointer.
  auto* order = new QHBoxLayout;
  for(int step : { -1, 1 }) {
    auto* button = new QPushButton(step < 0 ? QStringLiteral("Move &Up") : QStringLiteral("Move &Down"));
    QObject::connect(button, &QPushButton::clicked, list, [list, step] {
      int const row = list->currentRow();
      int const target = row + step;
      // currentRow is -1 when nothing is selected; a step of 1 would then give the valid target 0,
      // so the row is tested as well.
      if(row < 0 || target < 0 || target >= list->count())
        return;
      // takeItem hands the row over and insertItem gives it back to the list. The target is right
      // in both directions: taking a from a, b, c and inserting it at 1 gives b, a, c. Selecting
      // it again lets repeated presses carry the same row further.
      QListWidgetItem* item = list->takeItem(row);
      list->insertItem(target, item);
      list->setCurrentRow(target);
    });
    order->addWidget(button);
  }
  order->addStretch();
  layout->addLayout(order);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QPushButton* defaults = buttons->addButton(QStringLiteral("Use Default Set"), QDialogButtonBox::ResetRole);
  // Only refills the rows. Nothing is applied or saved until the dialog is accepted, so Cancel
  // still undoes this.
  QObject::connect(defaults, &QPushButton::clicked, &dialog, [this, fill] { fill(default_identifiers()); });
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog.resize(340, 420);
  if(dialog.exec() != QDialog::Accepted)
    return;
  // The order of the rows is the order of the toolbar, and unticked rows are left out. With no row
  // ticked an empty list is saved, which the next toolbar with this identifier respects.
  std::vector<std::string> chosen;
  for(int i = 0; i < list->count(); ++i) {
    if(list->item(i)->checkState() == Qt::Checked)
      chosen.push_back(list->item(i)->data(Qt::UserRole).toString().toStdString());
  }
  set_item_identifiers(chosen, true);
}

void VezToolbarController::reread_display_defaults()
{
  // Forgets the value shared by all controllers; the next segmented item built reads it again.
  // Segments already on screen keep their look until their toolbar is rebuilt.
  text_only_segments().reset();
}
