/*
 * Stacks content views from top to bottom, puts those far from the visible area to rest, and
 * searches and scrolls across them as if they were one document. Views report to the multi-view
 * through their content delegate, and it passes on what concerns its own delegates. Multi-views
 * can be nested: the outermost one plans the resting and scrolls, while an inner one answers as a
 * single view. A search is known by its identifier, which decides which reports still count and
 * keeps every view awake until the search ends. The main multi-view adds stepping through the
 * matches and the outlines.
 */
#include "multi_view.h"

#include "colors.h"
#include "find_pasteboard.h"
#include "named_timer.h"

#include <display/css_manager.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtGui/QPaintEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vez::toolkit {

// Finds which view holds a match numbered across all views, and its number within that view. With
// counts 2, none and 3, index 3 passes the first view's two matches and is match 1 of the view at
// position 2. An index past the last match has no owner.
std::optional<occurrence_owner_t> occurrence_owner(std::vector<std::optional<int>> const& counts, std::size_t index)
{
  std::size_t total = 0;
  for(std::size_t i = 0; i < counts.size(); ++i) {
    if(!counts[i] || *counts[i] <= 0)
      continue;
    std::size_t const count = std::size_t(*counts[i]);
    if(index < total + count)
      return occurrence_owner_t{ i, int(index - total) };
    total += count;
  }
  return std::nullopt;
}

// The scroll offset that brings an element into view, or nothing when the scroll position can
// stay. An element at 500, 20 high, with spacing 1 becomes 499 and 21; in a viewport of 300 it is
// centred by taking off 140, giving 359. An element taller than the viewport is shown from its
// top.
std::optional<double> reveal_offset(double position, double height, double visible_y, double visible_height,
  double spacing, double document_height)
{
  double top = position, extent = height;
  if(position >= spacing) { // the spacing above the element shows too
    top = position - spacing;
    extent = height + spacing;
  }
  if(top >= visible_y && visible_y + visible_height >= top + extent)
    return std::nullopt;
  // An element that covers the whole visible range stays where it is.
  double const a0 = std::trunc(position), a1 = a0 + std::trunc(extent);
  double const b0 = std::trunc(visible_y), b1 = b0 + std::trunc(visible_height);
  if(std::max(a0, b0) == b0 && std::min(a1, b1) == b1 && b1 > b0)
    return std::nullopt;
  if(visible_height > extent)
    top -= std::round((visible_height - extent) * 0.5);
  return std::min(document_height - visible_height, std::max(0.0, top));
}

// Gives each part one bar per level, `level` + 1 in all, where outer bars carry on from the part
// before. Grey at level 0, red at level 1, then no colour at level 1 gives grey; grey, red; grey,
// red: a part without a colour keeps the bar already at its level. Going back to level 0 drops the
// red one.
std::vector<std::vector<QColor>> indentation_colors(std::vector<indentation_t> const& parts, QColor const& grey)
{
  std::vector<std::vector<QColor>> result;
  std::vector<QColor> bars;
  for(auto const& [color, level] : parts) {
    while(bars.size() > level + 1)
      bars.pop_back();
    // A part with a colour of its own replaces the bar at its level, which the loop below then
    // pushes again in the new colour.
    if(color && bars.size() == level + 1)
      bars.pop_back();
    while(bars.size() <= level)
      bars.push_back(color ? *color : grey);
    result.push_back(bars);
  }
  return result;
}

} // namespace vez::toolkit

// ---------------------------------------------------------------------------

