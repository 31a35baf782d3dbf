#include "sounds_pop_up.h"

#include "sound_player.h"

#include <QtCore/QFileInfo>
#include <QtGui/QStandardItemModel>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QStyledItemDelegate>

namespace {

enum : int {
  sound_role = Qt::UserRole + 1, // the file name with its extension
  path_role,
  indent_role,
  none_role,
};

// Indents the sounds below their group's header, as the design has it; the
// closed pop-up shows the bare name.
class indenting_delegate_t final : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override
  {
    if(is_separator(index)) {
      int const y = option.rect.center().y();
      painter->setPen(option.palette.color(QPalette::Mid));
      painter->drawLine(option.rect.left() + margin(option), y, option.rect.right() - margin(option), y);
      return;
    }
    QStyleOptionViewItem indented = option;
    indented.state &= ~QStyle::State_HasFocus;
    // The highlight spans the row; the text keeps a margin.
    if(option.state & QStyle::State_Selected)
      painter->fillRect(option.rect, option.palette.brush(QPalette::Highlight));
    indented.rect.adjust(margin(option) + (index.data(indent_role).toBool() ? indent(option) : 0), 0, -margin(option), 0);
    if(!index.data(indent_role).toBool() && !(index.flags() & Qt::ItemIsEnabled)) {
      indented.font.setBold(true);
      indented.palette.setColor(QPalette::Disabled, QPalette::Text, option.palette.color(QPalette::Active, QPalette::PlaceholderText));
    }
    QStyledItemDelegate::paint(painter, indented, index);
  }
  QSize sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const override
  {
    if(is_separator(index))
      return QSize(1, 7);
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if(index.data(indent_role).toBool())
      size.rwidth() += indent(option);
    // Menu-like rows: room around the text.
    size.rheight() += option.fontMetrics.height() / 3;
    size.rwidth() += 2 * margin(option);
    return size;
  }

private:
  static bool is_separator(QModelIndex const& index)
  {
    return index.data(Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator");
  }
  static int indent(QStyleOptionViewItem const& option) { return option.fontMetrics.height(); }
  static int margin(QStyleOptionViewItem const& option) { return option.fontMetrics.height() / 2; }
};

} // namespace

VezSoundsPopUpButton::VezSoundsPopUpButton(QWidget* parent) : QComboBox(parent), _folders(vez::toolkit::sounds::default_folders())
{
  setItemDelegate(new indenting_delegate_t(this));
  // A steady width for usual names, so opening the list does not move the
  // row it sits in; longer names widen it.
  setSizeAdjustPolicy(QComboBox::AdjustToContents);
  setMinimumContentsLength(12);
  setAccessibleName(tr("Sound"));
  connect(this, qOverload<int>(&QComboBox::activated), this, &VezSoundsPopUpButton::choose);
  set_selected_sound(QString());
}

void VezSoundsPopUpButton::set_selected_sound(QString const& sound)
{
  _selected = sound.isEmpty() ? QString() : QFileInfo(sound).fileName();
  // Until the list is first built the closed pop-up shows the choice alone.
  clear();
  addItem(_selected.isEmpty() ? tr("None") : QFileInfo(_selected).completeBaseName());
  if(!_selected.isEmpty())
    setItemData(0, _selected, sound_role);
  setCurrentIndex(0);
}

void VezSoundsPopUpButton::add_group(QStringList const& folders, QString const& title)
{
  auto* const list = qobject_cast<QStandardItemModel*>(model());
  bool header = false;
  for(QString const& folder : folders) {
    for(vez::toolkit::sounds::entry_t const& entry : vez::toolkit::sounds::scan(folder)) {
      if(!header) {
        auto* const item = new QStandardItem(title);
        item->setFlags(Qt::NoItemFlags);
        item->setAccessibleText(tr("%1 sounds").arg(title));
        list->appendRow(item);
        header = true;
      }
      auto* const item = new QStandardItem(entry.title);
      item->setData(entry.file_name, sound_role);
      item->setData(entry.path, path_role);
      item->setData(true, indent_role);
      item->setToolTip(entry.file_name);
      list->appendRow(item);
    }
  }
}

void VezSoundsPopUpButton::rebuild()
{
  QSignalBlocker const quiet(this);
  clear();
  if(_allow_none) {
    addItem(tr("None"));
    setItemData(0, true, none_role);
    insertSeparator(1);
  }
  add_group({ _folders.application }, QStringLiteral("Kestrion"));
  add_group({ _folders.user }, tr("User"));
  add_group(_folders.system, tr("System"));
  int selected = -1;
  if(!_selected.isEmpty())
    selected = findData(_selected, sound_role);
  // Nothing matched: the first entry, "None" when there is one (a header
  // otherwise, as the design has it).
  setCurrentIndex(selected >= 0 ? selected : (count() > 0 ? 0 : -1));
}

void VezSoundsPopUpButton::showPopup()
{
  rebuild();
  // The list is as wide as its longest entry, not only as the button.
  view()->setMinimumWidth(view()->sizeHintForColumn(0) + 4);
  QComboBox::showPopup();
}

void VezSoundsPopUpButton::choose(int index)
{
  if(index < 0 || index >= count())
    return;
  bool const none = itemData(index, none_role).toBool();
  QString const sound = none ? QString() : itemData(index, sound_role).toString();
  QString const path = itemData(index, path_role).toString();
  _selected = sound;
  if(!sound.isEmpty()) {
    std::optional<QString> const file = path.isEmpty() ? vez::toolkit::sounds::resolve(sound, _folders) : std::optional<QString>(path);
    if(file)
      vez::toolkit::sound_player().play(*file);
  }
  Q_EMIT did_select_sound(this);
}
