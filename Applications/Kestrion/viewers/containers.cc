/*
 * Builds the widgets that hold or space out other viewers (splits, tabs, boxes, borders, fillers)
 * and plain labels, each from a settings dictionary whose child nodes become viewers in order.
 * While loading, a container keeps lists beside its widget that later calls match by pane
 * position, so a child without a view is left out of both. A split places its dividers at its
 * first show, when its length is known, and stores them under its autosave name after a move or a
 * collapse. Tabs follow the window's mailbox selection, pass the mailbox on to their panes and
 * keep the window's title in step.
 */
#include "containers.h"

#include "viewer_registry.h"
#include "window_controller.h"

#include <toolkit/application_window.h>
#include <toolkit/control_factories.h>
#include <toolkit/separator_box.h>
#include <toolkit/symbols.h>
#include <toolkit/text_cut.h>
#include <toolkit/toolbar_controller.h>
#include <toolkit/typed_dictionary.h>

#include <foundation/user_defaults.h>

#include <QtCore/QDataStream>
#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QToolBar>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <numeric>

namespace {

using vez::toolkit::dict::bool_for_key;
using vez::toolkit::dict::float_for_key;
using vez::toolkit::dict::integer_for_key;
using vez::toolkit::dict::string_for_key;

// Copies the dictionaries of "children" in their order. Entries of another kind are dropped, and a
// missing array gives an empty list, so callers can loop without checks.
std::vector<plist::dictionary_t> child_nodes(plist::dictionary_t const& settings)
{
  std::vector<plist::dictionary_t> nodes;
  if(auto children = vez::toolkit::dict::array_for_key(settings, "children")) {
    for(plist::any_t const& child : *children) {
      if(child.index() == plist::kind_dictionary)
        nodes.push_back(std::get<plist::dictionary_t>(child));
    }
  }
  return nodes;
}

// The pane sizes of a state QSplitter::saveState wrote: its marker and
// version, the sizes, then the splitter's own settings up to its
// orientation. The text comes from a settings file, which may hold
// anything: a state cut short, of the other direction, or with sizes no
// pane can take is none. QSplitter::restoreState would take it as it
// is and turn a split on its side, or give it a divider of any width.
std::optional<QList<int>> saved_pane_sizes(QByteArray const& bytes, Qt::Orientation orientation)
{
  QDataStream stream(bytes);
  // Fixes the encoding the bytes are read in; otherwise it would follow the default of the Qt
  // library in use.
  stream.setVersion(QDataStream::Qt_5_0);
  qint32 marker = 0, version = -1;
  // The count is checked against the length before any size is read: a state of 40 bytes can hold
  // at most 10 sizes, so a count of 11 is refused.
  quint32 count = 0;
  stream >> marker >> version >> count;
  // Each size takes four bytes: a count the rest cannot hold is read no
  // further (Qt would reserve room for all of them first).
  if(stream.status() != QDataStream::Ok || marker != 0xff || version < 0 || version > 1 ||
     count > static_cast<quint32>(bytes.size()) / 4)
    return std::nullopt;
  QList<int> sizes;
  for(quint32 i = 0; i < count; ++i) {
    // A state that ends within the sizes is not caught here but by the stream's status after the
    // loop.
    qint32 size = -1;
    stream >> size;
    if(size < 0 || size > QWIDGETSIZE_MAX)
      return std::nullopt;
    sizes.push_back(size);
  }
  // These fields are read to reach the direction, which comes last; the first three are not used.
  // They must be read in this order and with these types, or the direction comes from the wrong
  // bytes.
  bool collapsible = false, opaque = false;
  qint32 handle = 0, direction = 0;
  stream >> collapsible >> handle >> opaque >> direction;
  // A state whose sizes are all 0 is refused too: it describes a split that had no layout yet, not
  // places for its dividers.
  if(stream.status() != QDataStream::Ok || direction != orientation ||
     std::none_of(sizes.begin(), sizes.end(), [](int size) { return size > 0; }))
    return std::nullopt;
  return sizes;
}

// A divider the desktop's style would leave invisible at one point wide: a
// line in the palette's mid colour, and for the wider pane splitter a grip
// of three dots in its middle.
class split_handle_t final : public QSplitterHandle {
public:
  using QSplitterHandle::QSplitterHandle;

protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter painter(this);
    QColor const line = palette().color(QPalette::Mid);
    // In a horizontal splitter the panes lie side by side and the handle is an upright bar, so the
    // dots are stacked along y; in a vertical one they run along x.
    bool const across = orientation() == Qt::Horizontal;
    if(splitter()->handleWidth() <= 1) {
      painter.fillRect(rect(), line);
      return;
    }
    painter.fillRect(rect(), palette().window());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(line);
    QPointF const middle = QRectF(rect()).center();
    for(int i = -1; i <= 1; ++i) {
      QPointF const dot = across ? middle + QPointF(0, i * 5) : middle + QPointF(i * 5, 0);
      painter.drawEllipse(dot, 1.2, 1.2);
    }
  }
};

