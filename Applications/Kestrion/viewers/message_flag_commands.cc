/*
 * Carries out the flag, tag, read, mute and junk commands on the selected messages and builds the
 * toolbar menus that offer them. Commands are registered with the selection controller by name,
 * each with its enabling test, and are checked again when they run. Changes to keywords go through
 * change_tag, which hands a request to the messages window and names the undo step; commands that
 * need several requests wrap them in an undo group and give it a name at the end. Colours are rows
 * of one table, which the menus, the matching of the selection and the switching of flags share by
 * index.
 */
#include "message_flag_commands.h"

#include "application_delegate.h"
#include "message_selection_controller.h"
#include "messages_window_controller.h"
#include "tags_editor.h"

#include <model/message.h>
#include <model/message_actions.h>
#include <model/tag_list.h>

#include <toolkit/application_window.h>
#include <toolkit/outside_text.h>
#include <toolkit/toolbar_controller.h>

#include <foundation/plist.h>
#include <foundation/user_defaults.h>

#include <QtGui/QAction>
#include <QtGui/QIcon>
#include <QtWidgets/QMenu>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <optional>
#include <string>

namespace {

// The literal holds one backslash: "\Flagged" and "\Seen" are the system flags of IMAP, the others
// below are plain keywords.
QString const kw_flagged = QStringLiteral("\\Flagged");
QString const kw_seen = QStringLiteral("\\Seen");
QString const kw_muted = QStringLiteral("$Muted");
QString const kw_junk = QStringLiteral("$Junk");
QString const kw_not_junk = QStringLiteral("$NotJunk");
// The three bits together are the colour of a flagged message, bit 0 counting 1, bit 1 counting 2
// and bit 2 counting 4. The sum is the row in KsColoredFlags(): bits 0 and 2 give 5, Purple.
QString const kw_bit0 = QStringLiteral("$MailFlagBit0");
QString const kw_bit1 = QStringLiteral("$MailFlagBit1");
QString const kw_bit2 = QStringLiteral("$MailFlagBit2");

// Names in the user's stored defaults: a different spelling would leave the choices already stored
// unread.
char const toggle_tag_list_key[] = "KsToggleTagList";
char const toggle_tag_default_key[] = "KsToggleTagDefaultValue";
char const toggle_flag_default_key[] = "KsToggleFlagDefaultValue";

// The selection controller of the messages window that shows the widget.
KsMessageSelectionViewController* selection_of_window_showing(QWidget* widget)
{
  // The widget may be nested at any depth, such as a toolbar's menu parent; windows are compared
  // by their top-level widget.
  QWidget* const top = widget ? widget->window() : nullptr;
  for(KsWindowController* controller : KsWindowController::open_controllers())
    if(auto* const window = dynamic_cast<KsMessagesWindowController*>(controller); window && window->window() == top)
      return window->main_selection_controller();
  // Not a messages window, so callers must expect null.
  return nullptr;
}

// The value of the toolbar segment that sent the command, else the one the
// item remembers.
std::optional<std::string> toolbar_value(KsMessageSelectionViewController& owner, char const* remembered_key)
{
  // A segment that is sending right now wins over the remembered choice. Without a window or a
  // toolbar, as when a key or menu runs the command, the stored value decides; it may be absent
  // too.
  if(KsWindowController* const window = owner.window_controller())
    if(VezToolbarController* const toolbar = window->toolbar_controller(); toolbar && toolbar->sending_value())
      return toolbar->sending_value();
  return vez::defaults::get_string(remembered_key);
}

// The colour row a remembered value names (a stored default, so any text);
// -1 when it names none.
int flag_row_of(std::string const& value)
{
  // Exactly one digit below the separator's row passes: "3" gives 3, while "", "12" and "x" give
  // -1. The result can therefore index the colour rows without a further check.
  if(value.size() != 1 || value[0] < '0' || value[0] >= char('0' + KsSeparatorFlagRow))
    return -1;
  return value[0] - '0';
}

QStringList toolbar_tag_list()
{
  // The stored order is kept, since toolbar_toggle_tag_segment finds a tag by its position in this
  // list.
  QStringList result;
  // Entries that are no text (a hand-edited file) are left out.
  for(plist::any_t const& value : get_cf_preferences_array(toggle_tag_list_key))
    if(std::string const keyword = plist::get<std::string>(value); !keyword.empty())
      result.push_back(QString::fromStdString(keyword));
  return result;
}

} // namespace

