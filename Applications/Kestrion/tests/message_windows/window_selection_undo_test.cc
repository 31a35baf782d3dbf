// What a user does with the selection of a mailboxes window, drawn at
// random: select one message, several or a thread, open or closed (or act
// on what the window left selected), flag, read, tag, give a junk verdict,
// move, archive, junk and delete them, undo and redo, now and then before
// a move in slices has ended. A plain model beside the window says where
// every message should be and what keywords it should carry; after each
// step, the window's work done, the store must agree with it, no message
// lost or doubled. The seed is printed on stderr and KS_UNDO_SEED replays
// it; KS_UNDO_ROUNDS runs more rounds than the five of CI. Fixed cases
// below hold the faults the random steps found.
#include "window_fixture.h"
#include <test_support/run_seed.h>

#include <viewers/message_flag_commands.h>
#include <viewers/message_list_view_controller.h>

#include <message_list/message_list.h>
#include <model/threading.h>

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

unsigned seed_of_run()
{
  static unsigned const seed = run_seed("KS_UNDO_SEED", "selection actions");
  return seed;
}

int rounds_of_run()
{
  char const* const given = std::getenv("KS_UNDO_ROUNDS");
  int const asked = given ? std::atoi(given) : 0;
  return asked > 0 ? asked : 5;
}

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

  // The account's mailboxes the steps go between, and their names for the
  // failure messages.
  void find_mailboxes()
  {
    ks::imap_account_manager_t* const accounts = KsController::controller()->imap_manager();
    ASSERT_TRUE(accounts);
    _inbox = model_inbox;
    _archive = accounts->get_standard_mailbox(model_account, "archive");
    _junk = accounts->get_standard_mailbox(model_account, "junk");
    _trash = accounts->get_standard_mailbox(model_account, "trash");
    _filed = std::string(model_account) + "/Projects";
    for(std::string const* url : { &_archive, &_junk, &_trash })
      ASSERT_TRUE(!is_no_header_value(*url) && url->starts_with("imap:")) << *url;
    _names = { { _inbox, "Inbox" }, { _archive, "Archive" }, { _filed, "Projects" }, { _junk, "Junk" }, { _trash, "Trash" } };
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
  // sidebar does when the user clicks the mailbox; true once the list
  // holds the messages expected there.
  bool show(std::string const& mailbox, std::string const& prefix, std::vector<int32_t> const& expected = {})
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
    bool const listed = pump_both([&] {
      KsThreading* const threading = _list->message_list()->threading();
      return std::all_of(expected.begin(), expected.end(), [&](int32_t id) { return threading && threading->contains(id); });
    }, std::chrono::seconds(3));
    _list->command("expandAll:")->perform();
    turn();
    _shown = mailbox;
    return listed;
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

// The keyword toggles: every selected message gets the keyword unless all
// of them have it, when all lose it.
void toggle(state_t& model, std::vector<int32_t> const& ids, std::string const& keyword)
{
  bool const all = std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return model[id].keywords.count(keyword) > 0; });
  for(int32_t id : ids) {
    if(all)
      model[id].keywords.erase(keyword);
    else
      model[id].keywords.insert(keyword);
  }
}

