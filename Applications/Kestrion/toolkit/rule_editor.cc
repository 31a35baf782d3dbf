/*
 * Keeps the row structure in _rows and one widget per row in _views, joined by a stable id, so a
 * row's widget survives when its index changes. Insertions and removals get a new row list from
 * vez::rule_rows, swap it in, drop the selection and go through rows_changed(), which signals,
 * tells the delegate and ends in layout_rows(). A new row has no controls until set_row() supplies
 * them, so a driver inserts first and fills afterwards. _ignore_changes holds back delegate calls
 * and layout during a batch of edits; clearing it runs the one pass that brings the screen up to
 * date.
 */
#include "rule_editor.h"

#include "control_factories.h"
#include "rule_editor_controls.h"

#include <foundation/user_defaults.h>

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace rr = vez::rule_rows;

namespace {

// Row height, and how far each level of subrows is indented.
constexpr int row_height = 25;
constexpr int indent_per_level = 22;

bool debug_rule_editor()
{
  // Read once, at the first call; changing the default later has no effect until the program
  // restarts.
  static bool const debug = vez::defaults::get_bool("KsDebugRuleEditor");
  return debug;
}

// The widgets of a display value that Tab stops at: the value itself, or,
// for a container, its focusable descendants in the order they were made.
QList<QWidget*> tab_stops(QWidget* value)
{
  if(value->focusPolicy() & Qt::TabFocus || value->focusProxy())
    return {value};
  QList<QWidget*> stops;
  for(QWidget* child : value->findChildren<QWidget*>()) {
    // A child with a focus proxy is passed over because focus given to it lands on the proxy,
    // which is listed itself if it is a Tab stop in here.
    if(child->focusPolicy() & Qt::TabFocus && !child->focusProxy())
      stops.append(child);
  }
  return stops;
}

// The button comes back without a parent; adding it to the row's layout gives it one. StrongFocus
// lets a click focus it as well as Tab.
QToolButton* row_button(QString const& text, QString const& name)
{
  auto* button = new QToolButton;
  button->setText(text);
  button->setAccessibleName(name);
  button->setToolTip(name);
  button->setFocusPolicy(Qt::StrongFocus);
  button->setAutoRaise(false);
  button->setFixedSize(22, 20);
  return button;
}

} // namespace

// ---------------------------------------------------------------------------

