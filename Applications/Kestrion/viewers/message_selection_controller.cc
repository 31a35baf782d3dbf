/*
 * Turns the messages selected in a viewer, or the one under a context menu, into replies, forwards
 * and redirects, and opens, detaches or shows them. The constructor registers the commands; those
 * that reply, forward, redirect or detach first ask selected_body_parts_or_context_message what to
 * act on and stop when it gives nothing. A reply passes through make_reply, which looks for an
 * existing draft, and then now_make_reply, which asks about digests and further recipients,
 * settles the type and hands the work to KsController. Sheet answers arrive in callbacks that hold
 * copies of the arguments and test alive_token before they use the viewer.
 */
#include "message_selection_controller.h"

#include "application_delegate.h"
#include "message_flag_commands.h"
#include "message_io_hooks.h"

#include "message_argument_commands.h"
#include "message_attachment_commands.h"
#include "message_bundle_commands.h"
#include "messages_window_controller.h"

#include <model/core_facade.h>
#include <model/message.h>
#include <model/message_actions.h>

#include <toolkit/application_window.h>
#include <toolkit/file_manager.h>
#include <toolkit/sheet.h>

#include <platform/input_event.h>

#include <foundation/profiling_timer.h>
#include <foundation/user_defaults.h>

#include <QtCore/QRegularExpression>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QMessageBox>

#include <cstdio>

namespace {

// Builds one entry of an address list. Without a name the bare address is the entry, with no angle
// brackets.
QString recipient(QString const& address, QString const& name)
{
  if(name.isEmpty())
    return address;
  // The name quoted when it holds anything but words, as an address list needs.
  static QRegularExpression const plain(QStringLiteral("^[A-Za-z0-9 !#$%&'*+/=?^_`{|}~-]*$"));
  // A comma would otherwise split one recipient into two: the name Sales, East with address X
  // becomes "Sales, East" <X>, while Sales East stays unquoted. A dot, a parenthesis or a letter
  // outside ASCII also leads to quotes, and a quote within the name gets a backslash.
  QString const quoted_name = plain.match(name).hasMatch() ? name : QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QStringLiteral("\\\"")) + QLatin1Char('"');
  return quoted_name + QStringLiteral(" <") + address + QLatin1Char('>');
}

// The viewer that holds a selected text ("storeSelectedString:") keeps it
// for the replies made meanwhile and lets it go after them.
class quote_selection_t {
public:
  // The window is remembered only when something in it answers the store command. Otherwise
  // _window becomes null, and the destructor then has nothing to clear.
  explicit quote_selection_t(KsWindowController* window) : _window(window)
  {
    if(_window && _window->target_for("storeSelectedString:"))
      _window->perform("storeSelectedString:");
    else
      _window = nullptr;
  }
  ~quote_selection_t()
  {
    if(_window)
      _window->perform("clearSelectedString:");
  }
  // A copy would send the clear command a second time, possibly while the first holder still needs
  // the text.
  quote_selection_t(quote_selection_t const&) = delete;
  quote_selection_t& operator=(quote_selection_t const&) = delete;

private:
  KsWindowController* _window;
};

// Each value becomes a list of one string, even when it is empty, so an empty "cc" reaches the
// core as a given value and not as a missing key. The entries come out in key order, since the map
// is sorted: "cc" before "to".
KsMessageParameters core_parameters(std::map<QString, QString> const& parameters)
{
  KsMessageParameters result;
  for(auto const& [key, value] : parameters)
    result.values.emplace_back(key, QStringList{ value });
  return result;
}

} // namespace

// The helpers receive this object while it is still being constructed, so they may use only the
// base class and members that are already initialised.
KsMessageSelectionViewController::KsMessageSelectionViewController(plist::dictionary_t settings)
  : KsMessageViewController(std::move(settings))
{
  register_commands();
  _flag_commands = std::make_unique<KsMessageFlagCommands>(*this);

  KsMessageBundleCommands::register_commands(*this);
  KsMessageAttachmentCommands::register_commands(*this);
  KsMessageArgumentCommands::register_commands(*this);
  KsMessageIOHooks::register_commands(*this);
}

