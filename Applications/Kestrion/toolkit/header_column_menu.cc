/*
 * Offers a menu for showing and hiding a header's columns and choosing the one that carries the
 * tree, and saves and restores that arrangement as a dictionary. Columns are known by identifiers
 * from the model's header data, which are turned into logical indices when needed; the header
 * itself holds order, width and visibility. The menu is built on first use, after which
 * columnStateChanged(), changeOutlineColumn() and setState() keep its items in step with the
 * header. Moving the tree is left to the view's hooks. A separate helper at the end applies a
 * list's stored font and line height.
 */
#include "header_column_menu.h"

#include <toolkit/menu_item.h>
#include <toolkit/outside_text.h>
#include <toolkit/typed_dictionary.h>

#include <QtCore/QCoreApplication>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QMenu>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace dict = vez::toolkit::dict;

namespace header_column_menu {

QString menu_text(char const* text)
{
  // The strings of this menu are looked up under this one context; renaming it would lose their
  // translations.
  return QCoreApplication::translate("VezHeaderColumnMenu", text);
}

} // namespace header_column_menu

using header_column_menu::menu_text;

// View and header are held by reference and must outlive this object. The menu's connections end
// with the view, but their lambdas use this object, so it must exist whenever an item can be
// triggered.
VezHeaderColumnMenu::VezHeaderColumnMenu(QAbstractItemView& view, QHeaderView& header, view_hooks_t hooks)
  : _view(view), _header(header), _hooks(std::move(hooks))
{
}

int VezHeaderColumnMenu::logicalIndexOfIdentifier(QString const& identifier) const
{
  QAbstractItemModel const* model = _view.model();
  if(!model)
    return -1;
  for(int i = 0; i < model->columnCount(); ++i) {
    if(identifierOfColumn(i) == identifier)
      return i;
  }
  return -1;
}

QString VezHeaderColumnMenu::identifierOfColumn(int logical) const
{
  return _view.model() ? _view.model()->headerData(logical, Qt::Horizontal, VezColumnIdentifierRole).toString() : QString();
}

QStringList VezHeaderColumnMenu::shownColumns() const
{
  QStringList result;
  // Walks visual positions, so the result runs in display order. With logical columns shown as 2,
  // 0, 1 and column 0 hidden, it holds the identifiers of 2 and 1.
  for(int visual = 0; visual < _header.count(); ++visual) {
    int const logical = _header.logicalIndex(visual);
    if(!_header.isSectionHidden(logical))
      result.append(identifierOfColumn(logical));
  }
  return result;
}

QString VezHeaderColumnMenu::outlineColumnIdentifier() const
{
  int const position = _hooks.outlinePosition ? _hooks.outlinePosition() : -1;
  // Without the hook, or when it gives a negative position, logical column 0 counts as the one
  // with the tree.
  return identifierOfColumn(position < 0 ? 0 : position);
}

bool VezHeaderColumnMenu::changeOutlineColumn(QString const& identifier, std::function<void(int logical)> const& apply)
{
  int const logical = logicalIndexOfIdentifier(identifier);
  if(logical < 0)
    return false;
  // Has to come before apply(), after which outlineColumnIdentifier() may already name the new
  // column and the former item would stay disabled. Choosing the current column again enables its
  // item and then disables it once more.
  if(QAction* former = itemWithIdentifier(outlineColumnIdentifier()))
    former->setEnabled(true);
  apply(logical);
  if(QAction* item = itemWithIdentifier(identifier))
    item->setEnabled(false); // the column carrying the tree cannot be hidden
  return true;
}

QStringList VezHeaderColumnMenu::outlineColumnCandidates() const
{
  QStringList result;
  for(QString const& identifier : shownColumns()) {
    int const logical = logicalIndexOfIdentifier(identifier);
    // Columns of fixed width are not offered for the tree, nor are hidden ones, which
    // shownColumns() leaves out.
    if(!_view.model()->headerData(logical, Qt::Horizontal, VezColumnFixedWidthRole).toBool())
      result.append(identifier);
  }
  return result;
}

