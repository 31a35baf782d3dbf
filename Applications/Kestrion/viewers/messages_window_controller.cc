#include "messages_window_controller.h"

#include "application_delegate.h"
#include "message_io_hooks.h"
#include "message_selection_controller.h"
#include "message_view_controller.h"

#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_uuids.h>
#include <model/message.h>
#include <model/message_actions.h>

#include <toolkit/application_window.h>
#include <toolkit/sheet.h>
#include <toolkit/text_cut.h>
#include <toolkit/toolbar_controller.h>

#include <foundation/profiling_timer.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLocale>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <chrono>
#include <cstdio>
#include <random>

namespace {

// The keywords of a junk verdict, which the core changes by itself when a
// message moves into or out of a junk mailbox.
QStringList const& junk_verdict_keywords()
{
  static QStringList const keywords{ QStringLiteral("$Junk"), QStringLiteral("Junk"), QStringLiteral("$NotJunk"),
    QStringLiteral("NotJunk"), QStringLiteral("$NonJunk"), QStringLiteral("NonJunk"), QStringLiteral("$Phishing") };
  return keywords;
}

// Those of the keywords in a "#flags" text, in the order above.
QStringList junk_verdict_keywords_in(QString const& flags)
{
  QStringList const present = flags.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  QStringList found;
  for(QString const& keyword : junk_verdict_keywords())
    if(present.contains(keyword, Qt::CaseInsensitive))
      found << keyword;
  return found;
}

// Whether a "#flags" text may hold one of the keywords above: a cheap look
// before reading them, made for every message of a move.
bool may_hold_junk_verdict(QString const& flags)
{
  return flags.contains(QLatin1String("junk"), Qt::CaseInsensitive) || flags.contains(QLatin1String("$Phishing"), Qt::CaseInsensitive);
}

// A group sent to its messages' previous mailbox ("previous",
// "previousOrInbox") names, once moved, the mailboxes the messages went to:
// what "previous" means changes with the moves themselves (an undo taken
// back before the server carried it out forgets it), and a redo must take
// them to the same place again.
void name_previous_destinations(KsMoveRequest& request)
{
  std::vector<KsMessageGroup> groups;
  for(KsMessageGroup& group : request.groups) {
    if(group.destination != QLatin1String("previous") && group.destination != QLatin1String("previousOrInbox")) {
      groups.push_back(std::move(group));
      continue;
    }
    std::map<QString, KsMessages> by_place;
    for(KsMessageRef const& message : group.messages) {
      QString const place = message->value(QStringLiteral("#source"));
      by_place[place.isEmpty() || place == group.source ? group.destination : place].push_back(message);
    }
    for(auto& [place, messages] : by_place)
      groups.push_back({ std::move(messages), group.source, place });
  }
  request.groups = std::move(groups);
}

// Sets and clears the junk verdict keywords of the messages to what they
// were, clearing first so that the core's own rules leave the result alone.
void restore_junk_verdicts(std::vector<std::pair<KsMessageRef, QStringList>> const& before)
{
  std::map<std::pair<QString, bool>, KsMessages> changes;
  for(auto const& [message, keywords] : before) {
    if(!message || !KsMessageActions::isStoredMessage(*message))
      continue;
    QStringList const now = junk_verdict_keywords_in(message->value(QStringLiteral("#flags")));
    for(QString const& keyword : junk_verdict_keywords()) {
      bool const wanted = keywords.contains(keyword);
      if(now.contains(keyword) != wanted)
        changes[{ keyword, wanted }].push_back(message);
    }
  }
  for(bool const state : { false, true })
    for(auto const& [change, messages] : changes)
      if(change.second == state)
        KsMessageActions::changeKeyword(messages, change.first, state);
}

std::int64_t next_window_number()
{
  static std::int64_t counter = 0;
  return ++counter;
}

// The title format, read the first time any window needs it.
QString const& title_format()
{
  static QString const format = [] {
    std::optional<std::string> const stored = vez::defaults::get_string("KsWindowTitleFormatString");
    if(stored && !stored->empty())
      return QString::fromStdString(*stored);
    return QStringLiteral("${subject.prefix:+${subject.prefix} }${subject.blob:+[${subject.blob}] }${subject.body}");
  }();
  return format;
}

std::map<std::uint64_t, KsMessagesWindowController::moves_observer_t>& move_observers()
{
  static std::map<std::uint64_t, KsMessagesWindowController::moves_observer_t> observers;
  return observers;
}

std::map<std::uint64_t, KsMessagesWindowController::attachments_observer_t>& attachment_observers()
{
  static std::map<std::uint64_t, KsMessagesWindowController::attachments_observer_t> observers;
  return observers;
}

// --- the stress test's state, shared by every window ------------------------------

struct stress_action_t {
  std::string identifier;
  std::string action;
  std::int64_t count = 0;
};

std::vector<stress_action_t>& available_actions()
{
  static std::vector<stress_action_t> actions;
  return actions;
}

int stress_count = 0;
std::int64_t stress_window_count = 0;

} // namespace

