/*
 * Keeps a path of stacked searches, shows it as a bar of buttons and turns it into the selection
 * query. `_items` is the list behind all of it: a change is normally followed by new buttons
 * (update_components), new visibility and enabled states (update_view_state) and a new query
 * (rebuild_selection_query). User actions mostly go through window_search(), which stands for the
 * messages window if there is one and is otherwise this viewer itself, with a simple history kept
 * in the items' "historyIndex". Button actions run later on the main queue, because they may
 * rebuild the row that sent them.
 */
#include "path_control_view_controller.h"

#include "messages_search_view_controller.h"
#include "messages_window_controller.h"
#include "message_viewers.h"
#include "save_mailbox_view_controller.h"
#include "viewer_registry.h"

#include <model/mailbox.h>
#include <model/mailbox_manager.h>
#include <model/mailbox_uuids.h>
#include <model/search_command.h>
#include <toolkit/control_factories.h>
#include <toolkit/outside_text.h>
#include <toolkit/separator_box.h>
#include <toolkit/symbol_tint.h>
#include <toolkit/symbols.h>
#include <toolkit/text_cut.h>

#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

// A title as the one line of its component: a line break or tab from
// outside (a quick search's text, a bundle's answer) would stack lines that
// the bar's height cuts off.
QString one_line(QString text)
{
  // Each character is replaced by one blank, so the length stays the same: "a\r\nb" becomes "a",
  // two blanks, "b".
  for(QChar& c : text)
    if(c == u'\n' || c == u'\r' || c == u'\t' || c == u'\v' || c == u'\f' || c == QChar(0x85) || c == QChar(0x2028)
       || c == QChar(0x2029))
      c = u' ';
  return text;
}

QFont component_font(bool bold)
{
  QFont font = VezStatusBarFont();
  font.setBold(bold);
  return font;
}

// The messages window's own search and history.
class messages_window_search_t final : public KsSearchWindow {
public:
  explicit messages_window_search_t(KsMessagesWindowController* window) : _window(window) { }
  void perform_search(plist::dictionary_t const& search) override
  {
    if(_window)
      _window->perform_search(search);
  }
  void cancel_search() override
  {
    if(_window)
      _window->cancel_search();
  }
  // The window numbers a search after it opened the history entry for it:
  // the state in which the search was the newest is kept one entry before.
  void jump_to_state(std::size_t index) override
  {
    // Index 0 has no entry before it, and index - 1 would wrap around to the largest size_t.
    if(_window && index > 0)
      _window->jump_to_state(index - 1);
  }
  void did_finish_search() override
  {
    if(_window)
      _window->did_finish_search();
  }

private:
  // Turns null when the window is destroyed, which is why each method tests it and then does
  // nothing.
  QPointer<KsMessagesWindowController> _window;
};

int64_t history_index(plist::dictionary_t const& item)
{
  // Stays 0 when the lookup stores nothing. The viewer's own perform_search numbers from 1, so
  // such an item counts as older than the numbered ones.
  int32_t index = 0;
  plist::get_key_path(item, "historyIndex", index);
  return index;
}

plist::dictionary_t custom_search(QString const& filter)
{
  return { { "type", "customSearch" }, { "filter", filter.toStdString() },
    { "title", QObject::tr("Custom Search").toStdString() }, { "titleSymbol", "magnifyingglass" } };
}

// The conditions a new custom search starts from.
QString default_mailbox_search_filter()
{
  std::optional<std::string> const stored = vez::defaults::get_string("KsDefaultMailboxSearchFilter");
  QString const filter = stored ? QString::fromStdString(*stored) : QString();
  // Text that is missing, empty or not understood gives way to the built-in condition, so a bad
  // stored value cannot keep the mailbox search from starting.
  return filter.isEmpty() || KsSearchCommand::problemWithFilter(filter) ? QStringLiteral("subject ~ ''") : filter;
}

} // namespace

// ---------------------------------------------------------------------------
// The row of components

