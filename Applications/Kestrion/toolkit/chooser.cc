/*
 * Runs a floating window with a search field above a list of items. Typed text goes through
 * set_filter_string() to update_items(), whose body here is empty, and new rows come in through
 * the set_items() overloads, which meet in reset_items(). That swaps the rows inside a model reset
 * and then restores or renews the selection. Rows may be made on demand, so the model and the
 * delegate read them through item_at(). Key presses in the search field are offered to the list as
 * commands by eventFilter(), which lets the focus stay in the field.
 */
#include "chooser.h"

#include "chooser_ranking.h"
#include "key_mapping.h"
#include "linked_search_field.h"
#include "marked_up_text.h"
#include "outside_text.h"
#include "table_view_navigation.h"
#include "window_frame.h"

#include <foundation/user_defaults.h>

#include <QtCore/QAbstractTableModel>
#include <QtCore/QItemSelectionModel>
#include <QtCore/QLocale>
#include <QtGui/QAccessible>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QShortcut>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QTableView>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vez::toolkit {

// For a 1000 by 800 frame at (0, 0) and a 400 by 500 window the spare room is 600 by 300, so x is
// 150, up is 225 and y is 300 - 225 = 75. Measuring from the bottom matters at halves: a spare
// height of 302 gives up 226.5, rounded to 227, and y 75, where rounding 75.5 from the top would
// give 76.
QPoint chooser_origin_relative_to_frame(QRect const& frame, QSize const& size)
{
  // A quarter across, and three quarters up from the bottom of the spare
  // room, rounded as measured from the bottom.
  double const spare_width = frame.width() - size.width();
  double const spare_height = frame.height() - size.height();
  int const x = frame.x() + static_cast<int>(std::round(spare_width / 4));
  int const up = static_cast<int>(std::round(3 * spare_height / 4));
  int const y = frame.y() + static_cast<int>(spare_height) - up;
  return {x, y};
}

QString chooser_item_count_text(qsizetype count)
{
  // The number is written the way the default locale groups digits; 0 takes the plural, "0 items".
  return QStringLiteral("%1 item%2").arg(QLocale().toString(static_cast<qlonglong>(count)), count == 1 ? QString() : QStringLiteral("s"));
}

// Builds the item of one row when it is wanted. The name is ranked against the filter a second
// time just to collect its matched ranges, a cost paid per row made. "index" is the position in
// the ranking's names, not the row. `row` must be below the number of matches; it is not checked.
QVariantMap chooser_item_for_match(name_ranking_t const& ranking, std::size_t row)
{
  register_marked_name_conversion();
  std::size_t const index = ranking.matches[row].index;
  std::string const& name = (*ranking.names)[index];
  marked_name_t marked{name, {}};
  vez::rank(ranking.filter, name, &marked.ranges);
  QVariantMap item;
  item.insert(QStringLiteral("name"), QVariant::fromValue(std::move(marked)));
  item.insert(QStringLiteral("index"), QVariant::fromValue(static_cast<qulonglong>(index)));
  return item;
}

} // namespace vez::toolkit