KsMessagesWindowController::KsMessagesWindowController(plist::dictionary_t const& state, KsViewerRegistry const& registry,
  ks::layouts::sources_t sources)
  : KsWindowController(state, registry, std::move(sources)), _window_number(next_window_number())
{
  // Defaults the core's checks before sending read.
  static bool const registered = [] {
    vez::defaults::register_defaults({ { "KsMissingAttachmentsCheckRegexp", "(?i:attached|attaching|attachment|enclosed|enclosing|enclosure)" },
      { "KsMissingAttachmentsCheckEnabled", true } });
    return true;
  }();
  (void)registered;
  register_quick_look_commands();
  register_message_commands();
  register_history_commands();
  KsMessageIOHooks::register_commands(*this);
  if(vez::defaults::get_bool("KsDebugStressTest"))
    register_stress_test();
  if(QCoreApplication* const application = QCoreApplication::instance())
    QObject::connect(application, &QCoreApplication::aboutToQuit, this, [this] { finish_moving_messages(); });
}

KsMessagesWindowController::~KsMessagesWindowController()
{
  // What the user asked to move goes where it was going.
  finish_moving_messages();
  _stress_timer.reset();
  // The panel showed this window's attachments: it goes with the window.
  if(VezPreviewPanel* const panel = VezPreviewPanel::shared_if_exists(); panel && panel->controller() == this) {
    panel->relinquish(this);
    panel->order_out();
  }
  // The viewers go with the base, before the undo stack: nothing they do
  // at their end registers an undo.
  cleanup_layout();
}

void KsMessagesWindowController::register_message_commands()
{
  register_command("undo:", { [this] { undo_manager().undo(); }, [this] { return undo_manager().can_undo(); },
    [this] { return undo_manager().undo_text().isEmpty() ? QStringLiteral("Undo") : QStringLiteral("Undo ") + undo_manager().undo_text(); }, {} });
  register_command("redo:", { [this] { undo_manager().redo(); }, [this] { return undo_manager().can_redo(); },
    [this] { return undo_manager().redo_text().isEmpty() ? QStringLiteral("Redo") : QStringLiteral("Redo ") + undo_manager().redo_text(); }, {} });
  register_command("goToDestinationMailbox:", { [this] { go_to_destination_mailbox(); },
    [this] { return !_recently_moved_messages.empty(); }, {}, {} });
  register_command("applyRules:", { [this] { apply_rules_to_all_messages(false); }, [this] { return can_apply_rules(); }, {}, {} });
  register_command("applyRulesToMailbox:", { [this] { apply_rules_to_all_messages(true); },
    [this] { return can_apply_rules_to_mailbox(); }, {}, {} });
  // Printing that no viewer answers falls to the selection's second form;
  // "loadImage:" loads the image that has the focus.
  register_command("printDocument:", { [this] { perform("secondaryPrintDocument:"); }, [this] {
    VezCommandTarget* const target = target_for("secondaryPrintDocument:");
    VezCommandTarget::command_t const* const second = target ? target->command("secondaryPrintDocument:") : nullptr;
    return second && (!second->can || second->can());
  }, {}, {} });
  register_command("loadImage:", { [this] { perform("loadFocusedImage:"); },
    [this] { return target_for("loadFocusedImage:") != nullptr; }, {}, {} });
  register_command("newMessage:", { [this] { KsApplicationDelegate::shared().new_message(this); },
    [] { return KsApplicationDelegate::shared().can_new_message(); }, {}, {} });
  register_command("synchronizeAllAccounts:", { [] { KsApplicationDelegate::shared().synchronize_all_accounts(); },
    [] { return KsApplicationDelegate::shared().can_synchronize_all_accounts(); }, {}, {} });
}

// --- undo ----------------------------------------------------------------------

KsMessagesWindowController* KsMessagesWindowController::undo_target()
{
  // A window opened from a mailbox window undoes there, and the reverse.
  auto* related = dynamic_cast<KsMessagesWindowController*>(related_window_controller());
  return related && related != this && related->layout_type() == "mailboxes" ? related : this;
}

KsWindowUndoStack& KsMessagesWindowController::undo_manager()
{
  return undo_target()->_undo;
}

// --- viewers -------------------------------------------------------------------

KsMailboxesOutline* KsMessagesWindowController::mailboxes_outline_controller() const
{
  return dynamic_cast<KsMailboxesOutline*>(view_controller_for_identifier("mailboxSelection"));
}

KsMessageViewController* KsMessagesWindowController::main_outline_controller() const
{
  return dynamic_cast<KsMessageViewController*>(view_controller_for_identifier("mainOutline"));
}

