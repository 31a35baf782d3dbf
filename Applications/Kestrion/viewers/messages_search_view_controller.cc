/*
 * Turns what is typed into a toolbar line edit into searches of the window around it, and ends
 * them again. Return, the clear button, Escape, Alt+Return and a picked recent search all lead to
 * do_search(), which compares the field's text with _previous, the last text submitted, to decide
 * between searching, ending the search and moving to the message list. New text goes on through
 * KsQuickSearch, which runs the search command and passes its results to the window's search. The
 * window is looked up from the field at each use, never stored, so the controller can be built
 * before the field has a window. The recent searches and the default mailbox live in the user
 * defaults and are read afresh whenever the menu or placeholder is built.
 */
#include "messages_search_view_controller.h"

#include "path_control_view_controller.h"
#include "search_window.h"
#include "window_controller.h"

#include <mailboxes/mailbox_menu.h>
#include <model/mailbox.h>
#include <model/mailbox_uuids.h>
#include <model/search_command.h>
#include <toolkit/help_viewer.h>
#include <toolkit/menu_item.h>
#include <toolkit/outside_text.h>
#include <toolkit/symbol_tint.h>
#include <toolkit/toolbar_controller.h>
#include <toolkit/application_window.h>

#include <foundation/user_defaults.h>

#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolBar>

#include <limits>

namespace {

char const* const default_mailbox_key = "KsDefaultSearchMailbox";
// Stored in place of an empty UUID, so "current mailbox" stays distinct from a key that was never
// set, which reads as "ALL_MESSAGES".
char const* const current_mailbox = "CURRENT_MAILBOX";

} // namespace

KsMessagesSearchViewController::KsMessagesSearchViewController()
{
  _field = new QLineEdit;
  // The field owns the controller from here on: deleting the field deletes both, and
  // controllerForWindow() finds the controller among the field's children.
  setParent(_field);
  // controllerForWindow() looks the field up by this object name; the two strings must stay equal.
  _field->setObjectName(QStringLiteral("search"));
  _field->setAccessibleName(tr("Search"));
  _field->setClearButtonEnabled(true);
  // A pasted text is taken whole; one the search cannot take is refused
  // with its reason when it is searched for, never cut without a word.
  _field->setMaxLength(std::numeric_limits<int>::max());
  _field->setMinimumWidth(180);
  _field->setMaximumWidth(280);
  _menu = new QMenu(_field);
  _menu->setAccessibleName(tr("Search options"));
  // Added without an icon because update_icon() needs _menuAction to be set already; it fills the
  // icon in on the next line.
  _menuAction = _field->addAction(QIcon(), QLineEdit::LeadingPosition);
  update_icon();
  _menuAction->setToolTip(tr("Recent Searches and Search Options"));
  // Named for screen readers; the icon's button shows no text.
  _menuAction->setText(tr("Search Options"));
  // search_menu() rebuilds the menu on each opening, so searches remembered since the last one
  // appear.
  connect(_menuAction, &QAction::triggered, this, [this] {
    search_menu()->popup(_field->mapToGlobal(QPoint(0, _field->height())));
  });
  connect(_field, &QLineEdit::returnPressed, this, [this] { do_search(); });
  // The clear button ends the search; deleting the text by typing does not.
  if(auto* const clear = _field->findChild<QAction*>(QStringLiteral("_q_qlineeditclearaction")))
    connect(clear, &QAction::triggered, this, [this] { QTimer::singleShot(0, this, [this] { do_search(); }); });
  // Focus, palette, show and key events of the field reach eventFilter() only through this.
  _field->installEventFilter(this);
  update_placeholder();
}

KsMessagesSearchViewController::~KsMessagesSearchViewController() = default;