// The split's widget: places its dividers the first time it is shown and
// saves them whenever the user moves one.
class split_widget_t final : public QSplitter {
public:
  // `first_show` runs once and `moved` after each drag of a divider. `setSizes` does not emit
  // `splitterMoved`, so code that sets sizes itself must also save them itself.
  split_widget_t(Qt::Orientation orientation, std::function<void()> first_show, std::function<void()> moved)
    : QSplitter(orientation), _first_show(std::move(first_show))
  {
    connect(this, &QSplitter::splitterMoved, this, [moved = std::move(moved)](int, int) { moved(); });
  }

protected:
  // QSplitter calls this for each pane it takes in, which is how the handles come to be drawn by
  // `split_handle_t`.
  QSplitterHandle* createHandle() override { return new split_handle_t(orientation(), this); }

  void showEvent(QShowEvent* event) override
  {
    QSplitter::showEvent(event);
    if(_first_show) {
      // Taken out of the member before it is called, so a further show event during the call finds
      // nothing to run. The explicit null is needed because a moved-from function may still hold
      // something.
      auto first_show = std::move(_first_show);
      _first_show = nullptr;
      first_show();
    }
  }

private:
  std::function<void()> _first_show;
};

// The border's frame: a rounded box in the window colour with a thin line.
class border_frame_t final : public QFrame {
public:
  border_frame_t() { setAccessibleName(QStringLiteral("Border")); }

protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-point inset puts the centre of the one-point line on the middle of the edge pixels,
    // which keeps the straight sides sharp. For a frame 200 wide the line runs from 0.5 to 199.5.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    painter.fillPath(path, palette().window());
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.drawPath(path);
  }
};

// Sends show and hide of a box's children to the box.
class visibility_watcher_t final : public QObject {
public:
  explicit visibility_watcher_t(std::function<void()> changed) : _changed(std::move(changed)) {}

protected:
  bool eventFilter(QObject* watched, QEvent* event) override
  {
    // These two events report a child's own show or hide even while the window is not visible,
    // where plain Show and Hide events would not come.
    if(event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)
      _changed();
    // The base answers false, so the child still gets the event.
    return QObject::eventFilter(watched, event);
  }

private:
  std::function<void()> _changed;
};

} // namespace

// Ties the viewer names to the classes that build them. The names are matched as text, so renaming
// one here breaks layouts that use it.
void KsRegisterContainerViewers(KsViewerRegistry& registry)
{
  registry.add("KsSplitView", [](plist::dictionary_t const& node) { return std::make_unique<KsSplitViewController>(node); });
  registry.add("KsTabView", [](plist::dictionary_t const& node) { return std::make_unique<KsTabViewController>(node); });
  registry.add("KsBoxView", [](plist::dictionary_t const& node) { return std::make_unique<KsBoxViewController>(node); });
  registry.add("KsBorderView", [](plist::dictionary_t const& node) { return std::make_unique<KsBorderViewController>(node); });
  registry.add("KsFillerView", [](plist::dictionary_t const& node) { return std::make_unique<KsFillerViewController>(node); });
  registry.add("KsLabelView", [](plist::dictionary_t const& node) { return std::make_unique<KsLabelViewController>(node); });
}

// ---------------------------------------------------------------------------
// Split

KsSplitViewController::KsSplitViewController(plist::dictionary_t settings) : KsViewController(std::move(settings))
{
}

// A missing orientation counts as "horizontal", which means panes side by side with upright
// dividers: "SplitV". Any other text gives "SplitH".
std::string KsSplitViewController::default_identifier() const
{
  QString const orientation = string_for_key(settings(), "orientation");
  return orientation.isNull() || orientation == QLatin1String("horizontal") ? "SplitV" : "SplitH";
}