KsMessageSelectionViewController* KsMessagesWindowController::main_selection_controller() const
{
  if(KsViewController* outline = view_controller_for_identifier("mainOutline"))
    return dynamic_cast<KsMessageSelectionViewController*>(outline);
  return message_view_controller();
}

KsMessageSelectionViewController* KsMessagesWindowController::message_view_controller() const
{
  return dynamic_cast<KsMessageSelectionViewController*>(view_controller_for_identifier("messageView"));
}

KsMessageRef KsMessagesWindowController::selected_message() const
{
  if(KsMessageSelectionViewController* viewer = message_view_controller())
    return viewer->selected_body_part();
  if(KsMessageViewController* outline = main_outline_controller())
    return outline->selected_body_part();
  return nullptr;
}

KsMessageRef KsMessagesWindowController::primary_message() const
{
  if(KsMessageSelectionViewController* viewer = message_view_controller())
    if(KsMessageRef message = viewer->primary_message())
      return message;
  if(KsMessageViewController* outline = main_outline_controller())
    if(KsMessageRef message = outline->primary_message())
      return message;
  return nullptr;
}

QString KsMessagesWindowController::primary_source() const
{
  if(KsMailboxesOutline* outline = mailboxes_outline_controller(); outline && outline->number_of_selected_mailboxes() > 0)
    if(QString const url = outline->selected_account_url(); url.startsWith(QLatin1String("imap:")))
      return url;
  if(KsMessageSelectionViewController* viewer = message_view_controller())
    if(QString const source = viewer->primary_source(); !source.isEmpty())
      return source;
  if(KsMessageViewController* outline = main_outline_controller())
    if(QString const source = outline->primary_source(); !source.isEmpty())
      return source;
  return QString();
}

bool KsMessagesWindowController::select_messages(KsMessages const& messages)
{
  KsMessageSelectionViewController* const list = main_selection_controller();
  if(!list || !list->contains_body_parts(messages))
    return false;
  list->set_selected_body_parts(messages);
  return true;
}

// --- title -----------------------------------------------------------------------

QString KsMessagesWindowController::formatted_integer(std::uint64_t count)
{
  return QLocale().toString(static_cast<qulonglong>(count));
}

void KsMessagesWindowController::update_window_title()
{
  if(layout_type() != "mailboxes" && layout_type() != "message") {
    KsWindowController::update_window_title();
    return;
  }
  // Only a window that exists gets a title: asking for one must not make it.
  if(!is_window_loaded())
    return;
  vez::timer_t const timer("updateWindowTitle");
  KsMessageSelectionViewController* const selection = main_selection_controller();
  KsMailboxesOutline* const outline = mailboxes_outline_controller();
  size_t const m = selection ? selection->number_of_selected_body_parts() : 0;
  size_t const n = selection ? selection->number_of_selected_body_parts_including_unexpanded_children() : 0;
  size_t const l = outline ? outline->number_of_selected_mailboxes() : 0;

  QString part;
  QString represented;
  if(m == 1) {
    if(KsMessageRef const message = selection->selected_body_part()) {
      // The desktop gets the whole title, which a sender can make a megabyte long.
      part = vez::toolkit::cut_text(vez::toolkit::title_text(message->stringWithFormatString(title_format())),
        vez::toolkit::maximum_title_length);
      QString const path = message->filepath();
      if(!path.isEmpty())
        represented = QDir::fromNativeSeparators(path.startsWith(QLatin1Char('~')) ? QDir::homePath() + path.mid(1) : path);
    }
  } else if(m >= 2) {
    part = (layout_type() == "mailboxes" ? QStringLiteral("%1 messages selected") : QStringLiteral("%1 messages")).arg(formatted_integer(n));
  }
  window()->setWindowFilePath(!represented.isEmpty() && QFileInfo::exists(represented) ? represented : QString());

  QString title;
  if(!outline) {
    title = part;
  } else if(l == 0) {
    title = QStringLiteral("No mailbox selected");
  } else {
    // A server's mailbox name is outside text too, set beside ours.
    QString const name = l == 1 ? vez::toolkit::cut_text(vez::toolkit::title_text(outline->selected_mailbox_display_name()),
                                    vez::toolkit::maximum_title_length)
                                : QStringLiteral("Multiple mailboxes selected");
    size_t const k = selection ? selection->number_of_collected_body_parts() : 0;
    QString suffix;
    if(k == 1)
      suffix = QStringLiteral(" (1 message)");
    else if(m == 1 && n >= 2)
      suffix = QStringLiteral(" (%1 of %2 messages)").arg(formatted_integer(n), formatted_integer(k));
    else
      suffix = QStringLiteral(" (%1 messages)").arg(formatted_integer(k));
    title = (part.isEmpty() ? QString() : part + QStringLiteral(" — ")) + name + suffix;
    _window_menu_title = part.isEmpty() ? name : name + QStringLiteral(": ") + part;
  }
  window()->setWindowTitle(title.isEmpty() ? QStringLiteral("Kestrion") : title);
  KsWindowController::update_window_title();
}