namespace {

// The name an item shows, with its marked runs when it has any.
attributed_text_t name_of(QVariantMap const& item)
{
  // A name may be attributed text, a marked name or something that converts to a string. An item
  // without a name, such as the empty one item_at() gives for a row out of range, yields empty
  // text.
  QVariant const name = item.value(QStringLiteral("name"));
  if(name.metaType() == QMetaType::fromType<attributed_text_t>())
    return name.value<attributed_text_t>();
  if(name.metaType() == QMetaType::fromType<marked_name_t>())
    return static_cast<marked_name_t const*>(name.constData())->marked_up();
  return {name.toString(), {}};
}

// The runs of `formats` moved by `shift` and cut to [from, to).
void add_moved_formats(QList<QTextLayout::FormatRange>& out, QList<QTextLayout::FormatRange> const& formats, int shift, int from, int to)
{
  for(QTextLayout::FormatRange range : formats) {
    // A run at 10 of length 4, shifted by -6 and cut to [5, 20), covers 4 to 8 and is stored as
    // start 5, length 3. A run wholly outside the cut is dropped.
    int const start = std::max(range.start + shift, from);
    int const end = std::min(range.start + range.length + shift, to);
    if(end <= start)
      continue;
    range.start = start;
    range.length = end - start;
    out << range;
  }
}

// Elides the text in the middle to `width`; the runs follow the letters
// that stay, the ellipsis carries none.
attributed_text_t elided(attributed_text_t const& text, QFontMetrics const& metrics, int width)
{
  QString const shown = metrics.elidedText(text.text, Qt::ElideMiddle, width);
  if(shown == text.text)
    return text;
  qsizetype const full = text.text.size();
  int kept_front = 0;
  // Qt does not tell where it cut, so the kept front is found by comparing. The loop stops one
  // short of the end to leave a character for the ellipsis.
  while(kept_front < shown.size() - 1 && kept_front < full && shown[kept_front] == text.text[kept_front])
    ++kept_front;
  // The rest after the one ellipsis character is the kept tail. When "abcdefghij" becomes
  // "abc…ij", kept_front is 3 and kept_back 2; the tail's runs move by 3 + 1 - (10 - 2) = -4, so a
  // run at 8 lands at 4, on the "i". An empty result gives kept_back -1, and both cuts are then
  // empty.
  int const kept_back = static_cast<int>(shown.size()) - kept_front - 1;
  attributed_text_t result{shown, {}};
  add_moved_formats(result.formats, text.formats, 0, 0, kept_front);
  add_moved_formats(result.formats, text.formats, kept_front + 1 - static_cast<int>(full - kept_back), kept_front + 1, static_cast<int>(shown.size()));
  return result;
}

} // namespace

// The items as the list's model: one column, the items' names. It asks for
// an item only when the view asks for its row.
class VezChooserModel final : public QAbstractTableModel {
public:
  VezChooserModel(VezChooser const* chooser, QObject* parent) : QAbstractTableModel(parent), _chooser(chooser) {}

  // The list is flat: a valid parent is a row, and rows have no children.
  int rowCount(QModelIndex const& parent) const override { return parent.isValid() ? 0 : static_cast<int>(_chooser->item_count()); }
  int columnCount(QModelIndex const& parent) const override { return parent.isValid() ? 0 : 1; }
  QVariant data(QModelIndex const& index, int role) const override
  {
    if(!index.isValid() || index.row() >= _chooser->item_count())
      return {};
    if(role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
      return name_of(_chooser->item_at(index.row())).text;
    // The full name, because paint() may shorten the one in the row.
    if(role == Qt::ToolTipRole)
      return vez::toolkit::tool_tip_text(name_of(_chooser->item_at(index.row())).text);
    return {};
  }

  // The base class's begin and end functions are protected; these let the chooser call them around
  // its changes to _items. The rows must change between the two calls, or the view and its
  // selection keep indexes that no longer fit.
  void begin_reset() { beginResetModel(); }
  void end_reset() { endResetModel(); }
  void begin_remove(int row) { beginRemoveRows({}, row, row); }
  void end_remove() { endRemoveRows(); }

private:
  VezChooser const* _chooser;
};

namespace {

// Paints a row: its name with the matches marked, and the selection as
// active while the chooser draws its list as highlighted.
class VezChooserDelegate final : public QStyledItemDelegate {
public:
  VezChooserDelegate(VezChooser* chooser, QObject* parent) : QStyledItemDelegate(parent), _chooser(chooser) {}