// One row for each entry of the flag menu, in menu order. `set` holds the keywords a message of
// that colour has and `clear` those it must lack, so that a change from one colour to another
// leaves no bit behind. The row without a title is the separator, and the last row clears the
// flag. Stored values and flag_image_for_value use the index, so inserting or moving a row changes
// what they mean.
std::vector<KsColoredFlag> const& KsColoredFlags()
{
  static std::vector<KsColoredFlag> const rows{
    { QStringLiteral("Red"), { kw_flagged }, { kw_bit0, kw_bit1, kw_bit2 } },
    { QStringLiteral("Orange"), { kw_flagged, kw_bit0 }, { kw_bit1, kw_bit2 } },
    { QStringLiteral("Yellow"), { kw_flagged, kw_bit1 }, { kw_bit0, kw_bit2 } },
    { QStringLiteral("Green"), { kw_flagged, kw_bit0, kw_bit1 }, { kw_bit2 } },
    { QStringLiteral("Blue"), { kw_flagged, kw_bit2 }, { kw_bit0, kw_bit1 } },
    { QStringLiteral("Purple"), { kw_flagged, kw_bit0, kw_bit2 }, { kw_bit1 } },
    { QStringLiteral("Gray"), { kw_flagged, kw_bit1, kw_bit2 }, { kw_bit0 } },
    { QString(), {}, {} },
    { QStringLiteral("Clear Flag"), {}, { kw_flagged, kw_bit0, kw_bit1, kw_bit2 } },
  };
  return rows;
}

// Keeps a reference to the owner, and the commands registered here capture this object: neither
// may be used after the other is gone.
KsMessageFlagCommands::KsMessageFlagCommands(KsMessageSelectionViewController& owner) : _owner(owner)
{
  register_commands();
}

void KsMessageFlagCommands::register_commands()
{
  // The braces of each command hold, in this order, the action, the enabling test, the title and
  // the check state; an empty one leaves that part out.
  auto flag_capable = [this] { return can_toggle_flag(); };
  auto state_capable = [this] { return can_toggle_read_state(); };
  _owner.register_command("toggleFlag:", { [this] { toggle_flag(); }, flag_capable, [this] { return toggle_flag_menu_title(); }, {} });
  _owner.register_command("clearFlag:", { [this] { clear_flag(); }, [this] { return can_clear_flag(); }, {}, {} });
  _owner.register_command("clearTags:", { [this] { clear_tags(); }, [this] { return can_clear_tags(); }, {}, {} });
  _owner.register_command("toggleReadState:",
    { [this] { toggle_read_state(); }, state_capable, [this] { return toggle_read_state_menu_title(); }, {} });
  _owner.register_command("markAsRead:", { [this] { mark_as_read(); }, [this] { return can_mark_as_read(); }, {}, {} });
  _owner.register_command("markAsUnread:", { [this] { mark_as_unread(); }, [this] { return can_mark_as_unread(); }, {}, {} });
  _owner.register_command("toggleMuteState:",
    { [this] { toggle_mute_state(); }, state_capable, [this] { return toggle_mute_state_menu_title(); }, {} });
  _owner.register_command("markAsJunk:", { [this] { mark_as_junk(); }, state_capable, {}, [this] { return mark_as_junk_state() ? 1 : 0; } });
  _owner.register_command("markAsNotJunk:",
    { [this] { mark_as_not_junk(); }, state_capable, {}, [this] { return mark_as_not_junk_state() ? 1 : 0; } });
  _owner.register_command("recomputeSpamSieveScore:", { [this] { recompute_spam_score(); }, [this] { return can_score(); }, {}, {} });
  _owner.register_command("evaluateWithSpamSieve:", { [this] { evaluate_with_spam_filter(); }, [this] { return can_score(); }, {}, {} });
  _owner.register_command("toolbarToggleFlag:", { [this] {
    std::optional<std::string> const value = toolbar_value(_owner, toggle_flag_default_key);
    // No value, or one that names no colour, becomes -1, which toolbar_toggle_flag takes as the
    // plain toggle.
    toolbar_toggle_flag(value ? flag_row_of(*value) : -1);
  }, flag_capable, {}, {} });
  _owner.register_command("toolbarToggleTag:", { [this] {
    // A missing value becomes the empty keyword, which opens the tags editor instead of changing a
    // tag. Passing true keeps the remembered tag as it is.
    toolbar_toggle_tag(QString::fromStdString(toolbar_value(_owner, toggle_tag_default_key).value_or(std::string())), true);
  }, flag_capable, {}, {} });
  _owner.register_command("orderToFrontTagsPane:", { [this] { order_to_front_tags_pane(); }, {}, {}, {} });
  // The message file cannot be read again on this platform's store: the
  // command is there for menus that name it and is never enabled.
  _owner.register_command("reparse:", { [] {}, [] { return false; }, {}, {} });
}

