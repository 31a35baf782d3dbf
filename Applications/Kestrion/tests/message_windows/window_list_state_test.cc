// The message list's state in a messages window over the temporary store:
// the per-mailbox list state as a difference from what the mailbox
// inherits, applied again when the mailbox is shown; the history entry
// with the mailbox state and the scroll state; and the user's place kept
// through reloads, restores and vanishing messages.
#include "window_fixture.h"

#include <viewers/message_list_state.h>
#include <viewers/message_list_view_controller.h>

#include <message_list/message_list.h>

#include <QtWidgets/QHeaderView>
#include <QtWidgets/QScrollBar>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
namespace list_state = ks::list_state;

plist::dictionary_t state_list_layout()
{
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      viewer("KsMessageListView", "mainOutline", { "mailboxSelection" }), message_view({ "mainOutline" }) } } } } } };
}

constexpr char kDefaultKey[] = "KsMessageListViewDefaultStateMainOutline";
constexpr char kOlderKey[] = "KsMessagesOutlineViewDefaultStateMainOutline";

class MessageListState : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    forget();
  }
  void TearDown() override
  {
    window_test_t::TearDown();
    forget();
  }
  static void forget()
  {
    for(char const* key : { kDefaultKey, kOlderKey, "KsForcedThreadingType", "KsMessagesOutlineMoveStrategy", "KsMailboxRelatedStates" })
      vez::defaults::remove(key);
  }
  KsMessageListViewController* list_of(KsMessagesWindowController* window)
  {
    return dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
  }
  // A window whose list shows the messages whose subject has `stem`.
  KsMessageListViewController* open_list(std::string const& stem)
  {
    _window = open(state_list_layout());
    KsMessageListViewController* const list = list_of(_window);
    if(list)
      outline(_window)->choose({ "Inbox" }, QString::fromStdString("$Msgs.filter(subject ~ '" + stem + "')"));
    settle();
    return list;
  }
  static int column(KsMessageListViewController* list, char const* identifier)
  {
    return list->message_list()->model()->columnOfIdentifier(QString::fromLatin1(identifier));
  }
  static std::vector<int32_t> rows_of(KsMessageListViewController* list) { return list->message_list()->model()->messageIDs(); }
  static std::vector<std::string> keys(list_state::state_t const& state)
  {
    std::vector<std::string> names;
    if(state)
      for(auto const& [key, value] : *state)
        names.push_back(key);
    return names;
  }
  // Many rows in a short list, so that it scrolls.
  std::vector<int32_t> add_many(std::string const& stem, int count)
  {
    std::vector<int32_t> ids;
    for(int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s%03d", stem.c_str(), i);
      ids.push_back(add_simple(name));
    }
    return ids;
  }
  void sort_by_subject(KsMessageListViewController* list)
  {
    std::optional<KsSortDescriptor> descriptor = list->message_list()->model()->sortDescriptorForColumn(column(list, "subject"));
    ASSERT_TRUE(descriptor);
    descriptor->ascending = true;
    list->message_list()->model()->setSortDescriptors({ *descriptor });
    settle();
  }
  void make_short(KsMessageListViewController* list)
  {
    _window->window()->resize(700, 400);
    list->message_list()->outlineView()->setFixedHeight(200);
    settle();
  }
  static int top_of(KsMessageListViewController* list, int32_t id)
  {
    KsMessageListModel* const model = list->message_list()->model();
    std::vector<int32_t> const& ids = model->messageIDs();
    int const row = int(std::find(ids.begin(), ids.end(), id) - ids.begin());
    return list->message_list()->outlineView()->rowRect(row).top();
  }

  KsMessagesWindowController* _window = nullptr;
};

