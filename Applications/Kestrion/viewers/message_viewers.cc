#include "message_viewers.h"

#include "viewer_registry.h"

#include <model/mailbox.h>
#include <model/mailbox_notifications.h>
#include <model/mailbox_uuids.h>
#include <model/message.h>
#include <model/query_text.h>

#include <toolkit/text_cut.h>
#include <toolkit/typed_dictionary.h>

#include <QtCore/QItemSelectionModel>
#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <functional>
#include <unordered_set>

// --- the summary ------------------------------------------------------------------

KsMessageSummaryViewController::KsMessageSummaryViewController(plist::dictionary_t settings)
  : KsMessageSelectionViewController(std::move(settings))
{
}

bool KsMessageSummaryViewController::selection_possible() const
{
  auto const found = settings().find("selectionPossible");
  return found == settings().end() || found->second.index() != plist::kind_boolean || std::get<bool>(found->second);
}

void KsMessageSummaryViewController::load_view()
{
  auto* holder = new QWidget;
  holder->setBackgroundRole(QPalette::Base);
  holder->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(6);
  layout->addStretch(1);
  // A subject and a sender's name, never markup.
  _label = new QLabel;
  _label->setTextFormat(Qt::PlainText);
  _label->setAlignment(Qt::AlignCenter);
  _label->setWordWrap(true);
  QFont big = _label->font();
  big.setPointSizeF(big.pointSizeF() * 1.25);
  _label->setFont(big);
  _detail = new QLabel;
  _detail->setTextFormat(Qt::PlainText);
  _detail->setAlignment(Qt::AlignCenter);
  _detail->setWordWrap(true);
  _detail->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(_label);
  layout->addWidget(_detail);
  layout->addStretch(1);
  holder->setMinimumSize(160, 80);
  holder->setFocusPolicy(Qt::StrongFocus);
  holder->setAccessibleName(QString::fromStdString(identifier() == "messageView" ? "Message" : "Messages"));
  set_view(holder);
  refresh();
}

void KsMessageSummaryViewController::add_key_views(std::vector<QWidget*>& views)
{
  if(view())
    views.push_back(view());
}

// A viewer without sources shows the messages selected in it (the
// single-message window's message view).
KsMessageRef KsMessageSummaryViewController::own_message() const
{
  if(!inclusion_source_identifiers().empty() || !selection_query() || selection_query()->numberOfBodyParts() != 1)
    return nullptr;
  return KsMessagesManager::sharedInstance().messageForMsgID(*selection_query()->bodyPartIDs().begin());
}

QString KsMessageSummaryViewController::summary() const
{
  if(inclusion_source_identifiers().empty() && selection_possible()) {
    if(KsMessageRef const message = own_message())
      return message->title();
    size_t const selected = selection_query() ? selection_query()->numberOfBodyParts() : 0;
    return selected == 0 ? QStringLiteral("No message") : QStringLiteral("%1 messages").arg(KsMessagesWindowController::formatted_integer(selected));
  }
  size_t const collected = number_of_collected_body_parts();
  if(!selection_possible()) {
    // A message view: what it shows.
    if(collected == 1)
      if(KsMessageRef const message = collected_body_part())
        return message->title();
    if(collected == 0)
      return QStringLiteral("No message selected");
    return QStringLiteral("%1 messages selected").arg(KsMessagesWindowController::formatted_integer(collected));
  }
  if(!collection_query())
    return QStringLiteral("No mailbox selected");
  if(collected == 0)
    return QStringLiteral("No messages");
  return collected == 1 ? QStringLiteral("1 message") : QStringLiteral("%1 messages").arg(KsMessagesWindowController::formatted_integer(collected));
}

QString KsMessageSummaryViewController::detail() const
{
  if(inclusion_source_identifiers().empty() && selection_possible()) {
    KsMessageRef const message = own_message();
    return message ? message->value(QStringLiteral("from")) : QString();
  }
  if(!selection_possible()) {
    KsMessageRef const message = collection_query() ? collected_body_part() : nullptr;
    return message ? message->value(QStringLiteral("from")) : QString();
  }
  size_t const selected = selection_query() ? selection_query()->numberOfBodyParts() : 0;
  if(selected == 1)
    return KsMessagesManager::sharedInstance().messageForMsgID(*selection_query()->bodyPartIDs().begin())->title();
  if(selected > 1)
    return QStringLiteral("%1 selected").arg(KsMessagesWindowController::formatted_integer(selected));
  return QString();
}