QSplitter* KsSplitViewController::splitter() const
{
  // Relies on `load_view` having set a QSplitter as the view; before that there is no view and
  // callers must expect null.
  return static_cast<QSplitter*>(view());
}

void KsSplitViewController::load_view()
{
  // The direction is read back from the identifier, so changing the "SplitV" text in one place
  // alone would turn the splits on their side.
  bool const side_by_side = default_identifier() == "SplitV";
  auto* split = new split_widget_t(side_by_side ? Qt::Horizontal : Qt::Vertical, [this] { place_dividers(); },
    [this] { save_dividers(); });
  // Panes cannot be dragged shut unless a later line allows it for one of them.
  split->setChildrenCollapsible(false);
  split->setAccessibleName(QStringLiteral("Split view"));
  // The mere presence of "collapsibleSubview" makes the divider 6 points wide, enough for
  // `split_handle_t` to draw its grip; without it the divider is a one-point line.
  bool const pane_splitter = settings().count("collapsibleSubview") != 0;
  split->setHandleWidth(pane_splitter ? 6 : 1);
  set_view(split);

  _default_sizes.clear();
  std::vector<plist::dictionary_t> const nodes = child_nodes(settings());
  for(std::size_t i = 0; i < nodes.size(); ++i) {
    plist::dictionary_t const& node = nodes[i];
    KsViewController* child = create_child(node);
    if(!child || !child->view())
      continue;
    // The position comes from the splitter, not from `i`: after a child without a view the two
    // differ, and the stretch and collapse settings would go to the wrong pane.
    int const index = split->count();
    split->addWidget(child->view());
    // A pane that does not resize with the window (a sidebar, a list) keeps
    // its width; the others share what the window gains or loses.
    bool const autoresize = !node.count("autoresize") || bool_for_key(node, "autoresize");
    split->setStretchFactor(index, autoresize ? 1 : 0);
    split->setCollapsible(index, node.count("toggleKeyEquivalent") != 0);
    // Added once for each pane that is really in the splitter, so `_default_sizes[n]` belongs to
    // pane n. A negative size becomes 0, which `default_placement` reads as no size given.
    _default_sizes.push_back(std::max(0.0, float_for_key(node, "defaultSize")));
  }
  if(pane_splitter) {
    // Counts panes from 1: a value of 2 makes the pane at index 1 collapsible. Values outside the
    // panes there are have no effect.
    std::int64_t const collapsible = integer_for_key(settings(), "collapsibleSubview");
    if(collapsible >= 1 && collapsible <= split->count())
      split->setCollapsible(static_cast<int>(collapsible - 1), true);
  }
}

std::string KsSplitViewController::defaults_key() const
{
  return "KsSplitView Subview Frames " + _autosave_name;
}

// Panes with a size are fixed from the front up to the first 0 and from the back down to the last
// 0; what lies between shares the rest equally. Sizes 200, 0, 300 in a length of 1000 with handles
// of 6 use 512, so the middle pane gets 488. A size given between two zeros is not used: that pane
// shares as well.
std::vector<int> KsSplitViewController::default_placement(std::vector<double> const& default_sizes, int length, int handle)
{
  std::size_t const count = default_sizes.size();
  // -1 marks a pane as still open, so a fixed size that rounds down to 0 is not mistaken for one.
  std::vector<int> sizes(count, -1);
  std::size_t front = 0;
  for(; front < count && default_sizes[front] != 0; ++front)
    sizes[front] = static_cast<int>(default_sizes[front]);
  // Stops at `front`, so when all panes have sizes none is visited twice.
  for(std::size_t back = count; back > front && default_sizes[back - 1] != 0; --back)
    sizes[back - 1] = static_cast<int>(default_sizes[back - 1]);
  // One handle fewer than panes. The test for 0 keeps the unsigned subtraction from wrapping
  // round.
  int used = handle * static_cast<int>(count > 0 ? count - 1 : 0);
  int open = 0;
  for(int size : sizes) {
    if(size >= 0)
      used += size;
    else
      ++open;
  }
  // When the fixed panes already need more than the length, the open ones get 0 rather than a
  // negative share.
  int const share = open ? std::max(0, length - used) / open : 0;
  for(int& size : sizes) {
    if(size < 0)
      size = share;
  }
  return sizes;
}