// Defined here and not in the header because the unique_ptr needs the complete
// KsMessageFlagCommands to delete it, and the header only declares that class.
KsMessageSelectionViewController::~KsMessageSelectionViewController() = default;

bool KsMessageSelectionViewController::in_composer() const
{
  // A prefix test: any layout type that begins with "composer" counts. reply_or_toggle and
  // reply_list compare with the exact word instead, so a longer type such as "composerX" passes
  // here but not there.
  return window_controller() && window_controller()->layout_type().rfind("composer", 0) == 0;
}

// Returning null says that this viewer does not handle the command, so the search can go on
// elsewhere. Only these three are passed by; replyList: and the forward commands are still looked
// up in the base class.
VezCommandTarget* KsMessageSelectionViewController::target_for(std::string const& command)
{
  // In a composer the reply commands travel on to the composer.
  if(in_composer() && (command == "reply:" || command == "replyAll:" || command == "replySender:"))
    return nullptr;
  return KsMessageViewController::target_for(command);
}

// In each entry the action comes first, then the test that enables it, then a function for the
// menu title; empty braces leave a part out. The lambdas hold a plain this, so the commands must
// not outlive the viewer. The actions are called without a completion.
void KsMessageSelectionViewController::register_commands()
{
  auto acts = [this] { return can_act_on_messages(); };
  register_command("reply:", { [this] { reply(); }, acts, {}, {} });
  register_command("replyAll:", { [this] { reply_all(); }, acts, {}, {} });
  register_command("replySender:", { [this] { reply_sender(); }, acts, {}, {} });
  register_command("replyList:", { [this] { reply_list(); }, acts, {}, {} });
  register_command("replySenderOrAsk:", { [this] { reply_sender_or_ask(); }, acts, {}, {} });
  register_command("settingsReply:", { [this] { settings_reply(); }, acts, {}, {} });
  register_command("forwardMessage:", { [this] { forward_message(); }, acts, {}, {} });
  register_command("forwardAsAttachment:", { [this] { forward_as_attachment(); }, acts, {}, {} });
  register_command("redirectMessage:", { [this] { redirect_message(); }, acts, {}, {} });
  // Registered without a test of its own: detach_message does the check itself and returns when
  // there is nothing to act on.
  register_command("detachMessage:", { [this] { detach_message(); }, {}, {}, {} });
  register_command("openMessages:", { [this] { open_messages(); }, [this] { return number_of_selected_body_parts() > 0; },
    [this] { return open_messages_menu_title(); }, {} });
  register_command("goToSource:", { [this] { go_to_source(); }, [this] { return number_of_selected_body_parts() > 0; }, {}, {} });
  // The count comes first so that an empty selection disables the command whatever the check over
  // the messages would answer for no messages. One selected message that is not scheduled for
  // deletion is enough to disable it.
  register_command("cancelDeletion:", { [this] { cancel_deletion(); }, [this] {
    return number_of_selected_body_parts() > 0 &&
           all_selected_messages(false, [](KsMessage const& message) { return message.isScheduledForDeletion(); });
  }, {}, {} });
  // The desktop's file manager stands for the other platform's; its system
  // mail application has no counterpart here, so "openInAppleMail:" is not
  // offered at all.
  register_command("showInFinder:", { [this] { show_in_file_manager(); }, [this] { return number_of_selected_body_parts() == 1; }, {}, {} });
}

// --- the selection -----------------------------------------------------------------

void KsMessageSelectionViewController::set_selected_body_part_ids(id_set_t const& ids)
{
  // A viewer without a selection query has nowhere to keep a selection, so the ids are dropped
  // silently.
  if(selection_query())
    KsViewerQueries::setSelectedIDs(*selection_query(), ids);
}

