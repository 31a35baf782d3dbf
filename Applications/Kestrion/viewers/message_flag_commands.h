#pragma once
// The commands of a message-selecting viewer that change flags and keywords
// of its selection: the plain flag and the seven coloured flags, user tags,
// read and unread, mute, junk and not junk, and scoring by the outside spam
// filter; and the flag and tag menus that menus and toolbar items show.
//
// Nothing here changes a flag itself: every change is one tag-change
// request to the window's messages window controller, which applies it
// through the core and registers its undo; these commands then name the
// undo step ("Mark", "Tag as Work", "Mute"). Several requests of one
// command are one undo step.
//
// A junk verdict is a keyword change like any other; the core teaches it to
// the spam filter (and only the core does). Scoring asks the core's filter
// client, and is offered only while that client can be reached.
//
// Owned by its viewer, which it must not outlive. Main thread only; each
// command has sent all its requests when it returns.
#include <model/ids.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <vector>

class KsMessageSelectionViewController;
class QIcon;
class QMenu;

// One row of the flag menu: what a colour sets and clears. The colour is
// coded in three keyword bits ("$MailFlagBit0" 1, "$MailFlagBit1" 2,
// "$MailFlagBit2" 4) beside "\Flagged".
struct KsColoredFlag {
  QString title;  // empty: a separator
  QStringList set;
  QStringList clear;
};
// The nine rows: seven colours, a separator, "Clear Flag".
std::vector<KsColoredFlag> const& KsColoredFlags();
inline constexpr int KsClearFlagRow = 8;
inline constexpr int KsSeparatorFlagRow = 7;

// Registers with the toolbar what its flag and tag items name: the menus
// they open, the flag picture and the tag title of the remembered value.
// Once, before the first window builds its toolbar.
void KsRegisterFlagToolbarHelpers();

class KsMessageFlagCommands {
public:
  // Registers the commands without arguments on the viewer.
  explicit KsMessageFlagCommands(KsMessageSelectionViewController& owner);
  KsMessageFlagCommands(KsMessageFlagCommands const&) = delete;
  KsMessageFlagCommands& operator=(KsMessageFlagCommands const&) = delete;

  // --- requests ----------------------------------------------------------------
  // One request to the window; nothing for an empty keyword. Names the undo
  // step "Tag as <keyword>" or "Untag as <keyword>".
  void change_tag(QString const& keyword, KsMessages const& messages, bool enable);
  void change_tag(QString const& keyword, bool enable);

  // --- commands ------------------------------------------------------------------
  void toggle_tag(QString const& keyword);
  void internal_set_tag(QString const& keyword);
  void remove_tag(QString const& keyword);
  void toggle_flag();
  void clear_flag();
  // A colour row of the flag menu; `item_on` is the item's state when chosen.
  void toolbar_menu_toggle_flag(int row, bool item_on);
  // The toolbar's flag button of a colour (-1: a button without colour).
  void toolbar_toggle_flag(int color);
  // A tag menu's item (its keyword) or, with `from_toolbar`, a toolbar tag
  // control; an empty keyword opens the tags editor.
  void toolbar_toggle_tag(QString const& keyword, bool from_toolbar);
  // The toolbar's tag control by segment: segment i toggles the i-th tag of
  // "KsToggleTagList"; none, or one past the list, opens the tags editor.
  void toolbar_toggle_tag_segment(int segment);
  void clear_tags();
  // Adds the keyword to the toolbar's tag list, or removes it when present.
  static void toggle_display_tag(QString const& keyword);
  void order_to_front_tags_pane();
  void toggle_read_state();
  void mark_as_read();
  void mark_as_unread();
  void toggle_mute_state();
  // With a message, only that message (a junk button inside its view).
  void mark_as_junk(KsMessageRef const& only = {});
  void mark_as_not_junk(KsMessageRef const& only = {});
  void recompute_spam_score();
  void evaluate_with_spam_filter();
  // Sets a colour row's keywords and clears its others ("Add Flag"), or
  // clears only "\Flagged" ("Remove Flag"; the colour bits stay).
  void switch_colored_flag(int row, bool enable);

  // --- enabling, titles and states -------------------------------------------------
  bool can_toggle_flag() const;       // flag-capable
  bool can_toggle_read_state() const; // state-capable
  bool can_clear_flag() const;
  bool can_clear_tags() const;
  bool can_mark_as_read() const;
  bool can_mark_as_unread() const;
  bool can_score() const;
  QString toggle_flag_menu_title() const;
  QString toggle_read_state_menu_title() const;
  QString toggle_mute_state_menu_title() const;
  bool mark_as_junk_state() const;
  bool mark_as_not_junk_state() const;
  // Whether every selected message has the row's "Set" keywords and none
  // of its "Clear" ones (the separator row matches any selection).
  bool row_matches(int row, bool including_unexpanded_children) const;

  // --- menus ------------------------------------------------------------------------
  // Rebuild the menu from scratch for the current selection.
  void update_menu_for_flag_selection(QMenu& menu);
  void update_menu_for_tag_selection(QMenu& menu);
  // One item per tag of the tag list, in order, running `action` with the
  // tag's keyword; checked when `checked` answers true for it.
  void add_tags_to_menu(QMenu& menu, std::function<void(QString const&)> const& action,
    std::function<bool(QString const&)> const& checked);

private:
  void register_commands();
  bool flag_capable() const;
  bool state_capable() const;
  bool all_have(QString const& keyword, bool including_unexpanded_children) const;
  // Some message is selected and every selected one (with hidden children) has the keyword.
  bool all_selected_have(QString const& keyword) const;
  bool none_has(QString const& keyword, bool including_unexpanded_children) const;
  void set_undo_name(QString const& name);
  void begin_group();
  void end_group(QString const& name);
  void mark_junk_keyword(QString const& keyword, KsMessageRef const& only, QString const& marking, QString const& unmarking);

  KsMessageSelectionViewController& _owner;
};
