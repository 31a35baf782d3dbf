#include "counter.h"

#include <viewers/application_delegate.h>

#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_set.h>
#include <model/mailbox_uuids.h>
#include <model/message.h>

#include <controller/controller.h>

#include <toolkit/colors.h>
#include <toolkit/menu_item.h>
#include <toolkit/outside_text.h>
#include <toolkit/text_cut.h>

#include <foundation/user_defaults.h>

#include <QtGui/QAction>
#include <QtGui/QFontMetrics>
#include <QtWidgets/QMenu>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace ks::shell::counters {

namespace {

// Read as a number; 10 when unset, as registered.
long maximum_menu_items()
{
  std::optional<std::string> const text = vez::defaults::get_string("KsCounterMaximumNumberOfMenuItems");
  if(!text)
    return 10;
  char* end = nullptr;
  long const value = std::strtol(text->c_str(), &end, 10);
  return end == text->c_str() ? 10 : value;
}

// Each title with a letter of its own in its submenu, whichever of its two
// titles a row shows.
std::array<action_row_t, action_row_count> const rows = { {
  { true, "&Show in IMAP Mailbox", nullptr, nullptr, nullptr, 0 },
  { true, nullptr, nullptr, nullptr, nullptr, 0 },
  { false, "&Archive", nullptr, "archive", nullptr, 0 },
  { false, "Move to &Junk", "Move &Out of Junk", "junk", nullptr, 0 },
  { false, "&Delete", nullptr, "trash", nullptr, 0 },
  { true, nullptr, nullptr, nullptr, nullptr, 0 },
  { true, "&Reply", nullptr, nullptr, nullptr, static_cast<int>(KsMessageType::replyAll) },
  { true, "&Forward", nullptr, nullptr, nullptr, static_cast<int>(KsMessageType::forward) },
  { false, nullptr, nullptr, nullptr, nullptr, 0 },
  { false, "&Mark as Read", "&Mark as Unread", nullptr, "\\Seen", 0 },
  { false, "Mark as Fla&gged", "Mark as Unfla&gged", nullptr, "\\Flagged", 0 },
} };

// The most a text from outside takes of a menu item, in characters of the
// menu's font: a sender's long subject or name would make the menu as wide
// as it, past the screen's edge with the arrows of its submenus.
int const item_text_characters = 60;

// The most characters of either end of a text from outside that an item
// lays out; it shows a few dozen.
qsizetype const item_text_end_characters = 512;

// The text's two ends either side of an ellipsis, never half a character:
// the text engine lays out all of a text to cut it, a megabyte's subject
// taking a tenth of a second at each opening of the menu.
QString ends_of(QString const& text)
{
  if(text.size() <= 2 * item_text_end_characters)
    return text;
  qsizetype head = item_text_end_characters;
  if(text.at(head - 1).isHighSurrogate())
    --head;
  qsizetype tail = text.size() - item_text_end_characters;
  if(text.at(tail).isLowSurrogate())
    ++tail;
  return text.left(head) + QChar(0x2026) + text.mid(tail);
}

// An item of the menu for a text from outside (a heading with a mailbox's
// name, a message's subject and sender), cut in the middle to keep the menu
// narrow, on its one line; a cut item's tool tip holds the text's first
// lines. A letter keeps its first marks (text_cut.h): a stack of thousands
// took seconds to draw.
QAction* add_outside_text_item(QMenu& menu, QString const& text)
{
  QFontMetrics const metrics(menu.font());
  QString const bounded = vez::toolkit::bounded_marks(text);
  QString const shown = metrics.elidedText(vez::toolkit::one_line_text(ends_of(bounded)), Qt::ElideMiddle,
    item_text_characters * metrics.averageCharWidth());
  QAction* const item = menu.addAction(vez::toolkit::menu_item_text(shown));
  if(shown != text) {
    item->setToolTip(vez::toolkit::tool_tip_text(bounded));
    menu.setToolTipsVisible(true);
  }
  return item;
}

} // namespace

action_row_t const& action_row(int row)
{
  return rows.at(static_cast<std::size_t>(row));
}

bool keyword_true_for_all_messages(id_set_t const& ids, QString const& keyword)
{
  if(ids.empty())
    return false;
  ks::controller_t* const core = KsController::controller();
  std::string const flag = keyword.toStdString();
  return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return core->get_flag_state(id, flag); });
}

bool same_location_for_all_messages(id_set_t const& ids, QString const& location)
{
  if(ids.empty())
    return false;
  ks::controller_t* const core = KsController::controller();
  return KsMessagesManager::sharedInstance().allOf(ids, [&](KsMessage const& message) {
    QString const source = message.value(QStringLiteral("#source"));
    return source == location || QString::fromStdString(core->get_mailbox_type(source.toStdString())) == location;
  });
}

} // namespace ks::shell::counters