// --- enabling -----------------------------------------------------------------------------

bool KsMessageFlagCommands::flag_capable() const
{
  // Looks at the selected messages alone, without the children of collapsed threads, and refuses a
  // selection that contains a part inside a message. An explicit count is needed because a test
  // over "all" does not rule out an empty selection.
  return _owner.number_of_selected_body_parts() > 0 &&
         _owner.all_selected_messages(false, [](KsMessage const& message) { return message.isRootBodyPart(); });
}

bool KsMessageFlagCommands::state_capable() const
{
  // Stricter than flag_capable: the children of collapsed threads must be whole messages too,
  // because the read and junk commands change them along with the selection.
  return _owner.number_of_selected_body_parts() > 0 &&
         _owner.all_selected_messages(true, [](KsMessage const& message) { return message.isRootBodyPart(); });
}

bool KsMessageFlagCommands::can_toggle_flag() const { return flag_capable(); }
bool KsMessageFlagCommands::can_toggle_read_state() const { return state_capable(); }

bool KsMessageFlagCommands::can_clear_flag() const
{
  // One flagged message among many is enough; the command is off when there is nothing to clear.
  return flag_capable() && !_owner.all_selected_messages(false, [](KsMessage const& message) { return message.noFlag(); });
}

bool KsMessageFlagCommands::can_clear_tags() const
{
  return flag_capable() && !_owner.all_selected_messages(false, [](KsMessage const& message) { return message.hasNoTags(); });
}

bool KsMessageFlagCommands::can_mark_as_read() const
{
  // Unlike the toggle, this does not ask for root body parts. A selection with both read and
  // unread messages enables this command and can_mark_as_unread together.
  return _owner.number_of_selected_body_parts() > 0 &&
         !_owner.all_selected_messages(true, [](KsMessage const& message) { return message.readState(); });
}

bool KsMessageFlagCommands::can_mark_as_unread() const
{
  return _owner.number_of_selected_body_parts() > 0 &&
         !_owner.all_selected_messages(true, [](KsMessage const& message) { return message.unreadState(); });
}

bool KsMessageFlagCommands::can_score() const
{
  return state_capable() && KsSpamScoring::isAvailable();
}

bool KsMessageFlagCommands::all_have(QString const& keyword, bool including_unexpanded_children) const
{
  return _owner.all_selected_messages(including_unexpanded_children, [&](KsMessage const& message) { return message.hasTag(keyword); });
}

// Not the opposite of all_have: when some messages have the keyword and others lack it, both
// answer false.
bool KsMessageFlagCommands::none_has(QString const& keyword, bool including_unexpanded_children) const
{
  return _owner.all_selected_messages(including_unexpanded_children, [&](KsMessage const& message) { return message.hasNotTag(keyword); });
}

// Whether the whole selection shows this one colour. With one red and one orange message, Red
// fails because bit 0 is present somewhere and Orange fails because bit 0 is not present
// everywhere, so mixed colours match no colour row.
bool KsMessageFlagCommands::row_matches(int row, bool including_unexpanded_children) const
{
  std::vector<KsColoredFlag> const& rows = KsColoredFlags();
  if(row < 0 || static_cast<size_t>(row) >= rows.size())
    return false;
  // The separator row has two empty lists and would match any selection; callers have to stop
  // before it or skip it.
  for(QString const& keyword : rows[row].set)
    if(!all_have(keyword, including_unexpanded_children))
      return false;
  for(QString const& keyword : rows[row].clear)
    if(!none_has(keyword, including_unexpanded_children))
      return false;
  return true;
}