VezCheckBoxButton::VezCheckBoxButton(QWidget* parent) : QCheckBox(parent)
{
  setText(QString());
  setFont(VezRuleEditorFont());
  setAccessibleName(QStringLiteral("Use this row"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // clicked is emitted for the user's clicks but not for setChecked(), so a driver can set the
  // state while filling a row without being told of a toggle.
  connect(this, &QCheckBox::clicked, this, [this] { Q_EMIT toggled_row(this); });
}

// The box itself looks the same either way. The row widget, its parent, paints the mark, so that
// is what needs repainting.
void VezCheckBoxButton::set_row_selected(bool selected)
{
  if(_row_selected == selected)
    return;
  _row_selected = selected;
  if(parentWidget())
    parentWidget()->update();
}

// ---------------------------------------------------------------------------

// One row: indentation, its display values, a stretch, remove and add.
class VezRuleEditor::row_view_t final : public QWidget {
public:
  row_view_t(VezRuleEditor* editor, std::uint64_t id) : QWidget(editor), _editor(editor), _id(id)
  {
    setMinimumHeight(row_height);
    _line = new QHBoxLayout(this);
    _line->setContentsMargins(6, 2, 6, 2);
    _line->setSpacing(6);
    _indent = new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    // set_values() counts on this order: indentation at position 0, display values from 1, then
    // the stretch, remove and add.
    _line->addSpacerItem(_indent);
    _line->addStretch(1);
    _remove = row_button(QStringLiteral("\u2212"), QStringLiteral("Remove row"));
    _add = row_button(QStringLiteral("+"), QStringLiteral("Add row"));
    _add->setWhatsThis(QStringLiteral("Adds a row below; with Alt held, a group of rows"));
    _line->addWidget(_remove);
    _line->addWidget(_add);
    // The row passes itself rather than an index, which would go stale as soon as a row above it
    // is inserted or removed.
    connect(_remove, &QToolButton::clicked, editor, [this] { _editor->remove_clicked(this); });
    connect(_add, &QToolButton::clicked, editor, [this] { _editor->add_clicked(this, _add_modifiers & Qt::AltModifier); });
    _add->installEventFilter(this);
  }

  std::uint64_t id() const { return _id; }
  QList<QWidget*> const& values() const { return _values; }
  QList<QWidget*> const& criteria() const { return _criteria; }
  QToolButton* add_button() const { return _add; }
  QToolButton* remove_button() const { return _remove; }

  // Criteria are only remembered for lookup; the row neither shows nor deletes them.
  void set_criteria(QList<QWidget*> const& criteria) { _criteria = criteria; }

  void set_values(QList<QWidget*> const& values)
  {
    // Controls that are shown again are kept. The others are hidden at once but deleted later,
    // since the change may have been started by a signal from one of them.
    for(QWidget* old : std::as_const(_values)) {
      if(values.contains(old))
        continue;
      _line->removeWidget(old);
      old->hide();
      old->deleteLater();
    }
    // Kept controls leave the layout too, so that the loop below can put all of them back in the
    // new order. Two values land at positions 1 and 2, ahead of the stretch and the buttons.
    for(QWidget* value : values)
      _line->removeWidget(value);
    int position = 1; // after the indentation
    for(QWidget* value : values) {
      value->setParent(this);
      _line->insertWidget(position++, value, 0, Qt::AlignVCenter);
      // Changing a widget's parent hides it, so each value has to be shown explicitly.
      value->show();
    }
    _values = values;
    // The same check box may start the row again; without this disconnect, every refill would add
    // another connection and one click would reach the delegate several times.
    QObject::disconnect(_toggle);
    if(auto* box = first_check_box())
      _toggle = connect(box, &VezCheckBoxButton::toggled_row, _editor, [editor = _editor](VezCheckBoxButton* clicked) {
        if(editor->delegate())
          editor->delegate()->toggled_row(editor, clicked);
      });
  }

  // Null when the row is empty or starts with another kind of control. Such a row stores no
  // dictionary, shows no selection mark and reports no toggles.
  VezCheckBoxButton* first_check_box() const { return _values.isEmpty() ? nullptr : qobject_cast<VezCheckBoxButton*>(_values.front()); }

  void set_depth(std::size_t depth)
  {
    // A row at depth 2 is indented by 2 * 22 = 44 pixels. A spacer does not tell its layout about
    // a new size, hence the invalidate() that follows.
    _indent->changeSize(static_cast<int>(depth) * indent_per_level, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    _line->invalidate();
  }

  void set_buttons(bool editable, bool removable)
  {
    _add->setVisible(editable);
    _remove->setVisible(editable);
    _remove->setEnabled(removable);
  }

  // Tests isHidden() rather than isVisible(): the buttons would all count as not visible while the
  // editor's window is still closed, and the Tab order would then lose them.
  QList<QWidget*> tab_chain() const
  {
    QList<QWidget*> chain;
    for(QWidget* value : _values)
      chain.append(tab_stops(value));
    if(!_remove->isHidden())
      chain.append(_remove);
    if(!_add->isHidden())
      chain.append(_add);
    return chain;
  }

protected:
  // The modifiers of the click or key that pressed the add button: Alt asks
  // for a compound row, from the mouse and from the keyboard alike.
  bool eventFilter(QObject* watched, QEvent* event) override
  {
    // The filter sees the event before the button does, so the modifiers are already stored when
    // the button emits clicked on release. The last event wins: Alt held at the release gives a
    // compound row even if it was not down at the press.
    if(watched == _add) {
      switch(event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
        _add_modifiers = static_cast<QMouseEvent*>(event)->modifiers();
        break;
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
        _add_modifiers = static_cast<QKeyEvent*>(event)->modifiers();
        break;
      default:
        break;
      }
    }
    return QWidget::eventFilter(watched, event);
  }

  void paintEvent(QPaintEvent*) override
  {
    // In a row 25 pixels high the separator takes y = 24 and the selection bar y = 1 to 23, so the
    // two never overlap.
    QPainter painter(this);
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.12);
    painter.fillRect(QRect(0, height() - 1, width(), 1), line);
    // The selection mark: a bar at the row's left edge.
    if(VezCheckBoxButton* box = first_check_box(); box && box->row_selected())
      painter.fillRect(QRect(0, 1, 3, height() - 2), palette().color(QPalette::Highlight));
  }

  void mousePressEvent(QMouseEvent* event) override
  {
    // Only presses that no control in the row has accepted arrive here. The lookup accepts the row
    // widget itself as well as the controls inside it.
    int const row = _editor->row_for_display_value(this);
    if(row >= 0 && _editor->allow_selection() && !_editor->has_no_real_rows())
      _editor->select_row_indexes({row});
    QWidget::mousePressEvent(event);
  }

private:
  VezRuleEditor* _editor;
  std::uint64_t _id;
  QHBoxLayout* _line;
  QSpacerItem* _indent;
  QToolButton* _remove;
  QToolButton* _add;
  QList<QWidget*> _values;
  QList<QWidget*> _criteria;
  // The link from the current leading check box to the delegate; replaced on each set_values().
  QMetaObject::Connection _toggle;
  Qt::KeyboardModifiers _add_modifiers;
};

// ---------------------------------------------------------------------------

VezRuleEditor::VezRuleEditor(QWidget* parent) : QWidget(parent)
{
  setAccessibleName(QStringLiteral("Rules"));
  // The window's colour, not the fields': text fields and check boxes keep
  // their contrast in the light and the dark palette alike.
  setBackgroundRole(QPalette::Window);
  setAutoFillBackground(true);
  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(0, 0, 0, 0);
  _layout->setSpacing(0);
  _layout->addStretch(1);

  // This label and the check box below are prototypes: parented here for their lifetime, but
  // hidden and never put in the layout.
  _root_no_rows = VezCreateLabel(QString(), VezRuleEditorFont());
  _root_no_rows->setMinimumWidth(100);
  _root_no_rows->setForegroundRole(QPalette::PlaceholderText);
  _root_no_rows->setParent(this);
  _root_no_rows->hide();
  _check_box_button = new VezCheckBoxButton(this);
  _check_box_button->hide();
  // layout_rows() turns focus on once there are rows that can be selected.
  setFocusPolicy(Qt::NoFocus);
}

VezRuleEditor::~VezRuleEditor()
{
  _delegate = nullptr;
}

void VezRuleEditor::set_editable(bool editable)
{
  _editable = editable;
  layout_rows();
}

void VezRuleEditor::set_can_remove_all_rows(bool can)
{
  _can_remove_all_rows = can;
  layout_rows();
}

// The flag is not a counter. Code that sets it inside a larger batch must clear it only if it was
// clear before, as set_row() does, or it ends the outer batch early.
void VezRuleEditor::set_ignore_changes(bool ignore)
{
  _ignore_changes = ignore;
  if(!ignore)
    layout_rows();
}

void VezRuleEditor::set_allow_selection(bool allow)
{
  _allow_selection = allow;
  if(!allow)
    _selected.clear();
  layout_rows();
}

// Translates an index to an id and then to the widget. Out-of-range rows give null, which the
// public accessors turn into empty results.
VezRuleEditor::row_view_t* VezRuleEditor::view_for_row(int row) const
{
  if(row < 0 || row >= number_of_rows())
    return nullptr;
  auto found = _views.find(_rows[static_cast<std::size_t>(row)].id);
  return found == _views.end() ? nullptr : found->second;
}

VezRuleEditor::row_type_t VezRuleEditor::row_type_for_row(int row) const
{
  return row < 0 || row >= number_of_rows() ? row_type_t::simple : _rows[static_cast<std::size_t>(row)].type;
}

int VezRuleEditor::parent_for_row(int row) const
{
  return row < 0 || row >= number_of_rows() ? -1 : static_cast<int>(_rows[static_cast<std::size_t>(row)].parent);
}

// A negative row asks for the rows that have no parent; a row past the end gives an empty list.
QList<int> VezRuleEditor::subrows_for_row(int row) const
{
  QList<int> result;
  if(row >= number_of_rows())
    return result;
  for(std::size_t index : rr::subrows(_rows, row < 0 ? rr::no_parent : row))
    result.append(static_cast<int>(index));
  return result;
}

QList<QWidget*> VezRuleEditor::criteria_for_row(int row) const
{
  row_view_t* view = view_for_row(row);
  return view ? view->criteria() : QList<QWidget*>();
}

QList<QWidget*> VezRuleEditor::display_values_for_row(int row) const
{
  row_view_t* view = view_for_row(row);
  return view ? view->values() : QList<QWidget*>();
}

int VezRuleEditor::row_for_display_value(QWidget const* value) const
{
  for(int row = 0; row < number_of_rows(); ++row) {
    row_view_t* view = view_for_row(row);
    if(view && (value == view || view->isAncestorOf(value)))
      return row;
  }
  return -1;
}

// Fills a row that already exists. Failing early leaves the row as it was, because the view is not
// touched until the criteria chain has been obtained.
void VezRuleEditor::set_row(QList<QWidget*> const& criteria, QList<QWidget*> const& display_values, std::optional<QVariantMap> const& values, int row)
{
  row_view_t* view = view_for_row(row);
  if(!view) {
    std::fprintf(stderr, "Warning: No rule editor row %d to fill (%d rows)\n", row, number_of_rows());
    return;
  }
  // A single criterion is used as it is and needs neither a copy nor a delegate.
  QList<QWidget*> chained = criteria;
  if(criteria.size() >= 2) {
    if(!_delegate) {
      std::fprintf(stderr, "Error: A rule editor row of %lld criteria needs a delegate that copies controls\n", static_cast<long long>(criteria.size()));
      return;
    }
    std::vector<QWidget*> const prototypes(criteria.begin(), criteria.end());
    QWidget* offender = nullptr;
    auto chain = _criteria_cache.chain(
      prototypes,
      [this](QWidget* prototype) {
        QWidget* copy = _delegate->instance_of_control(prototype);
        if(copy && !copy->parent()) {
          // The copies stand in the chain only; the editor keeps them.
          copy->setParent(this);
          copy->hide();
        }
        return copy;
      },
      [this, &offender](QWidget* control) {
        // A null copy counts as already having a target, so a delegate that returns nothing ends
        // in the fatal branch below, reported as "no control".
        bool const has = !control || _targets.contains(control);
        if(has)
          offender = control;
        return has;
      },
      [this](QWidget* control, QWidget* target) { _targets[control] = target; });
    if(!chain) {
      // A driver that reuses chained controls as prototypes breaks every
      // row of that shape; going on would show rows that answer wrongly.
      std::fprintf(stderr, "Fatal: Basic set of criterions should never have a target (%s).\n",
        offender ? offender->metaObject()->className() : "no control");
      std::abort();
    }
    chained = QList<QWidget*>(chain->begin(), chain->end());
  }
  for(QWidget* value : display_values)
    vez::toolkit::size_to_fit_with_minimum_width(value, value->minimumWidth());

  // Filling a row still emits rows_did_change, but did_change_rows is held back, so a delegate
  // that calls set_row() from that notification does not call itself endlessly. Layout waits for
  // set_ignore_changes(false), or for the outer caller if changes were already ignored.
  bool const was_ignoring = _ignore_changes;
  _ignore_changes = true;
  view->set_criteria(chained);
  view->set_values(display_values);
  rows_changed();
  if(!was_ignoring)
    set_ignore_changes(false);

  // Without values, the dictionary the check box already carries stays in place.
  if(values) {
    if(VezCheckBoxButton* box = view->first_check_box())
      box->set_row_values(*values);
  }
}

std::optional<QVariantMap> VezRuleEditor::values_for_row(int row) const
{
  row_view_t* view = view_for_row(row);
  VezCheckBoxButton* box = view ? view->first_check_box() : nullptr;
  return box ? box->row_values() : std::nullopt;
}

// The placeholder is recognised by its look alone, so a real simple row 0 must not start with a
// VezLabel. A row 0 that has just been inserted and has no controls yet counts as real.
bool VezRuleEditor::has_no_real_rows() const
{
  if(_rows.empty() || _rows.front().type != row_type_t::simple)
    return false;
  QList<QWidget*> const values = display_values_for_row(0);
  return !values.isEmpty() && qobject_cast<VezLabel*>(values.front());
}

void VezRuleEditor::clear_rows()
{
  if(_rows.empty())
    return;
  // Rows and views are emptied before rows_changed(), so listeners already see an editor with no
  // rows. did_change_rows is still sent.
  for(auto& [id, view] : _views) {
    view->hide();
    view->deleteLater();
  }
  _views.clear();
  _rows.clear();
  _selected.clear();
  rows_changed();
}

bool VezRuleEditor::insert_row(int index, row_type_t type, int parent)
{
  std::uint64_t const id = _next_id++;
  // The clamp keeps a negative index from becoming a huge unsigned one. The status is then
  // overwritten, so index -1 is refused rather than inserted at 0.
  rr::edit_result_t result = rr::insert_row(_rows, static_cast<std::size_t>(std::max(index, 0)), type, parent < 0 ? rr::no_parent : parent, id);
  if(index < 0)
    result.status = rr::edit_status_t::bad_index;
  if(result.status != rr::edit_status_t::ok) {
    std::fprintf(stderr, "Warning: Cannot insert a rule editor row at %d under %d\n", index, parent);
    return false;
  }
  auto* view = new row_view_t(this, id);
  // Every id in _rows must have an entry in _views; layout_rows() and remove_rows() look it up
  // without checking.
  _views.emplace(id, view);
  _rows = std::move(result.rows);
  // The selection holds indexes, not ids: after an insertion at 1, the old row 1 is row 2 and a
  // kept selection would mark the wrong row.
  _selected.clear();
  rows_changed();
  return true;
}

bool VezRuleEditor::insert_row(int index, row_type_t type, int parent, bool /*animate*/)
{
  if(debug_rule_editor())
    std::fprintf(stderr, "insertRowAtIndex: %d withType: %s\n", index, type == row_type_t::simple ? "simple" : "compound");
  // By the time did_add_row is called, did_change_rows has already been sent and a layout pass has
  // run.
  if(!insert_row(index, type, parent))
    return false;
  if(!_ignore_changes && _delegate)
    _delegate->did_add_row(index);
  return true;
}

int VezRuleEditor::focused_row() const
{
  QWidget* focus = QApplication::focusWidget();
  if(!focus || focus == this)
    return -1;
  return row_for_display_value(focus);
}

// All indexes are checked before anything changes, so one bad index means that no row is removed.
bool VezRuleEditor::remove_rows(std::set<int> const& indexes, bool include_subrows)
{
  std::set<std::size_t> requested;
  for(int index : indexes) {
    if(index < 0 || index >= number_of_rows()) {
      std::fprintf(stderr, "Warning: Cannot remove rule editor row %d (%d rows)\n", index, number_of_rows());
      return false;
    }
    requested.insert(static_cast<std::size_t>(index));
  }
  // Read before any widget is hidden, since hiding the focused control moves the focus away and
  // the old index could no longer be found.
  int const focused = _ignore_changes ? -1 : focused_row();
  rr::edit_result_t result = rr::remove_rows(_rows, requested, include_subrows);
  if(result.status != rr::edit_status_t::ok)
    return false;
  // What was removed is worked out by comparing ids before and after, so subrows that went with
  // their parent are found without being listed in the request.
  std::set<std::uint64_t> kept;
  for(rr::row_t const& row : result.rows)
    kept.insert(row.id);
  std::set<std::size_t> removed;
  for(std::size_t i = 0; i < _rows.size(); ++i) {
    if(kept.contains(_rows[i].id))
      continue;
    removed.insert(i);
    auto found = _views.find(_rows[i].id);
    found->second->hide();
    // Deferred because the click that led here may come from this row's own remove button, which
    // is still emitting its signal.
    found->second->deleteLater();
    _views.erase(found);
  }
  _rows = std::move(result.rows);
  _selected.clear();
  rows_changed();
  if(_ignore_changes)
    return true;
  std::optional<std::size_t> const focus_to = rr::focus_after_removal(
    focused < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(focused)), removed, _rows.size());
  if(focus_to)
    make_first_responder_in_row(static_cast<int>(*focus_to));
  if(_delegate)
    _delegate->did_remove_rows();
  return true;
}

// Looks only at the display values themselves, not inside containers; without a text field among
// them the focus stays where it is.
void VezRuleEditor::make_first_responder_in_row(int row)
{
  for(QWidget* value : display_values_for_row(row)) {
    if(auto* field = qobject_cast<QLineEdit*>(value)) {
      field->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
}

void VezRuleEditor::select_row_indexes(std::set<int> const& rows)
{
  if(!_allow_selection)
    return;
  // Marks are set here as well as in focusInEvent(), because setFocus() sends no event when the
  // editor already has the focus.
  _selected = rows;
  update_selected_rows_as_first_responder(true);
  setFocus(Qt::OtherFocusReason);
}

void VezRuleEditor::move_up()
{
  if(_rows.empty() || has_no_real_rows())
    return;
  std::set<std::size_t> const current(_selected.begin(), _selected.end());
  std::set<std::size_t> const moved = rr::moved_selection(current, _rows.size(), rr::move_t::up);
  select_row_indexes(std::set<int>(moved.begin(), moved.end()));
}

void VezRuleEditor::move_down()
{
  if(_rows.empty() || has_no_real_rows())
    return;
  std::set<std::size_t> const current(_selected.begin(), _selected.end());
  std::set<std::size_t> const moved = rr::moved_selection(current, _rows.size(), rr::move_t::down);
  select_row_indexes(std::set<int>(moved.begin(), moved.end()));
}

QWidget* VezRuleEditor::target_of(QWidget* criterion) const
{
  // Null both for a control that was never linked and for one whose target has since been deleted,
  // which clears the QPointer.
  auto found = _targets.find(criterion);
  return found == _targets.end() ? nullptr : found->second.data();
}

QAbstractButton* VezRuleEditor::add_button_for_row(int row) const
{
  row_view_t* view = view_for_row(row);
  return view ? view->add_button() : nullptr;
}

QAbstractButton* VezRuleEditor::remove_button_for_row(int row) const
{
  row_view_t* view = view_for_row(row);
  return view ? view->remove_button() : nullptr;
}

// Layout comes last so that rows filled by a listener or by the delegate are included in the pass.
void VezRuleEditor::rows_changed()
{
  Q_EMIT rows_did_change();
  if(!_ignore_changes && _delegate)
    _delegate->did_change_rows();
  layout_rows();
}

void VezRuleEditor::layout_rows()
{
  if(_ignore_changes)
    return;
  // Deleting a layout item frees only the item. The row widgets live on and are added again below
  // in the order of _rows.
  while(QLayoutItem* item = _layout->takeAt(0))
    delete item;
  bool const placeholder = has_no_real_rows();
  QWidget* previous = nullptr;
  for(std::size_t i = 0; i < _rows.size(); ++i) {
    row_view_t* view = _views.at(_rows[i].id);
    view->set_depth(rr::depth(_rows, i));
    // With one row left, the size test is false and remove is disabled unless all rows may go;
    // with two rows, both can be removed.
    view->set_buttons(_editable, !placeholder && (_can_remove_all_rows || _rows.size() > 1));
    view->setAccessibleName(_rows[i].type == row_type_t::compound ? QStringLiteral("Group of rows %1").arg(i + 1) : QStringLiteral("Row %1").arg(i + 1));
    _layout->addWidget(view);
    view->show();
    // Placeholder row: nothing to remove.
    if(placeholder && i == 0)
      view->remove_button()->hide();
    // previous carries over from row to row, which links the last button of one row to the first
    // control of the next.
    for(QWidget* stop : view->tab_chain()) {
      if(previous)
        QWidget::setTabOrder(previous, stop);
      previous = stop;
    }
  }
  _layout->addStretch(1);
  setFocusPolicy(_allow_selection && !placeholder && !_rows.empty() ? Qt::StrongFocus : Qt::NoFocus);
  updateGeometry();
}

void VezRuleEditor::add_clicked(row_view_t* view, bool compound)
{
  // The index is looked up at the time of the click, since it may have changed since the row was
  // made.
  int const row = row_for_display_value(view);
  if(row < 0)
    return;
  rr::position_t const at = rr::add_position(_rows, static_cast<std::size_t>(row));
  row_type_t const type = compound ? row_type_t::compound : row_type_t::simple;
  insert_row(static_cast<int>(at.index), type, static_cast<int>(at.parent), true);
}

void VezRuleEditor::remove_clicked(row_view_t* view)
{
  int const row = row_for_display_value(view);
  if(row >= 0)
    remove_rows({row}, true);
}

// _selected itself is left alone: losing the focus only takes the marks away, and they return with
// it.
void VezRuleEditor::update_selected_rows_as_first_responder(bool first_responder)
{
  if(!_allow_selection)
    return;
  for(int row = 0; row < number_of_rows(); ++row) {
    if(row_view_t* view = view_for_row(row); VezCheckBoxButton* box = view ? view->first_check_box() : nullptr)
      box->set_row_selected(first_responder && _selected.contains(row));
  }
}

void VezRuleEditor::keyPressEvent(QKeyEvent* event)
{
  // Arrow keys may carry the keypad modifier, so it is ignored; with Shift, Control or Alt the key
  // goes to the base class instead.
  if(event->key() == Qt::Key_Up && !(event->modifiers() & ~Qt::KeypadModifier))
    move_up();
  else if(event->key() == Qt::Key_Down && !(event->modifiers() & ~Qt::KeypadModifier))
    move_down();
  else
    QWidget::keyPressEvent(event);
}

void VezRuleEditor::focusInEvent(QFocusEvent* event)
{
  QWidget::focusInEvent(event);
  update_selected_rows_as_first_responder(true);
}

void VezRuleEditor::focusOutEvent(QFocusEvent* event)
{
  QWidget::focusOutEvent(event);
  update_selected_rows_as_first_responder(false);
}