VezFillColorView::VezFillColorView(QWidget* parent) : QWidget(parent)
{
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

void VezFillColorView::set_colors(std::vector<QColor> colors)
{
  if(colors == _colors)
    return;
  bool const count_changed = colors.size() != _colors.size();
  _colors = std::move(colors);
  if(count_changed)
    updateGeometry();
  update();
}

void VezFillColorView::set_margin_width(double width)
{
  _margin_width = width;
  updateGeometry();
}

// The horizontal policy is fixed, so this hint is the width the layout gives: three colours at a
// margin of 2.5 make 7.5, rounded up to 8.
QSize VezFillColorView::sizeHint() const
{
  return QSize(int(std::ceil(double(_colors.size()) * _margin_width)), 0);
}

void VezFillColorView::paintEvent(QPaintEvent*)
{
  QPainter painter(this);
  for(std::size_t i = 0; i < _colors.size(); ++i)
    painter.fillRect(QRectF(double(i) * _margin_width, 0, _margin_width, height()), _colors[i]);
}

// ---------------------------------------------------------------------------

namespace {

// Null for a widget that is not content. Most loops here skip such a view, but update_view() ends
// the program on one.
VezMultiViewContent* content_of(QWidget* view)
{
  return dynamic_cast<VezMultiViewContent*>(view);
}

QColor system_grey()
{
  return QColor(142, 142, 147);
}

} // namespace

VezMultiView::VezMultiView(QWidget* parent) : QWidget(parent)
{
  _stack = new QVBoxLayout(this);
  _stack->setContentsMargins(0, 0, 0, 0);
  _stack->setSpacing(0);
  _stack->addStretch(1); // views stay at the top of a taller area
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  setAccessibleName(tr("Message parts"));
  _resting_timer = new QTimer(this);
  _resting_timer->setObjectName(QStringLiteral("restingSteps"));
  _resting_timer->setSingleShot(true);
  _resting_timer->setTimerType(Qt::PreciseTimer);
  connect(_resting_timer, &QTimer::timeout, this, [this] {
    // Due late, the event loop was busy (a long paint, the engine), or the
    // views just moved (their frame is still being drawn): this frame has
    // no room left, and the steps would hold the next input up behind it.
    // They wait half a frame more, though not for ever.
    double const late_ms = _resting_started.nsecsElapsed() / 1e6 - _resting_timer->interval();
    bool const busy = late_ms > 1 || _last_move.elapsed() < frame_ms / 2;
    if(busy && _resting_waiting_since.elapsed() < 8 * frame_ms) {
      start_resting_timer(frame_ms / 2);
      return;
    }
    if(run_resting_steps(steps_per_frame)) {
      start_resting_timer(frame_ms); // the rest in the next frame
      // A pass that did some steps begins a new wait, so the limit of eight frames holds for each
      // pass and not for the whole run of them.
      _resting_waiting_since.start();
    }
  });
}

VezMultiView::~VezMultiView()
{
  // With an empty identifier view_did_highlight() returns at once, so a report that comes during
  // destruction starts nothing.
  _search_identifier.clear();
  _coalesced_height_changes.reset();
}

int VezMultiView::spacing() const
{
  return _stack->spacing();
}

void VezMultiView::adopt(QWidget* view)
{
  if(VezMultiViewContent* content = content_of(view))
    content->set_content_delegate(this);
}

// The row holds the coloured bars on the left and the view beside them, stretched over the rest.
// Adding the view to the layout makes the row its parent, so the view must be taken out before the
// row is deleted.
QWidget* VezMultiView::make_row(QWidget* view)
{
  auto* row = new QWidget(this);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* fill = new VezFillColorView(row);
  fill->set_margin_width(_margin_width);
  layout->addWidget(fill);
  layout->addWidget(view, 1);
  return row;
}

void VezMultiView::clear_stack()
{
  // Content views leave the stack without being deleted: their owner (or a
  // view cache) decides what becomes of them.
  for(QWidget* view : _views) {
    _stack->removeWidget(view);
    // This must come before the rows are deleted below: a widget deletes its children, and a view
    // still in its row would go with it.
    view->setParent(nullptr);
  }
  for(QWidget* row : _embedded)
    delete row;
  delete _placeholder;
  _placeholder = nullptr;
  _views.clear();
  _embedded.clear();
}

void VezMultiView::set_views(std::vector<QWidget*> const& views)
{
  clear_stack();
  _no_views = views.empty();
  if(_no_views) {
    _placeholder = new QWidget(this);
    _placeholder->setFixedHeight(0);
    _stack->insertWidget(0, _placeholder);
  }
  // Views are inserted by position, not appended, so the stretch item added in the constructor
  // stays last and goes on pushing them to the top.
  int position = 0;
  for(QWidget* view : views) {
    _views.push_back(view);
    adopt(view);
    if(_margin_width > 0) {
      QWidget* row = make_row(view);
      _embedded.push_back(row);
      _stack->insertWidget(position++, row);
    } else {
      view->setParent(this);
      _stack->insertWidget(position++, view);
    }
    view->show();
  }
  update_colors();
  stack_changed();
  reset_view();
  update();
}

void VezMultiView::insert_view(QWidget* view, int index)
{
  // An index out of range is moved to the nearest end: in a stack of three, 7 appends and -1 puts
  // the view first.
  index = std::clamp(index, 0, int(_views.size()));
  if(_placeholder) {
    delete _placeholder;
    _placeholder = nullptr;
  }
  _views.insert(_views.begin() + index, view);
  adopt(view);
  if(_margin_width > 0) {
    QWidget* row = make_row(view);
    _embedded.insert(_embedded.begin() + index, row);
    _stack->insertWidget(index, row);
    // All rows are coloured again, not just the new one, because a view's bars depend on the views
    // above it.
    update_colors();
  } else {
    view->setParent(this);
    _stack->insertWidget(index, view);
  }
  view->show();
  stack_changed();
}

void VezMultiView::remove_view(QWidget* view)
{
  auto const it = std::find(_views.begin(), _views.end(), view);
  if(it == _views.end())
    return;
  std::size_t const index = std::size_t(it - _views.begin());
  _views.erase(it);
  // Only a delegate that is still this multi-view is cleared: a view that another one has adopted
  // meanwhile keeps its new delegate.
  if(VezMultiViewContent* content = content_of(view); content && content->content_delegate() == this)
    content->set_content_delegate(nullptr);
  _stack->removeWidget(view);
  // The view leaves its row here, before the row is deleted below, as in clear_stack().
  view->setParent(nullptr);
  if(index < _embedded.size()) {
    delete _embedded[index];
    _embedded.erase(_embedded.begin() + std::ptrdiff_t(index));
  }
  stack_changed();
}

void VezMultiView::stack_changed()
{
  schedule_resting_views();
  // The main multi-view outlines its views when it has several: a point
  // between them keeps the outline visible.
  if(_is_main)
    _stack->setSpacing(wrapper_subviews().size() >= 2 ? 1 : 0);
}

void VezMultiView::set_current_occurrence(long long index)
{
  _current_occurrence_index = index;
  // A negative index means that no match is current; it is recorded and nothing is highlighted.
  if(index >= 0)
    update_current_occurrence_at_index(std::size_t(index), true);
}

std::vector<QWidget*> VezMultiView::wrapper_subviews() const
{
  return _no_views ? std::vector<QWidget*>() : _views;
}

void VezMultiView::update_colors()
{
  if(_embedded.empty())
    return;
  std::vector<vez::toolkit::indentation_t> parts;
  for(QWidget* view : _views) {
    VezMultiViewContent* content = content_of(view);
    // A view that is not content counts as level 0 without a colour, so `parts` keeps one entry
    // per view and the positions below match the rows.
    parts.emplace_back(content ? content->security_details_color() : std::nullopt, content ? content->indentation_level() : 0);
  }
  auto const colors = vez::toolkit::indentation_colors(parts, system_grey());
  // Only direct children of the row are looked at: a multi-view nested in the row has bars of its
  // own further down, which it colours itself.
  for(std::size_t i = 0; i < _embedded.size() && i < colors.size(); ++i)
    if(auto* fill = _embedded[i]->findChild<VezFillColorView*>(QString(), Qt::FindDirectChildrenOnly))
      fill->set_colors(colors[i]);
}

void VezMultiView::update_view()
{
  for(QWidget* view : wrapper_subviews()) {
    VezMultiViewContent* content = content_of(view);
    if(!content) {
      std::fprintf(stderr, "Fatal: Subview unexpectedly does not support updateView (%s)\n", view->metaObject()->className());
      std::abort();
    }
    content->update_view();
  }
}

void VezMultiView::will_reuse_view_from_cache()
{
  for(QWidget* view : wrapper_subviews())
    if(VezMultiViewContent* content = content_of(view))
      content->will_reuse_view_from_cache();
}

// A view that gives no answer does not hold the others up; one clear "no" is enough. This always
// returns a value, which is why did_change_height_for_view() can dereference it unchecked.
std::optional<bool> VezMultiView::is_finished_loading_including_resources(bool resources) const
{
  for(QWidget* view : wrapper_subviews())
    if(VezMultiViewContent* content = content_of(view))
      if(auto const finished = content->is_finished_loading_including_resources(resources); finished && !*finished)
        return false;
  return true;
}

void VezMultiView::update_subview_heights()
{
  // The update about to run covers every change so far, so a pending delayed one is dropped.
  _coalesced_height_changes.reset();
  for(QWidget* view : wrapper_subviews())
    if(VezMultiViewContent* content = content_of(view))
      content->submit_content_height_change();
  schedule_resting_views();
}

void VezMultiView::resizeEvent(QResizeEvent* event)
{
  QWidget::resizeEvent(event);
  schedule_resting_views();
}

void VezMultiView::schedule_resting_views()
{
  // Half a frame after the event that moved the views: the layout has
  // placed them, the frame that shows the move is out, and the next input
  // is not due yet. A later move starts the wait again, but a stream of
  // moves holds the steps off for four frames at most.
  _last_move.start();
  // The wait is timed from the first move after an idle spell. Once it has lasted four frames,
  // later moves leave the running timer alone instead of pushing it back.
  if(!_resting_timer->isActive())
    _resting_waiting_since.start();
  else if(_resting_waiting_since.elapsed() >= 4 * frame_ms)
    return;
  start_resting_timer(frame_ms / 2);
}

void VezMultiView::start_resting_timer(int ms)
{
  // The start time is kept beside the timer so the timeout can tell how late it is: an interval of
  // 8 ms that ends after 11 ms is 3 ms late and counts as busy.
  _resting_timer->start(ms);
  _resting_started.start();
}

bool VezMultiView::resting_steps_pending() const
{
  return _resting_timer->isActive();
}

// What the stack lays out for a view: its row if there is one, else the view itself. Hiding and
// measuring go through this, so the bars go with their view.
QWidget* VezMultiView::item_of(std::size_t index) const
{
  return index < _embedded.size() ? _embedded[index] : _views[index];
}

bool VezMultiView::is_resting(QWidget* view) const
{
  auto const it = std::find(_views.begin(), _views.end(), view);
  // isHidden() asks whether the item itself was hidden. isVisible() would also be false when only
  // a parent is hidden, and then every view would seem to rest.
  return it != _views.end() && item_of(std::size_t(it - _views.begin()))->isHidden();
}

// One sleeping view makes the whole multi-view asleep, while is_kept_awake() needs all of them
// awake. A half-sleeping nested multi-view is therefore woken again by the outer one. Views that
// cannot rest have no say in either.
bool VezMultiView::is_asleep() const
{
  for(QWidget* view : _views)
    if(VezMultiViewContent* content = content_of(view); content && content->can_rest() && content->is_asleep())
      return true;
  return false;
}

bool VezMultiView::is_kept_awake() const
{
  for(QWidget* view : _views)
    if(VezMultiViewContent* content = content_of(view); content && content->can_rest() && !content->is_kept_awake())
      return false;
  return true;
}

void VezMultiView::set_kept_awake(bool awake)
{
  for(QWidget* view : _views)
    if(VezMultiViewContent* content = content_of(view); content && content->can_rest())
      content->set_kept_awake(awake);
}

// Runs the whole plan at once, without a step limit, for callers that cannot wait for the timer,
// such as a search about to start.
void VezMultiView::update_resting_views()
{
  _resting_timer->stop();
  run_resting_steps(std::nullopt);
}

namespace {

// One resting step, in the order they run: nearest view first; at one
// distance waking before showing; hiding and resting (memory, which can
// wait) after everything that is about to be seen.
struct resting_step_t {
  enum kind_t { wake, show, hide, rest } kind;
  int distance;
  std::size_t index;
  bool operator<(resting_step_t const& other) const
  {
    bool const later = kind >= hide, other_later = other.kind >= hide;
    if(later != other_later)
      return !later;
    // Steps for views about to be seen run nearest first, hiding and resting run farthest first.
    // Show at 0, wake at 40, rest at 2500, hide at 900 is a sorted order. At equal distance the
    // order of `kind_t` decides, so a view is hidden before it is put to rest; reordering the enum
    // changes this.
    if(distance != other.distance)
      return later ? distance > other.distance : distance < other.distance;
    return kind < other.kind;
  }
};

} // namespace

// Plans from the present positions, sorts the steps and carries out as many as the limit allows.
// True asks for another pass, which plans afresh, so steps left over are never run from stale
// positions.
bool VezMultiView::run_resting_steps(std::optional<std::size_t> step_limit)
{
  // Only the outermost multi-view decides; a nested one rests as a whole.
  QScrollArea* area = enclosing_scroll_area();
  if(!area || enclosing_multi_view(this))
    return false;
  // The area is remembered so that repeated passes do not connect to the same scroll bar again and
  // again.
  if(_watched_area != area) {
    _watched_area = area;
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { schedule_resting_views(); });
  }
  int const visible_top = area->widget() == this ? area->verticalScrollBar()->value() : mapFrom(area->viewport(), QPoint(0, 0)).y();
  int const visible_height = area->viewport()->height();
  int const visible_bottom = visible_top + visible_height;
  // Margins are given in viewport heights: 1.5 in a viewport 600 high is 900.
  auto const margin = [visible_height](double viewports) { return int(std::lround(viewports * visible_height)); };
  // A search covers every view: all of them take part until it ends.
  bool const searching = !_search_identifier.isEmpty();
  QWidget* focus = QApplication::focusWidget();
  std::vector<resting_step_t> steps;
  for(std::size_t i = 0; i < _views.size(); ++i) {
    VezMultiViewContent* content = content_of(_views[i]);
    if(!content || !content->can_rest())
      continue;
    QWidget* item = item_of(i);
    QRect const r = item->geometry();
    // The gap between the view and the visible range. With 1000 to 1600 visible, a view ending at
    // 800 is 200 away, one starting at 1900 is 300 away, and one that overlaps is at 0. During a
    // search all are at 0, so all are woken and shown and none is hidden.
    int const distance = searching ? 0 : r.bottom() < visible_top ? visible_top - r.bottom() : r.top() > visible_bottom ? r.top() - visible_bottom : 0;
    bool const hidden = item->isHidden();
    if(distance <= margin(wake_margin)) {
      // Keeping an awake view awake costs nothing; bringing content back is
      // a step of its own.
      if(!content->is_kept_awake() && !content->is_asleep())
        content->set_kept_awake(true);
      // The state is read again after the call above. A view gets either a wake or a show step in
      // one plan, never both, so the costly waking does not share a step with the showing.
      if(!content->is_kept_awake() || content->is_asleep())
        steps.push_back({ resting_step_t::wake, distance, i });
      else if(hidden && distance <= margin(show_margin))
        steps.push_back({ resting_step_t::show, distance, i });
      continue;
    }
    // The view with the keyboard focus stays: hiding it would hand the focus
    // on, and the next view taking it would be scrolled into view.
    if(focus && (focus == item || item->isAncestorOf(focus)))
      continue;
    if(!hidden)
      steps.push_back({ resting_step_t::hide, distance, i });
    // A view can have both a hide and a rest step. When the limit cuts the plan between them, the
    // next pass finds it hidden but awake and plans the rest again.
    if(distance > margin(rest_margin) && content->is_kept_awake())
      steps.push_back({ resting_step_t::rest, distance, i });
  }
  std::sort(steps.begin(), steps.end());
  std::size_t done = 0;
  bool woke = false;
  for(resting_step_t const& step : steps) {
    // A limit of 0 still lets one step through, so each pass gets on with the plan and the chain
    // of passes can end.
    if(step_limit && done >= std::max<std::size_t>(1, *step_limit))
      break;
    ++done;
    QWidget* item = item_of(step.index);
    VezMultiViewContent* content = content_of(_views[step.index]);
    switch(step.kind) {
    case resting_step_t::wake:
      content->set_kept_awake(true);
      woke = true;
      break;
    case resting_step_t::show:
      item->show();
      break;
    case resting_step_t::hide: {
      // Hidden, the view keeps its place: the stack does not move.
      QSizePolicy policy = item->sizePolicy();
      policy.setRetainSizeWhenHidden(true);
      item->setSizePolicy(policy);
      item->hide();
      break;
    }
    case resting_step_t::rest:
      content->set_kept_awake(false);
      break;
    }
  }
  // Showing and hiding ask for a new layout of the stack, and the scroll
  // area's with it: done here, it does not wait for the next input.
  if(done > 0)
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // A woken view near the visible area is shown by the next plan.
  return done < steps.size() || woke;
}