using namespace ks::shell::counters;

KsCounter::KsCounter(plist::dictionary_t settings, QString name, changed_t changed)
  : _settings(std::move(settings)), _name(std::move(name)), _changed(std::move(changed))
{
  setQuery(queryString());
}

KsCounter::~KsCounter()
{
  resetQuery();
}

QString KsCounter::queryString()
{
  std::string filter_text;
  bool has_filter = plist::get_key_path(_settings, "filter", filter_text);
  QString filter = QString::fromStdString(filter_text);
  std::string count;
  if(plist::get_key_path(_settings, "count", count)) {
    // Every row with the key counts, so the user's rows (read after the
    // shipped ones) override a shipped row of the same key.
    for(KsCount const& row : KsController::counts()) {
      if(row.key.toStdString() != count)
        continue;
      _title = row.title;
      filter = row.filter;
      has_filter = true;
    }
  }
  if(!has_filter)
    filter = QStringLiteral("#flags.flag != '\\Seen'");
  std::string set = "INBOX";
  plist::get_key_path(_settings, "set", set);
  QString const uuid = QString::fromStdString(set);
  _mailbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(uuid);
  KsMailboxSet const mailboxes = KsMailboxSet::mailbox(uuid);
  return KsMailboxUUIDs::sharedInstance().createStringForSet(&mailboxes, filter);
}

void KsCounter::setQuery(QString const& text)
{
  if(_query) {
    _query->setDelegate(nullptr);
    _query.reset();
  }
  if(text.isNull())
    return;
  _query = KsQuery::queryWithNameAndQueryString(_name, text);
  _query->setDelegate(this);
}

std::size_t KsCounter::count() const
{
  return _query ? _query->numberOfBodyParts() : 0;
}

QString KsCounter::position() const
{
  std::string position;
  return plist::get_key_path(_settings, "position", position) ? QString::fromStdString(position) : QStringLiteral("topRight");
}

QColor KsCounter::color() const
{
  std::string text;
  if(plist::get_key_path(_settings, "color", text))
    if(std::optional<QColor> const parsed = vez::toolkit::color_with_string(text))
      return *parsed;
  return QColor::fromRgbF(0.8f, 0.0f, 0.0f, 0.6f);
}

QString KsCounter::mailboxName() const
{
  return _mailbox ? _mailbox->displayName() : QStringLiteral("Unknown");
}

QString KsCounter::mailboxUUID() const
{
  return _mailbox ? _mailbox->UUID() : QString();
}

vez::toolkit::counter_t KsCounter::value(std::shared_ptr<KsCounter> const& counter)
{
  vez::toolkit::counter_t result;
  result.count = counter->count();
  result.position = counter->position();
  result.color = counter->color();
  result.name = counter->title().isEmpty() ? counter->mailboxName() : counter->title() + " – " + counter->mailboxName();
  // The menu outlives a rebuild by at most the turn that replaces it.
  result.fill_menu = [weak = std::weak_ptr<KsCounter>(counter)](QMenu* menu) {
    if(std::shared_ptr<KsCounter> const alive = weak.lock(); alive && menu)
      alive->menuNeedsUpdate(*menu);
  };
  return result;
}

void KsCounter::didChangeQuery(KsQuery&)
{
  if(_changed)
    _changed(*this);
}

void KsCounter::menuNeedsUpdate(QMenu& menu)
{
  menu.clear();
  if(!_query)
    return;
  std::size_t const number = count();
  QString heading = QString::number(number) + ' ';
  std::string count_key;
  plist::get_key_path(_settings, "count", count_key);
  if(!_title.isEmpty() && count_key != "all")
    heading += _title + ' ';
  heading += number == 1 ? QStringLiteral("Message") : QStringLiteral("Messages");
  heading += QStringLiteral(" in “%1”").arg(_mailbox ? _mailbox->name() : mailboxName());
  // Titles, mailbox names and subjects come from outside.
  QAction* const first = add_outside_text_item(menu, heading);
  std::weak_ptr<KsCounter> const weak = weak_from_this();
  QObject::connect(first, &QAction::triggered, &menu, [weak] {
    if(std::shared_ptr<KsCounter> const self = weak.lock())
      self->selectMailbox();
  });
  if(number == 0) {
    vez::toolkit::give_letters(&menu);
    return;
  }
  menu.addSeparator();
  id_set_t const ids = _query->bodyPartIDs();
  addActionsToMenuItem(*first, ids);

  std::string format_string = "“${subject}” from “${from.name.#nospoof:${from.address}}”";
  plist::get_key_path(_settings, "formatString", format_string);
  QString const format = QString::fromStdString(format_string);
  long const limit = maximum_menu_items();
  long listed = 0;
  for(auto id = ids.end(); id != ids.begin();) {
    --id;
    if(limit > 0 && listed >= limit)
      break;
    KsMessageRef const message = KsMessagesManager::sharedInstance().messageForMsgID(*id);
    QAction* const item = add_outside_text_item(menu, message->stringWithFormatString(format));
    QObject::connect(item, &QAction::triggered, &menu, [weak, message] {
      if(std::shared_ptr<KsCounter> const self = weak.lock())
        self->selectBodyPart(message);
    });
    addActionsToMenuItem(*item, id_set_t{ *id });
    ++listed;
  }
  // Chosen from the keyboard by letters of their text, as their actions are.
  vez::toolkit::give_letters(&menu);
}