void KsMessageSelectionViewController::set_selected_body_parts(KsMessages const& messages)
{
  if(selection_query())
    set_selected_body_part_ids(make_set(messages));
}

// A null message clears the selection: it becomes an empty list, and so an empty set of ids.
void KsMessageSelectionViewController::set_selected_body_part(KsMessageRef const& message)
{
  set_selected_body_parts(message ? KsMessages{ message } : KsMessages{});
}

KsMessages KsMessageSelectionViewController::selected_body_parts() const
{
  return KsMessagesManager::sharedInstance().messagesForMsgIDs(selected_body_part_ids());
}

KsMessages KsMessageSelectionViewController::selected_body_parts_including_unexpanded_children() const
{
  return KsMessagesManager::sharedInstance().messagesForMsgIDs(selected_body_part_ids_including_unexpanded_children());
}

// Tests the messages by id in the manager instead of fetching a list first. The flag decides
// whether messages hidden under collapsed parents must satisfy the predicate too.
bool KsMessageSelectionViewController::all_selected_messages(bool including_unexpanded_children,
  std::function<bool(KsMessage const&)> const& predicate) const
{
  id_set_t const& ids = including_unexpanded_children ? selected_body_part_ids_including_unexpanded_children() : selected_body_part_ids();
  return KsMessagesManager::sharedInstance().allOf(ids, predicate);
}

bool KsMessageSelectionViewController::can_act_on_messages() const
{
  return !disable_message_actions && number_of_selected_body_parts() > 0;
}

std::optional<KsMessages> KsMessageSelectionViewController::selected_body_parts_or_context_message() const
{
  // The test counts the selection even when a context message is set, so a context message with
  // nothing selected still gives nullopt. Callers can therefore take nullopt as "do nothing".
  if(!can_act_on_messages())
    return std::nullopt;
  // The context message wins over the selection: with five messages selected and one set here, the
  // command acts on that one alone. It stays in force until set_context_message replaces it or
  // sets null. Commands that call selected_body_parts directly, such as open_messages and
  // go_to_source, ignore it.
  if(_context_message)
    return KsMessages{ _context_message };
  return selected_body_parts();
}

QWidget* KsMessageSelectionViewController::open_sheet() const
{
  // The window is asked for only once it is loaded, so that a mere query about sheets works on a
  // viewer whose window does not exist yet.
  QWidget* const window = window_controller() && window_controller()->is_window_loaded() ? window_controller()->window() : nullptr;
  if(!window)
    return nullptr;
  // Only direct children count, which leaves out boxes belonging to nested widgets, and a hidden
  // box is passed over because it no longer asks anything.
  for(QMessageBox* box : window->findChildren<QMessageBox*>(QString(), Qt::FindDirectChildrenOnly))
    if(box->isVisible())
      return box;
  return nullptr;
}

// --- the reply family ------------------------------------------------------------------

// In a composer both commands switch the reply it holds between all and sender.
void KsMessageSelectionViewController::reply_or_toggle(int kind, completion_t completion)
{
  std::optional<KsMessages> const messages = selected_body_parts_or_context_message();
  if(!messages) {
    if(completion)
      completion();
    return;
  }
  // The kind is not passed on: in a composer reply all and reply to sender both send the same
  // toggle, and the composer's present state decides the outcome.
  if(window_controller() && window_controller()->layout_type() == "composer") {
    window_controller()->perform("toggleReplyAll:");
    return;
  }
  make_reply(kind, *messages, {}, std::move(completion));
}

void KsMessageSelectionViewController::reply_all(completion_t completion) { reply_or_toggle(1, std::move(completion)); }

void KsMessageSelectionViewController::reply_sender(completion_t completion) { reply_or_toggle(2, std::move(completion)); }

