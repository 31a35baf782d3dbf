// (Named to run after the other window tests of this binary, like the list
// viewer's own tests: a painted list makes the shared mailbox tree.)
// The message list viewer's threads in a messages window: its navigation
// commands move the window's selection and show the message, a collapsed
// selected thread carries its hidden replies in the selection, and
// threading switches off and on.
#include "window_fixture.h"

#include <viewers/message_list_view_controller.h>

#include <message_list/message_list.h>
#include <model/threading.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;

plist::dictionary_t threads_layout()
{
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      viewer("KsMessageListView", "mainOutline", { "mailboxSelection" }), message_view({ "mainOutline" }) } } } } } };
}

class MessageListThreads : public window_test_t {
protected:
  int32_t add(std::string const& name, std::string const& parent, int minute)
  {
    std::string text = "From: anna@example.com\nSubject: " + topic + " " + name + "\nMessage-ID: <" + name +
      "@navigate.example>\nDate: Mon, 1 Jun 2026 09:" + std::to_string(10 + minute) + ":00 +0000\n";
    if(!parent.empty())
      text += "In-Reply-To: <" + parent + "@navigate.example>\n";
    return add_message(text + "\nHello.\n", "\\Seen");
  }
  static std::vector<int32_t> selected(KsMessageListViewController* list)
  {
    id_set_t const& ids = list->selected_body_part_ids();
    return std::vector<int32_t>(ids.begin(), ids.end());
  }
  static std::vector<int32_t> rows(KsMessageListViewController* list) { return list->message_list()->model()->messageIDs(); }
  std::string topic = "Navigate";
};

TEST_F(MessageListThreads, CommandsMoveTheSelectionThroughThreads)
{
  int32_t const root = add("root", "", 1);
  int32_t const reply = add("reply", "root", 2);
  int32_t const single = add("single", "", 3);
  KsMessagesWindowController* const window = open(threads_layout());
  auto* const list = dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
  ASSERT_TRUE(list);
  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'Navigate')");
  settle();
  EXPECT_EQ(list->threading_type(), "referenceThreading");
  // Threads start collapsed, the reply hidden.
  ASSERT_THAT(rows(list), ElementsAre(root, single));

  list->set_selected_body_part_ids({ root });
  settle();
  // Into the collapsed thread: it opens and the reply is shown selected.
  VezCommandTarget::command_t const* next = list->command("nextMessage:");
  ASSERT_TRUE(next && next->can && next->can());
  next->perform();
  settle();
  EXPECT_THAT(selected(list), ElementsAre(reply));
  EXPECT_THAT(rows(list), ElementsAre(root, reply, single));
  QModelIndexList const shown = list->message_list()->outlineView()->selectionModel()->selectedRows();
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown.front().row(), 1);

  // The single-message window's way in: the same moves by name.
  EXPECT_TRUE(list->move_selection(KsListMove::nextThread));
  settle();
  EXPECT_THAT(selected(list), ElementsAre(single));
  EXPECT_FALSE(list->can_move_selection(KsListMove::nextMessage)) << "the last message";
  EXPECT_FALSE(list->move_selection(KsListMove::nextMessage));
  EXPECT_THAT(selected(list), ElementsAre(single));
  EXPECT_TRUE(list->move_selection(KsListMove::previousThread));
  settle();
  EXPECT_THAT(selected(list), ElementsAre(root));

  // A selected thread closed: the selection carries its hidden reply.
  list->set_selected_body_part_ids({ reply });
  settle();
  list->command("collapseThread:")->perform();
  settle();
  EXPECT_THAT(selected(list), ElementsAre(root));
  EXPECT_THAT(rows(list), ElementsAre(root, single));
  id_set_t const& with_hidden = list->selected_body_part_ids_including_unexpanded_children();
  EXPECT_EQ(std::vector<int32_t>(with_hidden.begin(), with_hidden.end()), (std::vector<int32_t>{ root, reply }));
  list->command("expandAll:")->perform();
  settle();
  EXPECT_THAT(rows(list), ElementsAre(root, reply, single));
  EXPECT_TRUE(list->selected_body_part_ids_including_unexpanded_children().size() == 1);

  // Flat: every message a row, no thread moves; and back.
  list->command("toggleThreading:")->perform();
  settle();
  EXPECT_EQ(list->threading_type(), "flatThreading");
  EXPECT_EQ(list->command("toggleThreading:")->state(), 0);
  EXPECT_THAT(rows(list), ElementsAre(root, reply, single));
  EXPECT_FALSE(list->command("nextThread:")->can());
  list->toggle_threading();
  settle();
  EXPECT_EQ(list->threading_type(), "referenceThreading");
  EXPECT_THAT(selected(list), ElementsAre(root));
}

TEST_F(MessageListThreads, ASortKeyChangeMovesTheRowWithOneReload)
{
  topic = "Resort";
  int32_t const first = add("early", "", 1);
  int32_t const second = add("middle", "", 2);
  int32_t const third = add("late", "", 3);
  KsMessagesWindowController* const window = open(threads_layout());
  auto* const list = dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
  ASSERT_TRUE(list);
  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'Resort')");
  settle();
  ASSERT_EQ(list->message_list()->model()->sortDescriptors().front().key, "#date");
  ASSERT_THAT(rows(list), ElementsAre(first, second, third));
  list->set_selected_body_part_ids({ second });
  settle();

  // The first message's date becomes the latest: it moves to the end, in
  // one reload, and the selection stays on its message.
  size_t const reloads = list->reload_count();
  std::string const later = store().get_header_string(third, "#date");
  {
    database::coalesce_t const scope(store(), "test");
    store().set_header(first, "#date", later.substr(0, later.size() - 1) + "9");
  }
  settle();
  EXPECT_THAT(rows(list), ElementsAre(second, third, first));
  EXPECT_EQ(list->reload_count(), reloads + 1);
  EXPECT_THAT(selected(list), ElementsAre(second));
}

} // namespace
} // namespace ks::test