TEST_F(MessageListState, KeysArchivesAndIdentity)
{
  EXPECT_EQ(list_state::default_state_key("mainOutline"), kDefaultKey);
  EXPECT_EQ(list_state::older_default_state_key("mainOutline"), kOlderKey);

  // Equal arrays give equal data, and the data reads back.
  std::vector<KsSortDescriptor> const sort{ { QStringLiteral("#date"), false, KsSortComparison::maximumValue },
    { QStringLiteral("subject,from"), true, KsSortComparison::compare } };
  EXPECT_EQ(list_state::archive(sort), list_state::archive(std::vector<KsSortDescriptor>(sort)));
  EXPECT_NE(list_state::archive(sort), list_state::archive({ sort.front() }));
  EXPECT_EQ(list_state::unarchive(list_state::archive(sort)), sort);
  EXPECT_FALSE(list_state::unarchive(plist::data_t{ 'x', 'y' }));

  plist::dictionary_t const columns{ { "enabledColumns", plist::array_t{ "from", "subject" } }, { "outlineColumn", "subject" },
    { "columnStates", plist::array_t{ plist::dictionary_t{ { "identifier", "from" }, { "width", 120 } } } } };
  plist::dictionary_t wider = columns;
  wider["columnStates"] = plist::array_t{ plist::dictionary_t{ { "identifier", "from" }, { "width", 300 } } };
  plist::dictionary_t reordered = columns;
  reordered["enabledColumns"] = plist::array_t{ "subject", "from" };
  plist::dictionary_t const a{ { "messagesOutlineView", columns }, { "threadingType", "flatThreading" } };
  struct row_t {
    char const* what;
    list_state::state_t b;
    bool identical;
  };
  row_t const rows[] = {
    { "only widths differ", plist::dictionary_t{ { "messagesOutlineView", wider }, { "threadingType", "flatThreading" } }, true },
    { "column order differs", plist::dictionary_t{ { "messagesOutlineView", reordered }, { "threadingType", "flatThreading" } }, false },
    { "threading differs", plist::dictionary_t{ { "messagesOutlineView", columns }, { "threadingType", "referenceThreading" } }, false },
    { "a key absent on one side", plist::dictionary_t{ { "messagesOutlineView", columns } }, false },
    { "sort on one side", plist::dictionary_t{ { "messagesOutlineView", columns }, { "threadingType", "flatThreading" },
      { "sortDescriptors", list_state::archive(sort) } }, false },
  };
  for(row_t const& row : rows)
    EXPECT_EQ(list_state::identical(a, row.b), row.identical) << row.what;
  EXPECT_TRUE(list_state::identical(std::nullopt, plist::dictionary_t{}));
}