TEST_F(SelectionUndo, RandomStepsLeaveTheStoreAsTheUserExpects)
{
  ASSERT_NO_FATAL_FAILURE(find_mailboxes());
  std::vector<std::string> const mailboxes{ _inbox, _archive, _filed, _junk, _trash };
  std::vector<std::string> const move_targets{ _inbox, _archive, _filed };

  unsigned const seed = seed_of_run();
  int const rounds = rounds_of_run();
  for(int round = 0; round < rounds; ++round) {
    std::seed_seq seeds{ seed, unsigned(round) };
    std::mt19937 random(seeds);
    auto draw = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
    std::string const prefix = "SelUndo" + std::to_string(seed) + "r" + std::to_string(round) + "m";
    KsMessagesWindowController::set_moving_step_for_testing(size_t(std::vector<int>{ 0, 0, 2, 3 }[size_t(draw(4))]));
    make_messages(random, prefix);
    _window = open(list_layout());
    _list = dynamic_cast<KsMessageListViewController*>(_window->view_controller_for_identifier("mainOutline"));
    ASSERT_TRUE(_list);

    state_t model = stored_state();
    // The undo list holds the states before and after each action.
    std::vector<std::pair<state_t, state_t>> undos, redos;
    std::vector<std::string> steps;
    auto where = [&] {
      std::string text = "seed " + std::to_string(seed) + ", round " + std::to_string(round) + ", step " + std::to_string(steps.size()) + "; steps:";
      for(size_t index = 0; index < steps.size(); ++index)
        text += "\n  " + std::to_string(index + 1) + ". " + steps[index];
      return text;
    };
    auto describe = [&](std::vector<int32_t> const& ids) {
      std::string text;
      for(int32_t id : ids)
        text += (text.empty() ? "" : ",") + std::to_string(id);
      return "[" + text + "] in " + name_of(_shown);
    };

    int const count = 20 + draw(21);
    for(int step = 0; step < count; ++step) {
      std::vector<int32_t> rows;
      // A selection from a mailbox that has messages.
      auto choose_selection = [&]() -> std::vector<int32_t> {
        std::vector<std::string> filled;
        for(std::string const& mailbox : mailboxes)
          if(std::any_of(model.begin(), model.end(), [&](auto const& entry) { return entry.second.mailbox == mailbox; }))
            filled.push_back(mailbox);
        if(filled.empty())
          return {};
        std::string const mailbox = filled[size_t(draw(int(filled.size())))];
        std::vector<int32_t> here;
        for(auto const& [id, place] : model)
          if(place.mailbox == mailbox)
            here.push_back(id);
        EXPECT_TRUE(show(mailbox, prefix, here)) << where() << "\nthe list did not show the messages of " << name_of(mailbox);
        int const kind = draw(4);
        id_set_t chosen;
        if(kind != 1 || here.size() == 1)
          chosen.insert(here[size_t(draw(int(here.size())))]);
        else {
          int const wanted = 2 + draw(std::min<int>(int(here.size()) - 1, 5));
          std::shuffle(here.begin(), here.end(), random);
          chosen.insert(here.begin(), here.begin() + wanted);
        }
        _list->set_selected_body_part_ids(chosen);
        pump_both([&] { return selected() == std::vector<int32_t>(chosen.begin(), chosen.end()); }, std::chrono::seconds(2));
        EXPECT_EQ(selected(), std::vector<int32_t>(chosen.begin(), chosen.end())) << where() << "\nthe selection was not taken";
        if(kind >= 2 && chosen.size() == 1) {
          int32_t const one = *chosen.begin();
          if(_list->command("selectThread:")->can())
            _list->command("selectThread:")->perform();
          turn();
          std::vector<int32_t> const thread = selected();
          EXPECT_TRUE(std::count(thread.begin(), thread.end(), one)) << where();
          for(int32_t id : thread)
            EXPECT_TRUE(_thread_of[id] == _thread_of[one] && model[id].mailbox == mailbox)
              << where() << "\nselecting the thread of " << one << " in " << name_of(mailbox) << " selected " << id << " of thread "
              << _thread_of[id] << " in " << name_of(store().get_header_string(id, "#source")) << " (thread of " << one << ": "
              << _thread_of[one] << "); rows " << ::testing::PrintToString(_list->message_list()->model()->messageIDs());
          if(kind == 3) {
            // The thread closed over the one message: the selection goes
            // to its row, which carries the hidden messages to the
            // commands that take them.
            _list->set_selected_body_part_ids(chosen);
            turn();
            _list->command("collapseThread:")->perform();
            turn();
            rows = selected();
            id_set_t const& carried = _list->selected_body_part_ids_including_unexpanded_children();
            std::vector<int32_t> const whole(carried.begin(), carried.end());
            for(int32_t id : whole)
              EXPECT_TRUE(std::count(thread.begin(), thread.end(), id)) << where() << "\nclosing the thread selected " << id;
            return whole;
          }
          return thread;
        }
        return selected();
      };

      state_t const before = model;
      std::string done;
      int const kind = draw(20);
      bool acted = false;
      if(kind < 3 && !undos.empty()) {
        ASSERT_TRUE(_window->perform("undo:")) << where();
        model = undos.back().first;
        redos.push_back(undos.back());
        undos.pop_back();
        done = "undo";
      } else if(kind < 5 && !redos.empty()) {
        ASSERT_TRUE(_window->perform("redo:")) << where();
        model = redos.back().second;
        undos.push_back(redos.back());
        redos.pop_back();
        done = "redo";
      } else {
        // Now and then the user acts on what the window left selected
        // (after an undo, the messages it brought back), threads opened.
        std::vector<int32_t> ids;
        // The selected rows, without the messages a closed thread hides:
        // the flag and the tags change those alone.
        rows.clear();
        if(draw(4) == 0 && !selected().empty()) {
          _list->command("expandAll:")->perform();
          turn();
          ids = selected();
          done = "(as selected) ";
        } else
          ids = choose_selection();
        if(rows.empty())
          rows = ids;
        if(rows != ids)
          done += "(on the rows " + describe(rows) + " of a closed thread) ";
        if(ids.empty())
          continue;
        auto all_in = [&](std::string const& mailbox) {
          return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return model[id].mailbox == mailbox; });
        };
        int const action = draw(10);
        acted = true;
        auto move = [&](std::string const& to) {
          for(int32_t id : ids) {
            place_t& place = model[id];
            // Deleted in the trash, it waits there for the server.
            if(place.expunging || place.mailbox == to)
              continue;
            if(to == _junk) {
              place.keywords.insert(junk);
              place.keywords.erase(not_junk);
            } else if(place.mailbox == _junk && to != _trash) {
              place.keywords.erase(junk);
              place.keywords.insert(not_junk);
            }
            place.mailbox = to;
          }
        };
        if(action == 0) {
          ASSERT_TRUE(_window->perform("toggleFlag:")) << where();
          toggle(model, rows, flagged);
          done += "toggle flag of " + describe(rows);
        } else if(action == 1) {
          ASSERT_TRUE(_window->perform("toggleReadState:")) << where();
          toggle(model, ids, seen);
          done += "toggle read of " + describe(ids);
        } else if(action == 2) {
          std::string const tag = tag_names[draw(2)];
          _list->flag_commands().toggle_tag(QString::fromStdString(tag));
          toggle(model, rows, tag);
          done += "toggle tag " + tag + " of " + describe(rows);
        } else if(action == 3) {
          std::vector<std::string> targets;
          for(std::string const& target : move_targets)
            if(!all_in(target))
              targets.push_back(target);
          std::string const to = targets[size_t(draw(int(targets.size())))];
          // What the Move To chooser hands on: the selection with the
          // messages its closed threads hide.
          _list->move_messages(_list->selected_body_parts_including_unexpanded_children(), QString::fromStdString(to));
          move(to);
          done += "move " + describe(ids) + " to " + name_of(to);
        } else if(action == 4 && !all_in(_archive)) {
          ASSERT_TRUE(_window->perform("archive:")) << where();
          move(_archive);
          done += "archive " + describe(ids);
        } else if(action == 5 && !all_in(_junk)) {
          ASSERT_TRUE(_window->perform("moveToJunk:")) << where();
          move(_junk);
          done += "junk " + describe(ids);
        } else if(action == 5) {
          // Out of the junk mailbox: these messages were never on a
          // server, so there is no earlier mailbox to go back to.
          ASSERT_TRUE(_window->perform("toggleJunkMailbox:")) << where();
          move(_inbox);
          done += "not junk " + describe(ids);
        } else if(action == 9) {
          // A verdict drops the opposite one.
          bool const as_junk = draw(2) == 0;
          std::string const& verdict = as_junk ? junk : not_junk;
          bool const all = std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return model[id].keywords.count(verdict) > 0; });
          ASSERT_TRUE(_window->perform(as_junk ? "markAsJunk:" : "markAsNotJunk:")) << where();
          toggle(model, ids, verdict);
          if(!all)
            for(int32_t id : ids)
              model[id].keywords.erase(as_junk ? not_junk : junk);
          done += std::string(as_junk ? "mark as junk " : "mark as not junk ") + describe(ids);
        } else if(action >= 6) {
          // Deleted in the trash, a message waits there to be erased.
          ASSERT_TRUE(_window->perform("deleteMessages:")) << where();
          for(int32_t id : ids)
            if(model[id].mailbox == _trash)
              model[id].expunging = true;
          move(_trash);
          done += "delete " + describe(ids);
        } else {
          done += "select " + describe(ids);
          acted = false;
        }
      }
      steps.push_back(done);
      if(acted) {
        undos.emplace_back(before, model);
        redos.clear();
      }
      // A move in slices: the user may go on before it ends, and the next
      // step meets it under way; the store is compared after that step.
      if(_window->is_moving_messages() && step + 1 < count && draw(2) == 0) {
        steps.back() += " (not waited for)";
        continue;
      }
      ASSERT_TRUE(finish()) << where() << "\nthe move did not end";

      std::vector<int32_t> const present = stored_round_messages(prefix);
      ASSERT_EQ(present, _ids) << where() << "\na message was lost or doubled";
      state_t const stored = stored_state();
      for(auto const& [id, expected] : model) {
        place_t const& found = stored.at(id);
        ASSERT_TRUE(found == expected) << where() << "\nmessage " << id << ": expected in " << name_of(expected.mailbox) << " with "
                                       << joined(expected.keywords) << (expected.expunging ? " to be erased" : "") << ", found in "
                                       << name_of(found.mailbox) << " with " << joined(found.keywords)
                                       << (found.expunging ? " to be erased" : "");
      }
    }
    delete _window;
    _window = nullptr;
    pump_both([] { return false; }, std::chrono::milliseconds(10));
  }
}