void VezMultiView::did_change_height_for_view(QWidget*)
{
  // While parts are still loading, changes share one pending timer: the first starts it and the
  // others return below. Once everything is loaded, heights are passed on at once.
  if(*is_finished_loading_including_resources(false)) {
    update_subview_heights();
    return;
  }
  if(_coalesced_height_changes)
    return;
  // The callback holds a guarded pointer, which turns null if this view is deleted first.
  QPointer<VezMultiView> self(this);
  _coalesced_height_changes = vez::toolkit::named_timer_t::schedule("coalescedHeights", 0.1, false, [self](vez::toolkit::named_timer_t&) {
    if(self)
      self->update_subview_heights();
  });
}

void VezMultiView::did_update_layout(QWidget*)
{
  if(_multi_view_delegate)
    _multi_view_delegate->did_update_layout(this);
}

void VezMultiView::did_finish_loading_for_view(QWidget* view)
{
  if(_multi_view_delegate)
    _multi_view_delegate->did_finish_loading_for_view(view);
}

void VezMultiView::view_did_update_url(QWidget* view, QString const& url, QString const& title)
{
  if(_multi_view_delegate)
    _multi_view_delegate->view_did_update_url(view, url, title);
}

void VezMultiView::view_did_update_image_url(QWidget* view, QString const& url)
{
  if(_multi_view_delegate)
    _multi_view_delegate->view_did_update_image_url(view, url);
}

