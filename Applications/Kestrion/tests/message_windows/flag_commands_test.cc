// The flag, tag, read, mute and junk commands of a messages window over the
// temporary store: what each leaves on the messages, the name of its undo
// step, and that undo and redo bring back exactly the states before and
// after. Junk verdicts reach the spam filter only through the core's
// client, and the scoring commands follow that client's availability.
#include "window_fixture.h"

#include "../../../../Frameworks/controller/tests/recording_spam_filter.h"

#include <viewers/message_flag_commands.h>
#include <viewers/message_selection_controller.h>

#include <model/tag_list.h>

#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <controller/spam_filter_client.h>
#include <query/tags_manager.h>

#include <foundation/no_header_value.h>

#include <QtWidgets/QMenu>

#include <gmock/gmock.h>

#include <set>
#include <sstream>

namespace ks::test {
namespace {

using flags_t = std::set<std::string>;

flags_t flag_words(std::string const& text)
{
  flags_t result;
  std::istringstream stream(text);
  for(std::string word; stream >> word;)
    result.insert(word);
  return result;
}

// The tags the tests use, added once to the process's tag list.
void ensure_tags()
{
  tags::manager_t* const manager = KsController::controller()->get_tags_manager();
  for(char const* name : { "Work", "Home" })
    if(!manager->is_tag(name))
      manager->add_tag(name);
}

class FlagCommands : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    ensure_tags();
    vez::defaults::remove(ks::spam_filter_enabled_key);
  }
  void TearDown() override
  {
    vez::defaults::remove(ks::spam_filter_enabled_key);
    KsController::controller()->spam_filter.reset();
    window_test_t::TearDown();
  }

  // Two messages with the flags given, both selected in a fresh window.
  KsMessageSelectionViewController* select_two(std::string const& name, std::string const& first, std::string const& second)
  {
    _ids = { add_simple(name + "-a", first), add_simple(name + "-b", second) };
    _window = open();
    outline(_window)->choose({ "Inbox" }, QStringLiteral("$Msgs.filter(subject ~ '%1-')").arg(QString::fromStdString(name)));
    settle();
    KsMessageSelectionViewController* const list = _window->main_selection_controller();
    list->set_selected_body_parts({ message(_ids[0]), message(_ids[1]) });
    settle();
    EXPECT_EQ(list->number_of_selected_body_parts(), 2u) << name;
    return list;
  }
  std::vector<flags_t> flags() const
  {
    std::vector<flags_t> result;
    for(int32_t id : _ids) {
      std::string const value = store().get_header_string(id, "#flags");
      result.push_back(is_no_header_value(value) ? flags_t{} : flag_words(value));
    }
    return result;
  }

  std::vector<int32_t> _ids;
  KsMessagesWindowController* _window = nullptr;
};