// Runs at the first show, because the default places are worked out from the split's real width or
// height. Stored positions go before the defaults, and stored ones that do not fit are reported
// and passed over.
void KsSplitViewController::place_dividers()
{
  // Without an autosave name it returns before `_placed` is set, so a later call can still place
  // the dividers once there is a name.
  if(_placed || _autosave_name.empty() || !splitter())
    return;
  _placed = true;
  QSplitter* split = splitter();
  if(auto saved = vez::defaults::get(defaults_key()); saved && saved->index() == plist::kind_data) {
    auto const& bytes = std::get<plist::data_t>(*saved);
    QByteArray const state(reinterpret_cast<char const*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    std::optional<QList<int>> const sizes = saved_pane_sizes(state, split->orientation());
    // Sizes of another number of panes (the layout gained or lost one
    // since) would go to the wrong panes, one of them at no size.
    if(sizes && sizes->size() == split->count()) {
      split->setSizes(*sizes);
      return;
    }
    if(sizes)
      std::fprintf(stderr, "Note: %s: the stored divider positions are of %d panes, the split has %d; the dividers take their default places.\n",
        defaults_key().c_str(), static_cast<int>(sizes->size()), split->count());
    else
      std::fprintf(stderr, "Warning: %s: the stored divider positions cannot be read; the dividers take their default places.\n",
        defaults_key().c_str());
  }
  int const length = split->orientation() == Qt::Horizontal ? split->width() : split->height();
  // When no pane asks for a size, the splitter keeps the division it made itself.
  if(std::any_of(_default_sizes.begin(), _default_sizes.end(), [](double size) { return size != 0; })) {
    std::vector<int> const sizes = default_placement(_default_sizes, length, split->handleWidth());
    split->setSizes(QList<int>(sizes.begin(), sizes.end()));
  }
}

void KsSplitViewController::save_dividers() const
{
  if(_autosave_name.empty() || !splitter())
    return;
  // Writes the whole state in QSplitter's own format, the one `saved_pane_sizes` takes apart
  // again.
  QByteArray const state = splitter()->saveState();
  vez::defaults::set(defaults_key(), plist::data_t(state.begin(), state.end()));
}

// Finds direct panes. A viewer nested deeper, or one without a view, gives -1, which the callers
// take as "not mine".
int KsSplitViewController::index_of(KsViewController const* child) const
{
  if(!splitter() || !child || !child->view())
    return -1;
  return splitter()->indexOf(child->view());
}

// Answers nothing for a viewer that is not a pane here, which is different from answering that it
// is open.
std::optional<bool> KsSplitViewController::child_collapsed(KsViewController const* child) const
{
  int const index = index_of(child);
  if(index < 0)
    return std::nullopt;
  QList<int> const sizes = splitter()->sizes();
  // Before its first layout every pane reads 0: only a collapse asked for
  // counts then.
  if(std::all_of(sizes.begin(), sizes.end(), [](int size) { return size == 0; }))
    return _sizes_before_collapse.count(index) != 0;
  return index < sizes.size() && sizes[index] == 0;
}

// Collapsing gives the pane's size to the largest other pane and remembers it; opening takes it
// back from the largest. Collapsing the first of 200, 600, 300 gives 0, 800, 300, and opening it
// gives 200, 600, 300 again. The total stays the same as long as the largest pane can give what is
// wanted.
void KsSplitViewController::set_child_collapsed(KsViewController* child, bool collapsed)
{
  int const index = index_of(child);
  if(index < 0)
    return;
  QSplitter* split = splitter();
  QList<int> sizes = split->sizes();
  if(collapsed) {
    // Leaves early so that a second collapse does not overwrite the remembered size with 0.
    if(sizes[index] == 0)
      return;
    _sizes_before_collapse[index] = sizes[index];
    int const largest = static_cast<int>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
    // If the pane is itself the largest, its space goes to the pane before it, or to the second
    // when it is the first. Collapsing the middle of 200, 600, 300 gives 800, 0, 300.
    int const other = largest == index ? (index == 0 ? 1 : index - 1) : largest;
    if(other < sizes.size())
      sizes[other] += sizes[index];
    sizes[index] = 0;
    // QSplitter gives a pane that is not collapsible its minimum size when told 0, so this must
    // come before `setSizes`.
    split->setCollapsible(index, true);
  } else {
    if(sizes[index] != 0)
      return;
    // The size to open at is the remembered one, else the pane's default, else an equal share of
    // at least 100: with a total of 800, two panes give 400, while three panes in 210 would give
    // 70 and so get 100.
    int wanted = _sizes_before_collapse.count(index) ? _sizes_before_collapse[index] : 0;
    _sizes_before_collapse.erase(index);
    if(wanted <= 0 && index < static_cast<int>(_default_sizes.size()))
      wanted = static_cast<int>(_default_sizes[index]);
    int const total = std::accumulate(sizes.begin(), sizes.end(), 0);
    if(wanted <= 0)
      wanted = std::max(total / std::max<int>(1, static_cast<int>(sizes.size())), 100);
    int const largest = static_cast<int>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
    sizes[largest] = std::max(0, sizes[largest] - wanted);
    sizes[index] = wanted;
  }
  split->setSizes(sizes);
  // `setSizes` sends no signal that would save the new places.
  save_dividers();
}

// ---------------------------------------------------------------------------
// Tabs

KsTabViewController::KsTabViewController(plist::dictionary_t settings) : KsViewController(std::move(settings))
{
  // Wraps round: with three tabs, index 2 goes to 0. The test on the count also keeps the
  // remainder from dividing by 0.
  register_command("nextMode:", { [this] {
    if(QTabWidget* tabs = tab_widget(); tabs && tabs->count() > 0)
      tabs->setCurrentIndex((tabs->currentIndex() + 1) % tabs->count());
  }, {}, {}, {} });
}

QTabWidget* KsTabViewController::tab_widget() const
{
  return static_cast<QTabWidget*>(view());
}

void KsTabViewController::load_view()
{
  auto* tabs = new QTabWidget;
  tabs->setAccessibleName(QStringLiteral("Tabs"));
  tabs->setDocumentMode(true);
  set_view(tabs);
  for(plist::dictionary_t const& node : child_nodes(settings())) {
    KsViewController* child = create_child(node);
    if(!child || !child->view())
      continue;
    QString label = string_for_key(node, "label");
    if(label.isNull())
      label = QStringLiteral("-");
    QString identifier = string_for_key(node, "identifier");
    // The label stands in for a missing identifier. Tabs sharing an identifier are told apart by
    // position alone; selecting by that identifier finds the first.
    if(identifier.isNull())
      identifier = label;
    // Every pane sits 20 points inside its tab.
    auto* wrapper = new QWidget;
    auto* layout = new QVBoxLayout(wrapper);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(child->view());
    QString symbol = string_for_key(node, "symbol");
    QIcon const icon = vez::toolkit::icon_for_symbol((symbol.isNull() ? QStringLiteral("questionmark.square.dashed") : symbol).toStdString());
    int const index = tabs->addTab(wrapper, icon, label);
    tabs->setTabToolTip(index, label);
    // This list and `_tab_viewers` grow together with the tabs, so one index serves all three.
    _identifiers.push_back(identifier.toStdString());
    _tab_viewers.push_back(child);
  }
  // Connected after the tabs are in, because adding the first tab already changes the current one
  // and would run `did_select_tab` in the middle of loading.
  QObject::connect(tabs, &QTabWidget::currentChanged, tabs, [this] { did_select_tab(); });
}

void KsTabViewController::did_select_tab()
{
  KsWindowController* controller = window_controller();
  // Goes on only when the tabs sit in this controller's own window, so tabs that are not in it yet
  // leave its toolbar alone.
  if(!controller || !view() || !view()->window() || view()->window() != controller->window())
    return;
  if(VezToolbarController* toolbar = controller->toolbar_controller())
    toolbar->validate_visible_items();
  controller->perform("toolbarDisableFilter:");
}

void KsTabViewController::update_observers(KsViewerTable const&)
{
  KsMailboxSelectionSource* source = KsMailboxSelectionSource::shared();
  KsWindowController* controller = window_controller();
  if(!source || !controller)
    return;
  // The callback holds `this`, so the observation must end before the viewer goes; `cleanup`
  // cancels it. No value at all leaves the shown mailbox as it is, while a list of none or of
  // several clears it.
  _selection = source->observe(controller->window(), [this](std::optional<std::vector<KsSelectedMailbox>> const& mailboxes) {
    if(!mailboxes)
      return;
    set_represented_object(mailboxes->size() == 1 ? std::optional<KsSelectedMailbox>(mailboxes->front()) : std::nullopt);
  });
}

void KsTabViewController::cleanup()
{
  _selection.cancel();
}

void KsTabViewController::set_represented_object(std::optional<KsSelectedMailbox> mailbox)
{
  _mailbox = std::move(mailbox);
  // Without a mailbox the whole tab widget is hidden. The panes are not told and keep the mailbox
  // they had.
  if(view())
    view()->setVisible(_mailbox.has_value());
  if(_mailbox) {
    for(KsViewController* pane : _tab_viewers)
      pane->set_represented_mailbox(*_mailbox);
  }
  update_window_title();
  if(KsWindowController* controller = window_controller()) {
    if(VezToolbarController* toolbar = controller->toolbar_controller())
      toolbar->validate_visible_items();
  }
}

void KsTabViewController::update_window_title()
{
  KsWindowController* controller = window_controller();
  QWidget* window = controller ? controller->window() : nullptr;
  if(!window)
    return;
  // No subtitles on this desktop: the mailbox's kind goes to the window's
  // accessible description. The name is a server's, and may be of any length.
  window->setWindowTitle(_mailbox ? vez::toolkit::cut_text(vez::toolkit::title_text(_mailbox->name), vez::toolkit::maximum_title_length)
                                  : QStringLiteral("No mailbox selected"));
  window->setAccessibleDescription(_mailbox ? _mailbox->type_string : QString());
}

std::string KsTabViewController::selected_identifier() const
{
  int const index = tab_widget() ? tab_widget()->currentIndex() : -1;
  return index >= 0 && index < static_cast<int>(_identifiers.size()) ? _identifiers[index] : std::string();
}

void KsTabViewController::set_selected_identifier(std::string const& identifier)
{
  // An identifier no tab has, as an older saved state may hold, leaves the current tab selected.
  auto const it = std::find(_identifiers.begin(), _identifiers.end(), identifier);
  if(it != _identifiers.end() && tab_widget())
    tab_widget()->setCurrentIndex(static_cast<int>(it - _identifiers.begin()));
}

void KsTabViewController::update_show_tab_menu(QMenu* menu)
{
  QTabWidget* tabs = tab_widget();
  if(!tabs)
    return;
  for(int i = 0; i < tabs->count(); ++i) {
    QAction* item = menu->addAction(tabs->tabText(i));
    item->setCheckable(true);
    item->setChecked(i == tabs->currentIndex());
    bool const shows = _tab_viewers[i]->display_for_current_collection();
    item->setEnabled(shows);
    // Key_1 to Key_9 follow one another, so adding `i` works for the first nine tabs; an `i` of 9
    // would give the colon key. Later tabs have no shortcut.
    if(i < 9)
      item->setShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + i)));
    // With the tab widget as context the connection ends when the widget goes, even if the menu is
    // still there.
    QObject::connect(item, &QAction::triggered, tabs, [tabs, i] { tabs->setCurrentIndex(i); });
  }
}