// A nested multi-view asks upwards until one of its delegates knows the width; 0 means that none
// is known.
double VezMultiView::initial_width() const
{
  return _multi_view_delegate ? _multi_view_delegate->initial_width() : 0;
}

// ---------------------------------------------------------------------------
// Search

void VezMultiView::set_number_of_search_results(std::optional<int> count)
{
  // No count (a search still running, or none) is kept apart from a count of 0, since stepping and
  // beeping depend on it. The delegate is told 0 for both.
  _number_of_search_results = count;
  if(_search_result_delegate)
    _search_result_delegate->did_update_search_result_count(count && *count > 0 ? std::size_t(*count) : 0);
}

void VezMultiView::highlight_all_occurrences_of(QString const& text, QString const& identifier)
{
  _current_occurrence_index = -1;
  set_number_of_search_results(std::nullopt);
  _search_identifier = identifier;
  _highlighting_views = 0;
  // The identifier must be set before this call: the resting plan reads it to see that a search is
  // on and wakes every view, which can then take part.
  update_resting_views();
  std::vector<VezMultiViewContent*> searching;
  for(QWidget* view : wrapper_subviews())
    if(VezMultiViewContent* content = content_of(view); content && content->can_search())
      searching.push_back(content);
  // The full number is set before any view starts. A view that reports back from within its call
  // would otherwise bring the count to zero early: with two views the first answer must leave 1.
  _highlighting_views = searching.size();
  if(searching.empty()) {
    // Nothing here can search: finish now with no matches, or an enclosing
    // multi-view would wait for this one for good.
    set_number_of_search_results(0);
    highlighting_completed(identifier);
    return;
  }
  for(VezMultiViewContent* content : searching)
    content->highlight_all_occurrences_of(text, identifier);
}