// A move's undo gives the messages back their junk verdicts, also when the
// move itself left the keywords as they were: the way back through the
// junk mailbox's rules would change them.
TEST_F(SelectionUndo, UndoingAMoveKeepsAVerdictTheMoveLeftAlone)
{
  ASSERT_NO_FATAL_FAILURE(find_mailboxes());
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

// A junk verdict given while a move into the junk mailbox is still under
// way is the user's after that move: it is decided on the verdicts the move
// gives, and its undo puts back those it drops. Decided on the keywords of
// the messages the move had not reached yet, marking them as not junk
// dropped no "$Junk" of theirs (they had none yet), the move then gave it
// and the core dropped it for the new verdict, out of the undo's reach.
TEST_F(SelectionUndo, AVerdictGivenWhileAMoveIntoTheJunkGoesOnFollowsThatMove)
{
  ASSERT_NO_FATAL_FAILURE(find_mailboxes());
  struct row_t {
    char const* what;
    char const* command;
    bool undo;
    keywords_t expected; // the keywords of a message the move had not reached
  };
  row_t const rows[] = {
    { "mark as not junk", "markAsNotJunk:", false, { not_junk } },
    { "mark as not junk, then undo it", "markAsNotJunk:", true, { junk } },
    { "mark as junk what the move makes junk", "markAsJunk:", false, {} },
    { "mark as junk, then undo it", "markAsJunk:", true, { junk } },
  };
  int number = 0;
  for(row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    std::string const prefix = "VerdictDuringMove" + std::to_string(++number) + "m";
    _ids.clear();
    for(int index = 0; index < 3; ++index) {
      std::string const name = prefix + std::to_string(index);
      _ids.push_back(add_message("From: anna@example.com\nSubject: " + name + "\nMessage-ID: <" + name + "@undo.example>\n\nHello.\n"));
    }
    _window = open(list_layout());
    _list = dynamic_cast<KsMessageListViewController*>(_window->view_controller_for_identifier("mainOutline"));
    ASSERT_TRUE(_list);
    ASSERT_TRUE(show(_inbox, prefix, _ids));
    _list->set_selected_body_part_ids(id_set_t(_ids.begin(), _ids.end()));
    turn();
    ASSERT_EQ(selected(), _ids);
    KsMessagesWindowController::set_moving_step_for_testing(1);
    ASSERT_TRUE(_window->perform("moveToJunk:"));
    ASSERT_TRUE(_window->is_moving_messages());
    // No turn of the loops before the verdict: the move stays where its
    // first slice left it.
    int32_t waiting = 0;
    for(int32_t id : _ids)
      if(store().get_header_string(id, "#source") == _inbox)
        waiting = id;
    ASSERT_NE(waiting, 0);
    _list->set_selected_body_part_ids({ waiting });
    ASSERT_EQ(selected(), std::vector<int32_t>{ waiting });
    ASSERT_TRUE(_window->perform(row.command));
    ASSERT_TRUE(finish());
    if(row.undo) {
      ASSERT_TRUE(_window->perform("undo:"));
      ASSERT_TRUE(finish());
    }
    place_t const found = stored_state().at(waiting);
    EXPECT_EQ(name_of(found.mailbox), "Junk");
    EXPECT_EQ(joined(found.keywords), joined(row.expected));
    KsMessagesWindowController::set_moving_step_for_testing(0);
    delete _window;
    _window = nullptr;
  }
}

// The message that takes the place of a deleted selection is one the
// mailbox still holds. The list's rows follow the mailbox a turn later:
// its neighbours there may have left it already (moved by another window,
// by the server), and one chosen from them was a selected message the list
// no longer held, whose reload then stopped the program.
TEST_F(SelectionUndo, TheMessageTakingTheDeletedOnesPlaceIsStillInTheMailbox)
{
  ASSERT_NO_FATAL_FAILURE(find_mailboxes());
  std::string const prefix = "PlaceTakenm";
  for(int index = 0; index < 4; ++index) {
    std::string const name = prefix + std::to_string(index);
    _ids.push_back(add_message("From: anna@example.com\nSubject: " + name + "\nMessage-ID: <" + name +
      "@undo.example>\nDate: Mon, 1 Jun 2026 10:0" + std::to_string(index) + ":00 +0000\n\nHello.\n"));
  }
  _window = open(list_layout());
  _list = dynamic_cast<KsMessageListViewController*>(_window->view_controller_for_identifier("mainOutline"));
  ASSERT_TRUE(_list);
  ASSERT_TRUE(show(_inbox, prefix, _ids));
  int32_t const deleted = _ids[1];
  _list->set_selected_body_part_ids({ deleted });
  turn();
  ASSERT_EQ(selected(), std::vector<int32_t>{ deleted });
  // Its neighbours leave the mailbox, and the user deletes it before the
  // list has taken that in.
  KsController::controller()->move_messages({ _ids[0], _ids[2] }, _archive);
  ASSERT_TRUE(_window->perform("deleteMessages:"));
  ASSERT_TRUE(finish());
  EXPECT_NE(store().get_header_string(deleted, "#source"), _inbox);
  // The one message left in the mailbox takes its place.
  EXPECT_EQ(selected(), std::vector<int32_t>{ _ids[3] });
  KsThreading* const threading = _list->message_list()->threading();
  ASSERT_TRUE(threading);
  for(int32_t id : selected()) {
    EXPECT_EQ(store().get_header_string(id, "#source"), _inbox) << id;
    EXPECT_TRUE(threading->contains(id)) << id;
  }
  delete _window;
  _window = nullptr;
}

} // namespace
} // namespace selection_undo
} // namespace ks::test