plist::dictionary_t KsTabViewController::current_state_for_history(bool)
{
  // Leaves out what is not set, so `restore_state` does not touch that part. Both use the keys
  // "mailbox" and "paneIdentifier" and must change together.
  plist::dictionary_t state;
  if(_mailbox && !_mailbox->uuid.isEmpty())
    state["mailbox"] = _mailbox->uuid.toStdString();
  std::string const selected = selected_identifier();
  if(!selected.empty())
    state["paneIdentifier"] = selected;
  return state;
}

void KsTabViewController::restore_state(plist::dictionary_t const& state, bool)
{
  QString const uuid = string_for_key(state, "mailbox");
  if(KsMailboxSelectionSource* source = KsMailboxSelectionSource::shared(); source && !uuid.isEmpty()) {
    // A mailbox the source no longer finds keeps the present one; the pane below is restored all
    // the same.
    if(std::optional<KsSelectedMailbox> mailbox = source->mailbox_for_uuid(uuid))
      set_represented_object(std::move(mailbox));
  }
  QString const pane = string_for_key(state, "paneIdentifier");
  if(!pane.isEmpty())
    set_selected_identifier(pane.toStdString());
}

// ---------------------------------------------------------------------------
// Box

KsBoxViewController::KsBoxViewController(plist::dictionary_t settings) : KsViewController(std::move(settings))
{
}

