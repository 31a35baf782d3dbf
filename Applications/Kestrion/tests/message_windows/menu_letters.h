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

// The faults, each with its item's path ("Edit > Undo"): an item without a
// letter, or with the letter of an item before it. Each menu is told it is
// about to show, so its titles are those of the moment. `found` is the menu
// holding the item whose command is `command`, if any.
inline std::vector<std::string> menu_letter_faults(QMenuBar& bar, QLatin1String command, QMenu*& found)
{
  std::vector<std::string> faults;
  for(QAction* top : bar.actions()) {
    QMenu* const menu = top->menu();
    if(!menu)
      continue;
    Q_EMIT menu->aboutToShow();
    std::map<QKeySequence, std::string> letters;
    for(QAction* item : menu->actions()) {
      if(item->isSeparator())
        continue;
      std::string const path = top->text().remove(u'&').toStdString() + " > " + item->text().section(u'\t', 0, 0).remove(u'&').toStdString();
      QKeySequence const letter = QKeySequence::mnemonic(item->text());
      if(letter.isEmpty())
        faults.push_back("no letter: " + path);
      else if(!letters.emplace(letter, path).second)
        faults.push_back("the letter of " + letters[letter] + " again: " + path);
      if(item->data().toString() == command)
        found = menu;
    }
    Q_EMIT menu->aboutToHide();
  }
  return faults;
}

} // namespace ks::test
