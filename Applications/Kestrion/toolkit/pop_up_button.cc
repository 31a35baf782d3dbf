#include "pop_up_button.h"

#include <QtCore/QEvent>
#include <QtGui/QActionEvent>
#include <QtWidgets/QMenu>

VezPopUpButton::VezPopUpButton(bool pulls_down, QWidget* parent) : QPushButton(parent), _pulls_down(pulls_down), _menu(new QMenu(this))
{
  setMenu(_menu);
  _menu->installEventFilter(this);
  connect(_menu, &QMenu::aboutToShow, this, [this] {
    Q_EMIT will_pop_up();
    QList<QAction*> const all = _menu->actions();
    // The face item is the button's title, not a choice.
    if(_pulls_down && !all.isEmpty())
      all.front()->setVisible(false);
    if(!_pulls_down)
      for(QAction* item : all) {
        if(item->isSeparator() || item->property(command_item_property).toBool())
          continue;
        item->setCheckable(true);
        item->setChecked(item == _selected);
      }
  });
  connect(_menu, &QMenu::triggered, this, [this](QAction* item) {
    if(!_pulls_down && !item->property(command_item_property).toBool())
      select_item(item);
    Q_EMIT item_chosen(item);
  });
}

QAction* VezPopUpButton::add_item(QString const& title)
{
  return _menu->addAction(title);
}

void VezPopUpButton::remove_all_items()
{
  _menu->clear();
}

QList<QAction*> VezPopUpButton::items() const
{
  return _menu->actions();
}

int VezPopUpButton::index_of_selected_item() const
{
  return _selected ? static_cast<int>(_menu->actions().indexOf(_selected)) : -1;
}

void VezPopUpButton::select_item(QAction* item)
{
  if(_pulls_down || (item && !_menu->actions().contains(item)))
    return;
  _selected = item;
  sync_title();
}

void VezPopUpButton::set_face_title(QString const& title)
{
  _face_title = title;
  if(_pulls_down) {
    QList<QAction*> const all = _menu->actions();
    if(all.isEmpty())
      _menu->addAction(title);
    else
      all.front()->setText(title);
  }
  sync_title();
}

void VezPopUpButton::perform_click()
{
  showMenu();
}

bool VezPopUpButton::eventFilter(QObject* watched, QEvent* event)
{
  if(watched == _menu) {
    switch(event->type()) {
      case QEvent::ActionRemoved:
        if(static_cast<QActionEvent*>(event)->action() == _selected)
          _selected = nullptr;
        [[fallthrough]];
      case QEvent::ActionAdded:
      case QEvent::ActionChanged:
        sync_title();
        break;
      default:
        break;
    }
  }
  return QPushButton::eventFilter(watched, event);
}

void VezPopUpButton::sync_title()
{
  QString title;
  if(_pulls_down) {
    QList<QAction*> const all = _menu->actions();
    title = all.isEmpty() ? _face_title : all.front()->text();
  } else {
    title = _selected ? _selected->text() : _face_title;
  }
  if(text() != title)
    setText(title);
  if(!_pulls_down && _selected)
    setIcon(_selected->icon());
  else if(!_pulls_down)
    setIcon(QIcon());
}
