// What a user does with the selection of a mailboxes window and its undo:
// a plain model of where every message should be and what keywords it
// should carry, against the store, in a real window over the temporary
// store.
#include "window_fixture.h"

#include <viewers/message_flag_commands.h>
#include <viewers/message_list_view_controller.h>

#include <message_list/message_list.h>

#include <accounts/imap_account_manager.h>
#include <foundation/no_header_value.h>
#include <query/tags_manager.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace ks::test {
namespace selection_undo {
namespace {

using keywords_t = std::set<std::string>;

// Where a message is and what it carries.
struct place_t {
  std::string mailbox;
  keywords_t keywords;
  bool expunging = false; // deleted in the trash, to be erased by the server
  bool operator==(place_t const&) const = default;
};
using state_t = std::map<int32_t, place_t>;

keywords_t keyword_set(std::string const& text)
{
  keywords_t result;
  if(is_no_header_value(text))
    return result;
  std::istringstream stream(text);
  for(std::string word; stream >> word;)
    result.insert(word);
  return result;
}

std::string joined(keywords_t const& keywords)
{
  std::string text;
  for(std::string const& keyword : keywords)
    text += (text.empty() ? "" : " ") + keyword;
  return "{" + text + "}";
}

plist::dictionary_t list_layout()
{
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      viewer("KsMessageListView", "mainOutline", { "mailboxSelection" }), message_view({ "mainOutline" }) } } } } } };
}

std::string const flagged = "\\Flagged";
std::string const seen = "\\Seen";
std::string const junk = "$Junk";
std::string const not_junk = "$NotJunk";
char const* const tag_names[] = { "Work", "Home" };

class SelectionUndo : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    tags::manager_t* const manager = KsController::controller()->get_tags_manager();
    for(char const* name : tag_names)
      if(!manager->is_tag(name))
        manager->add_tag(name);
  }
  void TearDown() override
  {
    KsMessagesWindowController::set_moving_step_for_testing(0);
    window_test_t::TearDown();
  }

  // The round's messages: threads of two to four and single ones, spread
  // over the mailboxes with a few keywords each.
  void make_messages(std::mt19937& random, std::string const& prefix)
  {
    _ids.clear();
    _thread_of.clear();
    int const count = std::uniform_int_distribution<int>(30, 45)(random);
    std::string parent;
    int thread = 0;
    int left_in_thread = 0;
    for(int index = 0; index < count; ++index) {
      std::string const name = prefix + std::to_string(index);
      if(left_in_thread == 0) {
        ++thread;
        parent.clear();
        left_in_thread = std::uniform_int_distribution<int>(0, 2)(random) == 0 ? std::uniform_int_distribution<int>(2, 4)(random) : 1;
      }
      std::string text = "From: anna@example.com\nSubject: " + name + "\nMessage-ID: <" + name + "@undo.example>\nDate: Mon, 1 Jun 2026 " +
        std::to_string(10 + index / 60) + ":" + (index % 60 < 10 ? "0" : "") + std::to_string(index % 60) + ":00 +0000\n";
      if(!parent.empty())
        text += "In-Reply-To: <" + parent + "@undo.example>\nReferences: <" + parent + "@undo.example>\n";
      std::string flags;
      for(std::string const& keyword : { seen, flagged, std::string(tag_names[0]), std::string(tag_names[1]) })
        if(std::uniform_int_distribution<int>(0, 2)(random) == 0)
          flags += (flags.empty() ? "" : " ") + keyword;
      int32_t const id = add_message(text + "\nHello.\n", flags);
      _ids.push_back(id);
      _thread_of[id] = thread;
      parent = name;
      --left_in_thread;
    }
    // Spread by the core, as mail that arrived there earlier: most stay in
    // the inbox.
    std::map<std::string, id_set_t> spread;
    for(int32_t id : _ids) {
      int const draw = std::uniform_int_distribution<int>(0, 9)(random);
      std::string const& place = draw < 5 ? _inbox : draw < 7 ? _archive : draw < 9 ? _filed : _junk;
      if(place != _inbox)
        spread[place].insert(id);
    }
    for(auto const& [place, ids] : spread)
      KsController::controller()->move_messages(ids, place);
    pump();
  }

  state_t stored_state() const
  {
    state_t state;
    for(int32_t id : _ids)
      state[id] = { store().get_header_string(id, "#source"), keyword_set(store().get_header_string(id, "#flags")),
        store().get_header_string(id, "#imap-expunge") == "yes" };
    return state;
  }

  // The stored messages of the round by the subject prefix: none lost,
  // none doubled.
  std::vector<int32_t> stored_round_messages(std::string const& prefix) const
  {
    std::vector<int32_t> found;
    for(int32_t id : store().msgs->current_result())
      if(store().get_header_string(id, "subject").starts_with(prefix))
        found.push_back(id);
    return found;
  }

  std::string name_of(std::string const& mailbox) const
  {
    for(auto const& [url, name] : _names)
      if(url == mailbox)
        return name;
    return mailbox;
  }

  // Shows the round's messages of the mailbox, every thread open, as the
  // sidebar does when the user clicks the mailbox.
  void show(std::string const& mailbox, std::string const& prefix)
  {
    KsMailboxRef& node = _nodes[mailbox];
    if(!node) {
      node = KsMailbox::mailboxWithName(QString::fromStdString(name_of(mailbox)));
      node->setUUID(QStringLiteral("SELECTION-UNDO-%1").arg(_nodes.size()));
    }
    outline(_window)->select_nodes({ node },
      QStringLiteral("$Msgs.filter(#source = %1 and subject ~ %2)")
        .arg(KsQueryText::quoted(QString::fromStdString(mailbox)), KsQueryText::quoted(QString::fromStdString(prefix))));
    turn();
    _list->command("expandAll:")->perform();
    turn();
    _shown = mailbox;
  }

  std::vector<int32_t> selected() const
  {
    id_set_t const& ids = _list->selected_body_part_ids();
    return std::vector<int32_t>(ids.begin(), ids.end());
  }

  // The window's work done: the core's queue run, a move in slices ended.
  bool finish()
  {
    turn();
    bool const ended = pump_both([&] { return !_window->is_moving_messages(); }, std::chrono::seconds(10));
    turn();
    return ended;
  }

  // A short turn of both loops: the list's reload and the core's queue.
  static void turn() { pump_both([] { return false; }, std::chrono::milliseconds(8)); }

  std::vector<int32_t> _ids;
  std::map<int32_t, int> _thread_of;
  std::string _inbox, _archive, _filed, _junk, _trash;
  std::vector<std::pair<std::string, std::string>> _names;
  KsMessagesWindowController* _window = nullptr;
  KsMessageListViewController* _list = nullptr;
  std::string _shown;
  std::map<std::string, KsMailboxRef> _nodes;
};