void KsMessageSummaryViewController::refresh()
{
  // The lines wrap, a subject of one long word too; the accessible name is
  // the text as it is.
  auto const show = [](QLabel* label, QString const& full) {
    QString const text = vez::toolkit::cut_text(full, vez::toolkit::maximum_title_length);
    label->setText(vez::toolkit::breakable_text(vez::toolkit::visible_text(text)));
    label->setAccessibleName(text);
    return !text.isEmpty();
  };
  if(_label)
    show(_label, summary());
  if(_detail)
    _detail->setVisible(show(_detail, detail()));
}

void KsMessageSummaryViewController::did_change_collection()
{
  refresh();
  if(window_controller())
    window_controller()->set_needs_window_title_update(true);
}

void KsMessageSummaryViewController::did_change_selection()
{
  refresh();
  if(window_controller())
    window_controller()->set_needs_window_title_update(true);
}

// --- the mailbox list ----------------------------------------------------------------

// Indents a row by its level (the item's user data) and pads it.
class KsIndentingDelegate final : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override
  {
    QStyleOptionViewItem indented = option;
    indented.rect.adjust(indentation(option, index.data(Qt::UserRole).toInt()), 0, 0, 0);
    // A heading (a row that cannot be chosen) is dimmed in the palette of
    // the moment, which changes when the desktop turns dark or light.
    if(!(index.flags() & Qt::ItemIsSelectable))
      indented.palette.setColor(QPalette::Text, option.palette.color(QPalette::PlaceholderText));
    // The highlight spans the row; the text starts at its level.
    if(option.state & QStyle::State_Selected)
      painter->fillRect(option.rect, option.palette.brush(option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive, QPalette::Highlight));
    QStyledItemDelegate::paint(painter, indented, index);
  }

private:
  // A server's folders may nest dozens of levels: past the width of the
  // list, a deep row's name would start beyond its right edge and the row
  // show nothing. The deepest levels share the last indentation that leaves
  // room for a few characters of the name.
  static int indentation(QStyleOptionViewItem const& option, int depth)
  {
    int const by_level = 8 + (depth > 0 ? (depth - 1) * 14 : 0);
    int const room = option.fontMetrics.averageCharWidth() * 8;
    return std::max(8, std::min(by_level, option.rect.width() - room));
  }
};

// The list whose keys pass over the section headings (rows that cannot be
// selected): a key that stopped on one chose no mailbox at all.
class KsMailboxListWidget final : public QListWidget {
public:
  using QListWidget::QListWidget;

protected:
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override
  {
    QModelIndex const moved = QListWidget::moveCursor(action, modifiers);
    if(!moved.isValid() || (moved.flags() & Qt::ItemIsSelectable))
      return moved;
    // On in the direction of the key, else back the other way (Home on the
    // first heading, Page Up at the top).
    bool const forwards = action == MoveDown || action == MoveNext || action == MoveRight || action == MovePageDown || action == MoveHome;
    for(int const step : { forwards ? 1 : -1, forwards ? -1 : 1 })
      for(int row = moved.row() + step; row >= 0 && row < count(); row += step)
        if(item(row)->flags() & Qt::ItemIsSelectable)
          return model()->index(row, 0);
    return currentIndex();
  }
};

KsMailboxSelectionViewController::KsMailboxSelectionViewController(plist::dictionary_t settings)
  : KsMessageViewController(std::move(settings))
{
}

void KsMailboxSelectionViewController::setup_special_queries()
{
  // The selection is the selected mailboxes' query, not a selection set.
  select_mailboxes(_selected);
}

void KsMailboxSelectionViewController::load_view()
{
  _list = new KsMailboxListWidget;
  _list->setAccessibleName(QStringLiteral("Mailboxes"));
  _list->setFrameShape(QFrame::NoFrame);
  _list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  _list->setMinimumWidth(140);
  _list->setBackgroundRole(QPalette::Window);
  // Levels below the headings are indented by the delegate's margin.
  _list->setItemDelegate(new KsIndentingDelegate(_list));
  QObject::connect(_list, &QListWidget::itemSelectionChanged, _list, [this] {
    if(_filling)
      return;
    std::vector<std::shared_ptr<KsMailbox>> chosen;
    for(int row = 0; row < _list->count(); ++row)
      if(_list->item(row)->isSelected() && static_cast<size_t>(row) < _rows.size())
        chosen.push_back(_rows[row].mailbox);
    select_mailboxes(chosen);
  });
  set_view(_list);
  for(char const* name : { KsMailboxNotifications::didChangeSubmailboxes, KsMailboxNotifications::didAddMailbox,
        KsMailboxNotifications::didRemoveMailbox, KsMailboxNotifications::didRenameMailbox,
        KsMailboxNotifications::didUpdateMailboxStyle, KsMailboxNotifications::didAddAccount,
        KsMailboxNotifications::willRemoveAccount })
    _tree_changes.push_back(KsMailboxNotifications::observe(name, [this](KsMailboxNotification const&) { refill_soon(); }));
  fill_list();
}

