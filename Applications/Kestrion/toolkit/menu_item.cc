#include "menu_item.h"

#include "command_router.h"
#include "key_mapping.h"

#include <QtCore/QPointer>
#include <QtGui/QAction>
#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPalette>
#include <QtGui/QPixmap>
#include <QtWidgets/QMenu>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace vez::toolkit {
namespace {

char const* const title_property = "VezMenuItemTitle";
char const* const key_equivalent_property = "VezMenuItemKeyEquivalent";
char const* const tab_trigger_property = "VezMenuItemTabTrigger";

std::string const item_marker = "\xEF\xBF\xBF";

} // namespace

QString plain_title(QAction const* action)
{
  QVariant const stored = action->property(title_property);
  if(stored.isValid())
    return stored.toString();
  QString const text = action->text();
  qsizetype const tab = text.indexOf(u'\t');
  return tab < 0 ? text : text.left(tab);
}

void set_key_equivalent(QAction* action, std::string const& event_string)
{
  action->setShortcut(key_sequence_for_event_string(event_string));
}

void set_activation_string(QAction* action, QString const& activation)
{
  QString const title = plain_title(action);
  action->setProperty(title_property, title);
  action->setText(title + u'\t' + activation);
}

void set_inactive_key_equivalent(QAction* action, std::string const& event_string)
{
  bool const none = event_string == item_marker;
  action->setProperty(key_equivalent_property, none ? QVariant() : QVariant(QString::fromStdString(event_string)));
  if(none || event_string.empty())
    return;
  set_activation_string(action, u' ' + QString::fromStdString(glyphs_for_event_string(event_string)));
}

void set_tab_trigger(QAction* action, std::string const& trigger)
{
  bool const none = trigger == item_marker;
  action->setProperty(tab_trigger_property, none ? QVariant() : QVariant(QString::fromStdString(trigger)));
  if(none)
    return;
  set_activation_string(action, u' ' + QString::fromStdString(trigger) + QChar(0x21E5));
}

namespace {

// The letter an item is chosen by in its open menu (after a single "&"),
// or none.
std::optional<QChar> mnemonic_letter(QString const& title)
{
  for(qsizetype i = 0; i + 1 < title.size(); ++i) {
    if(title[i] != u'&')
      continue;
    if(title[i + 1] != u'&')
      return title[i + 1];
    ++i; // "&&" is a plain "&"
  }
  return std::nullopt;
}

// A new title of an item that had a letter keeps it where the new title has
// that letter (the same case first): "&Undo" becomes "&Undo Delete", not a
// title the keyboard cannot choose.
QString keeping_letter(QString const& before, QString const& title)
{
  std::optional<QChar> const letter = mnemonic_letter(before);
  if(!letter || mnemonic_letter(title))
    return title;
  qsizetype at = title.indexOf(*letter, 0, Qt::CaseSensitive);
  if(at < 0)
    at = title.indexOf(*letter, 0, Qt::CaseInsensitive);
  if(at < 0)
    return title;
  return QString(title).insert(at, u'&');
}

} // namespace

namespace {

// The places of the title's letters and digits that could become its
// letter (before a tab's right-hand column): the first letters of words,
// the other letters, then digits, which change with a count in the title.
std::vector<qsizetype> letter_candidates(QString const& title)
{
  qsizetype const tab = title.indexOf(u'\t');
  qsizetype const end = tab < 0 ? title.size() : tab;
  std::vector<qsizetype> starts;
  std::vector<qsizetype> others;
  std::vector<qsizetype> digits;
  for(qsizetype i = 0; i < end; ++i) {
    if(title[i] == u'&') {
      ++i; // "&&" is a plain "&"
      continue;
    }
    if(title[i].isNumber())
      digits.push_back(i);
    else if(title[i].isLetter())
      (i == 0 || !title[i - 1].isLetterOrNumber() ? starts : others).push_back(i);
  }
  starts.insert(starts.end(), others.begin(), others.end());
  starts.insert(starts.end(), digits.begin(), digits.end());
  return starts;
}

} // namespace

void give_letters(QMenu* menu)
{
  std::set<QChar> taken; // upper case
  std::vector<QAction*> without;
  for(QAction* item : menu->actions()) {
    if(item->isSeparator() || item->text().isEmpty())
      continue;
    // A line that only informs (a heading, "No mailbox selected") is never
    // chosen: it takes no letter from the items that are.
    if(!item->isEnabled() && !item->menu() && item->data().toString().isEmpty() && !mnemonic_letter(item->text()))
      continue;
    if(std::optional<QChar> const letter = mnemonic_letter(item->text()))
      taken.insert(letter->toUpper());
    else
      without.push_back(item);
  }
  auto choices = [](QAction const* item) {
    std::set<QChar> letters;
    for(qsizetype const at : letter_candidates(item->text()))
      letters.insert(item->text()[at].toUpper());
    return letters.size();
  };
  std::stable_sort(without.begin(), without.end(), [&](QAction const* a, QAction const* b) { return choices(a) < choices(b); });
  for(QAction* item : without) {
    QString const text = item->text();
    for(qsizetype const at : letter_candidates(text)) {
      if(!taken.insert(text[at].toUpper()).second)
        continue;
      QString const lettered = QString(text).insert(at, u'&');
      item->setText(lettered);
      if(item->property(title_property).isValid())
        item->setProperty(title_property, lettered.section(u'\t', 0, 0));
      break;
    }
  }
}

