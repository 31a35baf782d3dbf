#pragma once
// The search field of a mailbox window's toolbar (the toolbar item
// "search"): a line edit whose leading magnifying glass opens the recent
// searches (kept in the user defaults under "MainSearchField"), the choice
// of the mailbox searches go to by default ("KsDefaultSearchMailbox") and
// the search syntax help shipped with the program.
//
// Return hands the text to the shipped search command (model/
// search_command.h) and its searches to the window; Return again on the
// same text goes to the message list; an emptied field ends a search made
// from it (Escape or the clear button; deleting the text by typing alone
// does not). A search that cannot be used is reported under the path bar
// and narrows nothing.
//
// The controller belongs to its field (a child object) and goes with it.
// Main thread only.
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>

class KsWindowController;
class QAction;

class KsMessagesSearchViewController final : public QObject {
public:
  // The default of the search menu's recent searches.
  static constexpr char const* recentsDefaultsKey = "MainSearchField";
  static constexpr int maximumRecents = 10;

  KsMessagesSearchViewController();
  ~KsMessagesSearchViewController() override;

  // The field, owned by the toolbar that shows it.
  QLineEdit* search_field() const { return _field; }
  QString const& previous_search_string() const { return _previous; }

  // The controller of the window's field; null without one.
  static KsMessagesSearchViewController* controllerForWindow(KsWindowController* window);
  KsWindowController* window() const;

  // Submits or ends the search (the field's Return and clear button).
  void do_search();
  // Empties the field and ends its search.
  void clear_toolbar_search();
  // Focuses the field; with a text, searches for it.
  void focus_with_string(QString const& text);
  // Focuses the field with the text, the caret after it, without searching.
  void insert_text(QString const& text);

  // The menu as it opens now, and its parts.
  QMenu* search_menu();
  void update_placeholder();
  QStringList recent_searches() const;
  void clear_recent_searches();
  // "View Search Syntax": the shipped help page at its "search" anchor.
  void view_search_syntax();
  // Chosen in the "Default Mailbox" submenu ("CURRENT_MAILBOX" for none).
  void mailbox_selected(QString const& uuid);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void remember(QString const& text);
  void update_icon();
  void rebuild_menu();
  void focus_message_list();
  void finish_search();

  QPointer<QLineEdit> _field;
  QPointer<QMenu> _menu;
  QAction* _menuAction = nullptr;
  QString _previous;
  bool _clearing = false;
  bool _registered = false;
};

// Searches the window for a text from a person or from outside (the field,
// the quick search of the URL entry): the shipped search command turns it
// into searches, which go to the window's search; a refused one is reported
// under the path bar. False when nothing was searched.
bool KsQuickSearch(KsWindowController* window, QString const& text);

// Registers the field as the toolbar view "KsMessagesSearchViewController".
void KsRegisterMessagesSearchField();