void VezMultiView::view_did_highlight(QWidget*, QString const& identifier)
{
  // A report from an earlier search carries an old identifier and is dropped, so it cannot count
  // towards the present one.
  if(identifier.isEmpty() || identifier != _search_identifier || _highlighting_views == 0)
    return;
  // Results are added up only after the last view has reported; counts of 2, none and 3 then make
  // 5.
  if(--_highlighting_views > 0)
    return;
  int total = 0;
  for(QWidget* view : wrapper_subviews())
    if(VezMultiViewContent* content = content_of(view))
      if(auto const count = content->content_search_result_count(); count && *count > 0)
        total += *count;
  set_number_of_search_results(total);
  highlighting_completed(identifier);
}

// To an outer multi-view this one is a single searching view, and reports once when all its own
// views are done.
void VezMultiView::highlighting_completed(QString const& identifier)
{
  if(VezMultiViewSubviewDelegate* parent = content_delegate())
    parent->view_did_highlight(this, identifier);
}

void VezMultiView::remove_all_content_highlights()
{
  if(_search_identifier.isNull())
    return;
  set_number_of_search_results(std::nullopt);
  // Cleared before the resting plan and the views' clean-up: the plan may hide views again, and
  // late reports no longer match.
  _search_identifier = QString();
  schedule_resting_views();
  for(QWidget* view : wrapper_subviews())
    if(VezMultiViewContent* content = content_of(view); content && content->can_search())
      content->remove_all_content_highlights();
}