void give_letters_throughout(QMenu* menu)
{
  // Breadth first, bounded: a menu tree is small, and a menu never holds
  // itself, but nothing here may loop.
  std::vector<QMenu*> menus{ menu };
  for(std::size_t i = 0; i < menus.size() && i < 256; ++i) {
    give_letters(menus[i]);
    for(QAction* item : menus[i]->actions())
      if(item->menu() && std::find(menus.begin(), menus.end(), item->menu()) == menus.end())
        menus.push_back(item->menu());
  }
}

void update_title(QAction* action, QString const& title)
{
  QString const shown = keeping_letter(plain_title(action), title);
  if(plain_title(action) == shown)
    return;
  action->setProperty(title_property, shown);
  action->setText(shown);
  QVariant const key = action->property(key_equivalent_property);
  if(key.isValid())
    set_inactive_key_equivalent(action, key.toString().toStdString());
  QVariant const trigger = action->property(tab_trigger_property);
  if(trigger.isValid())
    set_tab_trigger(action, trigger.toString().toStdString());
}

char const* const user_key_equivalent_property = "VezUserKeyEquivalent";

void set_dynamic_title(QAction* action, QString const& title)
{
  if(action->property(user_key_equivalent_property).toString().isEmpty()) {
    update_title(action, title);
    return;
  }
  // The shown text changes; the plain title, by which the user's binding
  // finds the item, does not.
  QString const kept = plain_title(action);
  action->setProperty(title_property, kept);
  action->setText(title);
}

namespace {

// The mark of a mixed state: a small filled circle in the menu's text colour.
QIcon bullet_icon()
{
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QGuiApplication::palette().color(QPalette::WindowText));
  painter.drawEllipse(QRectF(5, 5, 6, 6));
  return QIcon(pixmap);
}

} // namespace

void set_represented_object(QAction* action, QVariant const& object)
{
  action->setProperty("VezMenuItemRepresentedObject", object);
}

QVariant represented_object(QAction const* action)
{
  return action->property("VezMenuItemRepresentedObject");
}

void set_modified_state(QAction* action, bool modified)
{
  // The bullet stands in for the item's own image only while the state is
  // mixed: every validation of a state comes here, and a toolbar button's
  // image must outlast them.
  char const* const own_icon = "VezMenuItemOwnIcon"; // set while the bullet shows
  bool const shown = action->property(own_icon).isValid();
  if(modified && !shown) {
    action->setProperty(own_icon, QVariant::fromValue(action->icon()));
    action->setIcon(bullet_icon());
  } else if(!modified && shown) {
    action->setIcon(action->property(own_icon).value<QIcon>());
    action->setProperty(own_icon, QVariant());
  }
  action->setIconVisibleInMenu(modified);
}

QMenu* build_menu(QString const& title, std::vector<menu_entry_t> const& entries, VezCommandRouter const& router, QWidget* parent)
{
  auto* menu = new QMenu(title, parent);
  menu->setAccessibleName(QString(title).remove(u'&'));
  for(menu_entry_t const& entry : entries) {
    if(entry.title.isEmpty()) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(entry.title);
    action->setProperty(title_property, entry.title);
    action->setData(QString::fromStdString(entry.command));
    set_key_equivalent(action, entry.key_equivalent);
    // Shortcuts of the menu bar work in every window of the application.
    action->setShortcutContext(Qt::ApplicationShortcut);
    std::string const command = entry.command;
    QObject::connect(action, &QAction::triggered, menu, [&router, command]{ router.perform(command); });
  }
  std::vector<QAction*> items;
  for(QAction* action : menu->actions())
    if(!action->isSeparator())
      items.push_back(action);
  validate_while_open(menu, items, router);
  return menu;
}

void validate_while_open(QMenu* menu, std::vector<QAction*> const& items, VezCommandRouter const& router)
{
  std::vector<QPointer<QAction>> held(items.begin(), items.end());
  QObject::connect(menu, &QMenu::aboutToShow, menu, [held, &router] {
    for(QAction* action : held)
      if(action)
        router.validate(action);
  });
  QObject::connect(menu, &QMenu::aboutToHide, menu, [held] {
    for(QAction* action : held)
      if(action)
        action->setEnabled(true);
  });
}

} // namespace vez::toolkit