TEST_F(FlagCommands, EachCommandChangesTheSelectionUndoablyUnderItsName)
{
  using act_t = std::function<void(KsMessageFlagCommands&, KsMessagesWindowController&)>;
  auto perform = [](char const* command) -> act_t {
    return [command](KsMessageFlagCommands&, KsMessagesWindowController& window) { EXPECT_TRUE(window.perform(command)) << command; };
  };
  struct row_t {
    char const* what;
    std::string first, second;          // flags before
    act_t act;
    flags_t after_first, after_second;  // flags after
    char const* undo_name;
  };
  std::string const flagged = "\\Flagged";
  row_t const rows[] = {
    { "flag a mixed selection", "", "\\Flagged", perform("toggleFlag:"), { "\\Flagged" }, { "\\Flagged" }, "Mark" },
    { "unflag a flagged one", "\\Flagged", "\\Flagged $MailFlagBit2", perform("toggleFlag:"), {}, { "$MailFlagBit2" }, "Unmark" },
    { "clear keeps the colour", "\\Flagged $MailFlagBit0", "", perform("clearFlag:"), { "$MailFlagBit0" }, {}, "Unmark" },
    { "green from the menu", "", "$MailFlagBit2",
      [](KsMessageFlagCommands& commands, KsMessagesWindowController&) { commands.toolbar_menu_toggle_flag(3, false); },
      { "\\Flagged", "$MailFlagBit0", "$MailFlagBit1" }, { "\\Flagged", "$MailFlagBit0", "$MailFlagBit1" }, "Add Flag" },
    { "green again only unflags", "\\Flagged $MailFlagBit0 $MailFlagBit1", "\\Flagged $MailFlagBit0 $MailFlagBit1",
      [](KsMessageFlagCommands& commands, KsMessagesWindowController&) { commands.toolbar_menu_toggle_flag(3, true); },
      { "$MailFlagBit0", "$MailFlagBit1" }, { "$MailFlagBit0", "$MailFlagBit1" }, "Remove Flag" },
    { "blue button on blue removes", "\\Flagged $MailFlagBit2", "\\Flagged $MailFlagBit2",
      [](KsMessageFlagCommands& commands, KsMessagesWindowController&) { commands.toolbar_toggle_flag(4); },
      { "$MailFlagBit2" }, { "$MailFlagBit2" }, "Remove Flag" },
    { "blue button on red sets blue", "\\Flagged", "",
      [](KsMessageFlagCommands& commands, KsMessagesWindowController&) { commands.toolbar_toggle_flag(4); },
      { "\\Flagged", "$MailFlagBit2" }, { "\\Flagged", "$MailFlagBit2" }, "Add Flag" },
    { "colourless button toggles", "", "",
      [](KsMessageFlagCommands& commands, KsMessagesWindowController&) { commands.toolbar_toggle_flag(-1); },
      { "\\Flagged" }, { "\\Flagged" }, "Mark" },
    { "tag where one has it", "Work", "",
      [](KsMessageFlagCommands& commands, KsMessagesWindowController&) { commands.toggle_tag("Work"); }, { "Work" }, { "Work" },
      "Tag as Work" },
    { "untag where all have it", "Work \\Seen", "Work",
      [](KsMessageFlagCommands& commands, KsMessagesWindowController&) { commands.toggle_tag("Work"); }, { "\\Seen" }, {},
      "Untag as Work" },
    { "remove a tag", "Work", "Home",
      [](KsMessageFlagCommands& commands, KsMessagesWindowController&) { commands.remove_tag("Home"); }, { "Work" }, {},
      "Untag as Home" },
    { "clear tags", "Work Home $Forwarded", "Home",
      perform("clearTags:"), { "$Forwarded" }, {}, "Clear Tags" },
    { "read a mixed selection", "\\Seen", "", perform("toggleReadState:"), { "\\Seen" }, { "\\Seen" }, "Mark as Read" },
    { "unread a read selection", "\\Seen", "\\Seen", perform("toggleReadState:"), {}, {}, "Mark as Unread" },
    { "mark as read", "", "\\Seen", perform("markAsRead:"), { "\\Seen" }, { "\\Seen" }, "Mark as Read" },
    { "mark as unread", "", "\\Seen", perform("markAsUnread:"), {}, {}, "Mark as Unread" },
    { "mute reads", "", "\\Flagged", perform("toggleMuteState:"), { "$Muted", "\\Seen" }, { "$Muted", "\\Seen", "\\Flagged" }, "Mute" },
    { "unmute leaves read", "$Muted", "$Muted", perform("toggleMuteState:"), {}, {}, "Unmute" },
    { "junk a mixed selection", "$Junk", "$NotJunk", perform("markAsJunk:"), { "$Junk" }, { "$Junk" }, "Mark as Junk" },
    { "unjunk all junk", "$Junk", "$Junk $Phishing", perform("markAsJunk:"), {}, {}, "Do Not Mark as Junk" },
    { "not junk", "$Junk", "", perform("markAsNotJunk:"), { "$NotJunk" }, { "$NotJunk" }, "Mark as Not Junk" },
    { "not junk undone", "$NotJunk", "$NotJunk", perform("markAsNotJunk:"), {}, {}, "Do Not Mark as Not Junk" },
  };
  int number = 0;
  for(row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    KsMessageSelectionViewController* const list = select_two("row" + std::to_string(++number), row.first, row.second);
    std::vector<flags_t> const before = flags();
    row.act(list->flag_commands(), *_window);
    EXPECT_EQ(flags(), (std::vector<flags_t>{ row.after_first, row.after_second }));
    EXPECT_EQ(_window->undo_manager().undo_text().toStdString(), row.undo_name);
    // One step back restores both messages, one step forward repeats it.
    _window->undo_manager().undo();
    EXPECT_EQ(flags(), before);
    _window->undo_manager().redo();
    EXPECT_EQ(flags(), (std::vector<flags_t>{ row.after_first, row.after_second }));
    EXPECT_EQ(_window->undo_manager().undo_text().toStdString(), row.undo_name);
  }
}