void VezMultiView::update_current_occurrence_at_index(std::size_t index, bool highlight)
{
  std::vector<QWidget*> const views = wrapper_subviews();
  std::vector<std::optional<int>> counts;
  for(QWidget* view : views) {
    VezMultiViewContent* content = content_of(view);
    // A view that cannot search still takes a place in the list, so that the owner's position is
    // also its position in `views`.
    counts.push_back(content && content->can_search() ? content->content_search_result_count() : std::nullopt);
  }
  auto const owner = vez::toolkit::occurrence_owner(counts, index);
  if(!owner)
    return;
  // The owner had a count, and only content that can search gets one, so this is not null.
  VezMultiViewContent* content = content_of(views[owner->view]);
  if(highlight)
    content->highlight_content_index(owner->local_index, _search_identifier);
  else
    content->dehighlight_content_index(owner->local_index, _search_identifier);
}

// An outer multi-view passes an index local to this one, which is split again among the views
// here. A negative index would become a huge one as std::size_t and is ignored. The identifier
// sent on is this view's own, which the outer search handed down.
void VezMultiView::highlight_content_index(int index, QString const&)
{
  if(index >= 0)
    update_current_occurrence_at_index(std::size_t(index), true);
}

void VezMultiView::dehighlight_content_index(int index, QString const&)
{
  if(index >= 0)
    update_current_occurrence_at_index(std::size_t(index), false);
}