TEST_F(MessageListState, AMailboxStoresOnlyWhatDiffersFromWhatItInherits)
{
  add_many("StateDiff", 3);
  KsMessageListViewController* const list = open_list("StateDiff");
  ASSERT_TRUE(list);
  KsMessageList* const messages = list->message_list();
  // The list's first start stores a complete default.
  std::optional<plist::any_t> const stored = vez::defaults::get(kDefaultKey);
  ASSERT_TRUE(stored && stored->index() == plist::kind_dictionary);
  EXPECT_EQ(keys(std::get<plist::dictionary_t>(*stored)), (std::vector<std::string>{ "messagesOutlineView", "sortDescriptors", "threadingType" }));
  EXPECT_EQ(list->mailbox_related_state(), std::nullopt);

  // New widths of the default columns: no difference, and the default takes them.
  QHeaderView* const header = messages->outlineView()->header();
  int const from = column(list, "from");
  ASSERT_GE(from, 0);
  ASSERT_FALSE(header->isSectionHidden(from));
  header->resizeSection(from, header->sectionSize(from) + 37);
  int const width = header->sectionSize(from);
  EXPECT_EQ(list->mailbox_related_state(), std::nullopt);
  plist::dictionary_t const rewritten = std::get<plist::dictionary_t>(*vez::defaults::get(kDefaultKey));
  bool found_width = false;
  for(plist::any_t const& entry : std::get<plist::array_t>(std::get<plist::dictionary_t>(rewritten.at("messagesOutlineView")).at("columnStates"))) {
    plist::dictionary_t const& columnState = std::get<plist::dictionary_t>(entry);
    if(std::get<std::string>(columnState.at("identifier")) == "from") {
      found_width = true;
      EXPECT_EQ(std::get<int32_t>(columnState.at("width")), width);
    }
  }
  EXPECT_TRUE(found_width);

  // Each change is the one key that differs.
  sort_by_subject(list);
  EXPECT_THAT(keys(list->mailbox_related_state()), ElementsAre("sortDescriptors"));
  list->set_threading_type(QStringLiteral("flatThreading"));
  EXPECT_THAT(keys(list->mailbox_related_state()), ElementsAre("sortDescriptors", "threadingType"));
  messages->outlineView()->columnStateChanged(QStringLiteral("from"));
  ks::list_state::state_t const own = list->mailbox_related_state();
  EXPECT_THAT(keys(own), ElementsAre("messagesOutlineView", "sortDescriptors", "threadingType"));

  // Back to the default: nothing differs again.
  list->set_mailbox_related_state(std::nullopt);
  EXPECT_EQ(list->mailbox_related_state(), std::nullopt);
  EXPECT_FALSE(header->isSectionHidden(from));

  // A mailbox's own state comes back whole.
  list->set_mailbox_related_state(own);
  EXPECT_EQ(list->mailbox_related_state(), own);
  EXPECT_TRUE(header->isSectionHidden(from));
  EXPECT_EQ(messages->model()->sortDescriptors().front().key, QStringLiteral("subject.body"));
  EXPECT_EQ(list->threading_type(), QStringLiteral("flatThreading"));

  // Under a parent mailbox with a state of its own, the difference is from the parent's.
  plist::dictionary_t const parent{ { "threadingType", "flatThreading" } };
  list->set_mailbox_state_hooks([parent] { return list_state::state_t(parent); }, nullptr);
  EXPECT_THAT(keys(list->mailbox_related_state()), ElementsAre("messagesOutlineView", "sortDescriptors"));
  list->set_mailbox_related_state(plist::dictionary_t{});
  EXPECT_EQ(list->mailbox_related_state(), std::nullopt);
  EXPECT_EQ(list->threading_type(), QStringLiteral("flatThreading"));
  list->set_mailbox_state_hooks(nullptr, nullptr);
}

TEST_F(MessageListState, EachMailboxKeepsItsArrangementAsADifferenceInTheSavedStates)
{
  add_many("StateBoxA", 4);
  add_many("StateBoxB", 4);
  KsMailboxRef const a = KsMailbox::mailboxWithName(QStringLiteral("Box A"));
  a->setUUID(QStringLiteral("STATE-BOX-A"));
  KsMailboxRef const b = KsMailbox::mailboxWithName(QStringLiteral("Box B"));
  b->setUUID(QStringLiteral("STATE-BOX-B"));
  _window = open(state_list_layout());
  KsMessageListViewController* const list = list_of(_window);
  ASSERT_TRUE(list);
  KsMessageList* const messages = list->message_list();
  auto const show = [&](KsMailboxRef const& box, char const* stem) {
    outline(_window)->select_nodes({ box }, QString::fromStdString(std::string("$Msgs.filter(subject ~ '") + stem + "')"));
    settle();
  };
  auto const saved = [&](char const* uuid) -> std::optional<plist::dictionary_t> {
    std::optional<plist::any_t> const all = vez::defaults::get("KsMailboxRelatedStates");
    if(!all || all->index() != plist::kind_dictionary)
      return std::nullopt;
    auto const box = std::get<plist::dictionary_t>(*all).find(uuid);
    if(box == std::get<plist::dictionary_t>(*all).end())
      return std::nullopt;
    auto const viewer = std::get<plist::dictionary_t>(box->second).find("mainOutline");
    if(viewer == std::get<plist::dictionary_t>(box->second).end())
      return std::nullopt;
    return std::get<plist::dictionary_t>(viewer->second);
  };
  show(a, "StateBoxA");
  std::vector<KsSortDescriptor> const standard = messages->model()->sortDescriptors();
  // In A: sorted by subject, descending, and the sender column hidden.
  messages->model()->setSortDescriptors({ { QStringLiteral("subject.body"), false, KsSortComparison::compare } });
  messages->outlineView()->columnStateChanged(QStringLiteral("from"));
  show(b, "StateBoxB");
  std::optional<plist::dictionary_t> const kept = saved("STATE-BOX-A");
  ASSERT_TRUE(kept);
  EXPECT_THAT(keys(kept), ElementsAre("messagesOutlineView", "sortDescriptors")) << "only what differs";
  EXPECT_FALSE(saved("STATE-BOX-B"));
  // B shows the list's default arrangement.
  EXPECT_EQ(messages->model()->sortDescriptors(), standard);
  EXPECT_FALSE(messages->outlineView()->header()->isSectionHidden(column(list, "from")));

  // Back in A: its arrangement again; B, left unchanged, stores nothing.
  show(a, "StateBoxA");
  EXPECT_FALSE(saved("STATE-BOX-B"));
  ASSERT_FALSE(messages->model()->sortDescriptors().empty());
  EXPECT_EQ(messages->model()->sortDescriptors().front().key, QStringLiteral("subject.body"));
  EXPECT_FALSE(messages->model()->sortDescriptors().front().ascending);
  EXPECT_TRUE(messages->outlineView()->header()->isSectionHidden(column(list, "from")));
  // Reverted to the default (the header menu's "Revert"): A's saved state
  // goes at once, and leaving A stores nothing for it.
  list->set_mailbox_related_state(std::nullopt);
  EXPECT_FALSE(saved("STATE-BOX-A"));
  EXPECT_EQ(messages->model()->sortDescriptors(), standard);
  show(b, "StateBoxB");
  EXPECT_FALSE(saved("STATE-BOX-A"));
  a->setUUID(QString());
  b->setUUID(QString());
}