// --- scroll memory --------------------------------------------------------------------

void KsMessagesWindowController::set_scroll_location(float location, QString const& key)
{
  if(location == 0)
    _scroll_for_body_parts.erase(key);
  else
    _scroll_for_body_parts[key] = location;
}

float KsMessagesWindowController::scroll_location_for(QString const& key) const
{
  auto const found = _scroll_for_body_parts.find(key);
  return found != _scroll_for_body_parts.end() ? found->second : 0;
}

// --- moves and copies ----------------------------------------------------------------------

size_t KsMessagesWindowController::message_count(KsMoveRequest const& request)
{
  size_t total = 0;
  for(KsMessageGroup const& group : request.groups)
    total += group.messages.size();
  return total;
}

KsMoveRequest KsMessagesWindowController::undo_request(KsMoveRequest const& request)
{
  KsMoveRequest inverse = request;
  inverse.reverse = !request.reverse;
  return inverse;
}

KsTagChangeRequest KsMessagesWindowController::undo_request(KsTagChangeRequest const& request, KsMessages const& changed)
{
  return { request.tag, changed, !request.enable };
}

QMessageBox* KsMessagesWindowController::move_question() const
{
  return _move_question;
}

void KsMessagesWindowController::move_messages(KsMoveRequest request)
{
  if(request.skip_warning) {
    perform_move(std::move(request));
    return;
  }
  size_t const total = message_count(request);
  std::string const key = request.make_copy ? "KsSuppressCopyAlert" : "KsSuppressMoveAlert";
  if(vez::defaults::get_bool(key) || total <= 500) {
    request.skip_warning = true;
    move_messages(std::move(request));
    return;
  }
  vez::alert::request_t question;
  question.level = vez::alert::level_t::caution;
  bool const copy = request.make_copy;
  question.header = (copy ? "Do you really want to copy " : "Do you really want to move ") + std::to_string(total) + " messages?";
  question.message = std::string("Kestrion warns you before ") + (copy ? "copying" : "moving") +
                     " more than 500 messages. It's a safety catch in case you " + (copy ? "copy" : "move") +
                     " a large number of messages by accident. Note that most accidental actions can also be undone using “Edit ▸ Undo”.";
  question.buttons = { copy ? "Copy" : "Move", "Cancel" };
  QPointer<KsMessagesWindowController> const guard(this);
  // The sheet records its box only when "Move" or "Copy" ends it.
  _move_question = vez::toolkit::show_sheet(window(), question, key, [guard, request](vez::toolkit::sheet_answer_t const& answer) mutable {
    if(!guard)
      return;
    guard->_move_question = nullptr;
    if(answer.response != vez::alert::first_button)
      return;
    request.skip_warning = true;
    guard->move_messages(std::move(request));
  });
}

// A move being carried out: the request, what it reads of the messages
// before they move, and how far it got.
struct KsMessagesWindowController::pending_move_t {
  KsMoveRequest request;
  KsMessages moved;
  KsMessages kept; // the messages of the group moving now still stored when their slice came
  // What the messages moved so far tell the undo (see move_slice).
  KsMessages expunged;
  std::vector<std::pair<KsMessageRef, QStringList>> junk_keywords;
  size_t group = 0;   // the group moving now
  size_t message = 0; // its first message not moved yet
  bool started = false;
  bool done = false;
  std::chrono::steady_clock::time_point slice_start;
  std::chrono::steady_clock::duration slice_budget{};
  size_t slice_chunk = 0; // the messages handed to the core between two looks at the clock
  std::chrono::steady_clock::duration last_chunk{}; // how long the last of them took
  // The last slice's scope end (the live queries, the list's changes, the
  // counts) as a share of the time its messages took to move.
  double ending_share = 0;
  // When the last slice's scope ended: what the loop ran from then until
  // the next slice (the list's reload, its painting) is left out of that
  // slice's budget.
  std::chrono::steady_clock::time_point slice_end;
  KsMoveRequest inverse; // once done
};

namespace {

size_t moving_step_for_testing = 0;
// The window whose move is being carried out.
QPointer<KsMessagesWindowController> moving_window;

// A slice of a move, the end of its scope included (the live queries, the
// list's changes and the counts), keeps within this, together with what the
// slice before left to the loop (the list's reload, the painting): the
// window answers no input between the two.
constexpr auto move_slice_budget = std::chrono::milliseconds(40);
// The messages handed to the core between two looks at the clock: about
// ten milliseconds of its moves.
constexpr size_t move_chunk = 1024;
// The slice in the action's own turn is shorter, and looks at the clock
// more often: that turn has also read the selection, grouped it and
// registered the undo, and the user waits for its end.
constexpr auto first_move_slice_budget = std::chrono::milliseconds(5);
constexpr size_t first_move_chunk = 512;
// What the last slice left to the loop takes at most this much of the next
// slice's budget: a loop held up meanwhile (an alert, a nested wait) still
// leaves the slice time for the move to go on.
constexpr auto most_left_to_loop = move_slice_budget / 2;
size_t move_chunk_for_testing = 0;

} // namespace

