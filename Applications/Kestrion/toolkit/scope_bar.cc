#include "scope_bar.h"

#include "accessibility.h"
#include "menu_item.h"

#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QMenu>

std::optional<std::uint64_t> scope_bar_next_index(std::uint64_t selected, std::uint64_t count)
{
  // The formulas divide by the count: a bar without labels has nowhere to go.
  if(count == 0)
    return std::nullopt;
  return (selected + 1) % count;
}

std::optional<std::uint64_t> scope_bar_previous_index(std::uint64_t selected, std::uint64_t count)
{
  if(count == 0)
    return std::nullopt;
  return (selected + count - 1) % count;
}

bool VezScopeBarButton::event(QEvent* event)
{
  if(event->type() == QEvent::Enter)
    setFlat(false);
  else if(event->type() == QEvent::Leave)
    setFlat(true);
  return QPushButton::event(event);
}

void VezScopeBarButton::keyPressEvent(QKeyEvent* event)
{
  if((event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) && event->modifiers() == Qt::NoModifier) {
    event->ignore();
    return;
  }
  QPushButton::keyPressEvent(event);
}

VezScopeBar::VezScopeBar(QWidget* parent) : QWidget(parent), _layout(new QHBoxLayout(this))
{
  vez::toolkit::install_accessibility_factory();
  _layout->setContentsMargins(0, 0, 0, 0);
  _layout->addStretch(1);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  update_buttons();
}

void VezScopeBar::set_labels(QStringList const& labels)
{
  if(labels == _labels)
    return;
  _labels = labels;
  update_buttons();
}

void VezScopeBar::set_control_size(control_size_t size)
{
  if(size == _control_size)
    return;
  _control_size = size;
  update_buttons();
}

QList<QPushButton*> VezScopeBar::buttons() const
{
  QList<QPushButton*> result;
  for(int i = 0; i < _layout->count(); ++i)
    if(auto* button = qobject_cast<QPushButton*>(_layout->itemAt(i)->widget()))
      result.append(button);
  return result;
}

void VezScopeBar::update_buttons()
{
  for(QPushButton* button : buttons()) {
    _layout->removeWidget(button);
    delete button;
  }
  _layout->setSpacing(_control_size == regular_size ? 4 : 2);
  QFont font = QApplication::font();
  if(_control_size != regular_size)
    font.setPointSizeF(font.pointSizeF() * (_control_size == small_size ? 0.85 : 0.75));
  QWidget* previous = nullptr;
  for(qsizetype i = 0; i < _labels.size(); ++i) {
    auto* button = new VezScopeBarButton(_labels[i]);
    button->setCheckable(true);
    button->setFlat(true);
    button->setFont(font);
    button->setProperty("vezTag", QVariant::fromValue<qulonglong>(static_cast<qulonglong>(i)));
    button->setChecked(static_cast<std::uint64_t>(i) == _selected_index);
    button->setAccessibleName(QString(_labels[i]).remove(QLatin1Char('&')));
    connect(button, &QPushButton::clicked, this, [this, button] { take_selected_index_from(button); });
    _layout->insertWidget(static_cast<int>(i), button);
    if(previous)
      setTabOrder(previous, button);
    previous = button;
  }
}

void VezScopeBar::set_selected_index(std::uint64_t index)
{
  bool const changed = index != _selected_index;
  _selected_index = index;
  for(QPushButton* button : buttons())
    button->setChecked(button->property("vezTag").toULongLong() == index);
  if(changed)
    Q_EMIT value_changed(index);
}

void VezScopeBar::take_selected_index_from(QPushButton* button)
{
  if(!button)
    return;
  std::uint64_t index = button->property("vezTag").toULongLong();
  if(_allows_empty_selection && !button->isChecked())
    index = not_found;
  set_selected_index(index);
}

void VezScopeBar::select_next_button()
{
  if(auto const next = scope_bar_next_index(_selected_index, static_cast<std::uint64_t>(_labels.size())))
    set_selected_index(*next);
}

void VezScopeBar::select_previous_button()
{
  if(auto const previous = scope_bar_previous_index(_selected_index, static_cast<std::uint64_t>(_labels.size())))
    set_selected_index(*previous);
}

void VezScopeBar::update_go_to_menu(QMenu* menu)
{
  if(!isActiveWindow()) {
    QAction* none = menu->addAction(tr("No Sources"));
    none->setEnabled(false);
    return;
  }
  for(qsizetype i = 0; i < _labels.size(); ++i) {
    QAction* item = menu->addAction(_labels[i]);
    item->setCheckable(true);
    item->setChecked(static_cast<std::uint64_t>(i) == _selected_index);
    if(i < 9)
      vez::toolkit::set_key_equivalent(item, "@" + std::string(1, static_cast<char>('1' + i)));
    std::uint64_t const index = static_cast<std::uint64_t>(i);
    connect(item, &QAction::triggered, this, [this, index] { take_selected_index(index); });
  }
}

void VezScopeBar::keyPressEvent(QKeyEvent* event)
{
  bool const forward = event->key() == (layoutDirection() == Qt::RightToLeft ? Qt::Key_Left : Qt::Key_Right);
  bool const backward = event->key() == (layoutDirection() == Qt::RightToLeft ? Qt::Key_Right : Qt::Key_Left);
  if((forward || backward) && event->modifiers() == Qt::NoModifier && !_labels.isEmpty()) {
    forward ? select_next_button() : select_previous_button();
    QList<QPushButton*> const all = buttons();
    if(_selected_index < static_cast<std::uint64_t>(all.size()))
      all[static_cast<qsizetype>(_selected_index)]->setFocus(Qt::TabFocusReason);
    return;
  }
  QWidget::keyPressEvent(event);
}
