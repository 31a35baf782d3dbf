#pragma once
// KsMessageList: the message list as a self-contained viewer widget over a
// collection of messages. It reads its column set, shows the collection in
// its outline view with painted cells, keeps the columns' watch queries
// (`matchQueries`) and the observations of the fields its formattings and
// sort keys name, and redraws the rows on screen whose messages changed.
// A header click re-sorts; the header menu shows and hides columns, picks
// the outline column and uses or reverts to the default columns (kept in
// the user default "KsMessageListViewDefaultState" + the identifier with
// its first letter upper-cased, under "messagesOutlineView"; a list viewer
// keeps the whole list state there, see viewers/message_list_state.h).
//
// Row actions name commands: the list is a command target for every
// message command of its rows, and a command runs only once its code has
// been installed with setCommandHandler; until then it is disabled. While a
// row action runs, rowActionMessage() is the message it acts on.
//
// The list owns its outline view (a caller may put it in any layout; it is
// deleted with the list). The collection is a live query (setCollection) or a list of ids
// (setMessageIDs). Nothing per message is kept besides its id: values are
// computed for the cells being painted.
//
// Main thread only.
#include <message_list/cell_values.h>
#include <message_list/column_set.h>
#include <message_list/date_refresh.h>
#include <message_list/message_list_cells.h>
#include <message_list/message_list_model.h>
#include <message_list/message_list_outline_view.h>
#include <message_list/row_actions.h>

#include <model/live_query.h>
#include <model/message.h>
#include <model/subscription.h>
#include <toolkit/command_router.h>