void KsMessagesWindowController::set_moving_step_for_testing(size_t messages)
{
  moving_step_for_testing = messages;
}

void KsMessagesWindowController::set_move_chunk_for_testing(size_t messages)
{
  move_chunk_for_testing = messages;
}

void KsMessagesWindowController::perform_move(KsMoveRequest request)
{
  finish_moving_messages();
  auto move = std::make_shared<pending_move_t>();
  move->slice_start = std::chrono::steady_clock::now();
  move->slice_budget = first_move_slice_budget;
  move->slice_chunk = move_chunk_for_testing > 0 ? move_chunk_for_testing : first_move_chunk;
  bool const copy = request.make_copy;
  move->request = std::move(request);
  if(!copy) {
    // Registered before the messages move, so that the undo stack holds it
    // where the user asked for it, however many slices the move takes.
    QPointer<KsMessagesWindowController> const guard(undo_target());
    QPointer<KsMessagesWindowController> const mover(this);
    undo_manager().registerUndo(nullptr, [guard, mover, held = move] {
      if(!held->done && mover)
        mover->finish_moving_messages();
      if(guard && held->done)
        guard->move_messages(held->inverse);
    });
  }
  _pending_move = move;
  moving_window = this;
  if(move_slice(*move, false))
    end_move(*move);
  else
    schedule_move_slice();
}

bool KsMessagesWindowController::move_slice(pending_move_t& move, bool at_once)
{
  bool done = false;
  std::chrono::steady_clock::time_point moved;
  {
    KsMessageActions::KsCoalescingScope const scope("moveMessages");
    done = move_slice_messages(move, at_once);
    moved = std::chrono::steady_clock::now();
  }
  // The scope's end grows with the slice (each moved message's queries,
  // rows and counts): the next slice leaves it its share of the budget.
  auto const moving = moved - move.slice_start;
  auto const ending = std::chrono::steady_clock::now() - moved;
  move.ending_share = moving.count() > 0 ? double(ending.count()) / double(moving.count()) : 0;
  move.slice_end = std::chrono::steady_clock::now();
  return done;
}