KsPathControl::KsPathControl(QWidget* parent) : QWidget(parent)
{
  setAccessibleName(tr("search items"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Builds the whole row anew. Button i stands for titles[i] and its handlers carry that number, so
// a change of the path needs a new call. `symbols` may be shorter than `titles`; the rest then
// have no icon.
void KsPathControl::set_components(std::vector<QString> const& titles, std::vector<QString> const& symbols)
{
  auto* layout = static_cast<QHBoxLayout*>(this->layout());
  // A focused item is made again: the focus stays in the row, on the item
  // now at its place (or the last), else on the row, which hands it on as
  // the bar hides. Deleted with its button, it would be nowhere.
  std::optional<std::size_t> focused;
  for(std::size_t i = 0; i < _buttons.size(); ++i)
    if(_buttons[i]->hasFocus())
      focused = i;
  if(focused)
    setFocus(Qt::OtherFocusReason);
  // Deleted at once, not with deleteLater. A button must therefore not be inside its own click
  // handling when this runs, which is what later() ensures for on_click and on_remove.
  for(QWidget* widget : _buttons)
    delete widget;
  for(QWidget* widget : _separators)
    delete widget;
  _buttons.clear();
  _separators.clear();
  _symbols = symbols;
  // Padded with empty strings or cut, so that `_symbols` and `_buttons` share their indexes in
  // tint_symbols.
  _symbols.resize(titles.size());
  for(std::size_t i = 0; i < titles.size(); ++i)
  {
    if(i > 0)
    {
      auto* separator = new QLabel(QStringLiteral("\u203A"), this);
      separator->setForegroundRole(QPalette::PlaceholderText);
      separator->setFont(component_font(false));
      separator->setAccessibleName(tr("then"));
      layout->addWidget(separator);
      _separators.push_back(separator);
    }
    auto* button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setText(vez::toolkit::menu_item_text(one_line(titles[i])));
    button->setToolTip(vez::toolkit::tool_tip_text(titles[i]));
    button->setAccessibleName(titles[i]);
    // The last component, the search in effect, is bold: with three titles only i = 2 gives 3 ==
    // 3.
    button->setFont(component_font(i + 1 == titles.size()));
    button->setFocusPolicy(Qt::TabFocus);
    QString const symbol = i < symbols.size() ? symbols[i] : QString();
    QIcon const icon = symbol.isEmpty() ? QIcon() : vez::toolkit::icon_for_symbol(symbol.toStdString());
    if(!icon.isNull())
    {
      button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
      int const side = button->fontMetrics().height();
      button->setIconSize(QSize(side, side));
    }
    else
      button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Long titles are cut at the tail, never the row.
    button->setMaximumWidth(320);
    button->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(button, &QToolButton::clicked, this, [this, i] {
      // Read during the click, since Alt may be released before the queued action runs.
      bool const alternate = QApplication::keyboardModifiers() & Qt::AltModifier;
      // After the button's own click handling has returned.
      later([this, i, alternate] {
        if(on_click)
          on_click(i, alternate);
      });
    });
    connect(button, &QToolButton::customContextMenuRequested, this, [this, button, i](QPoint const& at) {
      // Shown without a loop of its own: the core goes on meanwhile, and a
      // search it answers makes the row again, taking this button and its
      // menu with it, so nothing is removed at a number that now names
      // another component.
      auto* menu = new QMenu(button);
      menu->setAttribute(Qt::WA_DeleteOnClose);
      QAction* remove = menu->addAction(tr("&Remove Search Item"));
      QPointer<QToolButton> const chosen(button);
      connect(remove, &QAction::triggered, this, [this, chosen, i] {
        // After the menu has closed; the row made again meanwhile has no such component.
        later([this, chosen, i] {
          if(chosen && on_remove)
            on_remove(i);
        });
      });
      menu->popup(button->mapToGlobal(at));
    });
    layout->addWidget(button);
    _buttons.push_back(button);
  }
  // The number of components may have shrunk: with the focus at 2 and two buttons left, min(2, 1)
  // puts it on the last one.
  if(focused && !_buttons.empty())
    _buttons[std::min(*focused, _buttons.size() - 1)]->setFocus(Qt::OtherFocusReason);
  tint_symbols();
}

void KsPathControl::later(std::function<void()> action)
{
  // On the core's queue, not Qt's: a core alert or wait that comes first
  // (Qt's posted work runs inside it) keeps the search from changing the
  // window's queries under a batch the core has open.
  QPointer<KsPathControl> const self(this);
  // The actions capture the control itself, so the check of `self` before the call is what keeps
  // them from touching a deleted one; the action is then dropped.
  vez::dispatch::main_queue().async([self, action = std::move(action)] {
    if(self)
      action();
  });
}

// Called after each rebuild of the row and again when the palette changes, because the icons are
// drawn in the button text colour of that moment.
void KsPathControl::tint_symbols()
{
  for(std::size_t i = 0; i < _buttons.size() && i < _symbols.size(); ++i)
  {
    if(_symbols[i].isEmpty())
      continue;
    // Our palette: a change reaches the buttons after us.
    QColor const text = palette().color(QPalette::ButtonText);
    _buttons[i]->setIcon(vez::toolkit::icon_for_symbol(_symbols[i].toStdString(), text));
  }
}

void KsPathControl::changeEvent(QEvent* event)
{
  QWidget::changeEvent(event);
  if(event->type() == QEvent::PaletteChange)
    tint_symbols();
}

// ---------------------------------------------------------------------------
// The viewer

KsPathControlViewController::KsPathControlViewController(plist::dictionary_t settings)
  : KsMessageViewController(std::move(settings))
{
  // Evaluated when a command is asked whether it is enabled, so the answer follows the path.
  // "mailboxSearch:" has no such test, since it also starts a path.
  auto const has_path = [this] { return !_items.empty(); };
  register_command("cancelSearch:", { [this] { cancel_search_clicked(); }, has_path, {}, {} });
  register_command("newMailboxBasedOnSearch:", { [this] { show_save_mailbox_sheet(); }, has_path, {}, {} });
  register_command("useAsDefaultSearch:", { [this] { use_as_default_search(); },
    [this] { return can_use_as_default_search(); }, {}, {} });
  register_command("mailboxSearch:", { [this] { mailbox_search(false); }, {}, {}, {} });
}

KsPathControlViewController::~KsPathControlViewController() = default;

void KsPathControlViewController::load_view()
{
  _holder = new QWidget;
  _holder->setAccessibleName(QObject::tr("Search"));
  auto* stack = new QVBoxLayout(_holder);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  auto* main = new QWidget;
  main->setFixedHeight(30);
  main->setBackgroundRole(QPalette::Window);
  main->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(main);
  row->setContentsMargins(4, 0, 8, 0);
  row->setSpacing(6);
  _path = new KsPathControl;
  _path->on_click = [this](std::size_t index, bool alternate) { click_component(index, alternate); };
  _path->on_remove = [this](std::size_t index) { remove_component(index); };
  row->addWidget(_path, 0, Qt::AlignVCenter);
  row->addStretch(1);

  auto make_button = [&](QString const& title, auto action) {
    QPushButton* button = VezCreateButton(title, vez::toolkit::bezel_style_t::round_rect);
    button->setFont(VezStatusBarFont());
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, _holder, action);
    row->addWidget(button, 0, Qt::AlignVCenter);
    return button;
  };
  _details = make_button(QObject::tr("Details"), [this] { expand(); });
  _details->setAccessibleName(QObject::tr("Search details"));
  _saveButton = make_button(QObject::tr("Save"), [this] { show_save_mailbox_sheet(); });
  _saveButton->setAccessibleName(QObject::tr("Save search as mailbox"));
  _cancel = make_button(QObject::tr("Cancel"), [this] { cancel_search_clicked(); });
  _cancel->setAccessibleName(QObject::tr("close search"));
  // Qt does not activate the shortcut of a hidden button, so Escape is taken only while the bar is
  // showing.
  _cancel->setShortcut(QKeySequence(Qt::Key_Escape));
  stack->addWidget(main);

  // The custom search below the bar: the conditions as query text until the
  // conditions editor takes this place.
  _detailsArea = new QWidget;
  auto* details = new QVBoxLayout(_detailsArea);
  details->setContentsMargins(0, 0, 0, 0);
  details->setSpacing(0);
  details->addWidget(VezCreateNSBoxSeparator());
  auto* editorRow = new QHBoxLayout;
  editorRow->setContentsMargins(8, 6, 8, 6);
  auto* conditions = new QLabel(QObject::tr("Conditions:"));
  _editor = new QLineEdit;
  _editor->setAccessibleName(QObject::tr("Search conditions"));
  _editor->setFont(VezControlFont());
  conditions->setBuddy(_editor);
  editorRow->addWidget(conditions);
  editorRow->addWidget(_editor, 1);
  details->addLayout(editorRow);
  QObject::connect(_editor, &QLineEdit::returnPressed, _holder, [this] {
    // Return has an effect only while the last search is a custom one; the new conditions are then
    // sent as a search of that type.
    if(!active_search_is_custom_search())
      return;
    plist::dictionary_t search = custom_search(_editor->text());
    search["skipHistory"] = true;
    window_search()->perform_search(search);
  });
  stack->addWidget(_detailsArea);

  _problemLabel = new QLabel;
  _problemLabel->setTextFormat(Qt::PlainText);
  _problemLabel->setWordWrap(true);
  _problemLabel->setContentsMargins(8, 2, 8, 4);
  _problemLabel->setAccessibleName(QObject::tr("Search problem"));
  _problemLabel->setForegroundRole(QPalette::BrightText);
  _problemLabel->setBackgroundRole(QPalette::Window);
  _problemLabel->setAutoFillBackground(true);
  QPalette warning = _problemLabel->palette();
  warning.setColor(QPalette::BrightText, QColor(0xc0, 0x30, 0x20));
  _problemLabel->setPalette(warning);
  stack->addWidget(_problemLabel);

  _holder->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  set_view(_holder);
  // Both calls return early until the widgets exist, so a path set before the view was loaded is
  // first drawn here.
  update_components();
  update_view_state();
}

// Appends to the caller's list in the order in which the bar reads: the components, then Details,
// Save and Cancel. The components are new buttons after each change, so a list collected earlier
// goes stale.
void KsPathControlViewController::add_key_views(std::vector<QWidget*>& views)
{
  if(_path)
    views.insert(views.end(), _path->components().begin(), _path->components().end());
  for(QWidget* widget : { static_cast<QWidget*>(_details.data()), static_cast<QWidget*>(_saveButton.data()),
        static_cast<QWidget*>(_cancel.data()) })
    if(widget)
      views.push_back(widget);
}

std::optional<plist::dictionary_t> KsPathControlViewController::last_search_dict() const
{
  if(_items.empty())
    return std::nullopt;
  return _items.back();
}

bool KsPathControlViewController::active_search_is_custom_search() const
{
  return !_items.empty() && KsSearchItems::stringFor(_items.back(), "type") == QLatin1String("customSearch");
}

// The reason is shown in the bar even when the path is empty, because update_view_state keeps the
// bar visible while `_problem` has text. It stays until a search is accepted, cleared or restored.
void KsPathControlViewController::report(QString const& problem)
{
  std::fprintf(stderr, "Warning: The search was not started: %s\n", problem.toUtf8().constData());
  _problem = problem;
  QApplication::beep();
  update_view_state();
}

// Returns whether the search joined the path. It works on copies: `_items` changes only after the
// new filter has parsed alone and the filter of the whole path has parsed too, so a refusal leaves
// the path and its query as they were.
bool KsPathControlViewController::add_search_item(plist::dictionary_t const& search)
{
  if(search.contains("set"))
  {
    report(QObject::tr("A search on other mailboxes cannot be added to this path."));
    return false;
  }
  plist::dictionary_t item = search;
  // Dropped from the copy, so the key is neither kept in `_items` nor written into a saved state.
  item.erase("expand");
  QString const filter = KsSearchItems::stringFor(item, "filter");
  if(!filter.isEmpty())
  {
    // Tested alone before the combination, so that the message can name the search at fault; an
    // error in the combined filter no longer tells which one it was.
    if(std::optional<QString> const why = KsSearchCommand::problemWithFilter(filter))
    {
      report(QObject::tr("The search “%1” could not be understood: %2.").arg(KsSearchItems::title(item), *why));
      return false;
    }
  }
  KsSearchItems::items_t const next = KsSearchItems::added(_items, std::move(item));
  QString const composed = KsSearchItems::filter(next);
  if(!composed.isEmpty())
  {
    if(std::optional<QString> const why = KsSearchCommand::problemWithFilter(composed))
    {
      report(QObject::tr("The searches could not be combined: %1.").arg(*why));
      return false;
    }
  }
  _items = next;
  _problem.clear();
  update_components();
  update_view_state();
  rebuild_selection_query();
  return true;
}

// The quiet way in for a restored path: a search that cannot be used is skipped without a beep or
// message, and the others still join. Only the buttons are refreshed here; the caller updates the
// view state and the query once for the whole batch.
void KsPathControlViewController::add_searches(KsSearchItems::items_t const& searches)
{
  for(plist::dictionary_t const& search : searches)
  {
    if(search.contains("set"))
      continue;
    QString const filter = KsSearchItems::stringFor(search, "filter");
    if(!filter.isEmpty() && KsSearchCommand::problemWithFilter(filter))
      continue;
    _items = KsSearchItems::added(_items, search);
  }
  update_components();
}

void KsPathControlViewController::remove_last_search_item()
{
  if(_items.empty())
    return;
  _items.pop_back();
  update_components();
  update_view_state();
  rebuild_selection_query();
}

// Empties the list and the row only. The caller still has to update the view state and rebuild the
// query, as clear_search does.
void KsPathControlViewController::remove_all_search_items()
{
  _items.clear();
  update_components();
}

void KsPathControlViewController::clear_search()
{
  _problem.clear();
  // With no path there may still be a problem text to take away. The filter has not changed, so
  // the query is left alone.
  if(_items.empty())
  {
    update_view_state();
    return;
  }
  remove_all_search_items();
  update_view_state();
  rebuild_selection_query();
}

void KsPathControlViewController::cancel_search_clicked()
{
  if(_items.empty() && _problem.isEmpty())
    return;
  // While this is set, current_state_for_history stores an empty filter list and
  // cancel_toolbar_search returns at once, so a toolbar field cleared along the way cannot remove
  // a component in the middle of the cancel.
  _cancelling = true;
  window_search()->cancel_search();
  _cancelling = false;
  // A window whose history holds no state before the search keeps none to
  // return to: the search ends here all the same.
  if(!_items.empty() || !_problem.isEmpty())
    clear_search();
}

void KsPathControlViewController::cancel_toolbar_search()
{
  if(_cancelling || _items.empty())
    return;
  // Only a toolbar search at the end of the path is taken away; one that has later searches
  // stacked on it stays.
  if(KsSearchItems::stringFor(_items.back(), "type") == QLatin1String("searchField"))
    remove_component(_items.size() - 1);
}

void KsPathControlViewController::click_component(std::size_t index, bool alternate)
{
  // The index dates from when the button was made and the action was queued since, so the path may
  // be shorter by now.
  if(index >= _items.size())
    return;
  if(alternate)
  {
    remove_component(index);
    return;
  }
  if(index + 1 == _items.size())
    return;
  // Goes back to the state in which this component was the newest. With components numbered 1, 2
  // and 3, a click on the first asks for state 1; the viewer's own jump_to_state then keeps just
  // that one.
  window_search()->jump_to_state(static_cast<std::size_t>(history_index(_items[index])));
}

void KsPathControlViewController::remove_component(std::size_t index)
{
  // Removing the only component is the same as cancelling, so it takes that way, with its return
  // through the history, and pushes no state.
  if(_items.size() == 1)
  {
    cancel_search_clicked();
    return;
  }
  if(index >= _items.size())
    return;
  // Back returns to the path with the component.
  if(KsMessagesWindowController* const window = messages_window_controller(); window && window_search() != this)
    window->push_state();
  // The later components keep their numbers: removing the second of 1, 2, 3 leaves 1, 3.
  // jump_to_state compares with <=, so gaps do no harm.
  _items.erase(_items.begin() + static_cast<std::ptrdiff_t>(index));
  update_components();
  update_view_state();
  rebuild_selection_query();
}

// Turns the last search into a custom one whose conditions can be edited. Its place in the path
// stays the same, and the components before it are not touched.
void KsPathControlViewController::expand()
{
  if(_items.empty())
    return;
  plist::dictionary_t const& last = _items.back();
  plist::dictionary_t custom{ { "skipHistory", true }, { "title", QObject::tr("Custom Search").toStdString() },
    { "titleSymbol", "magnifyingglass" }, { "type", "customSearch" } };
  // The filter and the history number carry over, so the path finds the same messages and jumps by
  // number still work. A key the old search lacks is left out.
  for(char const* key : { "filter", "historyIndex", "previouslySelectedMailbox" })
    if(auto const found = last.find(key); found != last.end())
      custom[key] = found->second;
  // This ends the life of `last`, a reference into the list; what is needed of it has been copied
  // into `custom`.
  _items.pop_back();
  _items.push_back(custom);
  if(_editor)
    _editor->setText(KsSearchItems::stringFor(custom, "filter"));
  update_components();
  update_view_state();
  rebuild_selection_query();
  // Done after the last item has become a custom search: a cancel_toolbar_search that follows from
  // clearing the field then finds no "searchField" at the end and leaves the path alone.
  if(KsMessagesSearchViewController* const field = KsMessagesSearchViewController::controllerForWindow(window_controller()))
    field->clear_toolbar_search();
  if(_editor)
    _editor->setFocus(Qt::OtherFocusReason);
}

void KsPathControlViewController::mailbox_search(bool all_messages)
{
  // The mailbox search toggles; the search of all messages replaces it.
  if(_items.size() == 1 && active_search_is_custom_search())
  {
    cancel_search_clicked();
    if(!all_messages)
      return;
  }
  // Searching where no mailbox is known would search nothing in particular.
  std::optional<KsMailboxSet> const set = searched_set();
  if(!set)
  {
    QApplication::beep();
    return;
  }
  // Reached when a longer path ends in a custom search: its conditions get the focus, and no
  // second custom search is stacked on it.
  if(active_search_is_custom_search())
  {
    if(_editor)
      _editor->setFocus(Qt::OtherFocusReason);
    return;
  }
  QString filter = default_mailbox_search_filter();
  // In sent mail and drafts the sender is always oneself: the same
  // conditions ask about the recipients there.
  if(!all_messages)
  {
    std::optional<QString> const type = KsMailboxUUIDs::sharedInstance().mailboxTypeOfSet(*set);
    // When no type is known the optional is empty and equals neither string, so the filter stays
    // as it is.
    if(type == QStringLiteral("sent") || type == QStringLiteral("drafts"))
      filter = KsSearchItems::fromAsRecipient(filter);
  }
  plist::dictionary_t search = custom_search(filter);
  search["skipHistory"] = false;
  search["trigger"] = std::string("mailboxSearch");
  if(all_messages)
    search["mailboxSelection"] = std::string("DEFAULT_SEARCH_MAILBOX");
  window_search()->perform_search(search);
  // The search may have been refused or may have gone elsewhere, so the editor is filled only if a
  // custom search is now last, and with the text that search really has.
  if(_editor && active_search_is_custom_search())
  {
    _editor->setText(KsSearchItems::stringFor(_items.back(), "filter"));
    _editor->setFocus(Qt::OtherFocusReason);
    _editor->selectAll();
  }
}

void KsPathControlViewController::use_as_default_search()
{
  if(!active_search_is_custom_search())
    return;
  // Stored as it stands; default_mailbox_search_filter tests it each time it is read.
  vez::defaults::set("KsDefaultMailboxSearchFilter", KsSearchItems::stringFor(_items.back(), "filter").toStdString());
}

// --- the selection ----------------------------------------------------------------

void KsPathControlViewController::did_change_collection()
{
  if(!_delay_selection_query_update)
    rebuild_selection_query();
}

void KsPathControlViewController::add_search(plist::dictionary_t const& search, QString const& mailbox)
{
  if(!mailbox.isEmpty())
  {
    if(KsMessagesWindowController* const window = messages_window_controller())
    {
      // Selecting the mailbox can lead to did_change_collection, which would build a query without
      // the search that is about to join. The rebuild is held back because one follows in either
      // case: in add_search_item on success, or below on refusal.
      _delay_selection_query_update = true;
      window->select_mailbox(mailbox);
      _delay_selection_query_update = false;
    }
  }
  // A refused search still follows the mailbox it was to search in.
  if(!add_search_item(search))
    rebuild_selection_query();
}

void KsPathControlViewController::rebuild_selection_query()
{
  KsQuery* const collection = collection_query();
  if(!collection)
    return;
  // The name is the same at each rebuild and holds this viewer's id, so the bars of two windows do
  // not share a query name.
  QString const name = QStringLiteral("pathControlQuery%1").arg(unique_id());
  QString const composed = filter();
  // Without any filter the query repeats the collection's own; otherwise the combined filter
  // narrows the collection.
  KsQuery::Ref query = composed.isEmpty() ? KsQuery::queryWithNameAndQuery(name, collection->query())
                                          : KsQuery::queryWithNameQueryFilter(name, collection, composed);
  // If no query could be made, the previous selection query stays in place.
  if(!query)
    return;
  // Whoever reads the address or mailbox set from the selection query gets those of the
  // collection, whatever the filter.
  query->URL = collection->URL;
  query->set = collection->set;
  set_selection_query(std::move(query));
}

// --- showing -------------------------------------------------------------------------

void KsPathControlViewController::update_components()
{
  if(!_path)
    return;
  std::vector<QString> titles;
  std::vector<QString> symbols;
  for(plist::dictionary_t const& item : _items)
  {
    titles.push_back(KsSearchItems::title(item));
    symbols.push_back(KsSearchItems::stringFor(item, "titleSymbol"));
  }
  _path->set_components(titles, symbols);
  // The components are new buttons each time, in the bar's Tab order.
  if(window_controller())
    window_controller()->key_views_changed();
}

void KsPathControlViewController::update_view_state()
{
  // The other widgets are made in the same load_view as the holder, so this one test stands for
  // them all.
  if(!_holder)
    return;
  bool const custom = active_search_is_custom_search();
  _detailsArea->setVisible(custom);
  // Off for a custom search, whose conditions are already open below the bar.
  _details->setEnabled(!custom && !_items.empty());
  _saveButton->setEnabled(!_items.empty());
  // A reason quotes the search as it came, which may be long and without a
  // blank: shown whole, it would make the window as wide as its one line.
  _problemLabel->setText(vez::toolkit::breakable_text(vez::toolkit::cut_text(_problem, vez::toolkit::maximum_title_length)));
  _problemLabel->setVisible(!_problem.isEmpty());
  _holder->setVisible(!_items.empty() || !_problem.isEmpty());
}

// --- history --------------------------------------------------------------------------

plist::dictionary_t KsPathControlViewController::current_state_for_history(bool for_history)
{
  plist::dictionary_t state = KsMessageViewController::current_state_for_history(for_history);
  bool const in_layout_update = window_controller() && window_controller()->in_layout_update();
  // Histories and layout updates always carry a path that is not empty; any other saved state does
  // so only when KsStickySearchConditions is on.
  if((for_history || in_layout_update || vez::defaults::get_bool("KsStickySearchConditions")) && !_items.empty())
  {
    plist::array_t filters;
    // During a cancel the key is still written, but with an empty list, so a state saved then
    // brings back no path.
    if(!_cancelling)
      for(plist::dictionary_t const& item : _items)
        filters.emplace_back(item);
    state["filters"] = filters;
  }
  return state;
}

void KsPathControlViewController::restore_state(plist::dictionary_t const& state, bool for_history)
{
  KsMessageViewController::restore_state(state, for_history);
  KsSearchItems::items_t filters;
  if(plist::array_t const* const stored = plist::get_array(state, "filters"))
    for(plist::any_t const& value : *stored)
      if(auto const* const item = std::get_if<plist::dictionary_t>(&value))
        filters.push_back(*item);
  // With no path before and none to restore, the query stays as it is and is not rebuilt.
  if(_items.empty() && filters.empty())
    return;
  _items.clear();
  // The list was emptied first because add_searches appends. It also leaves the query to the
  // single rebuild below, so a state with three searches builds one query and not three.
  add_searches(filters);
  _problem.clear();
  update_view_state();
  rebuild_selection_query();
  if(active_search_is_custom_search() && _editor)
    _editor->setText(KsSearchItems::stringFor(_items.back(), "filter"));
}

void KsPathControlViewController::cleanup()
{
  // The sheet goes first, since its callbacks capture this viewer and read `_items`.
  _save.reset();
  _items.clear();
  KsMessageViewController::cleanup();
}

// --- saving ------------------------------------------------------------------------------

void KsPathControlViewController::show_save_mailbox_sheet()
{
  if(_items.empty())
    return;
  std::weak_ptr<bool> const alive = alive_token();
  auto later_reset = [this, alive] {
    // The callbacks below run from within the object `_save` owns, and destroying it there would
    // destroy the very callback being executed. The reset therefore waits for the event loop, and
    // the token covers the case that the viewer is gone by then.
    QTimer::singleShot(0, [this, alive] {
      if(!alive.expired())
        _save.reset();
    });
  };
  _save = std::make_unique<KsSaveMailboxViewController>(KsSearchItems::proposedMailboxName(_items),
    [this, later_reset] {
      _save->end_sheet();
      later_reset();
    },
    [this, later_reset] {
      // The name is copied while the sheet is still open, because the text field belongs to it.
      QString const name = _save->mailbox_text_field()->text();
      _save->end_sheet();
      save(name);
      later_reset();
      // Editing the new mailbox comes with the mailbox editors.
    },
    [this, later_reset] {
      QString const name = _save->mailbox_text_field()->text();
      _save->end_sheet();
      save(name);
      later_reset();
    });
  _save->begin_sheet(sheet_window());
}

// Tries the collection's own set first, then the selection in the window's mailbox list. One
// chosen mailbox stands for itself, while two or more become an "Any" combination. A list of
// another type is asked for its context mailbox. The result is empty when none of these gives a
// mailbox, and mailbox_search then beeps.
std::optional<KsMailboxSet> KsPathControlViewController::searched_set() const
{
  if(KsQuery* const collection = collection_query(); collection && collection->set)
    return collection->set;
  KsMessagesWindowController* const window = messages_window_controller();
  if(!window)
    return std::nullopt;
  if(auto* const outline = dynamic_cast<KsMailboxSelectionViewController*>(window->mailboxes_outline_controller()))
  {
    std::vector<KsMailboxSet> chosen;
    for(auto const& mailbox : outline->selected_mailboxes())
      if(mailbox)
        chosen.push_back(KsMailboxSet::mailbox(mailbox->UUID()));
    if(chosen.size() == 1)
      return chosen.front();
    if(!chosen.empty())
      return KsMailboxSet::combination(QStringLiteral("Any"), chosen);
  }
  else if(KsMailboxesOutline* const other = window->mailboxes_outline_controller())
  {
    if(KsMailboxRef const mailbox = other->context_mailbox())
      return KsMailboxSet::mailbox(mailbox->UUID());
  }
  return std::nullopt;
}

// Makes a mailbox from the searched set and the combined filter, then ends the search and selects
// the new mailbox. Returns its UUID, or an empty string if there is no path to save.
QString KsPathControlViewController::save(QString const& name)
{
  if(_items.empty())
    return {};
  // A search over no known mailbox searched everything.
  std::optional<KsMailboxSet> const set = searched_set().value_or(KsMailboxSet::mailbox(QStringLiteral("ALL_MESSAGES")));
  KsMessagesWindowController* const window = messages_window_controller();
  // Below the searched mailbox when that is a smart mailbox; new server
  // mailboxes are the server's business, so elsewhere at the top level.
  KsMailboxRef parent;
  if(set && !set->isDictionary)
  {
    KsMailboxRef const searched = KsMailboxUUIDs::sharedInstance().mailboxForUUID(set->uuid);
    if(searched && searched->isSmartMailbox() && !searched->isRootSmartMailbox() && !searched->isAllMessagesOrAllJunkDeleted())
      parent = searched;
  }
  KsMailboxRef const mailbox = KsMailbox::mailboxWithName(name);
  mailbox->updateSet(set, filter());
  KsMailboxManager::sharedInstance().addMailbox(mailbox, parent);
  QString const uuid = mailbox->UUID();
  // Comes after filter() was read for the mailbox, since it empties the path, and before the
  // selection, so that a state it returns to cannot replace the newly selected mailbox.
  window_search()->cancel_search();
  if(window && window->mailboxes_outline_controller())
    window->mailboxes_outline_controller()->select_mailbox_with_uuid(uuid);
  return uuid;
}

// --- the window's search, until the window keeps a history ------------------------------

KsSearchWindow* KsPathControlViewController::window_search()
{
  KsMessagesWindowController* const window = messages_window_controller();
  if(!window)
    return this;
  if(!_window_search)
    _window_search = std::make_unique<messages_window_search_t>(window);
  return _window_search.get();
}

void KsPathControlViewController::perform_search(plist::dictionary_t const& search)
{
  // A search without a filter, arriving when the path has a single component, ends the search; on
  // an empty or longer path it is added like any other.
  if(!search.contains("filter") && _items.size() == 1)
  {
    cancel_search();
    return;
  }
  plist::dictionary_t item = search;
  // Counts on from the last component and not from the list's size: an empty path starts at 1, and
  // after components numbered 1 and 3 the next is 4.
  int64_t const index = _items.empty() ? 1 : history_index(_items.back()) + 1;
  item["historyIndex"] = static_cast<int32_t>(index);
  add_search_item(item);
}

void KsPathControlViewController::cancel_search()
{
  // The earlier value is put back, not false, because cancel_search_clicked may have set the flag
  // around this call and still rely on it.
  bool const was_cancelling = _cancelling;
  _cancelling = true;
  if(KsMessagesSearchViewController* const field = KsMessagesSearchViewController::controllerForWindow(window_controller()))
    field->clear_toolbar_search();
  clear_search();
  _cancelling = was_cancelling;
}

void KsPathControlViewController::jump_to_state(std::size_t index)
{
  // Keeps the components numbered up to `index`: of 1, 2 and 4, state 2 keeps the first two, and
  // state 0 drops them all.
  KsSearchItems::items_t kept;
  for(plist::dictionary_t const& item : _items)
    if(history_index(item) <= static_cast<int64_t>(index))
      kept.push_back(item);
  // Nothing was dropped, so the buttons, and any focus on them, are left as they are.
  if(kept.size() == _items.size())
    return;
  _items = std::move(kept);
  update_components();
  update_view_state();
  rebuild_selection_query();
}

// ---------------------------------------------------------------------------

KsPathControlViewController* KsPathBarFor(KsWindowController* window)
{
  // A viewer of another type registered under the identifier gives null, just as a missing window
  // does.
  return window ? dynamic_cast<KsPathControlViewController*>(window->view_controller_for_identifier("pathControl")) : nullptr;
}

// Null only when the window has no path bar; with one, window_search() supplies either the
// window's history or the bar's own.
KsSearchWindow* KsSearchWindowFor(KsWindowController* window)
{
  KsPathControlViewController* const path = KsPathBarFor(window);
  return path ? path->window_search() : nullptr;
}

void KsRegisterPathControlViewer(KsViewerRegistry& registry)
{

  // The layout node is handed to the new viewer as its settings.
  registry.add("KsPathControlView",
    [](plist::dictionary_t const& node) { return std::make_unique<KsPathControlViewController>(node); });
}