// Several line edits may bear the name "search", so each one's children are tried until one is
// this controller. The class has no Q_OBJECT, hence dynamic_cast rather than qobject_cast.
KsMessagesSearchViewController* KsMessagesSearchViewController::controllerForWindow(KsWindowController* window)
{
  if(!window || !window->is_window_loaded())
    return nullptr;
  for(auto* const field : window->window()->findChildren<QLineEdit*>(QStringLiteral("search")))
    for(QObject* const child : field->children())
      if(auto* const controller = dynamic_cast<KsMessagesSearchViewController*>(child))
        return controller;
  return nullptr;
}

// Finds the open controller whose loaded window is the field's top-level widget. Null while the
// field is not yet placed in such a window, so callers must allow for that.
KsWindowController* KsMessagesSearchViewController::window() const
{
  if(!_field)
    return nullptr;
  QWidget* const top = _field->window();
  for(KsWindowController* const controller : KsWindowController::open_controllers())
    if(controller->is_window_loaded() && static_cast<QWidget*>(controller->window()) == top)
      return controller;
  return nullptr;
}

// --- searching --------------------------------------------------------------------------

void KsMessagesSearchViewController::do_search()
{
  if(!_field)
    return;
  // Traced from an empty _previous: Return on "foo" searches and records "foo"; Return again only
  // focuses the list; emptying the field and pressing Return cancels the search; one more Return
  // on the empty field focuses the list.
  QString const text = _field->text();
  if(!text.isEmpty() && text == _previous)
    focus_message_list();
  else if(!text.isEmpty())
  {
    // Kept, such a text would come back as another text, or spoil the list.
    if(!KsSearchCommand::problemWithText(text))
      remember(text);
    KsWindowController* const controller = window();
    if(!KsSearchWindowFor(controller))
      QApplication::beep();
    else
      KsQuickSearch(controller, text);
  }
  else if(!_previous.isEmpty())
  {
    if(KsPathControlViewController* const path = KsPathBarFor(window()))
      path->cancel_toolbar_search();
    finish_search();
  }
  else
  {
    focus_message_list();
    finish_search();
  }
  // Recorded even if the text was refused or the window has no search, so a second Return on it
  // moves to the list instead of repeating the message.
  _previous = text;
}

void KsMessagesSearchViewController::finish_search()
{
  if(KsSearchWindow* const search = KsSearchWindowFor(window()))
    search->did_finish_search();
}

void KsMessagesSearchViewController::focus_message_list()
{
  KsWindowController* const controller = window();
  if(!controller)
    return;
  if(KsViewController* const list = controller->view_controller_for_identifier("mainOutline"))
    if(QWidget* const responder = list->main_responder())
      responder->setFocus(Qt::OtherFocusReason);
}

void KsMessagesSearchViewController::clear_toolbar_search()
{
  // A call arriving while the field is being cleared returns here, so clearing cannot recurse
  // through do_search().
  if(_clearing || !_field)
    return;
  _clearing = true;
  if(!_field->text().isEmpty())
  {
    _field->clear();
    do_search();
  }
  // Also covers a field that is already empty, where do_search() is skipped. With text in the
  // field this is the second finish_search() of the call.
  finish_search();
  _previous.clear();
  _clearing = false;
}

void KsMessagesSearchViewController::focus_with_string(QString const& text)
{
  if(!_field)
    return;
  _field->setFocus(Qt::ShortcutFocusReason);
  if(text.isEmpty())
    return;
  _field->setText(text);
  _field->selectAll();
  do_search();
}

void KsMessagesSearchViewController::insert_text(QString const& text)
{
  if(!_field)
    return;
  _field->setFocus(Qt::OtherFocusReason);
  if(text.isEmpty())
    return;
  _field->setText(text);
  // _previous is left alone, so the next Return is judged against the last text submitted, not
  // against this one.
  _field->setCursorPosition(static_cast<int>(text.size()));
}

// The magnifying glass in the colour of the field's text, so it reads on
// a light and on a dark field alike.
void KsMessagesSearchViewController::update_icon()
{
  if(_field && _menuAction)
    _menuAction->setIcon(vez::toolkit::icon_for_symbol("magnifyingglass", _field->palette().color(QPalette::Text)));
}