void KsMessageSelectionViewController::reply_list(completion_t completion)
{
  std::optional<KsMessages> const messages = selected_body_parts_or_context_message();
  // A composer has no list variant to switch to, so here the command ends after the completion and
  // makes no reply.
  if(!messages || (window_controller() && window_controller()->layout_type() == "composer")) {
    if(completion)
      completion();
    return;
  }
  make_reply(3, *messages, {}, std::move(completion));
}

void KsMessageSelectionViewController::reply(completion_t completion)
{
  vez::timer_t const timer("reply:");
  std::optional<KsMessages> const messages = selected_body_parts_or_context_message();
  if(!messages) {
    if(completion)
      completion();
    return;
  }
  if(in_composer())
    return;
  // With merging on, the whole selection goes down as one reply. Two or more messages together
  // skip both the draft search in make_reply and the digest question in now_make_reply, which look
  // at single messages only.
  if(vez::defaults::get_bool("KsMergeReplies")) {
    make_reply(0, *messages, {}, completion);
    return;
  }
  // One reply for each message, from last to first: for A, B, C the calls are made for C, B, A.
  // Every call gets its own copy of the completion, which can therefore run more than once, so it
  // is copied here and not moved.
  for(auto it = messages->rbegin(); it != messages->rend(); ++it)
    make_reply(0, { *it }, {}, completion);
}

void KsMessageSelectionViewController::reply_sender_or_ask()
{
  // Only "sender" is singled out. The value "all" goes to reply() as well, whose type 0 asks when
  // there are further recipients; settings_reply takes "all" at its word and replies to all
  // without that question.
  if(vez::defaults::get_string("KsDefaultReplyType").value_or(std::string()) == "sender")
    reply_sender();
  else
    reply();
}

void KsMessageSelectionViewController::settings_reply()
{
  std::string const type = vez::defaults::get_string("KsDefaultReplyType").value_or(std::string());
  if(type == "sender")
    reply_sender();
  else if(type == "all")
    reply_all();
  else
    reply();
}

void KsMessageSelectionViewController::reply_to(QString const& address, QString const& name)
{
  if(address.isEmpty())
    return;
  // Type 4 carries its recipients in the parameters. The empty "cc" is given on purpose, so that
  // the core sees a value for it beside "to". The selection is used here even if a context message
  // is set.
  make_reply(4, selected_body_parts(), { { QStringLiteral("to"), recipient(address, name) }, { QStringLiteral("cc"), QString() } }, {});
}

void KsMessageSelectionViewController::new_message_to(QString const& address, QString const& name)
{
  if(address.isEmpty())
    return;
  KsMessageParameters parameters;
  parameters.values.emplace_back(QStringLiteral("to"), QStringList{ recipient(address, name) });
  KsMessagesWindowController* const window = messages_window_controller();
  // The window's primary message and source are passed along as context for the new message. A
  // viewer outside a messages window has neither and passes null and an empty string.
  KsController::newMessageWithParameters(parameters, window ? window->primary_message() : nullptr,
    window ? window->primary_source() : QString(), [](KsMessageRef message) {
      if(message)
        KsApplicationDelegate::shared().open_message(message);
    });
}