TEST_F(FlagCommands, CommandsAreEnabledAndTitledByTheSelection)
{
  KsMessageSelectionViewController* const list = select_two("enable", "\\Seen", "\\Seen \\Flagged");
  KsMessageFlagCommands& commands = list->flag_commands();
  auto can = [&](char const* name) { return list->command(name)->can(); };
  EXPECT_TRUE(can("toggleFlag:"));
  EXPECT_TRUE(can("clearFlag:"));
  EXPECT_FALSE(can("clearTags:")) << "no message has a tag";
  EXPECT_FALSE(can("markAsRead:")) << "all are read";
  EXPECT_TRUE(can("markAsUnread:"));
  EXPECT_EQ(commands.toggle_flag_menu_title().toStdString(), "Mark");
  EXPECT_EQ(commands.toggle_read_state_menu_title().toStdString(), "Mark as Unread");
  EXPECT_EQ(commands.toggle_mute_state_menu_title().toStdString(), "Mute");
  EXPECT_FALSE(commands.mark_as_junk_state());
  EXPECT_FALSE(can("reparse:"));

  // A command refused by its rule changes nothing and names no step.
  ASSERT_TRUE(_window->perform("toggleFlag:"));
  int const steps = _window->undo_manager().count();
  EXPECT_FALSE(_window->perform("markAsRead:"));
  commands.mark_as_read();
  EXPECT_EQ(_window->undo_manager().count(), steps);
  EXPECT_EQ(commands.toggle_flag_menu_title().toStdString(), "Unmark");
  commands.toggle_tag(QString());
  EXPECT_EQ(_window->undo_manager().count(), steps) << "an empty keyword makes no request";

  // Nothing selected: nothing is enabled and tag commands do nothing.
  list->set_selected_body_parts({});
  settle();
  for(char const* name : { "toggleFlag:", "clearFlag:", "toggleReadState:", "toggleMuteState:", "markAsJunk:", "markAsNotJunk:" })
    EXPECT_FALSE(can(name)) << name;
  for(char const* name : { "markAsJunk:", "markAsNotJunk:" })
    EXPECT_EQ(list->command(name)->state(), 0) << name << ": no selection shows no mark";
  commands.toggle_tag(QStringLiteral("Work"));
  EXPECT_EQ(_window->undo_manager().count(), steps);
}