bool KsMessagesWindowController::move_slice_messages(pending_move_t& move, bool at_once)
{
  KsMoveRequest& request = move.request;
  bool const copy = request.make_copy;
  size_t taken = 0;
  if(!move.started && !copy && request.reverse && !request.expunged.empty())
    KsMessageActions::cancelDeletion(request.expunged);
  move.started = true;
  while(move.group < request.groups.size()) {
    KsMessageGroup& group = request.groups[move.group];
    QString const destination = request.reverse ? group.source : group.destination;
    size_t const left = group.messages.size() - move.message;
    size_t const chunk_size = at_once ? move_chunk : moving_step_for_testing > 0 ? moving_step_for_testing - taken : move.slice_chunk;
    size_t const step = std::min(left, chunk_size);
    auto const chunk_start = std::chrono::steady_clock::now();
    // Messages that left the store meanwhile are dropped as their slice
    // comes, from the move and from what its undo takes back.
    KsMessages chunk;
    chunk.reserve(step);
    for(size_t index = move.message; index < move.message + step; ++index)
      if(KsMessageRef const& message = group.messages[index]; message && KsMessageActions::isStoredMessage(*message))
        chunk.push_back(message);
    // What the messages were is read just before they move, and what the
    // move made of them just after, a slice at a time.
    bool const remembered = !copy && !request.reverse;
    std::vector<bool> scheduled_before;
    std::vector<QString> flags_before;
    // A group's messages share their mailbox: one look tells whether they
    // leave a junk mailbox.
    bool const from_junk = remembered && !chunk.empty() && chunk.front()->isInJunk();
    if(remembered) {
      scheduled_before.reserve(chunk.size());
      flags_before.reserve(chunk.size());
      for(KsMessageRef const& message : chunk) {
        scheduled_before.push_back(message->isScheduledForDeletion());
        flags_before.push_back(message->value(QStringLiteral("#flags")));
      }
    }
    KsApplicationDelegate::shared().move_messages(chunk, destination, copy);
    // A message deleted in the trash has no other place to go back to: it
    // stays where it is, its expunge is what undo withdraws (the server
    // would erase it, the reverse move being refused while it waits for
    // that).
    for(size_t offset = 0; remembered && offset < chunk.size(); ++offset) {
      KsMessageRef const& message = chunk[offset];
      if(!scheduled_before[offset] && message->value(QStringLiteral("#imap-expunge")) == QLatin1String("yes"))
        move.expunged.push_back(message);
      // The verdicts this move changed, and those the move back would
      // change though this one left them alone: out of a junk mailbox the
      // core marks a message as not junk, into one as junk.
      QString const& before = flags_before[offset];
      QString const after = message->value(QStringLiteral("#flags"));
      bool const flags_changed = before != after;
      if(!flags_changed && !from_junk && !may_hold_junk_verdict(before))
        continue;
      QStringList verdicts = junk_verdict_keywords_in(before);
      bool const changed = flags_changed && verdicts != junk_verdict_keywords_in(after);
      if(changed || from_junk || (!verdicts.isEmpty() && message->isInJunk()))
        move.junk_keywords.emplace_back(message, std::move(verdicts));
    }
    move.moved.insert(move.moved.end(), chunk.begin(), chunk.end());
    move.kept.insert(move.kept.end(), chunk.begin(), chunk.end());
    move.last_chunk = std::chrono::steady_clock::now() - chunk_start;
    move.message += step;
    taken += step;
    if(move.message == group.messages.size()) {
      group.messages = std::move(move.kept);
      move.kept = {};
      if(copy && vez::defaults::get_bool("KsCopyMessagesNotificationEnabled", true)) {
        if(std::shared_ptr<KsMailbox> const mailbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(destination)) {
          QString const title = group.messages.size() == 1 ? QStringLiteral("Copied 1 message")
                                                           : QStringLiteral("Copied %1 messages").arg(group.messages.size());
          QString const body = QStringLiteral("The destination mailbox was “%1”").arg(mailbox->fullName());
          KsApplicationDelegate::shared().notify_copied(title, body, make_set(group.messages), destination);
        }
      }
      if(!group.messages.empty()) {
        _recent_move_destination = destination == destination.toUpper() ? destination : group.messages.front()->value(QStringLiteral("#source"));
        _recently_moved_messages = group.messages;
      }
      ++move.group;
      move.message = 0;
    }
    if(at_once || move.group == request.groups.size())
      continue;
    // No chunk is begun that would take the slice, with its scope's end,
    // past its budget.
    auto const elapsed = std::chrono::steady_clock::now() - move.slice_start;
    if(moving_step_for_testing > 0 ? taken >= moving_step_for_testing
                                   : double((elapsed + move.last_chunk).count()) * (1 + move.ending_share) > double(move.slice_budget.count()))
      return false;
  }
  if(!copy && request.reverse && !request.junk_keywords.empty())
    restore_junk_verdicts(request.junk_keywords);
  return true;
}

void KsMessagesWindowController::end_move(pending_move_t& move)
{
  std::shared_ptr<pending_move_t> const held = _pending_move;
  _pending_move.reset();
  // The selection's changes left the toolbar alone while the move went on.
  if(VezToolbarController* const toolbar = toolbar_controller())
    toolbar->validate_soon();
  KsMoveRequest& request = move.request;
  if(request.make_copy) {
    move.done = true;
    move.request = {};
    move.moved = {};
    return;
  }
  if(!request.reverse) {
    name_previous_destinations(request);
    request.expunged = std::move(move.expunged);
    request.junk_keywords = std::move(move.junk_keywords);
  }
  move.inverse = undo_request(request);
  move.done = true;
  for(auto const& [token, observer] : std::map(move_observers()))
    observer(move.moved, request);
  // The undo keeps the inverse alone.
  move.request = {};
  move.moved = {};
}

void KsMessagesWindowController::schedule_move_slice()
{
  // The slice itself comes from the core's main queue, not from Qt's events
  // or timers: Qt's loop also turns while the core holds it in the middle of
  // a batch (an alert, a nested wait), and a slice must never enter the
  // store there. It is queued from an event posted now, behind what the
  // last slice's end posted (the list's reload of its rows, tens of
  // milliseconds on a large list): those run in a turn of their own, and the
  // slice in a later one. Queued straight from here, it went in the same
  // turn as the reload. The slice is this move's: one begun meanwhile has
  // finished it and goes on with slices of its own.
  QMetaObject::invokeMethod(
    this,
    [window = QPointer<KsMessagesWindowController>(this), move = std::weak_ptr<pending_move_t>(_pending_move)] {
      vez::dispatch::main_queue().async([window, move] {
        if(window)
          window->run_move_slice(move.lock());
      });
    },
    Qt::QueuedConnection);
}

void KsMessagesWindowController::run_move_slice(std::shared_ptr<pending_move_t> const& move)
{
  if(!move || move != _pending_move)
    return;
  move->slice_start = std::chrono::steady_clock::now();
  // The events between the last slice and this one (the list's reload of
  // the rows it changed, the painting) ran back to back with it: Qt's loop
  // serves its posted events before the input that came meanwhile, so the
  // user waits for both. Their time comes off this slice's budget.
  auto const left_to_loop = std::min<std::chrono::steady_clock::duration>(move->slice_start - move->slice_end, most_left_to_loop);
  move->slice_budget = move_slice_budget - left_to_loop;
  move->slice_chunk = move_chunk_for_testing > 0 ? move_chunk_for_testing : move_chunk;
  if(move_slice(*move, false))
    end_move(*move);
  else
    schedule_move_slice();
}