// Looks for a draft that already answers the message before a new reply is made. Everything that
// finds no draft goes on to now_make_reply with the digest check still to be done.
void KsMessageSelectionViewController::make_reply(int type, KsMessages const& messages, parameters_t const& parameters,
  completion_t completion)
{
  // A draft can be matched to one original only, so several messages, or none, go straight on.
  // Types 5, 6 and 8 skip the search too, even for a single message.
  if(messages.size() != 1 || type == 5 || type == 6 || type == 8) {
    now_make_reply(type, messages, parameters, false, std::move(completion));
    return;
  }
  QString const message_id = messages.front()->value(QStringLiteral("message-id"));
  KsMessageRef draft;
  // Without an id there is nothing to compare, and an empty one could match a draft whose
  // in-reply-to is present but empty.
  if(!message_id.isEmpty()) {
    KsQuery::Ref const drafts = KsQuery::queryWithNameAndQueryString(QStringLiteral("drafts"), QStringLiteral("$Drafts.filter(#flags.flag = '\\Draft')"));
    for(int32_t id : drafts->bodyPartIDs()) {
      KsMessageRef const candidate = KsMessagesManager::sharedInstance().messageForMsgID(id);
      std::optional<QString> const in_reply_to = candidate->optionalValue(QStringLiteral("in-reply-to"));
      // The whole field must equal the id, so a draft that lists several ids there is not found.
      // The first match in the query's order is taken and the search ends.
      if(in_reply_to && *in_reply_to == message_id) {
        draft = candidate;
        break;
      }
    }
  }
  if(!draft) {
    now_make_reply(type, messages, parameters, false, std::move(completion));
    return;
  }
  // Tested before the sheet is built, so a user who suppressed the question gets the existing
  // draft at once.
  if(vez::defaults::get_bool("KsSuppressReuseDraftAlert")) {
    KsApplicationDelegate::shared().open_message(draft);
    return;
  }
  vez::alert::request_t question;
  question.level = vez::alert::level_t::note;
  question.header = "Open composer with existing draft?";
  question.message = "You already have a draft of a reply to this message.";
  question.buttons = { "Use Existing Draft", "Create New Reply" };
  std::weak_ptr<bool> const alive = alive_token();
  // The messages and parameters are references in this method but are copied into the callback,
  // since the caller's objects may be gone when the answer comes. The token is tested first for
  // the same reason: after the viewer is destroyed, this must not be used. The draft is held by
  // its own reference.
  vez::toolkit::show_sheet(sheet_window(), question, "KsSuppressReuseDraftAlert",
    [this, alive, draft, type, messages, parameters, completion](vez::toolkit::sheet_answer_t const& answer) {
      if(alive.expired())
        return;
      if(answer.response == vez::alert::first_button)
        KsApplicationDelegate::shared().open_message(draft);
      else if(answer.response == vez::alert::first_button + 1)
        now_make_reply(type, messages, parameters, true, completion);
    },
    "Always open an existing draft if possible");
}