TEST_F(FlagCommands, FlagMenuShowsTheSelectionsColourAndTagMenuTheTagList)
{
  KsMessageSelectionViewController* const list = select_two("menus", "\\Flagged", "\\Flagged Work");
  KsMessageFlagCommands& commands = list->flag_commands();
  QMenu menu;
  commands.update_menu_for_flag_selection(menu);
  std::vector<std::string> titles;
  std::vector<std::string> checked;
  for(QAction* action : menu.actions()) {
    titles.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    if(action->isChecked())
      checked.push_back(action->text().toStdString());
  }
  EXPECT_EQ(titles, (std::vector<std::string>{ "Unmark", "-", "Red", "Orange", "Yellow", "Green", "Blue", "Purple", "Gray", "-", "Clear Flag" }));
  EXPECT_EQ(checked, std::vector<std::string>{ "Red" }) << "flagged without a colour bit is red";
  // Choosing green from the menu, then the menu shows green.
  for(QAction* action : menu.actions())
    if(action->text() == QLatin1String("Green"))
      action->trigger();
  EXPECT_EQ(vez::defaults::get_string("KsToggleFlagDefaultValue").value_or(""), "3");
  commands.update_menu_for_flag_selection(menu);
  checked.clear();
  for(QAction* action : menu.actions())
    if(action->isChecked())
      checked.push_back(action->text().toStdString());
  EXPECT_EQ(checked, std::vector<std::string>{ "Green" });

  // A mixed selection shows no colour.
  store().set_column_value(_ids[1], "#flags", "\\Flagged $MailFlagBit2");
  commands.update_menu_for_flag_selection(menu);
  for(QAction* action : menu.actions())
    EXPECT_FALSE(action->isChecked()) << action->text().toStdString();

  QMenu tags;
  commands.update_menu_for_tag_selection(tags);
  std::vector<std::string> tag_titles;
  for(QAction* action : tags.actions())
    tag_titles.push_back(action->isSeparator() ? "-" : action->text().toStdString());
  EXPECT_THAT(tag_titles, testing::IsSupersetOf({ "Work", "Home", "Display in Toolbar", "Edit Tags", "Clear Tags", "Tags Preferences..." }));
  // Choosing a tag toggles it and remembers it.
  for(QAction* action : tags.actions())
    if(action->text() == QLatin1String("Work")) {
      EXPECT_FALSE(action->isChecked()) << "only one message has it";
      action->trigger();
    }
  EXPECT_TRUE(message(_ids[0])->hasTag(QStringLiteral("Work")));
  EXPECT_TRUE(message(_ids[1])->hasTag(QStringLiteral("Work")));
  EXPECT_EQ(vez::defaults::get_string("KsToggleTagDefaultValue").value_or(""), "Work");

  // The toolbar's tag list: display toggles, segments choose from it, and
  // a segment past its end asks for the tags editor.
  vez::defaults::remove("KsToggleTagList");
  KsMessageFlagCommands::toggle_display_tag(QStringLiteral("Home"));
  commands.toolbar_toggle_tag_segment(0);
  EXPECT_TRUE(message(_ids[0])->hasTag(QStringLiteral("Home")));
  std::vector<std::string> asked;
  _window->register_command("toggleTagsEditor:", { [&] { asked.push_back("editor"); }, {}, {}, {} });
  commands.toolbar_toggle_tag_segment(1);
  EXPECT_EQ(asked, std::vector<std::string>{ "editor" });
  KsMessageFlagCommands::toggle_display_tag(QStringLiteral("Home"));
  EXPECT_TRUE(get_cf_preferences_array("KsToggleTagList").empty());

  // The toolbar's buttons act with the value they remember.
  vez::defaults::set("KsToggleFlagDefaultValue", plist::any_t(int32_t(4)));
  ASSERT_TRUE(_window->perform("toolbarToggleFlag:"));
  EXPECT_TRUE(message(_ids[0])->hasTag(QStringLiteral("$MailFlagBit2")));
  EXPECT_TRUE(commands.row_matches(4, false)) << "both blue now";
  EXPECT_EQ(_window->undo_manager().undo_text().toStdString(), "Add Flag");
  // A remembered value that names no colour toggles the plain flag.
  vez::defaults::set("KsToggleFlagDefaultValue", std::string("99999999999999999999"));
  ASSERT_TRUE(_window->perform("toolbarToggleFlag:"));
  EXPECT_FALSE(message(_ids[0])->flag());
  EXPECT_TRUE(message(_ids[0])->hasTag(QStringLiteral("$MailFlagBit2"))) << "the colour bits stay";
  vez::defaults::set("KsToggleTagDefaultValue", std::string("Home"));
  ASSERT_TRUE(_window->perform("toolbarToggleTag:"));
  EXPECT_FALSE(message(_ids[0])->hasTag(QStringLiteral("Home"))) << "both had it: the button clears it";
  vez::defaults::remove("KsToggleTagDefaultValue");
  vez::defaults::remove("KsToggleFlagDefaultValue");
}