void VezMultiView::copy_search_string_to_pasteboard(QString const& text)
{
  vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t::find).set_find_text_quietly(text);
}

// ---------------------------------------------------------------------------
// Revealing

VezMultiView* VezMultiView::enclosing_multi_view(QWidget* widget)
{
  // The walk starts at the parent, so a multi-view never finds itself.
  for(QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget())
    if(auto* multi = qobject_cast<VezMultiView*>(w))
      return multi;
  return nullptr;
}

QScrollArea* VezMultiView::enclosing_scroll_area() const
{
  // A scroll area's widget sits in its viewport.
  QWidget* viewport = parentWidget();
  return viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
}

void VezMultiView::view_did_highlight_index(QWidget* view, int, double position, double height, QString const& identifier)
{
  // Matches highlighted while the search is still running, or left from an earlier one, do not
  // move the scroll position.
  if(identifier == _search_identifier && finished_highlighting())
    view_update_scrolling_position(view, position, height);
}

void VezMultiView::view_update_scrolling_position(QWidget* view, double position, double height)
{
  // Into this multi-view's coordinates.
  QWidget* w = view;
  // Adds up the offsets on the way to a direct child of this view: position 30 in a view at 10
  // within a row at 200 becomes 240.
  while(w && w->parentWidget() != this) {
    position += w->y();
    w = w->parentWidget();
  }
  if(!w)
    return; // no longer in this multi-view
  position += w->y();
  if(VezMultiView* outer = qobject_cast<VezMultiView*>(parentWidget())) {
    // The position is now in this view's coordinates; the outer multi-view adds this view's own
    // offset on its way up, so it must not be added here.
    outer->view_update_scrolling_position(this, position, height);
    return;
  }
  // In a row with bars the parent is the row and not the outer multi-view, so the check above
  // misses it and the ancestors are searched. A multi-view with a scroll area of its own scrolls
  // that instead.
  if(VezMultiView* outer = enclosing_multi_view(this); outer && !enclosing_scroll_area()) {
    outer->view_update_scrolling_position(this, position, height);
    return;
  }
  QScrollArea* area = enclosing_scroll_area();
  if(!area)
    return;
  QScrollBar* bar = area->verticalScrollBar();
  auto const y = vez::toolkit::reveal_offset(position, height, bar->value(), area->viewport()->height(), spacing(), this->height());
  // No offset means that the element is already in view, and the scroll bar is left alone.
  if(y)
    bar->setValue(int(std::lround(*y)));
}