// Uses the same test as toggle_flag, so title and effect agree: a partly flagged selection reads
// "Mark", and the command then flags the rest.
QString KsMessageFlagCommands::toggle_flag_menu_title() const
{
  return all_have(kw_flagged, false) ? QStringLiteral("Unmark") : QStringLiteral("Mark");
}

QString KsMessageFlagCommands::toggle_read_state_menu_title() const
{
  return all_have(kw_seen, true) ? QStringLiteral("Mark as Unread") : QStringLiteral("Mark as Read");
}

QString KsMessageFlagCommands::toggle_mute_state_menu_title() const
{
  return _owner.all_selected_messages(false, [](KsMessage const& message) { return message.isMuted(); }) ? QStringLiteral("Unmute")
                                                                                                       : QStringLiteral("Mute");
}

// On only over a selection: with none, every message of it has the mark, and
// the disabled item would show the mailbox's messages as marked.
bool KsMessageFlagCommands::mark_as_junk_state() const { return all_selected_have(kw_junk); }
bool KsMessageFlagCommands::mark_as_not_junk_state() const { return all_selected_have(kw_not_junk); }

bool KsMessageFlagCommands::all_selected_have(QString const& keyword) const
{
  return _owner.number_of_selected_body_parts() > 0 && all_have(keyword, true);
}

// --- requests and undo names -----------------------------------------------------------

void KsMessageFlagCommands::set_undo_name(QString const& name)
{
  if(KsMessagesWindowController* const window = _owner.messages_window_controller())
    window->undo_manager().setActionName(name);
}

// Pairs with end_group: nothing between the two may return early, or the undo group stays open.
// Without a messages window both do nothing.
void KsMessageFlagCommands::begin_group()
{
  if(KsMessagesWindowController* const window = _owner.messages_window_controller())
    window->undo_manager().beginUndoGrouping();
}

void KsMessageFlagCommands::end_group(QString const& name)
{
  if(KsMessagesWindowController* const window = _owner.messages_window_controller()) {
    // Named after the group is closed, since the change_tag calls inside have each set their own
    // name, such as "Untag as $MailFlagBit1".
    window->undo_manager().endUndoGrouping();
    window->undo_manager().setActionName(name);
  }
}

// The one way out for keyword changes of this class. An empty keyword is ignored. Without a
// messages window there is no undo manager and nobody to carry out the request, so the change is
// dropped with a line on stderr.
void KsMessageFlagCommands::change_tag(QString const& keyword, KsMessages const& messages, bool enable)
{
  if(keyword.isEmpty())
    return;
  KsMessagesWindowController* const window = _owner.messages_window_controller();
  if(!window) {
    std::fprintf(stderr, "Warning: No messages window to change '%s' of %zu messages in\n", keyword.toUtf8().constData(), messages.size());
    return;
  }
  window->change_tag({ keyword, messages, enable });
  window->undo_manager().setActionName((enable ? QStringLiteral("Tag as %1") : QStringLiteral("Untag as %1")).arg(keyword));
}

// Takes the selected messages without the children of collapsed threads; commands that should
// reach those pass their own list to the other overload.
void KsMessageFlagCommands::change_tag(QString const& keyword, bool enable)
{
  change_tag(keyword, _owner.selected_body_parts(), enable);
}

// --- tags ---------------------------------------------------------------------------------

void KsMessageFlagCommands::toggle_tag(QString const& keyword)
{
  if(keyword.isEmpty() || !flag_capable())
    return;
  // Only a tag that the whole selection has is removed. If two of three messages have it, the
  // third gets it, and a second toggle then removes it from all three.
  change_tag(keyword, !all_have(keyword, false));
}

void KsMessageFlagCommands::internal_set_tag(QString const& keyword)
{
  if(flag_capable())
    change_tag(keyword, true);
}

void KsMessageFlagCommands::remove_tag(QString const& keyword)
{
  if(flag_capable())
    change_tag(keyword, false);
}