void KsMessagesWindowController::finish_moving_messages()
{
  // One move goes on at a time, whichever window it is in: the messages of
  // another window's move may be among those the user acts on here.
  KsMessagesWindowController* const mover = moving_window ? moving_window.data() : this;
  std::shared_ptr<pending_move_t> const move = mover->_pending_move;
  if(!move)
    return;
  mover->move_slice(*move, true);
  mover->end_move(*move);
}

KsSubscription KsMessagesWindowController::observe_did_move_messages(moves_observer_t observer)
{
  static std::uint64_t next = 0;
  std::uint64_t const token = ++next;
  move_observers().emplace(token, std::move(observer));
  return KsSubscription([token] { move_observers().erase(token); });
}

// --- tags and flags ------------------------------------------------------------------------------

void KsMessagesWindowController::change_tag(KsTagChangeRequest const& request)
{
  // A move being carried out reads the junk keywords it changes: a tag
  // changed now is the user's own, after it.
  finish_moving_messages();
  KsMessages changed;
  for(KsMessageRef const& message : request.messages)
    if(message && KsMessageActions::isStoredMessage(*message) && KsMessageActions::flagState(*message, request.tag) != request.enable)
      changed.push_back(message);
  KsApplicationDelegate::shared().change_keyword(request.tag, request.enable, changed);
  KsTagChangeRequest const inverse = undo_request(request, changed);
  QPointer<KsMessagesWindowController> const guard(undo_target());
  undo_manager().registerUndo(nullptr, [guard, inverse] {
    if(guard)
      guard->change_tag(inverse);
  });
}

void KsMessagesWindowController::change_messages(KsMessages const& messages, QStringList const& enable, QStringList const& disable)
{
  if(enable.isEmpty() && disable.isEmpty())
    return;
  undo_manager().beginUndoGrouping();
  for(QString const& tag : enable)
    change_tag({ tag, messages, true });
  for(QString const& tag : disable)
    change_tag({ tag, messages, false });
  undo_manager().endUndoGrouping();
  undo_manager().setActionName(enable.size() + disable.size() == 1 ? QStringLiteral("Change Tag") : QStringLiteral("Change Tags"));
}

// --- attachments and names ---------------------------------------------------------------------

bool KsMessagesWindowController::remove_attachments_from_messages(std::vector<KsAttachmentsEntry> entries)
{
  bool const link = vez::defaults::get_bool("KsAttachmentLinkInsertionEnabled", true);
  size_t total = 0;
  for(KsAttachmentsEntry& entry : entries) {
    size_t const changed = entry.message && !entry.attachments.empty()
                             ? KsMessageActions::removeAttachments(*entry.message, entry.attachments, entry.reverse, link)
                             : 0;
    if(changed > 0)
      for(auto const& [token, observer] : std::map(attachment_observers()))
        observer(entry.message, entry);
    total += changed;
    entry.reverse = !entry.reverse;
  }
  if(total == 0) {
    QApplication::beep();
    return false;
  }
  QPointer<KsMessagesWindowController> const guard(undo_target());
  undo_manager().registerUndo(nullptr, [guard, entries] {
    if(guard)
      guard->remove_attachments_from_messages(entries);
  });
  return true;
}

KsSubscription KsMessagesWindowController::observe_did_add_or_remove_attachment(attachments_observer_t observer)
{
  static std::uint64_t next = 0;
  std::uint64_t const token = ++next;
  attachment_observers().emplace(token, std::move(observer));
  return KsSubscription([token] { attachment_observers().erase(token); });
}

void KsMessagesWindowController::change_name(KsRenameRequest const& request)
{
  std::shared_ptr<KsMailbox> const mailbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(request.uuid);
  if(!mailbox)
    return;
  KsRenameRequest const inverse{ mailbox->name(), request.uuid };
  QPointer<KsMessagesWindowController> const guard(undo_target());
  undo_manager().registerUndo(nullptr, [guard, inverse] {
    if(guard)
      guard->change_name(inverse);
  });
  mailbox->setName(request.name);
}

void KsMessagesWindowController::go_to_destination_mailbox()
{
  if(_recently_moved_messages.empty())
    return;
  KsMailboxesOutline* const outline = mailboxes_outline_controller();
  if(!outline || !outline->select_mailbox_with_uuid(_recent_move_destination))
    return;
  // The moved messages, where the list now shows them.
  if(KsMessageSelectionViewController* const list = main_selection_controller()) {
    KsMessages shown;
    for(KsMessageRef const& message : _recently_moved_messages)
      if(list->contains_body_parts({ message }))
        shown.push_back(message);
    list->set_selected_body_parts(shown);
  }
}