void KsMessageSelectionViewController::now_make_reply(int type, KsMessages const& messages, parameters_t const& parameters,
  bool skip_digest_check, completion_t completion)
{
  vez::timer_t const timer("makeReply:");
  std::weak_ptr<bool> const alive = alive_token();
  // Asked for a single message only. "Continue" calls this method again with the same type and the
  // check switched off, so a reply of type 0 still comes to the question about recipients below.
  if(!skip_digest_check && messages.size() == 1 && messages.front()->isDigest()) {
    vez::alert::request_t question;
    question.level = vez::alert::level_t::caution;
    question.header = "Do you want to act on the entire message?";
    question.message = "This is a “digest” message which contains one or more embedded messages. Most actions are best applied to "
                       "just one of these embedded messages.\n\nConsider first using “Detach Message” in the context sensitive menu "
                       "of one of the embedded messages.";
    question.buttons = { "Continue", "Cancel" };
    // Once suppressed the sheet answers "Continue" at once, and the reply
    // goes on as the user chose.
    vez::toolkit::show_sheet(sheet_window(), question, "KsSuppressDigestWarning",
      [this, alive, type, messages, parameters, completion](vez::toolkit::sheet_answer_t const& answer) {
        if(!alive.expired() && answer.response == vez::alert::first_button)
          now_make_reply(type, messages, parameters, true, completion);
      });
    return;
  }
  // Type 0 is a question and not a kind of message, so it must be settled before the cast further
  // down. It becomes 1 here, or the method returns and the sheet's answer calls it again with 1 or
  // 2.
  if(type == 0) {
    KsMessageActions::KsReplyInspection const inspection = KsMessageActions::inspectReplyToAll(messages);
    // The inspection has to be finished when it returns, because the recipients are needed now to
    // choose the next step. If it is not, the whole process is ended.
    if(!inspection.built) {
      std::fputs("Fatal: Unexpectedly unable to create reply without waiting asynchronous actions\n", stderr);
      std::abort();
    }
    // Nobody else would be addressed, or the inspection reports a follow-up, so there is nothing
    // to ask and the reply goes on as type 1.
    if(inspection.cc.isEmpty() || inspection.followUp) {
      type = 1;
    } else {
      vez::alert::request_t question;
      question.level = vez::alert::level_t::note;
      question.header = "Reply to All Recipients?";
      std::string text = "The message has multiple recipients. Would you like to reply to all of the recipients?\n\nThe additional recipients are:\n";
      // At most three recipients are named and the rest only counted: five give three lines and
      // "and 2 more.", while exactly three give no last line. This keeps the sheet small for long
      // lists.
      for(qsizetype i = 0; i < inspection.cc.size() && i < 3; ++i)
        text += "\t" + inspection.cc[i].toStdString() + "\n";
      if(inspection.cc.size() > 3)
        text += "and " + std::to_string(inspection.cc.size() - 3) + " more.";
      question.message = text;
      question.buttons = { "Reply All", "Reply", "Cancel" };
      // "Reply All" continues as type 1 and "Reply" as type 2. Neither is 0, so the second call
      // cannot come back to this question. The returned box may be null, hence the test before its
      // default button is set.
      QMessageBox* const box = vez::toolkit::show_sheet(sheet_window(), question, std::string(),
        [this, alive, messages, parameters, completion](vez::toolkit::sheet_answer_t const& answer) {
          if(alive.expired())
            return;
          if(answer.response == vez::alert::first_button)
            now_make_reply(1, messages, parameters, true, completion);
          else if(answer.response == vez::alert::first_button + 1)
            now_make_reply(2, messages, parameters, true, completion);
        });
      // "Reply" is the button the keyboard is on.
      if(box)
        for(QAbstractButton* button : box->buttons())
          if(auto* push = qobject_cast<QPushButton*>(button); push && push->text() == QLatin1String("Reply"))
            box->setDefaultButton(push);
      return;
    }
  }
  // A reply quotes only the text selected in the message viewer, when it has one.
  quote_selection_t const quoting(window_controller());
  bool merge = vez::defaults::get_bool("KsMergeReplies");
  std::optional<vez::input_event_t> const event = vez::current_event();
  // Holding the option key reverses the setting for this one command, for example on a click. Key
  // events are excepted, so a shortcut that contains option does not flip it.
  if(VezIsAlternateKeyOrMouseEvent(vez::option_key_mask, event) && event->kind != vez::input_event_t::kind_t::key)
    merge = !merge;
  KsMessageParameters const core = core_parameters(parameters);
  // The plain number is cast unchecked, so the types used by the callers must keep matching the
  // values of KsMessageType.
  auto const kind = static_cast<KsMessageType>(type);
  // The completion runs even when no message was made, so a caller waiting for it is not left
  // hanging. It does not capture this and so does not depend on the viewer still being there.
  auto opened = [completion](KsMessageRef message) {
    if(message)
      KsApplicationDelegate::shared().open_message(message);
    if(completion)
      completion();
  };
  // Merging makes one message from all the originals, and opened is passed once. Otherwise each
  // original gets its own, again from last to first, with opened and the completion in it passed
  // each time. Empty parameters are sent as null, not as an empty set.
  if(merge) {
    KsController::newMessageBasedOnBodyParts(messages, kind, parameters.empty() ? nullptr : &core, opened);
    return;
  }
  for(auto it = messages.rbegin(); it != messages.rend(); ++it)
    KsController::newMessageBasedOnBodyParts({ *it }, kind, parameters.empty() ? nullptr : &core, opened);
}

// --- forward, redirect and the rest ----------------------------------------------------------------