void KsMessageFlagCommands::toolbar_toggle_tag(QString const& keyword, bool from_toolbar)
{
  // No tag to toggle means the user is to choose one, so the window's tags editor is toggled
  // instead.
  if(keyword.isEmpty()) {
    if(KsMessagesWindowController* const window = _owner.messages_window_controller())
      window->perform("toggleTagsEditor:");
    return;
  }
  toggle_tag(keyword);
  // A tag chosen in the menu becomes the one the toolbar button repeats, read back through
  // toolbar_value. A press on the toolbar itself leaves that choice alone.
  if(!from_toolbar)
    vez::defaults::set(toggle_tag_default_key, keyword.toStdString());
}

void KsMessageFlagCommands::toolbar_toggle_tag_segment(int segment)
{
  QStringList const list = toolbar_tag_list();
  // A segment outside the list, for example one whose tag was since taken out of the toolbar,
  // gives the empty keyword and so opens the tags editor.
  toolbar_toggle_tag(segment >= 0 && segment < list.size() ? list[segment] : QString(), true);
}

void KsMessageFlagCommands::clear_tags()
{
  if(!can_clear_tags())
    return;
  begin_group();
  // Walks the configured tags, so keywords of a message that are not in the tag list stay on it.
  // Tags nobody has are skipped to avoid empty requests, and the group turns the rest into a
  // single undo step.
  for(KsTag const& tag : KsTagList::tags())
    if(!none_has(tag.serverKeyword, true))
      change_tag(tag.serverKeyword, false);
  end_group(QStringLiteral("Clear Tags"));
}

// Needs no selection and no object: it edits the stored list alone. A new tag goes to the end, so
// the positions of the existing segments stay as they are; removing takes out repeated entries as
// well.
void KsMessageFlagCommands::toggle_display_tag(QString const& keyword)
{
  QStringList list = toolbar_tag_list();
  if(list.contains(keyword))
    list.removeAll(keyword);
  else
    list.push_back(keyword);
  plist::array_t stored;
  for(QString const& entry : list)
    stored.emplace_back(entry.toStdString());
  // Writes the list as it was read, so entries that toolbar_tag_list left out are gone from the
  // defaults after this.
  vez::defaults::set(toggle_tag_list_key, stored);
}

void KsMessageFlagCommands::order_to_front_tags_pane()
{
  KsApplicationDelegate::shared().show_preferences_pane(QStringLiteral("Tags"));
}

// --- flags --------------------------------------------------------------------------------

void KsMessageFlagCommands::toggle_flag()
{
  if(!flag_capable())
    return;
  // Kept from before the request, because the undo name must tell which way the toggle went, not
  // what the messages look like afterwards.
  bool const all_flagged = all_have(kw_flagged, false);
  change_tag(kw_flagged, !all_flagged);
  set_undo_name(all_flagged ? QStringLiteral("Unmark") : QStringLiteral("Mark"));
}

void KsMessageFlagCommands::clear_flag()
{
  if(!can_clear_flag())
    return;
  change_tag(kw_flagged, false);
  set_undo_name(QStringLiteral("Unmark"));
}

// Does not test the selection itself; both callers check flag_capable first.
void KsMessageFlagCommands::switch_colored_flag(int row, bool enable)
{
  std::vector<KsColoredFlag> const& rows = KsColoredFlags();
  if(row < 0 || static_cast<size_t>(row) >= rows.size())
    return;
  begin_group();
  if(enable) {
    // Orange, row 1, sends four requests: "\Flagged" and bit 0 on, then bits 1 and 2 off. The
    // group makes them one step, so undo does not stop at a colour in between.
    for(QString const& keyword : rows[row].set)
      change_tag(keyword, true);
    for(QString const& keyword : rows[row].clear)
      change_tag(keyword, false);
  } else {
    // Each colour row needs "\Flagged", so without it the messages match none of them, whatever
    // their bits.
    change_tag(kw_flagged, false);
  }
  end_group(enable ? QStringLiteral("Add Flag") : QStringLiteral("Remove Flag"));
}

// `item_on` is the state shown when the menu was filled, so a checked colour is taken away and an
// unchecked one is put on.
void KsMessageFlagCommands::toolbar_menu_toggle_flag(int row, bool item_on)
{
  if(!flag_capable())
    return;
  switch_colored_flag(row, !item_on);
  vez::defaults::set(toggle_flag_default_key, plist::any_t(int32_t(row)));
}