// A move's undo gives the messages back their junk verdicts, also when the
// move itself left the keywords as they were: the way back through the
// junk mailbox's rules would change them.
TEST_F(SelectionUndo, UndoingAMoveKeepsAVerdictTheMoveLeftAlone)
{
  ks::imap_account_manager_t* const accounts = KsController::controller()->imap_manager();
  ASSERT_TRUE(accounts);
  _inbox = model_inbox;
  _junk = accounts->get_standard_mailbox(model_account, "junk");
  _names = { { _inbox, "Inbox" }, { _junk, "Junk" } };
  struct row_t {
    char const* what;
    bool in_junk;        // where the message starts: the junk mailbox, else the inbox
    std::string flags;   // its keywords there
    char const* command; // what the user does with it
  };
  row_t const rows[] = {
    { "junk a message marked as junk", false, "$Junk \\Seen", "moveToJunk:" },
    { "take a message marked as not junk out of the junk", true, "$NotJunk", "toggleJunkMailbox:" },
    { "delete a message without verdict from the junk", true, "", "deleteMessages:" },
  };
  int number = 0;
  for(row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    std::string const prefix = "VerdictKept" + std::to_string(++number) + "m";
    int32_t const id = add_message("From: anna@example.com\nSubject: " + prefix + "\nMessage-ID: <" + prefix + "@undo.example>\n\nHello.\n");
    if(row.in_junk)
      KsController::controller()->move_messages({ id }, _junk);
    store().set_column_value(id, "#flags", row.flags);
    _ids = { id };
    state_t const before = stored_state();
    _window = open(list_layout());
    _list = dynamic_cast<KsMessageListViewController*>(_window->view_controller_for_identifier("mainOutline"));
    ASSERT_TRUE(_list);
    show(row.in_junk ? _junk : _inbox, prefix);
    _list->set_selected_body_part_ids({ id });
    turn();
    ASSERT_TRUE(_window->perform(row.command));
    ASSERT_TRUE(finish());
    EXPECT_NE(stored_state().at(id).mailbox, before.at(id).mailbox);
    ASSERT_TRUE(_window->perform("undo:"));
    ASSERT_TRUE(finish());
    EXPECT_EQ(stored_state().at(id).mailbox, before.at(id).mailbox);
    EXPECT_EQ(joined(stored_state().at(id).keywords), joined(before.at(id).keywords));
    delete _window;
  }
}

} // namespace
} // namespace selection_undo
} // namespace ks::test