#include <foundation/user_defaults.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class KsMessageList final : public QObject,
                            public VezCommandTarget,
                            public KsFormattingDelegate,
                            public KsQueryDelegate,
                            public KsMessageListCellSource {
  Q_OBJECT
public:
  // `identifier` names the viewer ("mainOutline"); `columnSettings` the
  // column set ("outlineColumns"); `defaultColumns` and `outlineColumn`
  // from the layout override the file's when given.
  explicit KsMessageList(QString const& identifier = QStringLiteral("mainOutline"),
    QString const& columnSettings = QStringLiteral("outlineColumns"), QStringList const& defaultColumns = {},
    QString const& outlineColumn = {}, QWidget* parent = nullptr);
  ~KsMessageList() override;

  KsMessageListOutlineView* outlineView() const { return _view; }
  KsMessageListModel* model() const { return _model; }
  KsMessageCellDelegate* cellDelegate() const { return _delegate; }
  // Repaints the rows on screen when their relative dates change.
  KsDateRefresh* dateRefresh() const { return _dateRefresh; }
  KsColumnSet const& columnSet() const { return _columns; }
  QString const& identifier() const { return _identifier; }
  // The columns and tree column a list starts with (the layout's, else the column set's).
  QStringList const& defaultColumns() const { return _defaultColumns; }
  QString const& defaultOutlineColumn() const { return _defaultOutlineColumn; }

  // The collection: a live query, followed as it changes.
  void setCollection(KsQuery::Ref query);
  void setMessageIDs(std::vector<int32_t> ids, bool sorted = false);
  // With a threading: the collection changed by exactly these ids (a live
  // query's report: none of `added` is held yet, every one of `removed` is,
  // and `count` messages result). Only the changed ids are looked at, so a
  // burst into a long list costs about its own size. False, and nothing
  // done, when the ids do not fit what the list holds (a report missed or
  // heard twice): the caller then hands over the whole collection with
  // setMessageIDs.
  bool changeMessageIDs(id_set_t const& added, id_set_t const& removed, size_t count);
  // Repaints the rows on screen of those messages.
  void updateViewsForMsgIDs(id_set_t const& ids);

  // --- threads ----------------------------------------------------------------
  // Shows the collection through a threading of the type ("referenceThreading"
  // or "flatThreading"), made on first use; rows are the threading's visible
  // messages from then on and setMessageIDs feeds it the difference from the
  // ids it holds (expansion of the threads that stay is kept).
  void setThreadingType(QString const& type);
  // Null until setThreadingType.
  KsThreading* threading() const { return _threading.get(); }
  // Forgets every message and expansion (a new collection is coming); the
  // rows go at the next setMessageIDs.
  void resetThreading();
  // Threads open by themselves ("KsAutomaticallyExpandThreadsEnabled"): the
  // first rows after a reset show every thread expanded, and a thread that
  // receives a message opens down to it.
  //
  // While the threading waits for the store's threading to load (the rows
  // flat, no replies anywhere), the threads asked open meanwhile (by this,
  // setAllExpanded, expandMessages, setExpandedMessages, expandParentsOf)
  // are kept and opened when the threads come in, before their rows show.
  void setAutomaticallyExpandThreads(bool expand) { _autoExpand = expand; }
  // The row's message expanded or collapsed by the user (click on the
  // disclosure, Right and Left keys) or by a command.
  void setRowExpanded(int row, bool expanded, bool all = false);
  void setAllExpanded(bool expanded);
  // The hidden messages become visible: their collapsed parents open. When
  // that opens many threads, the rows are rebuilt once (a reset of the
  // model, which clears the view's selection) instead of row by row.
  void expandParentsOf(id_set_t const& ids);
  // The rectangle of the row's disclosure in viewport coordinates (empty
  // when the row has no replies).
  QRect disclosureRect(int row) const;

  // A sort key's values changed so that rows move: the rows are rebuilt by
  // the handler (a viewer that keeps the user's place), else at once.
  void setResortHandler(std::function<void()> handler) { _resortHandler = std::move(handler); }
  // Opens the rows of these messages (parents first), keeping every other
  // row as it is; for a restored list state.
  void expandMessages(id_set_t const& ids);
  // Exactly these messages expanded (those the threading holds, with
  // replies), every other thread closed: one rebuild of the rows. For a
  // history entry returned to.
  void setExpandedMessages(id_set_t const& ids);

  // Unread rows in bold ("KsMessagesOutlineShowUnreadMessagesInBold", whose
  // changes the list follows): a change of the read state redraws its row.
  void setShowUnreadMessagesInBold(bool bold);
  bool showUnreadMessagesInBold() const { return _unreadInBold; }

  // The outline view's column state (see header_menu_outline_view.h).
  plist::dictionary_t columnState() { return _view->state(); }
  void setColumnState(plist::dictionary_t const& state);
  void useAsDefaultColumns();
  void revertToDefaultColumns();
  // A header click on a column: its sort key, or reversed when it sorts.
  void didClickTableColumn(int column);

  void setCommandHandler(std::string const& selector, std::function<void()> handler);
  KsMessageRef const& rowActionMessage() const { return _rowActionMessage; }
  KsRowActions& rowActions() { return _rowActions; }
  void performRowAction(int row, KsRowAction const& action);

  // The messages lists have shown, shared by every list of the process
  // ("$$DisplayedMsgs"): the watch queries are evaluated over them only,
  // never over the whole store. Rows add their messages as they are painted.
  static KsQuery* displayedQuery();

  // The watch query of a name; null when it is unknown or does not compile.
  KsQuery::Ref watchQuery(QString const& name) const;
  // The field paths whose changes redraw rows.
  std::vector<QString> const& watchedFields() const { return _watchedFields; }

  // KsFormattingDelegate
  bool isExpanded(KsMessage const& message) override;
  bool matchesForKey(KsMessage const& message, QString const& key, bool recursively) override;
  QString maximumValueForKey(KsMessage const& message, QString const& key) override;
  uint32_t limitForHeader(std::string const&) override { return 0; }

  // KsQueryDelegate
  void didChangeQuery(KsQuery& query) override;

  // KsMessageListCellSource
  KsCellContext cellContext(bool selectedAndFocused) override;
  KsRowStyle rowStyle(KsMessage const& message) override;
  bool multiLineMode() const override { return _view->multiLineMode(); }

private:
  // A long list's first frames read the columns of its order and of its
  // rows' state whole: the store starts reading them on a worker.
  void readColumnsAhead(size_t messages);
  void makeWatchQueries();
  void observeFields();
  void applyDefaultColumns();
  void registerCommands();
  // After a header click's sort: the other end when the direction turned at
  // an end, else the row the user was on in view.
  void scrollAfterSort(bool reversed, bool atTop, bool atBottom, int32_t anchor);
  // Adds the message to the displayed messages on the next turn of the loop.
  void noteDisplayed(int32_t id);
  void observeReadState();
  // Tells the threading of changed sort values; true when rows move.
  bool resortIfSortedBy(QString const& field, id_set_t const& ids);
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The threading takes the change; threads open as the list wants them; the
  // rows are rebuilt once.
  void feedThreading(id_set_t const& added, id_set_t const& removed);
  bool awaitingThreads() const { return _threading && _threading->awaitsStoreThreading(); }
  // The threads came in: those asked open while waiting open now.
  void openWantedThreads();

  QString _identifier;
  KsColumnSet _columns;
  QStringList _defaultColumns;
  QString _defaultOutlineColumn;
  KsMessageListModel* _model = nullptr;
  QPointer<KsMessageListOutlineView> _view;
  KsMessageCellDelegate* _delegate = nullptr;
  QPointer<KsDateRefresh> _dateRefresh;
  KsFormatterCache _formatterCache;
  KsQuery::Ref _collection;
  std::map<QString, KsQuery::Ref> _watchQueries;
  std::vector<QString> _watchedFields;
  std::vector<KsSubscription> _observations;
  KsRowActions _rowActions;
  KsMessageRef _rowActionMessage;
  std::map<std::string, std::function<void()>> _handlers;
  bool _unreadInBold = false;
  KsSubscription _readState;
  std::unique_ptr<vez::defaults::observation_t> _boldDefault;
  std::unique_ptr<KsThreading> _threading;
  bool _autoExpand = false;
  // Asked while the threads were not in yet: every thread open, exactly
  // these open, and these made visible (their parents opened).
  struct wanted_expansion_t {
    bool all = false;
    id_set_t open;
    id_set_t visible;
  } _wanted;
  std::function<void()> _resortHandler;
  id_set_t _pendingDisplayed;
  QMetaObject::Connection _sortFinished;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