// A missing orientation means stacked from top to bottom, unlike a split, where it means side by
// side. Any other text than "vertical" gives a row.
bool KsBoxViewController::vertical() const
{
  QString const orientation = string_for_key(settings(), "orientation");
  return orientation.isNull() || orientation == QLatin1String("vertical");
}

std::string KsBoxViewController::default_identifier() const
{
  return vertical() ? "BoxV" : "BoxH";
}

void KsBoxViewController::load_view()
{
  auto* box = new QWidget;
  box->setAccessibleName(QStringLiteral("Box"));
  auto* layout = new QBoxLayout(vertical() ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  set_view(box);
  auto* watcher = new visibility_watcher_t([this] { update_separators(); });
  // The box owns the watcher, so the callback, which holds `this`, goes with the widget whose
  // children it watches.
  watcher->setParent(box);
  _watcher = watcher;
  KsViewController* previous = nullptr;
  for(plist::dictionary_t const& node : child_nodes(settings())) {
    KsViewController* child = create_child(node);
    if(!child || !child->view())
      continue;
    // No line next to a filler: it is space, not a group of its own.
    if(previous && !dynamic_cast<KsFillerViewController*>(previous)) {
      QFrame* separator = VezCreateNSBoxSeparator();
      // Stacked children are parted by a lying line, children in a row by an upright one. The size
      // policy lets it stretch along its length and keeps it thin.
      separator->setFrameShape(vertical() ? QFrame::HLine : QFrame::VLine);
      if(vertical())
        separator->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      else
        separator->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
      layout->addWidget(separator);
      _arranged.push_back(separator);
      _separators.push_back(separator);
    }
    layout->addWidget(child->view(), 1);
    // The separators are not watched, so hiding one in `update_separators` does not call that
    // method again.
    child->view()->installEventFilter(watcher);
    // Views and separators are kept in layout order, so a separator's neighbours in this list are
    // its neighbours on the screen.
    _arranged.push_back(child->view());
    previous = child;
  }
}

// Hides a line when the widget on either side of it is hidden, and shows it again when both are
// back. With lines between A, B and C, hiding A removes the first line and leaves the second.
void KsBoxViewController::update_separators()
{
  auto is_separator = [this](QWidget* widget) {
    return std::find(_separators.begin(), _separators.end(), widget) != _separators.end();
  };
  for(std::size_t i = 0; i < _arranged.size(); ++i) {
    QWidget* widget = _arranged[i];
    if(!is_separator(widget))
      continue;
    // `isHidden` tells whether the widget itself was hidden; a test for visible would also fail
    // while the window has not been shown.
    bool const before_hidden = i > 0 && _arranged[i - 1]->isHidden();
    bool const after_hidden = i + 1 < _arranged.size() && _arranged[i + 1]->isHidden();
    widget->setHidden(before_hidden || after_hidden);
  }
}

// ---------------------------------------------------------------------------
// Border, filler, label

void KsBorderViewController::load_view()
{
  auto* frame = new border_frame_t;
  auto* layout = new QVBoxLayout(frame);
  // Keeps the child one point inside, so it does not cover the line `border_frame_t` draws.
  layout->setContentsMargins(1, 1, 1, 1);
  set_view(frame);
  if(auto child_node = vez::toolkit::dict::dictionary_for_key(settings(), "child")) {
    if(KsViewController* child = create_child(*child_node); child && child->view())
      layout->addWidget(child->view());
  }
}

void KsFillerViewController::load_view()
{
  auto* filler = new QWidget;
  // Grows in both directions, so it takes up free space in a row as well as in a column.
  filler->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  set_view(filler);
}

KsLabelViewController::KsLabelViewController(plist::dictionary_t settings) : KsViewController(std::move(settings))
{
}

QString KsLabelViewController::text() const
{
  QString const text = string_for_key(settings(), "label");
  // A missing label shows "Untitled"; one that is present but empty stays empty, since the test is
  // for null.
  return text.isNull() ? QStringLiteral("Untitled") : text;
}

void KsLabelViewController::load_view()
{
  QFont font = VezControlFont();
  // Scales the control font to a smaller size in proportion: 13 points become 11, and 26 become
  // 22.
  font.setPointSizeF(font.pointSizeF() * 11.0 / 13.0);
  // A text too long for its place loses its middle, so its beginning and end stay readable.
  VezLabel* label = VezCreateLabel(text(), font, Qt::AlignCenter, Qt::ElideMiddle);
  label->setAccessibleName(text());
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(10, 5, 10, 5);
  layout->addWidget(label);
  // Fixed in height, so a column around it gives spare room to the other children.
  holder->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  set_view(holder);
}