void KsMessageFlagCommands::toolbar_toggle_flag(int color)
{
  if(!flag_capable())
    return;
  // Finds the colour the whole selection shows; with mixed or missing flags the loop ends on the
  // separator's row, which no colour of a toolbar value equals. For color 1, an orange selection
  // loses its flag, while a red, mixed or unflagged one becomes orange.
  int row = 0;
  while(row < KsSeparatorFlagRow && !row_matches(row, false))
    ++row;
  if(color < 0)
    toggle_flag();
  else if(row == color)
    switch_colored_flag(color, false);
  else
    switch_colored_flag(color, true);
}

// --- read, mute, kw_junk ----------------------------------------------------------------------

void KsMessageFlagCommands::toggle_read_state()
{
  if(!state_capable())
    return;
  // Decided with the children of collapsed threads, the same messages that are changed: one unread
  // reply hidden under a read message makes the toggle mark everything as read.
  bool const all_read = all_have(kw_seen, true);
  change_tag(kw_seen, _owner.selected_body_parts_including_unexpanded_children(), !all_read);
  set_undo_name(all_read ? QStringLiteral("Mark as Unread") : QStringLiteral("Mark as Read"));
}

void KsMessageFlagCommands::mark_as_read()
{
  if(!can_mark_as_read())
    return;
  change_tag(kw_seen, _owner.selected_body_parts_including_unexpanded_children(), true);
  set_undo_name(QStringLiteral("Mark as Read"));
}

void KsMessageFlagCommands::mark_as_unread()
{
  if(!can_mark_as_unread())
    return;
  change_tag(kw_seen, _owner.selected_body_parts_including_unexpanded_children(), false);
  set_undo_name(QStringLiteral("Mark as Unread"));
}

void KsMessageFlagCommands::toggle_mute_state()
{
  if(!state_capable())
    return;
  // Decided on the selected messages, although the change below reaches their whole subthreads.
  bool const all_muted = _owner.all_selected_messages(false, [](KsMessage const& message) { return message.isMuted(); });
  KsMessages const messages = KsApplicationDelegate::shared().messages_in_subthreads_of_messages(_owner.selected_body_parts());
  begin_group();
  change_tag(kw_muted, messages, !all_muted);
  // Muting also marks the subthreads as read. Unmuting does not make them unread again; undoing
  // the mute does take back both, as they share a group.
  if(!all_muted)
    change_tag(kw_seen, messages, true);
  end_group(all_muted ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
}

// Shared by both verdicts. `only` narrows the change to one message; null means the selection with
// the children of collapsed threads. Whether the keyword is set or removed is decided on the
// selection in either case.
void KsMessageFlagCommands::mark_junk_keyword(QString const& keyword, KsMessageRef const& only, QString const& marking,
  QString const& unmarking)
{
  if(!state_capable())
    return;
  KsMessages const selection = _owner.selected_body_parts_including_unexpanded_children();
  KsMessages const messages = only ? KsMessages{ only } : selection;
  // A move under way gives and takes verdicts as its slices reach the
  // messages; the user's verdict comes after that move. Decided on the
  // keywords the move had not yet changed, the drops below missed the
  // verdicts it was about to give (and the core then dropped them out of
  // the undo's reach). The messages are those the user chose: the move's
  // end takes its messages out of the selection.
  if(KsMessagesWindowController* const window = _owner.messages_window_controller())
    window->finish_moving_messages();
  // A message without the keyword, or a null entry, is enough to set it; the verdict is withdrawn
  // only when the whole selection already has it.
  bool const enable =
    !std::all_of(selection.begin(), selection.end(), [&](KsMessageRef const& message) { return message && message->hasTag(keyword); });
  // The core keeps the kw_junk keywords consistent and drops the opposite
  // verdict (and "$Phishing" with "$Junk") by itself. Those drops go out as
  // requests of their own first, so that undo puts them back too.
  QStringList dropped;
  // The names without "$", and "$NonJunk", are other spellings of the same verdicts that a message
  // may carry. Withdrawing "not junk" drops nothing else.
  if(enable && keyword == kw_junk)
    dropped = { kw_not_junk, QStringLiteral("NotJunk"), QStringLiteral("$NonJunk"), QStringLiteral("NonJunk") };
  else if(enable && keyword == kw_not_junk)
    dropped = { kw_junk, QStringLiteral("Junk") };
  else if(!enable && keyword == kw_junk)
    dropped = { QStringLiteral("$Phishing") };
  begin_group();
  for(QString const& other : dropped) {
    // Asks only for messages that have the other keyword. Marking three messages as junk, one of
    // them "$NotJunk", sends "$NotJunk" off for that one and then "$Junk" on for three, as one
    // undo step.
    KsMessages having;
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(having),
      [&](KsMessageRef const& message) { return message && message->hasTag(other); });
    if(!having.empty())
      change_tag(other, having, false);
  }
  change_tag(keyword, messages, enable);
  end_group(enable ? marking : unmarking);
}