TEST_F(MessageListState, DefaultsFromTheOlderKeyAForcedThreadingAndTheWindowsReset)
{
  add_many("StateOlder", 2);
  // Only the older key: its columns are used, and the new key is not written while it is complete.
  plist::dictionary_t const older{ { "threadingType", "referenceThreading" },
    { "sortDescriptors", list_state::archive({ { QStringLiteral("subject"), false, KsSortComparison::compare } }) },
    { "messagesOutlineView", plist::dictionary_t{ { "enabledColumns", plist::array_t{ "subject", "from" } }, { "outlineColumn", "subject" } } } };
  vez::defaults::set(kOlderKey, older);
  vez::defaults::set("KsForcedThreadingType", std::string("flatThreading"));
  KsMessageListViewController* const list = open_list("StateOlder");
  ASSERT_TRUE(list);
  EXPECT_FALSE(vez::defaults::get(kDefaultKey));
  EXPECT_EQ(list->message_list()->outlineView()->shownColumns(), (QStringList{ QStringLiteral("subject"), QStringLiteral("from") }));
  EXPECT_EQ(list->message_list()->model()->sortDescriptors().front().ascending, false);
  // Saved when the Subject column sorted by the whole field: the list goes
  // on with the column, its indicator there.
  EXPECT_EQ(list->message_list()->model()->sortDescriptors().front().key, QStringLiteral("subject.body"));
  EXPECT_EQ(list->message_list()->outlineView()->header()->sortIndicatorSection(), column(list, "subject"));
  EXPECT_EQ(list->threading_type(), QStringLiteral("flatThreading"));
  // A state that names the other threading is applied flat all the same.
  list->set_mailbox_related_state(plist::dictionary_t{ { "threadingType", "referenceThreading" } });
  EXPECT_EQ(list->threading_type(), QStringLiteral("flatThreading"));
  vez::defaults::remove("KsForcedThreadingType");

  // With a window, nothing asks it to forget the mailbox's states and applies what it answers.
  int resets = 0;
  list->set_mailbox_state_hooks(nullptr, [&] {
    ++resets;
    return plist::dictionary_t{ { "sortDescriptors", list_state::archive({ { QStringLiteral("from"), true, KsSortComparison::compare } }) } };
  });
  list->set_mailbox_related_state(std::nullopt);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(list->message_list()->model()->sortDescriptors().front().key, QStringLiteral("from.shown"));
  list->set_mailbox_state_hooks(nullptr, nullptr);
}