QMenu* VezHeaderColumnMenu::menu()
{
  // While _menu is set it is returned as it is. The model's columns and the delegate's
  // default-column functions therefore have to be in place before the first call, or their items
  // are missing.
  if(_menu)
    return _menu;
  _menu = new QMenu(menu_text("Column selection"), &_view);
  _menu->setAccessibleName(menu_text("Column selection"));
  struct entry_t {
    QString title;
    QString identifier;
  };
  std::vector<entry_t> entries;
  QAbstractItemModel const* model = _view.model();
  for(int i = 0; model && i < model->columnCount(); ++i)
    entries.push_back({ model->headerData(i, Qt::Horizontal, VezHeaderMenuTitleRole).toString(), identifierOfColumn(i) });
  // Titles compare by character code, so "Zeta" comes before "alpha"; equal titles keep the
  // model's column order.
  std::stable_sort(entries.begin(), entries.end(), [](entry_t const& a, entry_t const& b) { return a.title < b.title; });
  for(entry_t const& entry : entries) {
    QAction* item = _menu->addAction(vez::toolkit::menu_item_text(entry.title));
    item->setCheckable(true);
    // The identifier ties the item to its column; itemWithIdentifier(), state() and setState()
    // find it by this, not by its text.
    item->setData(entry.identifier);
    item->setChecked(!_header.isSectionHidden(logicalIndexOfIdentifier(entry.identifier)));
    item->setEnabled(entry.identifier != outlineColumnIdentifier());
    QString const identifier = entry.identifier;
    // Uses triggered because setChecked() does not emit it: marks set from code do not come back
    // as a user's choice.
    QObject::connect(item, &QAction::triggered, &_view, [this, identifier] { columnStateChanged(identifier); });
  }
  _menu->addSeparator();
  QMenu* outline = _menu->addMenu(menu_text("&Outline Column"));
  outline->setAccessibleName(menu_text("Outline Column"));
  // Filled anew at each opening, as the candidates depend on which columns are shown at that
  // moment.
  QObject::connect(outline, &QMenu::aboutToShow, &_view, [this, outline] { fillOutlineMenu(outline); });
  if(_delegate.useAsDefaultColumns || _delegate.revertToDefaultColumns) {
    _menu->addSeparator();
    QAction* use = _menu->addAction(menu_text("&Use as Default Columns"));
    use->setEnabled(bool(_delegate.useAsDefaultColumns));
    QObject::connect(use, &QAction::triggered, &_view, [this] {
      if(_delegate.useAsDefaultColumns)
        _delegate.useAsDefaultColumns();
    });
    QAction* revert = _menu->addAction(menu_text("&Revert to Default Columns"));
    revert->setEnabled(bool(_delegate.revertToDefaultColumns));
    QObject::connect(revert, &QAction::triggered, &_view, [this] {
      if(_delegate.revertToDefaultColumns)
        _delegate.revertToDefaultColumns();
    });
  }
  // The columns' titles come from the column set: their letters are given
  // here, around the fixed items' own.
  vez::toolkit::give_letters(_menu);
  return _menu;
}

void VezHeaderColumnMenu::fillOutlineMenu(QMenu* menu)
{
  // Also deletes the actions of the last opening, which the menu owns, and their connections with
  // them.
  menu->clear();
  QString const current = outlineColumnIdentifier();
  for(QString const& identifier : outlineColumnCandidates()) {
    int const logical = logicalIndexOfIdentifier(identifier);
    QAction* item = menu->addAction(vez::toolkit::menu_item_text(_view.model()->headerData(logical, Qt::Horizontal, VezHeaderMenuTitleRole).toString()));
    item->setCheckable(true);
    item->setChecked(identifier == current);
    item->setData(identifier);
    QObject::connect(item, &QAction::triggered, &_view, [this, identifier] {
      // Picking the current column changes nothing in the view; the check mark the click removed
      // returns when the menu is next filled.
      if(identifier != outlineColumnIdentifier() && _hooks.setOutlineColumn)
        _hooks.setOutlineColumn(identifier);
    });
  }
  vez::toolkit::give_letters(menu);
}

QAction* VezHeaderColumnMenu::itemWithIdentifier(QString const& identifier)
{
  if(!_menu)
    return nullptr;
  for(QAction* item : _menu->actions()) {
    // The empty identifier is excluded because the items for default columns carry no data and
    // would match it.
    if(!item->isSeparator() && !item->menu() && item->data().toString() == identifier && !identifier.isEmpty())
      return item;
  }
  return nullptr;
}

void VezHeaderColumnMenu::columnStateChanged(QString const& identifier)
{
  // Makes sure the items exist, since itemWithIdentifier() finds nothing before the menu is built.
  menu();
  int const logical = logicalIndexOfIdentifier(identifier);
  QAction* item = itemWithIdentifier(identifier);
  if(logical < 0 || !item)
    return;
  // The header decides, not the item's check mark, which a click has already flipped by the time
  // this runs.
  bool const shown = !_header.isSectionHidden(logical);
  if(shown) {
    // The last shown column and the one with the tree stay visible, so the mark is put back.
    if(shownColumns().size() < 2 || identifier == outlineColumnIdentifier()) {
      item->setChecked(true);
      return;
    }
    _header.setSectionHidden(logical, true);
    item->setChecked(false);
    if(_delegate.didRemoveTableColumn)
      _delegate.didRemoveTableColumn(identifier);
  } else {
    if(_delegate.willAddTableColumn)
      _delegate.willAddTableColumn(identifier);
    // Moved while still hidden, so the column appears at the right end: in a header of five
    // sections, one at visual position 1 goes to 4.
    _header.moveSection(_header.visualIndex(logical), _header.count() - 1);
    _header.setSectionHidden(logical, false);
    item->setChecked(true);
    if(_delegate.didAddTableColumn)
      _delegate.didAddTableColumn(identifier);
  }
  if(_hooks.columnsChanged)
    _hooks.columnsChanged();
}