void KsCounter::addActionsToMenuItem(QAction& item, id_set_t const& ids)
{
  for(int32_t const id : ids)
    if(!KsController::messageID(ks::model::part_id_t{ id }))
      return;
  // The submenu goes with the item, since the menu is cleared and filled
  // afresh each time it opens; until then the item's menu owns it.
  auto* const submenu = new QMenu(qobject_cast<QWidget*>(item.parent()));
  QObject::connect(&item, &QObject::destroyed, submenu, &QObject::deleteLater);
  auto const wrapper = std::make_shared<KsMsgIDsWrapper const>(ids);
  bool const several = ids.size() >= 2;
  std::weak_ptr<KsCounter> const weak = weak_from_this();
  for(int row = 0; row < action_row_count; ++row) {
    action_row_t const& action = action_row(row);
    if(several && action.single_only)
      continue;
    if(!action.title) {
      submenu->addSeparator();
      continue;
    }
    QString title = QString::fromUtf8(action.title);
    if(action.keyword) {
      if(keyword_true_for_all_messages(ids, QString::fromUtf8(action.keyword)))
        title = QString::fromUtf8(action.alternative);
    } else if(action.location && action.alternative && same_location_for_all_messages(ids, QString::fromUtf8(action.location))) {
      title = QString::fromUtf8(action.alternative);
    }
    QAction* const entry = submenu->addAction(title);
    entry->setData(row);
    // A reply or a forward needs a composer the application may not have.
    if(action.message_type && !KsApplicationDelegate::shared().can_new_message())
      entry->setEnabled(false);
    QObject::connect(entry, &QAction::triggered, submenu, [weak, row, wrapper] {
      if(std::shared_ptr<KsCounter> const self = weak.lock())
        self->counterMenuAction(row, *wrapper);
    });
  }
  item.setMenu(submenu);
}

void KsCounter::counterMenuAction(int row, KsMsgIDsWrapper const& wrapper)
{
  if(wrapper.count() == 0 || row < 0 || row >= action_row_count)
    return;
  KsMessages const messages = wrapper.bodyParts();
  action_row_t const& action = action_row(row);
  KsApplicationDelegate& delegate = KsApplicationDelegate::shared();
  if(row == 0) {
    delegate.open_messages_at_source({ messages.front() });
    return;
  }
  if(action.keyword) {
    QString const keyword = QString::fromUtf8(action.keyword);
    delegate.change_keyword(keyword, !keyword_true_for_all_messages(wrapper.bodyPartIDs(), keyword), messages);
    return;
  }
  if(action.location) {
    QString const location = QString::fromUtf8(action.location);
    if(action.alternative && same_location_for_all_messages(wrapper.bodyPartIDs(), location)) {
      // Back where each came from, one by one.
      for(KsMessageRef const& message : messages)
        delegate.move_messages({ message }, message->optionalValue(QStringLiteral("#old-source")).value_or(QStringLiteral("inbox")), false);
      return;
    }
    // Junk and deleted mail is not left counting as unread.
    if(location == "junk" || location == "trash")
      for(KsMessageRef const& message : messages)
        if(message->unreadState())
          message->setReadState(true);
    delegate.move_messages(messages, location, false);
    return;
  }
  if(action.message_type) {
    KsController::newMessageBasedOnBodyParts(messages, static_cast<KsMessageType>(action.message_type), nullptr,
      [messages](KsMessageRef message) {
        if(!message)
          return;
        for(KsMessageRef const& original : messages)
          if(original->unreadState())
            original->setReadState(true);
        KsApplicationDelegate::shared().open_message(message);
      });
  }
}

void KsCounter::selectMailbox()
{
  KsApplicationDelegate::shared().open_body_part_in_mailbox(nullptr, _mailbox);
}

void KsCounter::selectBodyPart(KsMessageRef const& message)
{
  KsApplicationDelegate::shared().open_body_part_in_mailbox(message, _mailbox);
}