void KsMessageFlagCommands::mark_as_junk(KsMessageRef const& only)
{
  mark_junk_keyword(kw_junk, only, QStringLiteral("Mark as Junk"), QStringLiteral("Do Not Mark as Junk"));
}

void KsMessageFlagCommands::mark_as_not_junk(KsMessageRef const& only)
{
  mark_junk_keyword(kw_not_junk, only, QStringLiteral("Mark as Not Junk"), QStringLiteral("Do Not Mark as Not Junk"));
}

// Differs from evaluate_with_spam_filter in the last argument alone; both pass ids, and both
// include the children of collapsed threads.
void KsMessageFlagCommands::recompute_spam_score()
{
  if(can_score())
    KsSpamScoring::evaluate(_owner.selected_body_part_ids_including_unexpanded_children(), false);
}

void KsMessageFlagCommands::evaluate_with_spam_filter()
{
  if(can_score())
    KsSpamScoring::evaluate(_owner.selected_body_part_ids_including_unexpanded_children(), true);
}

// --- menus --------------------------------------------------------------------------------

void KsMessageFlagCommands::update_menu_for_flag_selection(QMenu& menu)
{
  menu.clear();
  QAction* const toggle = menu.addAction(toggle_flag_menu_title(), [this] { toggle_flag(); });
  toggle->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
  toggle->setEnabled(can_toggle_flag());
  menu.addSeparator();
  std::vector<KsColoredFlag> const& rows = KsColoredFlags();
  for(int row = 0; row < static_cast<int>(rows.size()); ++row) {
    // The row without a title must be skipped before row_matches is asked, as it would match
    // anything.
    if(rows[row].title.isEmpty()) {
      menu.addSeparator();
      continue;
    }
    QAction* const item = menu.addAction(rows[row].title);
    item->setData(row);
    if(row < KsSeparatorFlagRow) {
      if(QIcon const icon = KsApplicationDelegate::shared().flag_image_for_value(row); !icon.isNull())
        item->setIcon(icon);
    }
    // Among the rows with a title only "Clear Flag" sets nothing; it is a plain command without a
    // check mark.
    if(rows[row].set.isEmpty()) {
      item->setEnabled(can_clear_flag());
      QObject::connect(item, &QAction::triggered, [this] { clear_flag(); });
    } else {
      item->setCheckable(true);
      // Counts the children of collapsed threads: a red message over an unflagged hidden reply
      // shows no check mark.
      bool const on = row_matches(row, true);
      item->setChecked(on);
      item->setEnabled(can_toggle_flag());
      // Captures `on` instead of asking the item: Qt flips a checkable item before it emits
      // triggered, so isChecked() would already give the new state.
      QObject::connect(item, &QAction::triggered, [this, row, on] { toolbar_menu_toggle_flag(row, on); });
    }
  }
}

// Serves both the list of tags to set and the list of tags to show in the toolbar. `checked` is
// called at once, while `action` runs when the user picks an item.
void KsMessageFlagCommands::add_tags_to_menu(QMenu& menu, std::function<void(QString const&)> const& action,
  std::function<bool(QString const&)> const& checked)
{
  for(KsTag const& tag : KsTagList::tags()) {
    QString const title = tag.shortDisplayName.isEmpty() ? tag.displayName : tag.shortDisplayName + QLatin1Char(' ') + tag.displayName;
    QAction* const item = menu.addAction(vez::toolkit::menu_item_text(title));
    item->setData(tag.serverKeyword);
    item->setCheckable(true);
    item->setChecked(checked(tag.serverKeyword));
    // Copied, as is `action` in the capture: the loop's reference and the parameter are gone by
    // the time the item is triggered.
    QString const keyword = tag.serverKeyword;
    QObject::connect(item, &QAction::triggered, [action, keyword] { action(keyword); });
  }
}