bool KsMessagesSearchViewController::eventFilter(QObject* watched, QEvent* event)
{
  if(watched == _field && event->type() == QEvent::PaletteChange)
    update_icon();
  if(watched == _field && event->type() == QEvent::FocusIn)
    KsSearchCommand::prepare();
  // In its window's toolbar: the window's "clearToolbarSearch:" empties it.
  if(watched == _field && event->type() == QEvent::Show && !_registered)
  {
    // The command readied once the window is up, so that neither the first
    // click into the field nor the first Return waits for it.
    QTimer::singleShot(0, this, [] { KsSearchCommand::prepare(); });
    // Without a window or toolbar controller _registered stays false, and the next Show event
    // tries again.
    if(KsWindowController* const controller = window(); controller && controller->toolbar_controller())
    {
      // The toolbar controller keeps the command, so the lambda holds a guarded pointer that turns
      // null once the field and this controller are gone.
      QPointer<KsMessagesSearchViewController> const self(this);
      controller->toolbar_controller()->register_command("clearToolbarSearch:", { [self] {
        if(self)
          self->clear_toolbar_search();
      }, {}, {}, {} });
      _registered = true;
    }
  }
  // Escape in the field is the field's, not the window's shortcut.
  if(watched == _field && event->type() == QEvent::ShortcutOverride
     && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
  {
    // Accepting the override makes Qt deliver Escape as an ordinary KeyPress, which is handled
    // below.
    event->accept();
    return true;
  }
  if(watched == _field && event->type() == QEvent::KeyPress)
  {
    auto* const key = static_cast<QKeyEvent*>(event);
    if(key->key() == Qt::Key_Escape)
    {
      if(!_field->text().isEmpty())
        _field->clear();
      // Escape on a searched text ends the search; a second Escape finds both the text and
      // _previous empty and moves the focus to the list.
      do_search();
      return true;
    }
    // The desktop's key for a field's drop-down: the menu the magnifier
    // opens on a click, from the keyboard.
    if(key->key() == Qt::Key_Down && (key->modifiers() & Qt::AltModifier))
    {
      _menuAction->trigger();
      return true;
    }
    if((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & Qt::AltModifier))
    {
      _field->selectAll();
      do_search();
      // Consumed here, because the line edit would otherwise emit returnPressed and run
      // do_search() again, which would see an unchanged text and leave the field.
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

// --- recent searches and the menu ------------------------------------------------------------

QStringList KsMessagesSearchViewController::recent_searches() const
{
  // A missing value or one that is not an array gives an empty list; entries that are not strings
  // are skipped.
  QStringList recents;
  if(std::optional<plist::any_t> const stored = vez::defaults::get(recentsDefaultsKey))
    if(auto const* const array = std::get_if<plist::array_t>(&*stored))
      for(plist::any_t const& value : *array)
        if(auto const* const text = std::get_if<std::string>(&value))
          recents.push_back(QString::fromStdString(*text));
  return recents;
}

void KsMessagesSearchViewController::remember(QString const& text)
{
  QStringList recents = recent_searches();
  // Removing before prepending moves a repeated search to the front without a duplicate. With ten
  // stored, an eleventh new text pushes out the oldest, while a repeated one keeps the count at
  // ten. The comparison is exact, so "Foo" and "foo" are two entries.
  recents.removeAll(text);
  recents.prepend(text);
  while(recents.size() > maximumRecents)
    recents.removeLast();
  plist::array_t stored;
  for(QString const& recent : recents)
    stored.emplace_back(recent.toStdString());
  vez::defaults::set(recentsDefaultsKey, stored);
}

void KsMessagesSearchViewController::clear_recent_searches()
{
  vez::defaults::remove(recentsDefaultsKey);
}

QMenu* KsMessagesSearchViewController::search_menu()
{
  rebuild_menu();
  return _menu;
}

void KsMessagesSearchViewController::rebuild_menu()
{
  _menu->clear();
  QStringList const recents = recent_searches();
  if(recents.isEmpty())
    _menu->addAction(tr("No Recent Searches"))->setEnabled(false);
  else
  {
    _menu->addSection(tr("Recent Searches"));
    for(QString const& recent : recents)
    {
      QAction* const item = _menu->addAction(vez::toolkit::menu_item_text(recent));
      // The slot searches for the captured text, not the item's label, which menu_item_text() may
      // have altered for display.
      connect(item, &QAction::triggered, this, [this, recent] {
        _field->setText(recent);
        do_search();
      });
    }
    connect(_menu->addAction(tr("Clear Recent Searches")), &QAction::triggered, this, [this] { clear_recent_searches(); });
  }
  _menu->addSeparator();
  QMenu* const mailboxes = _menu->addMenu(tr("Default Mailbox"));
  ks::mailboxes::MailboxMenuOptions options;
  options.currentMailbox = true;
  // The fallback has to match the one in update_placeholder(), or the menu and the placeholder
  // would show different defaults.
  options.choice = QString::fromStdString(vez::defaults::get_string(default_mailbox_key).value_or("ALL_MESSAGES"));
  options.small = true;
  ks::mailboxes::MakeMailboxMenu(mailboxes, [this](QString const& uuid) { mailbox_selected(uuid); }, options);
  connect(_menu->addAction(tr("View Search Syntax")), &QAction::triggered, this, [this] { view_search_syntax(); });
  vez::toolkit::give_letters_throughout(_menu);
}

void KsMessagesSearchViewController::mailbox_selected(QString const& uuid)
{
  // The menu reports the current mailbox as an empty UUID. The choice is stored before
  // update_placeholder(), which reads it back.
  vez::defaults::set(default_mailbox_key, uuid.isEmpty() ? std::string(current_mailbox) : uuid.toStdString());
  update_placeholder();
}

void KsMessagesSearchViewController::update_placeholder()
{
  if(!_field)
    return;
  std::string const choice = vez::defaults::get_string(default_mailbox_key).value_or("ALL_MESSAGES");
  if(choice == current_mailbox)
  {
    _field->setPlaceholderText(tr("Search Current Mailbox"));
    return;
  }
  // If the UUID matches no mailbox, a placeholder already shown is kept; plain "Search" is set
  // only when there is none, as at construction.
  if(KsMailboxRef const mailbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(choice)))
    _field->setPlaceholderText(tr("Search %1").arg(mailbox->displayName()));
  else if(_field->placeholderText().isEmpty())
    _field->setPlaceholderText(tr("Search"));
}

void KsMessagesSearchViewController::view_search_syntax()
{
  VezShowHelpPage(QStringLiteral("search"), QStringLiteral("search"), _field ? _field->window() : nullptr);
}

// ---------------------------------------------------------------------------

bool KsQuickSearch(KsWindowController* window, QString const& text)
{
  // Returns false without any message here; do_search() beeps for a missing search window itself.
  KsSearchWindow* const search = KsSearchWindowFor(window);
  if(!search || text.isEmpty())
    return false;
  // An answer can carry both searches and a problem: the searches are then performed, the problem
  // is reported as well, and the result is true.
  KsSearchCommand::KsSearchAnswer answer = KsSearchCommand::run(text);
  for(plist::dictionary_t const& found : answer.searches)
    search->perform_search(found);
  // A command that failed, or answered nothing to search for, is said too.
  if(answer.searches.empty() && answer.problem.isEmpty())
    answer.problem = QObject::tr("The search command found nothing to search for in “%1”.").arg(text);
  if(!answer.problem.isEmpty())
  {
    if(KsPathControlViewController* const path = KsPathBarFor(window))
      path->report(answer.problem);
    else
      QApplication::beep();
  }
  return !answer.searches.empty();
}

void KsRegisterMessagesSearchField()
{
  VezRegisterToolbarView("KsMessagesSearchViewController", [] {
    auto* const controller = new KsMessagesSearchViewController;
    // Handing over the field hands over the controller too, since the constructor made it the
    // field's child.
    return static_cast<QWidget*>(controller->search_field());
  });
}