TEST_F(MessageListState, HistoryEntriesCarryTheMailboxStateAndThePlace)
{
  std::vector<int32_t> const ids = add_many("StateHistory", 60);
  KsMessageListViewController* const list = open_list("StateHistory");
  ASSERT_TRUE(list);
  make_short(list);
  sort_by_subject(list);
  ASSERT_EQ(rows_of(list).size(), 60u);
  // In the middle, row 20 selected a little below the top.
  list->set_selected_body_part_ids({ ids[20] });
  settle();
  QScrollBar* const bar = list->message_list()->outlineView()->verticalScrollBar();
  int const row_height = list->message_list()->outlineView()->rowHeight();
  bar->setValue(bar->value() + top_of(list, ids[20]) - 2 * row_height);
  int const offset = top_of(list, ids[20]);

  plist::dictionary_t const entry = list->current_state_for_history(true);
  ASSERT_TRUE(entry.count("mailboxRelatedState"));
  plist::dictionary_t const scroll = std::get<plist::dictionary_t>(entry.at("scrollState"));
  EXPECT_EQ(std::get<std::string>(scroll.at("scrollType")), "intermediate");
  EXPECT_EQ(std::get<int32_t>(scroll.at("primaryItemNumber")), ids[20]);
  EXPECT_EQ(std::get<int32_t>(scroll.at("primaryOffset")), offset);
  // The saved window state holds no mailbox state.
  EXPECT_FALSE(list->current_state_for_history(false).count("mailboxRelatedState"));

  // Elsewhere: the default order, another selection, the top.
  list->set_mailbox_related_state(std::nullopt);
  list->set_selected_body_part_ids({ ids[0] });
  bar->setValue(0);
  settle();
  list->restore_state(entry, true);
  settle();
  EXPECT_EQ(list->message_list()->model()->sortDescriptors().front().key, QStringLiteral("subject.body"));
  EXPECT_THAT(std::vector<int32_t>(list->selected_body_part_ids().begin(), list->selected_body_part_ids().end()), ElementsAre(ids[20]));
  EXPECT_EQ(top_of(list, ids[20]), offset);
  EXPECT_FALSE(list->delayed_scroll_state());

  // Another threading reorders the rows: the user's row comes back to its place.
  list->set_threading_type(list->threading_type() == QLatin1String("flatThreading") ? QStringLiteral("referenceThreading")
                                                                                     : QStringLiteral("flatThreading"));
  settle();
  EXPECT_EQ(top_of(list, ids[20]), offset);
  EXPECT_FALSE(list->delayed_scroll_state());
}