void KsMessageFlagCommands::update_menu_for_tag_selection(QMenu& menu)
{
  menu.clear();
  bool const capable = flag_capable();
  size_t const before = static_cast<size_t>(menu.actions().size());
  // The count keeps check marks off when nothing is selected, where a test over "all" could
  // otherwise hold.
  add_tags_to_menu(menu, [this](QString const& keyword) { toolbar_toggle_tag(keyword, false); },
    [this](QString const& keyword) { return _owner.number_of_selected_body_parts() > 0 && all_have(keyword, true); });
  // Has to run before the items below are added: it would otherwise overwrite their enabling, and
  // the toolbar list and the preferences must stay usable without a selection.
  for(size_t index = before; index < static_cast<size_t>(menu.actions().size()); ++index)
    menu.actions()[static_cast<int>(index)]->setEnabled(capable);
  menu.addSeparator();

  QMenu* const display = menu.addMenu(QStringLiteral("Display in Toolbar"));
  QStringList const shown = toolbar_tag_list();
  // Works on the stored list, so these items stay enabled whatever is selected.
  add_tags_to_menu(*display, [](QString const& keyword) { toggle_display_tag(keyword); },
    [shown](QString const& keyword) { return shown.contains(keyword); });
  // With no tags configured the submenu would be empty; the item leads to the pane where tags are
  // made.
  if(display->isEmpty())
    display->addAction(QStringLiteral("No Tags Configured..."), [this] { order_to_front_tags_pane(); });

  QAction* const edit = menu.addAction(QStringLiteral("Edit Tags"), [this] {
    if(KsMessagesWindowController* const window = _owner.messages_window_controller())
      window->perform("toggleTagsEditor:");
  });
  KsMessagesWindowController* const window = _owner.messages_window_controller();
  // The editor answers the toggle even when it cannot open (it beeps); the
  // item is enabled only when it can.
  VezCommandTarget* const target = window ? window->target_for("toggleTagsEditor:") : nullptr;
  // A target of another class cannot be asked, so its presence alone enables the item; a null
  // target fails the cast and disables it.
  if(auto* const editor = dynamic_cast<KsTagsEditorController*>(target))
    edit->setEnabled(editor->can_toggle_tags_editor());
  else
    edit->setEnabled(target != nullptr);
  QAction* const clear = menu.addAction(QStringLiteral("Clear Tags"), [this] { clear_tags(); });
  clear->setEnabled(can_clear_tags());
  menu.addSeparator();
  menu.addAction(QStringLiteral("Tags Preferences..."), [this] { order_to_front_tags_pane(); });
}

// Makes the helpers known to the toolbar under the names its items use. They hold no controller:
// the window is looked up from the menu's parent each time, so windows may come and go. A menu
// outside a messages window is left as it is.
void KsRegisterFlagToolbarHelpers()
{
  VezRegisterToolbarMenuFiller("updateMenuForFlagSelection:", [](QMenu* menu) {
    if(KsMessageSelectionViewController* const selection = selection_of_window_showing(menu->parentWidget()))
      selection->flag_commands().update_menu_for_flag_selection(*menu);
  });
  VezRegisterToolbarMenuFiller("updateMenuForTagSelection:", [](QMenu* menu) {
    if(KsMessageSelectionViewController* const selection = selection_of_window_showing(menu->parentWidget()))
      selection->flag_commands().update_menu_for_tag_selection(*menu);
  });
  VezRegisterToolbarImageFormatter("flagImageForValue:", [](std::string const& value) {
    // A stored or configured value may be any text; one that names no colour gives an empty icon
    // instead of an index out of range.
    int const row = flag_row_of(value);
    return row >= 0 ? KsApplicationDelegate::shared().flag_image_for_value(row) : QIcon();
  });
  VezRegisterToolbarTitleFormatter("tagNameForValue:", [](std::string const& value) {
    return value.empty() ? QString() : KsTagList::nameForKeyword(QString::fromStdString(value));
  });
}
