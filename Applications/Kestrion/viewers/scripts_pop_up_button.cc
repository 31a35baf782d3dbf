/*
 * Shows one chosen script as a button's text and rebuilds its menu whenever it opens. The UUID in
 * _selected drives this: insert_selected_script derives _title from it and puts a heading action
 * in the menu, and update_text fits that title to the button. Picking an entry goes through
 * item_selected, which stores the UUID, returns the menu to a single heading and then signals;
 * setting the script from code does the same without the signal.
 */
#include "scripts_pop_up_button.h"

#include <model/bundle_commands.h>
#include <toolkit/outside_text.h>

#include <QtGui/QResizeEvent>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionButton>

KsScriptsPopUpButton::KsScriptsPopUpButton(QWidget* parent) : QPushButton(parent), _menu(new QMenu(this))
{
  setObjectName(QStringLiteral("scriptsPopUp"));
  setAccessibleName(tr("Script"));
  _menu->setAccessibleName(tr("Scripts"));
  setMenu(_menu);
  connect(_menu, &QMenu::aboutToShow, this, &KsScriptsPopUpButton::rebuild_menu);
  insert_selected_script();
}

void KsScriptsPopUpButton::set_selected_script(QString const& uuid)
{
  _selected = uuid;
  _menu->clear();
  insert_selected_script();
}

void KsScriptsPopUpButton::insert_selected_script()
{
  KsBundleCommands::Item const item = _selected.isEmpty() ? nullptr : KsBundleCommands::lookup(_selected);
  _title = item ? QStringLiteral("%1 ▸ %2").arg(KsBundleCommands::bundleNameOf(item), KsBundleCommands::nameOf(item))
                : tr("No script selected");
  QAction* const title = new QAction(vez::toolkit::menu_item_text(_title), _menu);
  title->setEnabled(!_selected.isEmpty());
  QList<QAction*> const existing = _menu->actions();
  _menu->insertAction(existing.isEmpty() ? nullptr : existing.front(), title);
  update_text();
}

void KsScriptsPopUpButton::rebuild_menu()
{
  _menu->clear();
  std::vector<KsBundleCommands::Item> const bundles = KsBundleCommands::installedBundles();
  for(KsBundleCommands::Item const& bundle : bundles) {
    if(KsBundleCommands::menuEntries(bundle).empty())
      continue;
    QMenu* const submenu = _menu->addMenu(vez::toolkit::menu_item_text(KsBundleCommands::bundleNameOf(bundle)));
    submenu->setAccessibleName(KsBundleCommands::bundleNameOf(bundle));
    // Filled each time it opens, from the bundle as installed then.
    connect(submenu, &QMenu::aboutToShow, submenu, [this, submenu, bundle] {
      // aboutToShow comes at every opening, so entries from the last one would otherwise pile up.
      submenu->clear();
      for(KsBundleCommands::MenuEntry const& entry : KsBundleCommands::menuEntries(bundle)) {
        if(entry.separator) {
          submenu->addSeparator();
          continue;
        }
        QAction* const action = submenu->addAction(vez::toolkit::menu_item_text(entry.name));
        action->setData(entry.uuid);
        // The chosen script stands out where it is listed.
        if(entry.uuid == _selected) {
          QFont bold = action->font();
          bold.setBold(true);
          action->setFont(bold);
        }
        QString const uuid = entry.uuid;
        connect(action, &QAction::triggered, this, [this, uuid] { item_selected(uuid); });
      }
    });
  }
  if(bundles.empty()) {
    QAction* const none = _menu->addAction(tr("No Bundles Loaded"));
    none->setObjectName(QStringLiteral("nop"));
  }
  // The chosen script heads the list, above a separator.
  QAction* const first = _menu->actions().isEmpty() ? nullptr : _menu->actions().front();
  // The separator goes in before the old first entry, then the title before the separator;
  // swapped, the title would land below it.
  _menu->insertSeparator(first);
  insert_selected_script();
}

void KsScriptsPopUpButton::item_selected(QString const& uuid)
{
  if(uuid.isEmpty() || uuid == _selected)
    return;
  // Stored before the signal, so a slot that asks selected_script() gets the new choice.
  set_selected_script(uuid);
  Q_EMIT did_select_script(uuid, this);
}

int KsScriptsPopUpButton::chrome_width() const
{
  QStyleOptionButton option;
  initStyleOption(&option);
  return style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, this) +
         2 * style()->pixelMetric(QStyle::PM_ButtonMargin, &option, this) + 16;
}

void KsScriptsPopUpButton::update_text()
{
  // The title is cut at its end to the room the button has once laid out.
  QString const full = vez::toolkit::menu_item_text(_title);
  int const room = width() - chrome_width();
  // Until the button is resized its width is just Qt's default, so the full text stays. Later, at
  // 300 wide with 40 of chrome, a text of 280 is cut to 260; the floor of 40 applies when the
  // button is narrower still.
  setText(testAttribute(Qt::WA_Resized) && room < fontMetrics().horizontalAdvance(full) ? fontMetrics().elidedText(full, Qt::ElideRight, std::max(room, 40)) : full);
  setToolTip(_title);
  updateGeometry();
}

QSize KsScriptsPopUpButton::sizeHint() const
{
  QSize size = QPushButton::sizeHint();
  // Measured from _title, not from the shown text, so a cut button still asks for its full width.
  // The chrome added here is what update_text subtracts: a text of 200 with 40 of chrome asks for
  // 240, which leaves exactly 200, while one of 500 is held to 420 and gets cut.
  size.setWidth(std::min(fontMetrics().horizontalAdvance(vez::toolkit::menu_item_text(_title)) + chrome_width(), 420));
  return size;
}

void KsScriptsPopUpButton::resizeEvent(QResizeEvent* event)
{
  QPushButton::resizeEvent(event);
  update_text();
}
