#pragma once
// The letters of a menu bar's items, as the keyboard meets them in an open
// menu: every item needs one, and no two items of one menu share it.
#include <QtCore/QString>
#include <QtGui/QAction>
#include <QtGui/QKeySequence>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

#include <map>
#include <string>
#include <vector>

namespace ks::test {

// The faults of one open menu, each with its item's path (`path` > the
// item's title): an item without a letter, or with the letter of an item
// before it.
inline std::vector<std::string> menu_letter_faults(QMenu& menu, std::string const& path)
{
  std::vector<std::string> faults;
  std::map<QKeySequence, std::string> letters;
  for(QAction* item : menu.actions()) {
    if(item->isSeparator())
      continue;
    std::string const item_path = path + " > " + item->text().section(u'\t', 0, 0).remove(u'&').toStdString();
    QKeySequence const letter = QKeySequence::mnemonic(item->text());
    if(letter.isEmpty())
      faults.push_back("no letter: " + item_path);
    else if(!letters.emplace(letter, item_path).second)
      faults.push_back("the letter of " + letters[letter] + " again: " + item_path);
  }
  return faults;
}

// The faults of every menu of the bar, as above ("Edit > Undo"). Each menu
// is told it is about to show, so its titles are those of the moment.
// `found` is the menu holding the item whose command is `command`, if any.
inline std::vector<std::string> menu_letter_faults(QMenuBar& bar, QLatin1String command, QMenu*& found)
{
  std::vector<std::string> faults;
  for(QAction* top : bar.actions()) {
    QMenu* const menu = top->menu();
    if(!menu)
      continue;
    Q_EMIT menu->aboutToShow();
    std::vector<std::string> const own = menu_letter_faults(*menu, top->text().remove(u'&').toStdString());
    faults.insert(faults.end(), own.begin(), own.end());
    for(QAction* item : menu->actions())
      if(!item->isSeparator() && item->data().toString() == command)
        found = menu;
    Q_EMIT menu->aboutToHide();
  }
  return faults;
}

} // namespace ks::test