TEST_F(FlagCommands, JunkVerdictsTrainTheFilterThroughTheCoreOnly)
{
  auto const filter = std::make_shared<recording_spam_filter_t>();
  KsController::controller()->spam_filter = filter;
  KsMessageSelectionViewController* const list = select_two("train", "", "$Junk");

  // Switched off: the verdict is kept, nothing is taught.
  ASSERT_TRUE(_window->perform("markAsJunk:"));
  EXPECT_TRUE(filter->trainings.empty());
  _window->undo_manager().undo();

  vez::defaults::set(ks::spam_filter_enabled_key, true);
  ASSERT_TRUE(_window->perform("markAsJunk:"));
  // Only the message that changed is taught, with its stored text.
  ASSERT_EQ(filter->trainings.size(), 1u);
  EXPECT_EQ(filter->trainings[0].verdict, ks::spam_verdict_t::spam);
  EXPECT_THAT(filter->trainings[0].message, testing::HasSubstr("Subject: train-a"));
  ASSERT_TRUE(_window->perform("markAsNotJunk:"));
  ASSERT_EQ(filter->trainings.size(), 3u);
  EXPECT_EQ(filter->trainings[1].verdict, ks::spam_verdict_t::good);
  EXPECT_EQ(filter->trainings[2].verdict, ks::spam_verdict_t::good);
  // Undo takes the not-junk verdict back and restores the junk one, which
  // the filter hears again; clearing a keyword alone teaches nothing.
  _window->undo_manager().undo();
  ASSERT_EQ(filter->trainings.size(), 5u);
  EXPECT_EQ(filter->trainings[3].verdict, ks::spam_verdict_t::spam);
  EXPECT_EQ(filter->trainings[4].verdict, ks::spam_verdict_t::spam);
  EXPECT_TRUE(message(_ids[0])->hasTag(QStringLiteral("$Junk")));
  EXPECT_FALSE(message(_ids[0])->hasTag(QStringLiteral("$NotJunk")));
  _window->undo_manager().undo();
  EXPECT_EQ(filter->trainings.size(), 5u);
  EXPECT_FALSE(message(_ids[0])->hasTag(QStringLiteral("$Junk")));

  // Scoring asks the same client, without applying.
  EXPECT_TRUE(list->command("recomputeSpamSieveScore:")->can());
  EXPECT_TRUE(list->command("evaluateWithSpamSieve:")->can());
  filter->scores = { 12u, 80u };
  ASSERT_TRUE(_window->perform("recomputeSpamSieveScore:"));
  EXPECT_EQ(filter->scored.size(), 2u);
  EXPECT_EQ(store().get_header_string(_ids[0], "#spamsieve-score"), "12");
  EXPECT_EQ(message(_ids[1])->value("#source").toStdString(), model_inbox) << "scores alone move nothing";
}

TEST_F(FlagCommands, ScoringStaysDisabledWithTheUnavailableFilter)
{
  // The fixture's account has no server, so an earlier test's attempt can
  // leave its inbox on a first pass, whose messages are never news for the
  // filter: here the inbox has finished one.
  std::string path;
  if(ks::imap_account_t* const account = KsController::controller()->imap_manager()->account_for_url(model_inbox, path))
  {
    if(plist::dictionary_t* const entry = account->get_mailbox_dict(path, true))
      entry->erase("new");
  }
  vez::defaults::set(ks::spam_filter_enabled_key, true);
  KsController::controller()->spam_filter = std::make_shared<ks::unavailable_spam_filter_t>();
  KsMessageSelectionViewController* const list = select_two("unavailable", "", "");
  // The core tries to score the new messages when their arrival reaches it
  // (a deferred report, which may wait for the store's next save, five
  // seconds after a change); it fails and switches scoring off.
  EXPECT_TRUE(pump_both([] { return !vez::defaults::get_bool(ks::spam_filter_enabled_key); }, std::chrono::seconds(15)));
  EXPECT_FALSE(list->command("recomputeSpamSieveScore:")->can());
  // Switched on again by hand: the commands still know the filter is missing.
  vez::defaults::set(ks::spam_filter_enabled_key, true);
  EXPECT_FALSE(list->command("recomputeSpamSieveScore:")->can());
  EXPECT_FALSE(list->command("evaluateWithSpamSieve:")->can());
  EXPECT_FALSE(_window->perform("evaluateWithSpamSieve:"));
  list->flag_commands().recompute_spam_score();
  EXPECT_EQ(store().get_header_string(_ids[0], "#spamsieve-score"), no_header_value);
  // A verdict still counts here; the core reports that the filter is missing.
  ASSERT_TRUE(_window->perform("markAsJunk:"));
  EXPECT_TRUE(message(_ids[0])->hasTag(QStringLiteral("$Junk")));
  EXPECT_FALSE(list->command("evaluateWithSpamSieve:")->can());
}

} // namespace
} // namespace ks::test