  void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override
  {
    QWidget const* view = option.widget;
    bool const selected = option.state & QStyle::State_Selected;
    bool const active = view && view->isActiveWindow();
    // The search field normally holds the focus, so the list's own focus cannot be the sole test:
    // the chooser's flag counts as well. An inactive window gets the faint fill in either case.
    bool const emphasized = selected && active && (_chooser->draw_table_view_as_highlighted() || view->hasFocus());
    QPalette const& palette = option.palette;
    painter->save();
    if(selected) {
      // The view has filled a selected row already, always as focused:
      // the faint fill goes over the list's own background instead.
      painter->fillRect(option.rect, palette.color(QPalette::Active, QPalette::Base));
      QColor fill = palette.color(QPalette::Active, QPalette::Highlight);
      if(!emphasized)
        fill.setAlpha(64);
      painter->fillRect(option.rect, fill);
    }
    attributed_text_t text = name_of(_chooser->item_at(index.row()));
    // Done before the text is shortened, so that elided() carries the changed runs over to the
    // letters that stay.
    if(emphasized)
      text = VezFileTableCellView::selected_string_for_string(text);
    QRect const area = option.rect.adjusted(horizontal_padding, 0, -horizontal_padding, 0);
    text = elided(text, QFontMetrics(option.font), area.width());
    QTextLayout layout(text.text, option.font);
    layout.setFormats(text.formats);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // A single line is laid out, so anything that wrapped would not be drawn. The text has already
    // been shortened to fit; the doubled width leaves room for small differences in measuring, and
    // the minimum of 1 keeps it positive in a very narrow list.
    if(line.isValid())
      line.setLineWidth(std::max(area.width(), 1) * 2);
    layout.endLayout();
    painter->setPen(palette.color(QPalette::Active, emphasized ? QPalette::HighlightedText : QPalette::Text));
    double const line_height = line.isValid() ? line.height() : 0;
    layout.draw(painter, QPointF(area.x(), area.y() + (area.height() - line_height) / 2));
    painter->restore();
  }

  QSize sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const override
  {
    QFontMetrics const metrics(option.font);
    return {metrics.horizontalAdvance(name_of(_chooser->item_at(index.row())).text) + 2 * horizontal_padding, row_height(metrics)};
  }