void KsMessageSelectionViewController::open_new(KsMessageRef const& message, completion_t const& completion)
{
  if(message)
    KsApplicationDelegate::shared().open_message(message);
  if(completion)
    completion();
}

void KsMessageSelectionViewController::forward_message(completion_t completion)
{
  std::optional<KsMessages> const messages = selected_body_parts_or_context_message();
  if(!messages) {
    if(completion)
      completion();
    return;
  }
  quote_selection_t const quoting(window_controller());
  // The whole selection goes into one message whatever KsMergeReplies says; that setting is read
  // only for replies.
  KsController::newMessageBasedOnBodyParts(*messages, KsMessageType::forward, nullptr,
    [completion](KsMessageRef message) { open_new(message, completion); });
}

void KsMessageSelectionViewController::forward_as_attachment(completion_t completion)
{
  std::optional<KsMessages> const messages = selected_body_parts_or_context_message();
  if(!messages) {
    if(completion)
      completion();
    return;
  }
  KsController::newMessageBasedOnBodyParts(*messages, KsMessageType::forwardAsAttachment, nullptr,
    [completion](KsMessageRef message) { open_new(message, completion); });
}

void KsMessageSelectionViewController::redirect_message(completion_t completion)
{
  std::optional<KsMessages> const messages = selected_body_parts_or_context_message();
  // Redirecting is limited to 19 messages, since each one becomes a message of its own and is
  // opened. With 20 or more nothing is made and only the completion runs.
  if(!messages || messages->size() >= 20) {
    if(completion)
      completion();
    return;
  }
  for(KsMessageRef const& message : *messages)
    KsController::newMessageBasedOnBodyParts({ message }, KsMessageType::redirect, nullptr,
      [completion](KsMessageRef made) { open_new(made, completion); });
}

QString KsMessageSelectionViewController::open_messages_menu_title() const
{
  return number_of_selected_body_parts() < 2 ? QStringLiteral("Open Message") : QStringLiteral("Open Messages");
}

void KsMessageSelectionViewController::open_messages()
{
  KsMessages const messages = selected_body_parts();
  // With shift held, each message is handed over on its own, from last to first; otherwise the
  // delegate gets the whole list in one call and can treat it together.
  if(VezIsAlternateKeyOrMouseEvent(vez::shift_key_mask, vez::current_event())) {
    for(auto it = messages.rbegin(); it != messages.rend(); ++it)
      KsApplicationDelegate::shared().open_message(*it);
    return;
  }
  KsApplicationDelegate::shared().open_messages(messages);
}

void KsMessageSelectionViewController::detach_message()
{
  std::optional<KsMessages> const messages = selected_body_parts_or_context_message();
  if(!messages)
    return;
  for(KsMessageRef const& message : *messages) {
    KsMessageRef const detached = KsMessageActions::detachEmbeddedMessage(*message);
    // Detaching happens in a composer as well, but the result is selected only outside one, and
    // only when the viewer belongs to a messages window.
    if(detached && !in_composer())
      if(KsMessagesWindowController* const window = messages_window_controller())
        window->select_messages({ detached });
  }
}

void KsMessageSelectionViewController::go_to_source()
{
  KsApplicationDelegate::shared().open_messages_at_source(selected_body_parts());
}

// Does not check again that the messages are scheduled for deletion; that test belongs to the
// registered command, so a direct caller has to make it.
void KsMessageSelectionViewController::cancel_deletion()
{
  KsApplicationDelegate::shared().cancel_deletion_of_messages(selected_body_parts());
}

void KsMessageSelectionViewController::show_in_file_manager()
{
  // Nothing happens without a selected message or when the message has no file path, so the file
  // manager is not opened on an empty path.
  if(KsMessageRef const message = selected_body_part())
    if(QString const path = message->filepath(); !path.isEmpty())
      vez::toolkit::show_in_file_manager(path.toStdString());
}