TEST_F(MessageListState, ExtremesAndRestoringIntoAnEmptyList)
{
  std::vector<int32_t> const ids = add_many("StateEnds", 40);
  KsMessageListViewController* const list = open_list("StateEnds");
  ASSERT_TRUE(list);
  make_short(list);
  sort_by_subject(list);
  QScrollBar* const bar = list->message_list()->outlineView()->verticalScrollBar();
  bar->setValue(bar->maximum());
  EXPECT_EQ(list->scroll_state_including_extremes(true), (plist::dictionary_t{ { "scrollType", "atBottom" } }));
  // A reversed header click restores "atTop" as the bottom.
  bar->setValue(bar->maximum() / 2);
  list->set_delayed_scroll_state(plist::dictionary_t{ { "scrollType", "atTop" }, { "reverseExtremes", true }, { "selectMessage", true } });
  EXPECT_EQ(list->scroll_state_including_extremes(true).at("reverseExtremes"), plist::any_t(true)) << "a waiting state is what is captured";
  settle();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_THAT(std::vector<int32_t>(list->selected_body_part_ids().begin(), list->selected_body_part_ids().end()), ElementsAre(rows_of(list).back()));

  // Newest at the bottom and the user there: arrivals keep the list at the bottom.
  list->message_list()->model()->setSortDescriptors({ { QStringLiteral("#date"), true, KsSortComparison::maximumValue } });
  list->set_selected_body_part_ids({});
  settle();
  EXPECT_TRUE(list->prefer_bottom());
  bar->setValue(bar->maximum());
  // Dated: the others have no date and sort first.
  int32_t const newest = add_message("From: anna@example.com\nSubject: StateEnds999\nDate: Fri, 1 Jan 2027 10:00:00 +0000\n"
    "Message-ID: <StateEnds999@example.com>\n\nHello.\n");
  settle();
  EXPECT_EQ(rows_of(list).back(), newest);
  EXPECT_EQ(bar->value(), bar->maximum());
  // A list that fits its view is at both ends: "atBottom" when the newest are there.
  outline(_window)->choose({ "Inbox" }, QStringLiteral("$Msgs.filter(subject ~ 'StateEnds000')"));
  settle();
  ASSERT_EQ(rows_of(list).size(), 1u);
  EXPECT_EQ(list->scroll_state_including_extremes(true), (plist::dictionary_t{ { "scrollType", "atBottom" } }));
  sort_by_subject(list);
  EXPECT_EQ(list->scroll_state_including_extremes(true), (plist::dictionary_t{ { "scrollType", "atTop" } }));

  // Restoring a history entry into an empty list leaves nothing waiting.
  outline(_window)->choose({ "Inbox" }, QStringLiteral("$Msgs.filter(subject ~ 'NoSuchSubjectAnywhere')"));
  settle();
  ASSERT_TRUE(rows_of(list).empty());
  list->restore_state({ { "scrollState", plist::dictionary_t{ { "scrollType", "atBottom" } } } }, true);
  EXPECT_FALSE(list->delayed_scroll_state());
  settle();
  (void)ids;
}

// A list shown while its mailbox fills (an account's first download) starts
// empty, at both ends at once: it follows the end where the newest
// messages are, unless the user turned following them off.
TEST_F(MessageListState, AListFilledWhileShownFollowsTheEndOfTheNewest)
{
  struct row_t {
    char const* stem;
    bool ascending;
    bool follow_new;
    bool at_bottom;
  };
  for(row_t const row : { row_t{ "StateFillUp", true, true, true }, row_t{ "StateFillDown", false, true, false },
         row_t{ "StateFillOff", true, false, false } }) {
    SCOPED_TRACE(row.stem);
    vez::defaults::set("KsMessagesOutlineScrollToNewEnabled", row.follow_new);
    KsMessageListViewController* const list = open_list(row.stem);
    ASSERT_TRUE(list);
    make_short(list);
    list->message_list()->model()->setSortDescriptors({ { QStringLiteral("#date"), row.ascending, KsSortComparison::maximumValue } });
    settle();
    ASSERT_TRUE(rows_of(list).empty());
    // In bursts, as a download stores them.
    for(int i = 0; i < 40; ++i) {
      char text[256];
      std::snprintf(text, sizeof text,
        "From: anna@example.com\nSubject: %s%03d\nDate: Fri, 1 Jan 2027 10:%02d:00 +0000\nMessage-ID: <%s%03d@example.com>\n\nHi.\n",
        row.stem, i, i, row.stem, i);
      add_message(text);
      if(i % 10 == 9)
        settle();
    }
    settle();
    ASSERT_EQ(rows_of(list).size(), 40u);
    QScrollBar const* const bar = list->message_list()->outlineView()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the rows fit the view";
    EXPECT_EQ(bar->value(), row.at_bottom ? bar->maximum() : bar->minimum());
  }
  vez::defaults::remove("KsMessagesOutlineScrollToNewEnabled");
}