void KsMailboxSelectionViewController::add_key_views(std::vector<QWidget*>& views)
{
  if(_list)
    views.push_back(_list);
}

// The tree from its root (the topmost ancestor of any registered node),
// which is not itself listed, in the order it is shown.
std::vector<KsMailboxSelectionViewController::row_t> KsMailboxSelectionViewController::tree_rows()
{
  std::vector<row_t> rows;
  std::function<void(KsMailboxRef const&, int)> add = [&](KsMailboxRef const& mailbox, int depth) {
    for(KsMailboxRef const& child : mailbox->submailboxes()) {
      rows.push_back({ child, child->displayName(), depth });
      add(child, depth + 1);
    }
  };
  KsMailboxes const all = KsMailboxUUIDs::sharedInstance().allMailboxes();
  if(!all.empty() && all.front()) {
    KsMailboxRef root = all.front();
    while(KsMailboxRef const parent = root->parent())
      root = parent;
    add(root, 0);
  }
  return rows;
}

void KsMailboxSelectionViewController::fill_list()
{
  if(!_list)
    return;
  _filling = true;
  int const scrolled = _list->verticalScrollBar()->value();
  _list->clear();
  _rows = tree_rows();
  int const row_height = _list->fontMetrics().height() + 8;
  // The selection is kept by node and given back as runs of rows in one
  // go: with every mailbox of a large account selected, looking for each
  // row among the selected, or selecting rows one by one (each a range of
  // its own in the selection), took time with the square of their number.
  std::unordered_set<KsMailbox const*> chosen;
  for(auto const& mailbox : _selected)
    chosen.insert(mailbox.get());
  QItemSelection selection;
  int run = -1; // the first row of the run of selected rows being made
  auto const end_run = [&](int row) {
    if(run >= 0)
      selection.select(_list->model()->index(run, 0), _list->model()->index(row - 1, 0));
    run = -1;
  };
  for(row_t const& row : _rows) {
    // The top level names the sections ("Mailboxes", "Sources"): headings,
    // not mailboxes to choose.
    bool const heading = row.depth == 0;
    auto* item = new QListWidgetItem(heading ? row.name.toUpper() : row.name);
    item->setSizeHint(QSize(0, heading ? row_height + 6 : row_height));
    item->setData(Qt::AccessibleTextRole, row.name);
    if(heading) {
      QFont font = _list->font();
      font.setPointSizeF(font.pointSizeF() * 0.85);
      font.setBold(true);
      item->setFont(font);
      item->setFlags(Qt::ItemIsEnabled);
      item->setTextAlignment(Qt::AlignLeft | Qt::AlignBottom);
    }
    _list->addItem(item);
    int const at = _list->count() - 1;
    if(!heading && chosen.contains(row.mailbox.get())) {
      if(run < 0)
        run = at;
    }
    else {
      end_run(at);
    }
    if(row.depth > 0)
      item->setData(Qt::UserRole, row.depth);
  }
  end_run(_list->count());
  if(!selection.isEmpty())
    _list->selectionModel()->select(selection, QItemSelectionModel::Select);
  _list->verticalScrollBar()->setValue(scrolled);
  _filling = false;
}

// Mailboxes come and go in bursts (a server's list, a rename of a folder
// with children): the list is made again once, on the next turn.
void KsMailboxSelectionViewController::refill_soon()
{
  if(_refill_pending || !_list)
    return;
  _refill_pending = true;
  QTimer::singleShot(0, _list, [this, alive = alive_token()] {
    if(alive.expired())
      return;
    _refill_pending = false;
    refill_if_changed();
  });
}