namespace {

// The mailbox whose rules apply: an account shown by itself stands for its account mailbox.
std::shared_ptr<KsMailbox> rules_mailbox(KsMailboxesOutline* outline)
{
  std::shared_ptr<KsMailbox> mailbox = outline ? outline->context_mailbox() : nullptr;
  if(mailbox && mailbox->isAutoShownAccount)
    if(std::shared_ptr<KsMailbox> account = mailbox->accountMailbox())
      mailbox = account;
  return mailbox;
}

} // namespace

bool KsMessagesWindowController::can_apply_rules_to_mailbox() const
{
  KsMailboxesOutline* const outline = mailboxes_outline_controller();
  std::shared_ptr<KsMailbox> const context = outline ? outline->context_mailbox() : nullptr;
  std::shared_ptr<KsMailbox> const mailbox = rules_mailbox(outline);
  KsMessageViewController* const list = main_outline_controller();
  return context && context->isEditable() && mailbox && mailbox->hasRules() && list && list->number_of_collected_body_parts() > 0;
}

bool KsMessagesWindowController::can_apply_rules() const
{
  KsMessageViewController* const list = main_outline_controller();
  return can_apply_rules_to_mailbox() && list && list->selection_query() && list->selection_query()->numberOfBodyParts() > 0;
}

void KsMessagesWindowController::apply_rules_to_all_messages(bool all)
{
  std::shared_ptr<KsMailbox> const mailbox = rules_mailbox(mailboxes_outline_controller());
  KsMessageViewController* const list = main_outline_controller();
  if(!mailbox || !mailbox->hasRules() || !list)
    return;
  id_set_t const& ids = all ? list->collected_body_part_ids() : list->selected_body_part_ids_including_unexpanded_children();
  // Messages only: parts of messages are no rule's business.
  id_set_t messages;
  for(int32_t id : ids)
    if(KsController::messageID({ id }))
      messages.insert(id);
  if(!messages.empty())
    mailbox->handleEvent(QStringLiteral("added"), messages);
}

// --- stress test ---------------------------------------------------------------------------------

bool KsMessagesWindowController::stress_test_running() const
{
  return stress_count == 1;
}

void KsMessagesWindowController::register_stress_test()
{
  register_command("stressTest:", { [this] {
    if(stress_count == 1) {
      stress_count = 0;
      _stress_timer.reset();
      return;
    }
    stress_count = 1;
    stress_window_count = 0;
    if(available_actions().empty()) {
      available_actions().push_back({ "mainOutline", "selectRandomMessage:", 1 });
      available_actions().push_back({ "mainOutline", "resetMessage:", 1 });
    }
    next_stress_action();
  }, {}, {}, {} });
  register_command("stressTest2:", { [this] {
    KsMessageViewController* const outline = main_outline_controller();
    if(!outline)
      return;
    // Moves one message to the archive and back every five seconds,
    // without end, without holding up the main thread.
    KsMessageRef const message = KsMessagesManager::sharedInstance().messageForMsgID(399063);
    _stress_timer = std::make_unique<QTimer>();
    _stress_timer->setInterval(5000);
    auto moved = std::make_shared<bool>(false);
    QObject::connect(_stress_timer.get(), &QTimer::timeout, [this, message, moved] {
      if(!*moved) {
        if(KsMessageViewController* const list = main_outline_controller())
          list->move_messages({ message }, QStringLiteral("ARCHIVE"), false);
      } else {
        _undo.undo();
      }
      *moved = !*moved;
    });
    _stress_timer->start();
  }, {}, {}, {} });
}

void KsMessagesWindowController::next_stress_action()
{
  if(stress_count != 1 || available_actions().empty())
    return;
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<size_t> pick(0, available_actions().size() - 1);
  stress_action_t const& record = available_actions()[pick(random)];
  std::fprintf(stderr, "nextStressAction (%d): %s\n", stress_count, record.action.c_str());
  if(record.count >= 0 || stress_window_count != 0) {
    KsWindowController* main = nullptr;
    for(KsWindowController* open : open_controllers())
      if(open->is_window_loaded() && open->window()->isActiveWindow())
        main = open;
    if(!main)
      main = this;
    if(!record.identifier.empty()) {
      if(KsViewController* viewer = main->view_controller_for_identifier(record.identifier))
        if(VezCommandTarget::command_t const* command = viewer->command(record.action); command && command->perform)
          command->perform();
    } else {
      main->perform(record.action);
    }
    stress_window_count += record.count;
  }
  if(!_stress_timer) {
    _stress_timer = std::make_unique<QTimer>();
    _stress_timer->setSingleShot(true);
    QObject::connect(_stress_timer.get(), &QTimer::timeout, [this] { next_stress_action(); });
  }
  _stress_timer->start(1000);
}