TEST_F(MessageListState, TheNearestPlaceIsKeptWhenTheMessageTheUserWasOnVanishes)
{
  std::vector<int32_t> const ids = add_many("StatePlace", 60);
  KsMessageListViewController* const list = open_list("StatePlace");
  ASSERT_TRUE(list);
  make_short(list);
  sort_by_subject(list);
  QScrollBar* const bar = list->message_list()->outlineView()->verticalScrollBar();
  int const row_height = list->message_list()->outlineView()->rowHeight();
  list->set_selected_body_part_ids({});
  settle();

  struct row_t {
    char const* strategy;
    bool deleted;   // gone from the store, else only from the list
    int top;        // the message at the top of the visible area that goes
    int successor;  // the one that takes its place there
  };
  // Nothing selected: the message after it (or before it, by the user's
  // strategy) stands where it stood. A message gone from the store is no
  // place to keep: the view stays, and the next one moves up into it.
  row_t const rows[] = { { "next", true, 20, 21 }, { "none", false, 30, 31 }, { "previous", false, 40, 39 }, { "previous", true, 45, 46 } };
  for(row_t const& row : rows) {
    vez::defaults::set("KsMessagesOutlineMoveStrategy", std::string(row.strategy));
    bar->setValue(bar->value() + top_of(list, ids[size_t(row.top)]));
    settle();
    ASSERT_EQ(top_of(list, ids[size_t(row.top)]), 0) << row.strategy;
    list->set_delayed_scroll_state(list->scroll_state_including_extremes(false));
    {
      database::coalesce_t const scope(store(), "test");
      if(row.deleted)
        store().delete_messages_with_delay({ ids[size_t(row.top)] });
      else
        store().set_column_value(ids[size_t(row.top)], "subject", "Filed elsewhere");
    }
    settle();
    std::vector<int32_t> const now = rows_of(list);
    ASSERT_EQ(std::find(now.begin(), now.end(), ids[size_t(row.top)]), now.end()) << row.strategy;
    EXPECT_EQ(top_of(list, ids[size_t(row.successor)]), 0) << row.strategy;
    EXPECT_TRUE(list->selected_body_part_ids().empty()) << row.strategy;
  }

  // A selected row in view stays at its distance from the top through a reload.
  vez::defaults::remove("KsMessagesOutlineMoveStrategy");
  list->set_selected_body_part_ids({ ids[50] });
  settle();
  bar->setValue(bar->value() + top_of(list, ids[50]) - 3 * row_height);
  settle();
  int const before = top_of(list, ids[50]);
  add_simple("StatePlace000a"); // sorts above everything on screen
  settle();
  EXPECT_EQ(top_of(list, ids[50]), before);
  // And when it goes, the message after it is selected in its place.
  {
    database::coalesce_t const scope(store(), "test");
    store().delete_messages_with_delay({ ids[50] });
  }
  settle();
  EXPECT_THAT(std::vector<int32_t>(list->selected_body_part_ids().begin(), list->selected_body_part_ids().end()), ElementsAre(ids[51]));
  EXPECT_EQ(top_of(list, ids[51]), before);
}

TEST_F(MessageListState, AHeaderClickKeepsTheSelectionAndBringsItIntoView)
{
  std::vector<int32_t> const ids = add_many("StateClick", 80);
  KsMessageListViewController* const list = open_list("StateClick");
  ASSERT_TRUE(list);
  make_short(list);
  sort_by_subject(list);
  list->set_selected_body_part_ids({ ids[5] });
  settle();
  // Reversed: the selected message goes from near the top to near the bottom.
  KsMessageList* const messages = list->message_list();
  messages->didClickTableColumn(column(list, "subject"));
  settle();
  EXPECT_EQ(rows_of(list).front(), ids.back());
  EXPECT_THAT(std::vector<int32_t>(list->selected_body_part_ids().begin(), list->selected_body_part_ids().end()), ElementsAre(ids[5]));
  ASSERT_EQ(messages->outlineView()->selectionModel()->selectedRows().size(), 1);
  int const row = messages->outlineView()->selectionModel()->selectedRows().front().row();
  EXPECT_EQ(messages->model()->idAtRow(row), ids[5]);
  EXPECT_TRUE(messages->outlineView()->viewport()->rect().contains(messages->outlineView()->rowRect(row)));
}

} // namespace
} // namespace ks::test