  static int row_height(QFontMetrics const& metrics) { return metrics.height() + 8; }

private:
  static constexpr int horizontal_padding = 8;
  VezChooser* _chooser;
};

// The list: a click never leaves it without a selection (below the rows, or
// Ctrl on the selected row).
class VezChooserTableView final : public QTableView {
protected:
  QItemSelectionModel::SelectionFlags selectionCommand(QModelIndex const& index, QEvent const* event) const override
  {
    QItemSelectionModel::SelectionFlags const flags = QTableView::selectionCommand(index, event);
    // A click off the rows, a Deselect, or a Toggle on a selected row would leave nothing
    // selected, and NoUpdate keeps the old selection instead. A Toggle on an unselected row
    // passes, since it selects.
    bool const empties = !index.isValid() || flags.testFlag(QItemSelectionModel::Deselect)
      || (flags.testFlag(QItemSelectionModel::Toggle) && selectionModel()->isSelected(index));
    return empties ? QItemSelectionModel::NoUpdate : flags;
  }
};

QFont small_font(QFont font)
{
  // Scales by 12/13: a 13 point font becomes 12 points.
  font.setPointSizeF(font.pointSizeF() * 12.0 / 13.0);
  return font;
}

QLabel* footer_label(Qt::Alignment alignment)
{
  auto* label = new QLabel;
  // By default a label guesses the format, and a text that happens to hold tags would be shown as
  // rich text.
  label->setTextFormat(Qt::PlainText);
  label->setFont(small_font(label->font()));
  label->setAlignment(alignment | Qt::AlignVCenter);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

} // namespace

// The chooser's floating window: it repaints the list when it gains or loses
// activation (the highlight depends on it) and keeps its frame when closed.
class VezChooserWindow final : public QWidget {
public:
  explicit VezChooserWindow(VezChooser* chooser)
    : QWidget(nullptr, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint), _chooser(chooser)
  {
  }

protected:
  void changeEvent(QEvent* event) override
  {
    if(event->type() == QEvent::ActivationChange && _chooser->table_view())
      _chooser->table_view()->viewport()->update();
    QWidget::changeEvent(event);
  }
  void closeEvent(QCloseEvent* event) override
  {
    _chooser->save_frame();
    QWidget::closeEvent(event);
  }

private:
  VezChooser* _chooser;
};

// Builds the window from top to bottom: search field and accessory views, list, footer. The window
// and its layouts own these widgets, so the pointers kept to them are valid only as long as
// _window is.
VezChooser::VezChooser() : _window(std::make_unique<VezChooserWindow>(this))
{
  _window->setAccessibleName(QStringLiteral("Chooser"));
  _window->resize(400, 500);
  auto* layout = new QVBoxLayout(_window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* top = new QWidget;
  _accessory_layout = new QVBoxLayout(top);
  _accessory_layout->setContentsMargins(8, 8, 8, 8);
  _accessory_layout->setSpacing(6);
  _search_field = new VezLinkedSearchField;
  // The filter sees key presses before the field does, which is how the arrow keys can move the
  // list's selection while the user types.
  _search_field->installEventFilter(this);
  connect(_search_field, &QLineEdit::textChanged, this, &VezChooser::set_filter_string);
  _accessory_layout->addWidget(_search_field);
  layout->addWidget(top);

  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Plain);
  separator->setForegroundRole(QPalette::Mid);
  layout->addWidget(separator);

  _table_view = new VezChooserTableView;
  _table_view->setAccessibleName(QStringLiteral("Results"));
  _model = new VezChooserModel(this, _table_view);
  _table_view->setModel(_model);
  _table_view->setItemDelegate(new VezChooserDelegate(this, _table_view));
  _table_view->horizontalHeader()->hide();
  _table_view->horizontalHeader()->setStretchLastSection(true);
  _table_view->verticalHeader()->hide();
  _table_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // One fixed height for the rows spares the view from measuring each of them, which would have
  // every item made at once.
  _table_view->verticalHeader()->setDefaultSectionSize(VezChooserDelegate::row_height(_table_view->fontMetrics()));
  _table_view->setShowGrid(false);
  _table_view->setFrameShape(QFrame::NoFrame);
  _table_view->setFocusPolicy(Qt::NoFocus); // the typing stays in the search field
  _table_view->setSelectionMode(QAbstractItemView::SingleSelection);
  _table_view->setSelectionBehavior(QAbstractItemView::SelectRows);
  _table_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _table_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  _table_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  connect(_table_view, &QAbstractItemView::doubleClicked, this, [this] { accept(); });
  // Must come after setModel(): that call creates the selection model, and setting another model
  // later would replace it and lose this connection.
  connect(_table_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, &VezChooser::selection_changed);
  layout->addWidget(_table_view, 1);

  _footer_view = new QWidget;
  _footer_view->setAutoFillBackground(true);
  _footer_view->setBackgroundRole(QPalette::Window);
  auto* footer = new QHBoxLayout(_footer_view);
  footer->setContentsMargins(10, 4, 10, 5);
  footer->setSpacing(8);
  _status_text_field = footer_label(Qt::AlignLeft);
  // The width of the status text is ignored, so a long one cannot widen the window; the item count
  // beside it keeps its full width.
  _status_text_field->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _status_text_field->setAccessibleName(QStringLiteral("Status"));
  _item_count_text_field = footer_label(Qt::AlignRight);
  _item_count_text_field->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  _item_count_text_field->setAccessibleName(QStringLiteral("Item count"));
  footer->addWidget(_status_text_field, 1);
  footer->addWidget(_item_count_text_field);
  auto* footer_line = new QFrame;
  footer_line->setFrameShape(QFrame::HLine);
  footer_line->setFrameShadow(QFrame::Plain);
  footer_line->setForegroundRole(QPalette::Mid);
  layout->addWidget(footer_line);
  layout->addWidget(_footer_view);
  update_item_count();

  // This signal tells of focus changes in the whole application, so focus_changed() has to pick
  // out the search field's.
  connect(qApp, &QApplication::focusChanged, this, &VezChooser::focus_changed);
  _window->setFocusProxy(_search_field);
  // A floating window has no menu bar, so no Close Window item answers its
  // key here; closing that way chooses nothing, as Escape does.
  connect(new QShortcut(vez::toolkit::key_sequence_for_event_string("@w"), _window.get()), &QShortcut::activated, this, &VezChooser::cancel);
}

VezChooser::~VezChooser()
{
  // The window goes first, while the items its list reads still exist, and
  // hears nothing of this half-destroyed chooser on its way.
  disconnect(qApp, nullptr, this, nullptr);
  _search_field->removeEventFilter(this);
  _search_field->disconnect(this);
  _table_view->disconnect(this);
  // The selection model is an object of its own, not covered by disconnecting the table view.
  _table_view->selectionModel()->disconnect(this);
  _window.reset();
}

std::string VezChooser::frame_name() const
{
  // metaObject() is virtual: a subclass declared with Q_OBJECT gives its own class name, and so
  // keeps a frame of its own.
  return metaObject()->className();
}

void VezChooser::save_frame() const
{
  vez::toolkit::save_window_frame(*_window, frame_name());
}

// Works as a toggle: the window closes if it is already the active one, and comes to the front if
// it is visible but inactive. The saved frame is restored at the first showing only, so that later
// ones leave the window where it is.
void VezChooser::show_window()
{
  if(_window->isVisible() && _window->isActiveWindow()) {
    _window->close();
    return;
  }
  if(!_frame_restored) {
    _frame_restored = true;
    vez::toolkit::restore_window_frame(*_window, frame_name());
  }
  _search_field->setFocus(Qt::OtherFocusReason);
  _window->show();
  vez::toolkit::keep_on_screens(*_window);
  _window->raise();
  _window->activateWindow();
}

// Places the window only while it is hidden; a visible one stays where it is, and show_window()
// closes it if it is active.
void VezChooser::show_window_relative_to_frame(QRect const& frame)
{
  if(!_window->isVisible()) {
    // Marked as restored so that show_window() does not move the window back to its saved frame.
    _frame_restored = true;
    _window->ensurePolished();
    _window->move(vez::toolkit::chooser_origin_relative_to_frame(frame, _window->frameGeometry().size()));
  }
  show_window();
}

// Serves both typing, through textChanged, and calls from code, and keeps the field and
// _filter_string equal.
void VezChooser::set_filter_string(QString const& text)
{
  if(text == _filter_string)
    return;
  // Stored before setText(), because setText() emits textChanged and calls this method again; the
  // inner call then finds an equal text and returns.
  _filter_string = text;
  if(_search_field->text() != text)
    _search_field->setText(text); // the empty string for a null text
  update_filter_string(text);
  QAccessibleEvent event(_table_view, QAccessible::SelectionWithin);
  QAccessible::updateAccessibility(&event);
}

void VezChooser::update_filter_string(QString const&)
{
  if(!_items.isEmpty()) {
    // Goes back to row 0 before the items change. reset_items() takes a single selection of row 0
    // as not chosen by the user, so after typing the new best match is selected even if the user
    // had moved to row 5.
    select_row(0);
    _table_view->scrollTo(_model->index(0, 0));
  }
  update_items();
}

void VezChooser::update_items() {}

void VezChooser::update_status_text()
{
  _status_text_field->clear();
}

std::vector<int> VezChooser::selected_rows() const
{
  std::vector<int> rows;
  for(QModelIndex const& index : _table_view->selectionModel()->selectedRows())
    rows.push_back(index.row());
  // The selection model promises no order; callers here rely on ascending rows, such as front()
  // being the topmost.
  std::sort(rows.begin(), rows.end());
  return rows;
}

QList<VezChooser::item_t> VezChooser::selected_items() const
{
  QList<item_t> selected;
  for(int row : selected_rows())
    selected << item_at(row);
  return selected;
}

void VezChooser::select_row(int row)
{
  QModelIndex const index = _model->index(row, 0);
  // Moves the current row along with the selection, so that the next move by key starts from here.
  _table_view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Gives the item of a row, making it on the first request. An empty _made means that the items are
// all real; otherwise it holds one flag per row, 0 until _make_item has filled that row. The
// method is const but writes to _items and _made, so a reference into _items may see a row change
// from empty to filled.
VezChooser::item_t VezChooser::item_at(qsizetype row) const
{
  if(row < 0 || row >= _items.size())
    return {};
  if(!_made.empty() && !_made[static_cast<std::size_t>(row)]) {
    _items[row] = _make_item(row);
    _made[static_cast<std::size_t>(row)] = 1;
  }
  return _items[row];
}

// Makes whatever is still missing, then clears the flags, after which the list is an ordinary one
// and item_at() no longer calls the maker. For a long list this costs as much as making each row.
QList<VezChooser::item_t> const& VezChooser::items() const
{
  if(!_made.empty()) {
    for(qsizetype row = 0; row < _items.size(); ++row)
      item_at(row);
    _made.clear();
  }
  return _items;
}

qsizetype VezChooser::row_of(item_t const& item) const
{
  // The first equal row, making items on the way: a refresh that keeps the
  // user's row pays for the rows above its new place (all when it is gone).
  if(_made.empty())
    return _items.indexOf(item);
  for(qsizetype row = 0; row < _items.size(); ++row)
    if(item_at(row) == item)
      return row;
  return -1;
}

void VezChooser::set_items(QList<item_t> items)
{
  reset_items(std::move(items), {});
}

void VezChooser::set_items(qsizetype count, item_maker_t make)
{
  // Starts with `count` empty items as placeholders; a negative count is taken as 0.
  reset_items(QList<item_t>(std::max<qsizetype>(count, 0)), std::move(make));
}

void VezChooser::set_items(std::shared_ptr<vez::toolkit::name_ranking_t const> ranking)
{
  if(!ranking) {
    set_items(QList<item_t>{});
    return;
  }
  // Read before the call below, whose lambda moves `ranking` away; arguments are evaluated in no
  // fixed order. The lambda then keeps the ranking alive for as long as rows may be made from it.
  qsizetype const count = static_cast<qsizetype>(ranking->matches.size());
  set_items(count, [ranking = std::move(ranking)](qsizetype row) { return vez::toolkit::chooser_item_for_match(*ranking, static_cast<std::size_t>(row)); });
}

// Replaces the rows, by real items or by placeholders with a maker, and carries the user's
// selection over by comparing items, since row numbers mean nothing in the new list.
void VezChooser::reset_items(QList<item_t> items, item_maker_t make)
{
  // A single selection of row 0 is what typing made: the new best match
  // takes its place. Any other selection is the user's and is kept.
  std::vector<int> const rows = selected_rows();
  QList<item_t> remembered;
  // Must run before the swap: item_at() may still need the old maker for these rows.
  if(rows.size() >= 2 || (rows.size() == 1 && rows.front() != 0))
    for(int row : rows)
      remembered << item_at(row);

  _model->begin_reset();
  _items = std::move(items);
  // One flag per row with a maker, none without. A maker with no rows also leaves _made empty, and
  // is dropped in the next line.
  _made.assign(make ? static_cast<std::size_t>(_items.size()) : 0, 0);
  _make_item = _made.empty() ? item_maker_t{} : std::move(make);
  _model->end_reset();

  QItemSelection selection;
  int first = -1;
  for(item_t const& item : remembered) {
    qsizetype const row = row_of(item);
    if(row < 0)
      continue;
    selection.select(_model->index(static_cast<int>(row), 0), _model->index(static_cast<int>(row), 0));
    // Ends as the topmost of the rows found again: for 7 and then 3 it is 3. Items that are gone
    // were skipped.
    first = first < 0 ? static_cast<int>(row) : std::min(first, static_cast<int>(row));
  }
  if(first >= 0) {
    // The current row is set without touching the selection, which the next call sets as a whole.
    _table_view->selectionModel()->setCurrentIndex(_model->index(first, 0), QItemSelectionModel::NoUpdate);
    _table_view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  } else if(!_items.isEmpty()) {
    // Nothing was remembered or nothing of it is left, so the first row is selected.
    select_row(0);
  }
  std::vector<int> const now = selected_rows();
  if(!now.empty() && !vez::defaults::get_bool("disableFilterListAutoScroll"))
    _table_view->scrollTo(_model->index(now.front(), 0));
  // A model reset clears the selection without emitting selectionChanged, so the status is
  // refreshed by hand; a list that became empty would otherwise keep its old text.
  update_status_text();
  update_item_count();
}

// Removes the given rows, in whatever order they come. The answer is the number of indexes passed
// in, counted before duplicates and rows out of range are dropped: {3, 3, 99} on 5 rows answers 3
// and removes one row.
int VezChooser::remove_items_at_indexes(std::vector<int> indexes)
{
  int const answer = static_cast<int>(indexes.size());
  items(); // the rows move: every item is made before they do
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  std::erase_if(indexes, [this](int row) { return row < 0 || row >= _items.size(); });
  // From the bottom up, so that a removal does not shift the rows still to be removed.
  for(auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
    _model->begin_remove(*it);
    _items.removeAt(*it);
    _model->end_remove();
  }
  update_item_count();
  // Selects the row that moved into the first gap. Removing 2 and 3 of 5 rows leaves 3, and min(2,
  // 2) picks row 2, formerly row 4; after removing the last row it is the new last one.
  if(!_items.isEmpty() && selected_rows().empty() && !indexes.empty())
    select_row(std::min(indexes.front(), static_cast<int>(_items.size()) - 1));
  return answer;
}

void VezChooser::update_item_count()
{
  _item_count_text_field->setText(vez::toolkit::chooser_item_count_text(_items.size()));
}

void VezChooser::selection_changed()
{
  update_status_text();
}

void VezChooser::accept()
{
  // The window is out of sight before the action runs, so whatever the action shows is not covered
  // by it.
  _window->hide();
  if(_action)
    _action(*this);
  // Has an effect even after hide(): a hidden window still receives the close event, and that is
  // where the frame is saved.
  _window->close();
}

void VezChooser::cancel()
{
  _window->close();
}

// Return goes to a default button placed in the window if it is visible and enabled. Its click
// replaces accept() here, so accepting is then up to what the button is connected to.
void VezChooser::perform_default_button_click()
{
  for(QPushButton* button : _window->findChildren<QPushButton*>())
    if(button->isDefault() && button->isVisible() && button->isEnabled()) {
      button->click();
      return;
    }
  accept();
}

void VezChooser::set_draw_table_view_as_highlighted(bool draw)
{
  _draw_as_highlighted = draw;
  _table_view->viewport()->update();
}

void VezChooser::add_titlebar_accessory_view(QWidget* view)
{
  _accessory_layout->addWidget(view);
}

// Tells whether the command was used up. On false the key goes on to the search field, where it
// edits the text as usual.
bool VezChooser::do_command(std::string const& command)
{
  switch(VezPerformTableViewActionFromSelector(_table_view, command)) {
    case vez::toolkit::table_action_t::moved: return true;
    case vez::toolkit::table_action_t::accept: perform_default_button_click(); return true;
    case vez::toolkit::table_action_t::cancel: cancel(); return true;
    case vez::toolkit::table_action_t::not_handled: return false;
  }
  return false;
}

bool VezChooser::eventFilter(QObject* watched, QEvent* event)
{
  if(watched == _search_field && event->type() == QEvent::KeyPress) {
    std::string const command = vez::toolkit::command_for_key(*static_cast<QKeyEvent*>(event));
    // Returning true keeps the key from the field. A key without a command, or one the list does
    // not handle, falls through to it.
    if(!command.empty() && do_command(command))
      return true;
  }
  return QObject::eventFilter(watched, event);
}

void VezChooser::focus_changed(QWidget* old, QWidget* now)
{
  bool const was_in_field = old && old == _search_field;
  bool const is_in_field = now && now == _search_field;
  // Focus moved between two other widgets, or the field was not left: the highlight stays as it
  // is.
  if(was_in_field == is_in_field)
    return;
  // If the list can take focus itself, the flag stays off and the delegate goes by the list's own
  // focus.
  set_draw_table_view_as_highlighted(is_in_field && _table_view->focusPolicy() == Qt::NoFocus);
}