void VezMultiView::paintEvent(QPaintEvent* event)
{
  QWidget::paintEvent(event);
}

// ---------------------------------------------------------------------------

VezMainMultiView::VezMainMultiView(QWidget* parent) : VezMultiView(parent)
{
  _is_main = true;
  setAccessibleName(tr("Messages"));
}

// Each search gets a fresh identifier even for the same text, so answers still on their way from
// the previous one are not mistaken for its own.
void VezMainMultiView::start_search(QString const& text)
{
  if(text.isEmpty())
    remove_all_content_highlights();
  else
    highlight_all_occurrences_of(text, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

void VezMainMultiView::find_new(QString const& text)
{
  if(!text.isEmpty())
    copy_search_string_to_pasteboard(text);
  start_search(text);
}

void VezMainMultiView::beep()
{
  QApplication::beep();
  Q_EMIT beeped();
}

// Moves to the next match, and from the last to the first: with three matches, 2 goes to 0, and
// -1, no current match, goes to 0 as well. The old match loses its highlight before the new one
// gets it. It beeps only for the user's own command, when a finished search found nothing; while a
// search runs it does nothing.
void VezMainMultiView::find_next(bool from_control)
{
  std::optional<int> const count = number_of_search_results();
  if(finished_highlighting() && count && *count > 0) {
    long long index = current_occurrence_index();
    if(index >= 0)
      update_current_occurrence_at_index(std::size_t(index), false);
    if(++index >= *count)
      index = 0;
    set_current_occurrence(index);
    return;
  }
  if(from_control && finished_highlighting())
    beep();
}

void VezMainMultiView::find_previous(bool from_control)
{
  std::optional<int> const count = number_of_search_results();
  if(finished_highlighting() && count && *count > 0) {
    long long index = current_occurrence_index();
    if(index >= 0)
      update_current_occurrence_at_index(std::size_t(index), false);
    // From 0, and also from -1 with no current match, this falls below zero and goes to the last
    // match: 2 of three.
    if(--index < 0)
      index = *count - 1;
    set_current_occurrence(index);
    return;
  }
  if(from_control && finished_highlighting())
    beep();
}

// The text is read from the find pasteboard, not remembered here, so a changed find text is taken
// up. Without a search going on, the empty text leaves things as they are.
void VezMainMultiView::update_search()
{
  if(search_identifier().isNull())
    start_search(QString());
  else
    start_search(vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t::find).text());
}

void VezMainMultiView::highlighting_completed(QString const&)
{
  // The index was set to -1 when the search began, so this selects the first match; false keeps a
  // search without matches silent.
  find_next(false);
}

void VezMainMultiView::did_update_layout(QWidget* view)
{
  VezMultiView::did_update_layout(view);
  update();
  // A changed layout starts the search over once everything is loaded, which also makes the first
  // match current again.
  if(*is_finished_loading_including_resources(false) && !search_identifier().isNull())
    start_search(vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t::find).text());
}

// The end of the chain of questions from nested views: the width inside the stack's side margins,
// or 0 before this view has a parent and a width.
double VezMainMultiView::initial_width() const
{
  if(!parentWidget() || width() == 0)
    return 0;
  QMargins const edges = stack()->contentsMargins();
  return width() - edges.left() - edges.right();
}

void VezMainMultiView::paintEvent(QPaintEvent* event)
{
  // The documents' stylesheets follow the appearance the views are drawn in.
  css::get_manager().set_appearance_name(vez::toolkit::is_dark_palette() ? "dark" : "light");
  VezMultiView::paintEvent(event);
  std::vector<QWidget*> const views = wrapper_subviews();
  if(views.size() < 2)
    return;
  QPainter painter(this);
  painter.setPen(QPen(system_grey(), 1.0));
  for(QWidget* view : views) {
    // A view may sit inside a row, so its place is mapped to this view and not read from its own
    // geometry.
    QRect frame(view->mapTo(this, QPoint(0, 0)), view->size());
    // Half a point outwards puts the line just outside the view, in the gap that stack_changed()
    // leaves: a view from 10 to 30 is outlined from 9.5 to 30.5. Views with no height get no
    // outline.
    if(frame.height() > 0 && frame.intersects(event->rect()))
      painter.drawRect(QRectF(frame).adjusted(-0.5, -0.5, 0.5, 0.5));
  }
}
