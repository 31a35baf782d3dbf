#pragma once
// One of the user's counters: how many messages of a mailbox match a filter,
// kept by a live query and shown on the window icon, the launcher's badge or
// as a tray item (the toolkit draws them; `KsApplicationIconController` owns
// the counters and hands them over).
//
// A counter is made from its definition, a dictionary of the user default
// "KsCounters2" or of "defaultCounters.plist" (all keys optional):
//   "inDock", "inMenuBar"   shown on the icon and launcher, in the tray
//   "position"              the icon's corner ("topRight"); names the counter
//   "set"                   the counted mailbox's UUID or standard identifier
//                           ("INBOX" when missing)
//   "count"                 the key of a row of the shared counts
//                           (KsController::counts), whose filter and title the
//                           counter takes; the last row with that key wins
//   "filter"                a query-language filter when "count" names no row
//                           (unread messages when missing too)
//   "color"                 "#rrggbb" or a colour name; a dim red otherwise
//   "showNotifications", "soundPath", "formatString"   new-mail notices
//                           (registered by the controller)
//
// A counter is the only delegate of its live query and reports each change
// through `changed`; `resetQuery` (and destruction) drops the query, after
// which nothing is reported. A "set" that names no mailbox leaves the
// mailbox null: the counter counts through the set's reference all the same
// (it stands for the empty set until such a mailbox exists), "Unknown" is
// its mailbox name and no notification is registered for it.
//
// The tray item's menu lists the newest messages (at most
// "KsCounterMaximumNumberOfMenuItems", registered as 10; 0 or less: all) and
// gives the first item and each message a submenu of actions. The actions
// that open something (the mailbox, a message, its server mailbox, a new
// reply) go to the application delegate; moves and flags go to the core
// through it.
//
// Counters are held by shared pointers: a menu's items reach their counter
// only while it lives (a rebuild may replace it while a menu is open).
//
// Main thread only.
#include <model/ids.h>
#include <model/live_query.h>

#include <toolkit/counter.h>

#include <foundation/plist.h>

#include <QtCore/QString>
#include <QtGui/QColor>

#include <functional>
#include <memory>

class KsMailbox;
class QAction;
class QMenu;

class KsCounter final : public KsQueryDelegate, public std::enable_shared_from_this<KsCounter> {
public:
  using changed_t = std::function<void(KsCounter& counter)>;

  // Stores both, then starts the live query of `queryString`.
  KsCounter(plist::dictionary_t settings, QString name, changed_t changed = {});
  ~KsCounter() override;
  KsCounter(KsCounter const&) = delete;
  KsCounter& operator=(KsCounter const&) = delete;

  // The query string of the definition; finds the title and the mailbox on
  // the way.
  QString queryString();
  // Drops the current query; a non-null text makes a new one under the
  // counter's name.
  void setQuery(QString const& text);
  void resetQuery() { setQuery(QString()); }

  std::size_t count() const;
  QString position() const;
  QColor color() const;
  // The mailbox's display name; "Unknown" without a mailbox.
  QString mailboxName() const;
  // Null without a mailbox.
  QString mailboxUUID() const;

  plist::dictionary_t const& settings() const { return _settings; }
  QString const& title() const { return _title; }
  std::shared_ptr<KsMailbox> const& mailbox() const { return _mailbox; }
  QString const& name() const { return _name; }
  KsQuery::Ref const& counterQuery() const { return _query; }

  // The counter as the icon and the tray take it; its menu is filled by
  // this counter while it lives.
  static vez::toolkit::counter_t value(std::shared_ptr<KsCounter> const& counter);

  // Fills the tray item's menu afresh.
  void menuNeedsUpdate(QMenu& menu);
  // Gives the item a submenu of actions on the messages; none when an id is
  // no stored message.
  void addActionsToMenuItem(QAction& item, id_set_t const& ids);
  // Carries out row `row` of the action table on the messages.
  void counterMenuAction(int row, KsMsgIDsWrapper const& wrapper);

  // The mailbox (null) or the message the menu's items select.
  void selectMailbox();
  void selectBodyPart(KsMessageRef const& message);

  void didChangeQuery(KsQuery& query) override;

private:
  plist::dictionary_t _settings;
  QString _title;
  std::shared_ptr<KsMailbox> _mailbox;
  QString _name;
  KsQuery::Ref _query;
  changed_t _changed;
};

namespace ks::shell::counters {

// The rows of the counter's action submenu, by tag.
struct action_row_t {
  bool single_only;
  char const* title;      // null: a separator; "&" marks the item's letter
  char const* alternative; // null: none; "&" marks the item's letter
  char const* location;   // a standard mailbox word; null: none
  char const* keyword;    // an IMAP flag; null: none
  int message_type;       // KsMessageType of a new message; 0: none
};
inline constexpr int action_row_count = 11;
action_row_t const& action_row(int row);

// Each false for an empty set.
bool keyword_true_for_all_messages(id_set_t const& ids, QString const& keyword);
bool same_location_for_all_messages(id_set_t const& ids, QString const& location);

} // namespace ks::shell::counters