plist::dictionary_t VezHeaderColumnMenu::state()
{
  plist::array_t columnStates;
  // Lists hidden columns too, in menu order; display order is kept only in "enabledColumns". A
  // hidden section reports size 0, and setState() skips the width of hidden columns.
  for(QAction* item : menu()->actions()) {
    QString const identifier = item->data().toString();
    int const logical = logicalIndexOfIdentifier(identifier);
    if(item->isSeparator() || item->menu() || logical < 0)
      continue;
    plist::dictionary_t entry;
    entry["identifier"] = identifier.toStdString();
    entry["width"] = int32_t(_header.sectionSize(logical));
    columnStates.push_back(std::move(entry));
  }
  plist::array_t enabled;
  for(QString const& identifier : shownColumns())
    enabled.push_back(identifier.toStdString());
  plist::dictionary_t result;
  result["columnStates"] = std::move(columnStates);
  result["enabledColumns"] = std::move(enabled);
  result["outlineColumn"] = outlineColumnIdentifier().toStdString();
  return result;
}

void VezHeaderColumnMenu::setState(plist::dictionary_t const& state)
{
  menu();
  bool const focused = _view.hasFocus();
  if(std::optional<plist::array_t> const enabled = dict::array_for_key(state, "enabledColumns")) {
    std::vector<int> shown;
    for(plist::any_t const& value : *enabled) {
      std::string const* identifier = std::get_if<std::string>(&value);
      int const logical = identifier ? logicalIndexOfIdentifier(QString::fromStdString(*identifier)) : -1;
      // Unknown names, values that are not text and repeats drop out: with a at 0 and b at 2, the
      // list a, x, a, b gives 0, 2.
      if(logical >= 0 && std::find(shown.begin(), shown.end(), logical) == shown.end())
        shown.push_back(logical);
    }
    // A list with no known column leaves the header as it is instead of hiding everything.
    if(!shown.empty()) {
      // The listed columns are shown before the others are hidden, so the header is not left
      // without a visible section in between.
      for(int logical : shown) {
        _header.setSectionHidden(logical, false);
        _header.moveSection(_header.visualIndex(logical), _header.count() - 1);
      }
      for(int i = 0; i < _header.count(); ++i) {
        bool const listed = std::find(shown.begin(), shown.end(), i) != shown.end();
        _header.setSectionHidden(i, !listed);
      }
      // The listed columns come first, in their order.
      for(size_t n = 0; n < shown.size(); ++n)
        _header.moveSection(_header.visualIndex(shown[n]), int(n));
    }
  }
  QString const outline = dict::string_for_key(state, "outlineColumn");
  if(logicalIndexOfIdentifier(outline) >= 0 && _hooks.setOutlineColumn)
    _hooks.setOutlineColumn(outline);
  if(std::optional<plist::array_t> const columns = dict::array_for_key(state, "columnStates")) {
    for(plist::any_t const& value : *columns) {
      plist::dictionary_t const* entry = std::get_if<plist::dictionary_t>(&value);
      // An entry without a width leaves its section's size unchanged.
      if(!entry || !entry->count("width"))
        continue;
      int const logical = logicalIndexOfIdentifier(dict::string_for_key(*entry, "identifier"));
      if(logical >= 0 && !_header.isSectionHidden(logical))
        _header.resizeSection(logical, int(std::lround(dict::float_for_key(*entry, "width"))));
    }
  }
  // Visibility was changed directly on the header above, so the marks are copied from it last.
  for(QAction* item : _menu->actions()) {
    int const logical = logicalIndexOfIdentifier(item->data().toString());
    if(!item->isSeparator() && !item->menu() && logical >= 0)
      item->setChecked(!_header.isSectionHidden(logical));
  }
  if(focused)
    _view.setFocus();
  if(_hooks.columnsChanged)
    _hooks.columnsChanged();
}

namespace vez::toolkit {

// The delta is both input and output: the caller passes the value in use and gets the stored one.
// The result says whether font or delta differed, and setFont() is skipped for an equal font, so a
// repeated call with unchanged defaults alters nothing.
bool read_list_font_defaults(QWidget& view, VezFontManagerTarget const& target, double& lineHeightDelta)
{
  bool changed = false;
  QFont const wanted = VezFontManager::font_for_target(target);
  if(!VezEqualFonts(wanted, view.font())) {
    view.setFont(wanted);
    changed = true;
  }
  double const delta = VezFontManager::line_height_delta(target.font_line_height_defaults_identifier());
  if(delta != lineHeightDelta) {
    lineHeightDelta = delta;
    changed = true;
  }
  return changed;
}

} // namespace vez::toolkit