void KsMailboxSelectionViewController::refill_if_changed()
{
  std::vector<row_t> const rows = tree_rows();
  if(rows == _rows)
    return;
  std::unordered_set<KsMailbox const*> shown;
  for(row_t const& row : rows)
    shown.insert(row.mailbox.get());
  std::vector<std::shared_ptr<KsMailbox>> kept;
  for(auto const& mailbox : _selected)
    if(shown.contains(mailbox.get()))
      kept.push_back(mailbox);
  if(kept != _selected) {
    // What is gone cannot be returned to: nothing of it is saved for a
    // return, and the messages it kept in view go with it.
    _selected = kept;
    if(KsMessagesWindowController* const window = messages_window_controller())
      window->clear_sticky_messages();
    select_mailboxes(kept);
  }
  fill_list();
}

void KsMailboxSelectionViewController::select_mailboxes(std::vector<std::shared_ptr<KsMailbox>> const& mailboxes)
{
  KsMessagesWindowController* const window = messages_window_controller();
  std::vector<std::shared_ptr<KsMailbox>> const previous = _selected;
  if(window)
    window->will_select_mailboxes(mailboxes, previous);
  // Messages kept in view in the mailbox left do not follow into the next.
  if(mailboxes != _selected && window)
    window->clear_sticky_messages();
  _selected = mailboxes;
  QStringList texts;
  for(auto const& mailbox : _selected)
    if(mailbox)
      texts << KsQueryText::setReference(mailbox->URL());
  QString const name = QString::fromStdString(identifier()) + QString::number(unique_id());
  KsQuery::Ref query = KsQuery::queryWithNameAndQueryStrings(name, texts);
  if(_selected.size() == 1)
    query->URL = _selected.front()->URL();
  set_selection_query(std::move(query));
  if(window)
    window->did_select_mailboxes(mailboxes);
  if(window_controller())
    window_controller()->set_needs_window_title_update(true);
}

QString KsMailboxSelectionViewController::selected_mailbox_display_name() const
{
  return _selected.size() == 1 && _selected.front() ? _selected.front()->displayName() : QString();
}

QString KsMailboxSelectionViewController::selected_account_url() const
{
  if(_selected.empty() || !_selected.front())
    return QString();
  KsMailboxRef const account = _selected.front()->accountMailbox();
  return account ? account->URL() : QString();
}

std::shared_ptr<KsMailbox> KsMailboxSelectionViewController::context_mailbox() const
{
  return _selected.empty() ? nullptr : _selected.front();
}

bool KsMailboxSelectionViewController::select_mailbox_with_uuid(QString const& uuid)
{
  std::shared_ptr<KsMailbox> const mailbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(uuid);
  if(!mailbox)
    return false;
  select_mailboxes({ mailbox });
  fill_list();
  reveal_selection();
  return true;
}

void KsMailboxSelectionViewController::reveal_selection()
{
  if(!_list)
    return;
  // On the next turn: a window being made lays its list out only as it is
  // shown, and a scroll before that is lost.
  QTimer::singleShot(0, _list, [this, alive = alive_token()] {
    if(alive.expired() || !_list)
      return;
    QModelIndexList const selected = _list->selectionModel()->selectedIndexes();
    if(selected.isEmpty())
      return;
    QModelIndex const first = *std::min_element(selected.begin(), selected.end(),
      [](QModelIndex const& a, QModelIndex const& b) { return a.row() < b.row(); });
    _list->scrollTo(first, QAbstractItemView::EnsureVisible);
  });
}

plist::dictionary_t KsMailboxSelectionViewController::current_state_for_history(bool)
{
  plist::array_t uuids;
  for(auto const& mailbox : _selected)
    if(mailbox)
      uuids.emplace_back(mailbox->URL().toStdString());
  if(uuids.empty())
    return {};
  return { { "selectedMailboxes", uuids } };
}

void KsMailboxSelectionViewController::restore_state(plist::dictionary_t const& state, bool)
{
  auto const found = state.find("selectedMailboxes");
  if(found == state.end() || found->second.index() != plist::kind_array)
    return;
  std::vector<std::shared_ptr<KsMailbox>> chosen;
  for(plist::any_t const& uuid : std::get<plist::array_t>(found->second))
    if(uuid.index() == plist::kind_string)
      if(auto mailbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(std::get<std::string>(uuid))))
        chosen.push_back(mailbox);
  select_mailboxes(chosen);
  fill_list();
  reveal_selection();
}

void KsRegisterMessageViewers(KsViewerRegistry& registry)
{
  registry.add("KsMessageSummaryView", [](plist::dictionary_t const& node) { return std::make_unique<KsMessageSummaryViewController>(node); });
  registry.add("KsMailboxSelectionView", [](plist::dictionary_t const& node) { return std::make_unique<KsMailboxSelectionViewController>(node); });
}
