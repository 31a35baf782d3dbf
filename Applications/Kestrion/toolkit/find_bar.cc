/*
 * Carries a search from the field to the document and its count back to the bar. Typing, a recent
 * search or set_string_value changes the field, whose textChanged hands the text to find_new; the
 * count returns through the delegate that activate sets and deactivate removes. Text from the find
 * pasteboard goes another way: update_string_value fills the field with signals blocked and starts
 * the search itself, only while the bar shows. The bar looks for its document among its siblings,
 * so bar and scroll view need the same parent. Closing runs from done through find_done to
 * deactivate.
 */
#include "find_bar.h"

#include "control_factories.h"
#include "find_pasteboard.h"
#include "scroll_view.h"
#include "separator_box.h"
#include "subviews.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace {

// A magnifier with a small menu arrow, in the palette's text colour, drawn at
// any scale (the desktop's theme may have no search icon on every system).
QIcon search_menu_icon(QPalette const& palette)
{
  // Both pixmaps are drawn in the same 22 by 16 coordinates: the device pixel ratio of 2 on the 44
  // by 32 one makes the painter scale, so the numbers below serve both.
  QIcon icon;
  for(int scale : { 1, 2 }) {
    QPixmap pixmap(QSize(22, 16) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor const ink = palette.color(QPalette::PlaceholderText);
    painter.setPen(QPen(ink, 1.6));
    painter.drawEllipse(QRectF(2.5, 2.5, 8, 8));
    painter.drawLine(QPointF(9.5, 9.5), QPointF(13.5, 13.5));
    QPainterPath arrow;
    arrow.moveTo(15.5, 7);
    arrow.lineTo(20.5, 7);
    arrow.lineTo(18, 10);
    arrow.closeSubpath();
    painter.fillPath(arrow, ink);
    // The painter lets go of the pixmap before the icon takes its copy.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

} // namespace

// ---------------------------------------------------------------------------

VezSearchField::recents_entry_t const VezSearchField::recents_entries[4] = {
  { "Recent Searches", 1000 },
  { "Recents", 1001 },
  { "Clear Recent Searches", 1002 },
  { "No Recent Searches", 1003 },
};

VezSearchField::VezSearchField(QWidget* parent) : QLineEdit(parent)
{
  setClearButtonEnabled(true);
  _menu = new QMenu(this);
  _menu->setAccessibleName(tr("Recent searches"));
  _recents_action = addAction(search_menu_icon(palette()), QLineEdit::LeadingPosition);
  _recents_action->setToolTip(tr("Recent Searches"));
  connect(_recents_action, &QAction::triggered, this, [this] {
    // Rebuilt at each opening, since add_recent_search and clear_recent_searches change only the
    // list, not the menu.
    rebuild_menu();
    _menu->popup(mapToGlobal(QPoint(0, height())));
  });
}

VezSearchField* VezSearchField::for_status_bar()
{
  auto* field = new VezSearchField;
  field->setFont(VezStatusBarFont());
  field->setMinimumWidth(100);
  return field;
}

void VezSearchField::add_recent_search(QString const& text)
{
  if(text.isEmpty())
    return;
  // Removing the text first moves a repeated search to the front: adding "a" to "b", "a" gives
  // "a", "b". An eleventh text pushes out the oldest.
  _recents.erase(std::remove(_recents.begin(), _recents.end(), text), _recents.end());
  _recents.insert(_recents.begin(), text);
  if(_recents.size() > maximum_recents)
    _recents.resize(maximum_recents);
}

void VezSearchField::clear_recent_searches()
{
  _recents.clear();
}

QMenu* VezSearchField::recents_menu()
{
  rebuild_menu();
  return _menu;
}

void VezSearchField::rebuild_menu()
{
  _menu->clear();
  if(_recents.empty()) {
    QAction* none = _menu->addAction(tr(recents_entries[3].title));
    none->setData(recents_entries[3].tag);
    none->setEnabled(false);
    return;
  }
  // Entries are picked by index, so the order of recents_entries matters. Entry 1 lends only its
  // tag, as each recent search is its own title.
  QAction* title = _menu->addAction(tr(recents_entries[0].title));
  title->setData(recents_entries[0].tag);
  title->setEnabled(false);
  for(QString const& recent : _recents) {
    QAction* item = _menu->addAction(recent);
    item->setData(recents_entries[1].tag);
    // The text is captured by value, so the item does not depend on the list after this. setText
    // emits textChanged, which runs the search, but not textEdited, so that signal is sent by hand
    // for listeners that follow user edits.
    connect(item, &QAction::triggered, this, [this, recent] {
      setText(recent);
      Q_EMIT textEdited(recent);
    });
  }
  _menu->addSeparator();
  QAction* clear = _menu->addAction(tr(recents_entries[2].title));
  clear->setData(recents_entries[2].tag);
  connect(clear, &QAction::triggered, this, [this] { clear_recent_searches(); });
}

// ---------------------------------------------------------------------------

VezFindView::VezFindView(QWidget* parent) : VezBackgroundFillView(parent)
{
  setAccessibleName(tr("Find"));
  set_style(1);
  setFixedHeight(bar_height);
  // Hidden explicitly, because the controller goes by isHidden to tell whether the bar is open.
  hide();

  _found_label = VezCreateLabel(QString(), VezStatusBarFont(), Qt::AlignRight | Qt::AlignVCenter, Qt::ElideMiddle);
  _found_label->setMinimumWidth(100);
  _found_label->setAccessibleName(tr("search result"));

  _search_field = VezSearchField::for_status_bar();
  _search_field->setPlaceholderText(tr("Find"));
  _search_field->setAccessibleName(tr("search text"));
  _search_field->setMinimumWidth(200);
  _search_field->installEventFilter(this);
  connect(_search_field, &QLineEdit::textChanged, this, [this] { search_text_changed(); });

  auto make_arrow = [](Qt::ArrowType arrow, QString const& name) {
    auto* button = new QToolButton;
    button->setArrowType(arrow);
    button->setAutoRaise(true);
    button->setAccessibleName(name);
    button->setToolTip(name == QLatin1String("previous") ? tr("Previous match (Shift+Return)") : tr("Next match (Return)"));
    // Clicking an arrow leaves the keyboard focus where it was, so typing in the field can go on.
    button->setFocusPolicy(Qt::NoFocus);
    button->setEnabled(false);
    return button;
  };
  _previous = make_arrow(Qt::LeftArrow, tr("previous"));
  _next = make_arrow(Qt::RightArrow, tr("next"));
  connect(_previous, &QToolButton::clicked, this, [this] { find_previous(); });
  connect(_next, &QToolButton::clicked, this, [this] { find_next(); });

  _done = VezCreateButton(tr("Done"), vez::toolkit::bezel_style_t::round_rect);
  _done->setFont(VezStatusBarFont());
  _done->setAccessibleName(tr("close search"));
  _done->setShortcut(QKeySequence(Qt::Key_Escape));
  connect(_done, &QPushButton::clicked, this, [this] { done(); });

  QFrame* divider = VezCreateNSBoxSeparator();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(8, 0, 8, 0);
  row->setSpacing(6);
  row->addStretch(1);
  for(QWidget* view : std::initializer_list<QWidget*>{ _found_label, _search_field, _previous, _next, _done }) {
    view->setParent(this);
    row->addWidget(view, 0, Qt::AlignVCenter);
  }
  _previous->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  column->addLayout(row, 1);
  divider->setParent(this);
  divider->setFixedHeight(1);
  column->addWidget(divider);
  setTabOrder(_search_field, _done);
}

VezScrollView* VezFindView::scroll_view() const
{
  // The result is null without a parent or a scroll view beside the bar, as while
  // VezFindMultiScrollView is being built: it makes the controller before the scroll view. Callers
  // have to check.
  if(!parentWidget())
    return nullptr;
  for(QObject* sibling : parentWidget()->children())
    if(auto* scroll = qobject_cast<VezScrollView*>(sibling))
      return scroll;
  return nullptr;
}

VezMainMultiView* VezFindView::document() const
{
  VezScrollView* scroll = scroll_view();
  return scroll ? qobject_cast<VezMainMultiView*>(scroll->widget()) : nullptr;
}

void VezFindView::did_update_search_result_count(std::size_t count)
{
  _last_count = count;
  // An empty field shows no result rather than "Not found", and a count arriving while it is empty
  // leaves the arrows disabled. With text, 0 gives "Not found" and 7 gives "7 matches" with both
  // arrows enabled.
  bool const empty = _search_field->text().isEmpty();
  QString text;
  if(!empty)
    text = count == 0 ? tr("Not found") : count == 1 ? tr("1 match") : tr("%1 matches").arg(count);
  _found_label->setText(text);
  _previous->setEnabled(count > 0 && !empty);
  _next->setEnabled(count > 0 && !empty);
}

void VezFindView::search_text_changed()
{
  if(VezMainMultiView* target = document())
    target->find_new(_search_field->text());
  // Resets the label and the arrows directly, so that emptying the field works without a document
  // or a report from it.
  if(_search_field->text().isEmpty())
    did_update_search_result_count(0);
}

void VezFindView::find_next()
{
  if(VezMainMultiView* target = document())
    target->find_next(true);
}

void VezFindView::find_previous()
{
  if(VezMainMultiView* target = document())
    target->find_previous(true);
}

void VezFindView::done()
{
  // The order matters: the text is remembered before the field is emptied, and emptying it ends
  // the search while this bar can still be the document's delegate. Only then does find_done lead
  // to deactivate, which takes the delegate away.
  _search_field->add_recent_search(_search_field->text());
  set_string_value(QString());
  Q_EMIT find_done();
}

void VezFindView::set_string_value(QString const& text)
{
  if(text != _search_field->text())
    _search_field->setText(text); // textChanged searches
}

bool VezFindView::eventFilter(QObject* watched, QEvent* event)
{
  if(watched == _search_field && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if(key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      // A search is remembered when it is confirmed with Return, not at each letter typed, which
      // would fill the ten places with fragments.
      _search_field->add_recent_search(_search_field->text());
      if(key->modifiers() & Qt::ShiftModifier)
        find_previous();
      else
        find_next();
      // Returning true keeps the key from the field, so its own Return handling does not run as
      // well.
      return true;
    }
    if(key->key() == Qt::Key_Escape) {
      done();
      return true;
    }
  }
  return VezBackgroundFillView::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------

VezFindViewController::VezFindViewController(QWidget* parent)
  : VezAutoResponderViewController(new VezFindView(parent), parent)
{
  // The cast relies on view() giving back the VezFindView handed to the base class above.
  _find_view = static_cast<VezFindView*>(view());
  update_string_value();
}

void VezFindViewController::activate()
{
  // The delegate is set and the bar shown before the text is fetched, because update_string_value
  // searches only while the bar is not hidden and the count needs a receiver. As done emptied the
  // field, reopening brings the pasteboard's text back and searches for it again.
  if(_find_view->isHidden()) {
    if(VezMainMultiView* target = _find_view->document())
      target->set_search_result_delegate(_find_view);
    _find_view->show();
    update_string_value();
  }
  make_temporary_first_responder(_find_view->search_field());
  _find_view->search_field()->selectAll();
}

void VezFindViewController::deactivate()
{
  if(_find_view->isHidden())
    return;
  // The delegate is removed only if it is still this bar; one set by others in the meantime stays.
  if(VezMainMultiView* target = _find_view->document(); target && target->search_result_delegate() == _find_view)
    target->set_search_result_delegate(nullptr);
  _find_view->hide();
}

void VezFindViewController::update_string_value()
{
  QString const text = vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t::find).text();
  // An unchanged text starts no new search, so activating the window again keeps the current one.
  if(_find_view->search_field()->text() == text)
    return;
  // While the bar shows, the new text is searched at once.
  QSignalBlocker blocker(_find_view->search_field());
  // With textChanged blocked, setText alone does not search. Otherwise a visible bar would search
  // twice, and a hidden one would search merely because its window became active.
  _find_view->search_field()->setText(text);
  blocker.unblock();
  if(!_find_view->isHidden())
    _find_view->search_text_changed();
}

// ---------------------------------------------------------------------------

VezFindMultiScrollView::VezFindMultiScrollView(QWidget* parent) : QWidget(parent)
{
  setAccessibleName(tr("Messages with find bar"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Made first, because find_view() reads _controller and is used below.
  _controller = new VezFindViewController(this);
  _scroll_view = new VezScrollView;
  _scroll_view->setMinimumSize(200, 100);
  _scroll_view->setWidgetResizable(true);
  _scroll_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _scroll_view->verticalScrollBar()->setFocusPolicy(Qt::NoFocus);
  _multi_view = new VezMainMultiView;
  _scroll_view->setWidget(_multi_view);
  column->addWidget(find_view());
  VezAddAutoLayoutViewsToSuperview({ _scroll_view }, this);
  connect(find_view(), &VezFindView::find_done, this, [this] { find_done(); });
  // With this view as the context object, the connection ends when the view is destroyed, while
  // the pasteboard lives on.
  connect(&vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t::find), &vez::toolkit::pasteboard_t::did_change_find, this,
    [this](QWidget* window) { did_change_find_pasteboard(window); });
  setTabOrder(find_view()->search_field(), find_view()->done_button());
}

void VezFindMultiScrollView::perform_find_panel_action()
{
  _controller->activate();
}

void VezFindMultiScrollView::find_done()
{
  _controller->deactivate();
}

void VezFindMultiScrollView::add_key_views(std::vector<QWidget*>& views) const
{
  views.push_back(find_view()->search_field());
  views.push_back(find_view()->done_button());
  views.push_back(_multi_view);
}

void VezFindMultiScrollView::did_change_find_pasteboard(QWidget* source)
{
  // Only a text put there from this window.
  if(!source || source->window() != window())
    return;
  _controller->update_string_value();
  // With the bar hidden, update_string_value only fills the field, so the highlighting search is
  // started here; with the bar shown, that call has already dealt with the search.
  if(find_view()->isHidden())
    _multi_view->find_new(find_view()->string_value());
}

void VezFindMultiScrollView::showEvent(QShowEvent* event)
{
  QWidget::showEvent(event);
  // The top-level window may not be settled at construction and changes when the view moves to
  // another window, so it is compared at each showing and the filter moves along. The QPointer
  // becomes null by itself if the old window was destroyed.
  if(_watched_window != window()) {
    if(_watched_window)
      _watched_window->removeEventFilter(this);
    _watched_window = window();
    _watched_window->installEventFilter(this);
  }
}

bool VezFindMultiScrollView::eventFilter(QObject* watched, QEvent* event)
{
  // A text chosen in another window or program shows when this one is active.
  if(watched == _watched_window && event->type() == QEvent::WindowActivate)
    _controller->update_string_value();
  // The activation is only observed here and goes on to the window as usual.
  return QWidget::eventFilter(watched, event);
}
