// The messages window's history over mailbox selections and searches, the
// arrangement each viewer keeps per mailbox (saved for all windows, at the
// ancestor it came from when the change is of the same kind) and each
// visit's selection (this window only), and where searches go.
#include "window_fixture.h"

#include <viewers/single_message_window_controller.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;

// Drives a messages window through mailbox visits, steps back and forward, searches and closing,
// with test viewers as its outline, path bar and list. The fixture builds a small mailbox tree and
// opens one window; the tests enter mailboxes through the window or its outline, let events
// settle, then read the history index, what the list was given and what the path bar recorded. Two
// stores are checked: the user defaults, keyed by mailbox UUID and then viewer identifier, and the
// window's own record of visits. Arrangements are checked after leaving a mailbox, since leaving
// is what saves them.
plist::dictionary_t history_layout()
{
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      viewer("KsFakeSearchPath", "pathControl"), viewer("KsArrangingList", "mainOutline", { "mailboxSelection" }),
      message_view({ "mainOutline" }) } } } } } };
}

// A width of 0 leaves the key out altogether, so sorted_by("date") and sorted_by("date", 80) agree
// on the sort and differ in widths alone. The arrangement cases rely on this to tell a change of
// the same kind from a new sort.
plist::dictionary_t sorted_by(std::string const& key, int widths = 0)
{
  plist::dictionary_t state{ { "sort", key } };
  if(widths)
    state["widths"] = static_cast<int32_t>(widths);
  return state;
}

// An unset default, or one that is not a dictionary, reads as an empty dictionary, so a test can
// compare or count keys without first asking whether anything was saved.
plist::dictionary_t saved_states()
{
  std::optional<plist::any_t> const stored = vez::defaults::get("KsMailboxRelatedStates");
  return stored && stored->index() == plist::kind_dictionary ? std::get<plist::dictionary_t>(*stored) : plist::dictionary_t{};
}

// One window over six mailboxes and four messages. Alpha holds two messages so that a remembered
// selection can be told from another one in the same mailbox; Beta and Gamma hold one each.
class WindowHistory : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    // Root ─┬─ Projects ─┬─ Alpha
    //       │            └─ Beta
    //       ├─ Gamma
    //       └─ Elsewhere
    root = node("History root", "HIST-ROOT", nullptr);
    projects = node("Projects", "HIST-P", root);
    alpha = node("Alpha", "HIST-A", projects);
    beta = node("Beta", "HIST-B", projects);
    gamma = node("Gamma", "HIST-C", root);
    elsewhere = node("Elsewhere", "HIST-E", root);
    a1 = add_simple("HistAlphaOne");
    a2 = add_simple("HistAlphaTwo");
    b1 = add_simple("HistBetaOne");
    c1 = add_simple("HistGammaOne");
    window = open(history_layout());
    fake_outline_t* const sidebar = outline(window);
    // The outline selects by query, so each mailbox a test enters through go_to needs a row here.
    // Projects and the root have none: they serve as ancestors to inherit from. Elsewhere matches
    // none of the fixture's messages, which makes it a neutral place to leave for.
    sidebar->queries = { { "HIST-A", "$Msgs.filter(subject ~ 'HistAlpha')" }, { "HIST-B", "$Msgs.filter(subject ~ 'HistBeta')" },
      { "HIST-C", "$Msgs.filter(subject ~ 'HistGamma')" }, { "HIST-E", "$Msgs.filter(subject ~ 'HistNothing')" } };
    // Both casts give null if the layout's identifiers or viewer types change; the assertion below
    // then stops the test before its body uses them.
    list = dynamic_cast<arranging_list_t*>(window->view_controller_for_identifier("mainOutline"));
    path = dynamic_cast<fake_search_path_t*>(window->view_controller_for_identifier("pathControl"));
    ASSERT_TRUE(list && path);
  }
  void TearDown() override
  {
    // The base goes first, while the mailboxes still have their UUIDs; only then are these
    // cleared. The identifiers are the same in each test, so a leftover registration would compete
    // with the next SetUp's node.
    window_test_t::TearDown();
    // Unregistered, so no later case finds them.
    for(KsMailboxRef const& mailbox : { alpha, beta, gamma, elsewhere, projects, root })
      mailbox->setUUID(QString());
  }
  // A null parent makes a top node, as for the root. The UUID is set before the node is added to
  // its parent.
  static KsMailboxRef node(char const* name, char const* uuid, KsMailboxRef const& parent)
  {
    KsMailboxRef const made = KsMailbox::mailboxWithName(QString::fromLatin1(name));
    made->setUUID(QString::fromLatin1(uuid));
    if(parent)
      parent->addMailbox(made);
    return made;
  }
  // Enters a mailbox by selecting it in the outline, where select_mailbox goes through the window
  // by identifier. It settles before returning, so callers can look at the result at once.
  void go_to(KsMailboxRef const& mailbox)
  {
    outline(window)->select_nodes({ mailbox }, outline(window)->queries[mailbox->UUID()]);
    settle();
  }
  std::vector<int32_t> selected() const
  {
    id_set_t const& ids = list->selected_body_part_ids();
    return std::vector<int32_t>(ids.begin(), ids.end());
  }
  std::vector<QString> shown_mailboxes() const
  {
    std::vector<QString> uuids;
    for(KsMailboxRef const& mailbox : outline(window)->selected_mailbox_nodes())
      uuids.push_back(mailbox->UUID());
    return uuids;
  }

  // Handles kept for TearDown, which must clear each UUID. The case tables also point at these
  // members, so they must be filled in SetUp before a table is built.
  KsMailboxRef root, projects, alpha, beta, gamma, elsewhere;
  int32_t a1 = 0, a2 = 0, b1 = 0, c1 = 0;
  KsMessagesWindowController* window = nullptr;
  arranging_list_t* list = nullptr;
  fake_search_path_t* path = nullptr;
};

TEST_F(WindowHistory, BackAndForwardReturnToEachMailboxWithItsSelection)
{
  std::vector<QString> announced;
  // The subscription is held in a local so that it lasts for the whole test. The filter skips
  // other windows and announcements without a mailbox, leaving just the visits of this window in
  // order.
  KsSubscription const heard = KsObserveDidSelectMailbox([&](KsMessagesWindowController* from, KsMailboxRef const& mailbox) {
    if(from == window && mailbox)
      announced.push_back(mailbox->UUID());
  });
  EXPECT_FALSE(window->can_back_in_history());
  window->select_mailbox("HIST-A");
  settle();
  list->set_selected_body_part_ids({ a2 });
  settle();
  window->select_mailbox("HIST-B");
  settle();
  list->set_selected_body_part_ids({ b1 });
  settle();
  // The window starts with one entry of its own, and the two selections add one each: three
  // entries, with the current one at index 2.
  ASSERT_EQ(window->state_history().size(), 3u);
  EXPECT_EQ(window->current_state_index(), 2u);

  // Here the step is sent as a named command, further down by calling back_in_history() directly,
  // so both ways in are covered.
  ASSERT_TRUE(window->perform("backInHistory:"));
  settle();
  EXPECT_THAT(shown_mailboxes(), ElementsAre("HIST-A"));
  EXPECT_THAT(selected(), ElementsAre(a2));
  EXPECT_TRUE(window->can_forward_in_history());

  ASSERT_TRUE(window->perform("forwardInHistory:"));
  settle();
  EXPECT_THAT(shown_mailboxes(), ElementsAre("HIST-B"));
  EXPECT_THAT(selected(), ElementsAre(b1));
  EXPECT_FALSE(window->can_forward_in_history());

  // A new selection after going back drops the forward entries.
  window->back_in_history();
  settle();
  window->select_mailbox("HIST-C");
  settle();
  EXPECT_FALSE(window->can_forward_in_history());
  // Back moves from index 2 to 1, and Gamma then takes index 2 in place of Beta, so the size stays
  // 3 instead of growing to 4.
  EXPECT_EQ(window->state_history().size(), 3u);
  window->back_in_history();
  settle();
  EXPECT_THAT(shown_mailboxes(), ElementsAre("HIST-A"));
  EXPECT_THAT(selected(), ElementsAre(a2));

  // An identifier that names no mailbox still makes an entry, and changes nothing else.
  size_t const entries = window->current_state_index();
  window->select_mailbox("HIST-NOWHERE");
  // The value called entries is an index, not a count: it is 1 after the step back, and the
  // unknown identifier moves it to 2.
  EXPECT_EQ(window->current_state_index(), entries + 1);
  EXPECT_THAT(shown_mailboxes(), ElementsAre("HIST-A"));
  // Steps through history announce their mailbox just as new selections do: Alpha, Beta, back,
  // forward, back, Gamma, back. The unknown identifier adds nothing to this list.
  EXPECT_THAT(announced, ElementsAre("HIST-A", "HIST-B", "HIST-A", "HIST-B", "HIST-A", "HIST-C", "HIST-A"));
}

TEST_F(WindowHistory, ArrangementsAreSavedWhereTheyCameFrom)
{
  // A row is one visit: the states saved beforehand, the mailbox entered, what the list should
  // receive, what it is changed to, and the whole store after leaving. Comparing the whole store
  // also catches states written to the wrong mailbox.
  struct case_t {
    char const* name;
    plist::dictionary_t saved_before;
    KsMailboxRef* mailbox;
    plist::dictionary_t given;       // what the list gets on entering
    plist::dictionary_t changed_to;  // what the user makes of it
    plist::dictionary_t saved_after;
  };
  auto const list_state = [](plist::dictionary_t const& state) { return plist::dictionary_t{ { "mainOutline", state } }; };
  case_t const cases[] = {
    { "inherited, only widths changed: the parent keeps it for the subtree",
      { { "HIST-P", list_state(sorted_by("date")) } }, &alpha, sorted_by("date"), sorted_by("date", 80),
      { { "HIST-P", list_state(sorted_by("date", 80)) } } },
    { "inherited, the sort changed: the mailbox keeps its own",
      { { "HIST-P", list_state(sorted_by("date")) } }, &alpha, sorted_by("date"), sorted_by("subject"),
      { { "HIST-P", list_state(sorted_by("date")) }, { "HIST-A", list_state(sorted_by("subject")) } } },
    { "its own, only widths changed: still its own",
      { { "HIST-P", list_state(sorted_by("date")) }, { "HIST-A", list_state(sorted_by("from")) } }, &alpha, sorted_by("from"),
      sorted_by("from", 60), { { "HIST-P", list_state(sorted_by("date")) }, { "HIST-A", list_state(sorted_by("from", 60)) } } },
    { "inherited and unchanged: nothing new is saved",
      { { "HIST-P", list_state(sorted_by("date")) } }, &beta, sorted_by("date"), sorted_by("date"),
      { { "HIST-P", list_state(sorted_by("date")) } } },
    { "nothing to inherit: the mailbox keeps it",
      {}, &gamma, {}, sorted_by("subject"), { { "HIST-C", list_state(sorted_by("subject")) } } },
    { "saved states of other viewers of the mailbox go with a new one",
      { { "HIST-C", plist::dictionary_t{ { "gone", sorted_by("x") }, { "mainOutline", sorted_by("size") } } } }, &gamma, sorted_by("size"),
      sorted_by("size", 10), { { "HIST-C", list_state(sorted_by("size", 10)) } } },
  };
  for(case_t const& row : cases) {
    // The store is replaced before entering, because the list gets its arrangement on entry. This
    // also wipes what the row before saved.
    vez::defaults::set("KsMailboxRelatedStates", row.saved_before);
    go_to(*row.mailbox);
    EXPECT_EQ(plist::any_t(list->given), plist::any_t(row.given)) << row.name;
    list->arrangement = row.changed_to;
    // Leaving triggers the save, so the store is read only after this. It also makes the next
    // row's go_to a real change of mailbox, even when two rows in succession use Alpha.
    go_to(elsewhere);
    EXPECT_EQ(plist::any_t(saved_states()), plist::any_t(row.saved_after)) << row.name;
  }
}

TEST_F(WindowHistory, EnteringAMailboxGivesTheNearestArrangement)
{
  struct case_t {
    char const* name;
    std::function<void()> prepare;
    plist::dictionary_t expected;
  };
  // The rows depend on their order, since each prepare undoes the one before: the second removes
  // the saved state, the third resets the default state and saves one at the root, and the fourth
  // removes that. Moving a row would leave a nearer arrangement in place and change the expected
  // result.
  case_t const cases[] = {
    { "saved at the mailbox", [&] { vez::defaults::set("KsMailboxRelatedStates", plist::dictionary_t{ { "HIST-C", plist::dictionary_t{
        { "mainOutline", sorted_by("saved") } } } }); }, sorted_by("saved") },
    { "the mailbox's default", [&] { vez::defaults::remove("KsMailboxRelatedStates"); gamma->defaultState = plist::dictionary_t{ { "mainOutline", sorted_by("default") } }; }, sorted_by("default") },
    { "an ancestor's", [&] { gamma->defaultState.reset(); vez::defaults::set("KsMailboxRelatedStates", plist::dictionary_t{
        { "HIST-ROOT", plist::dictionary_t{ { "mainOutline", sorted_by("root") } } } }); }, sorted_by("root") },
    { "none", [&] { vez::defaults::remove("KsMailboxRelatedStates"); }, {} },
  };
  for(case_t const& row : cases) {
    row.prepare();
    go_to(gamma);
    EXPECT_EQ(plist::any_t(list->given), plist::any_t(row.expected)) << row.name;
    list->arrangement.clear();
    // Gamma is entered in each row, so the window has to leave it in between for the next entry to
    // look up an arrangement again.
    go_to(elsewhere);
  }
}

TEST_F(WindowHistory, VisitsAreKeptPerWindowButNotDuringASearch)
{
  go_to(alpha);
  // The second message is chosen, so that its return cannot be mistaken for a list that simply
  // selects its first row.
  list->set_selected_body_part_ids({ a2 });
  settle();
  go_to(beta);
  go_to(alpha);
  EXPECT_THAT(selected(), ElementsAre(a2)) << "the visit comes back";

  // Leaving during a search saves the arrangement, but not the visit.
  list->set_selected_body_part_ids({ a1 });
  list->arrangement = sorted_by("subject");
  // The filter must be in place before the window leaves Alpha, as it is what marks the visit as a
  // search. The selection is a1 by then, but the visit recorded stays at a2.
  path->filters << "subject ~ 'x'";
  go_to(gamma);
  EXPECT_TRUE(saved_states().count("HIST-A"));
  // Visits are read from the window, not from the defaults. A missing key or a value of another
  // kind throws here and fails the test.
  plist::dictionary_t const visit = std::get<plist::dictionary_t>(window->window_mailbox_related_states().at("HIST-A"));
  plist::dictionary_t const list_visit = std::get<plist::dictionary_t>(visit.at("mainOutline"));
  EXPECT_EQ(plist::any_t(list_visit.at("selectedBodyPartIDs")), plist::any_t(plist::array_t{ a2 }));
}

TEST_F(WindowHistory, ResettingForgetsEveryViewerOfTheMailboxAndTheParentStaysOffered)
{
  vez::defaults::set("KsMailboxRelatedStates", plist::dictionary_t{
    { "HIST-P", plist::dictionary_t{ { "mainOutline", sorted_by("date") } } },
    { "HIST-A", plist::dictionary_t{ { "mainOutline", sorted_by("subject") }, { "messageView", sorted_by("x") } } },
    { "HIST-B", plist::dictionary_t{ { "mainOutline", sorted_by("from") } } } });
  go_to(alpha);
  // Alpha has its own sort by subject, yet the parent's sort by date is still reported. Resetting
  // then returns that same state, which is what the list should fall back to.
  std::optional<plist::dictionary_t> const parent = window->parent_state_for_mailbox_for_identifier("mainOutline");
  ASSERT_TRUE(parent);
  EXPECT_EQ(plist::any_t(*parent), plist::any_t(sorted_by("date")));
  EXPECT_EQ(plist::any_t(window->reset_mailbox_state_for_viewer(*list)), plist::any_t(sorted_by("date")));
  plist::dictionary_t const saved = saved_states();
  EXPECT_FALSE(saved.count("HIST-A")) << "the message view's state goes too";
  EXPECT_TRUE(saved.count("HIST-B"));
  EXPECT_TRUE(saved.count("HIST-P"));
}

TEST_F(WindowHistory, LeavingAMailboxExpungesItsDeletedMessagesOnlyWhenSetAndNotOnClosing)
{
  go_to(alpha);
  go_to(beta);
  // Two mailboxes have been entered by now with the setting untouched, so nothing may have been
  // expunged yet.
  EXPECT_TRUE(delegate.expunged_queries.empty());
  vez::defaults::set("KsAutomaticExpungeBehavior", std::string("mailboxSwitch"));
  // The setting changed while Beta was already shown and still applies, so it is consulted on
  // leaving. This switch gives the single record, and closing must not add a second.
  go_to(alpha);
  EXPECT_THAT(delegate.expunged_queries, ElementsAre("willSelectMailboxes"));
  window->window_will_close();
  EXPECT_EQ(delegate.expunged_queries.size(), 1u);
}

TEST_F(WindowHistory, SearchesGoWhereTheDefaultAndTheModifiersSay)
{
  struct case_t {
    char const* name;
    char const* default_mailbox;  // nullptr: unset
    Qt::KeyboardModifiers modifiers;
    plist::dictionary_t extra;
    char const* searched;  // "" the current mailbox
    bool new_entry;
    char const* selection_sent;  // nullptr: none
  };
  // An explicit mailboxSelection beats the modifiers: with Ctrl held, the named default place
  // still leads to HIST-C. Without one, a search of the current mailbox adds a history entry
  // unless skipHistory is set, while a search that goes elsewhere adds none here and carries a
  // mailboxSelection instead.
  case_t const cases[] = {
    { "unset: all messages", nullptr, Qt::NoModifier, {}, "ALL_MESSAGES", false, "DEFAULT_SEARCH_MAILBOX" },
    { "unset, Ctrl: the current mailbox", nullptr, Qt::ControlModifier, {}, "", true, nullptr },
    { "unset, Alt: the current mailbox", nullptr, Qt::AltModifier, {}, "", true, nullptr },
    { "current mailbox", "CURRENT_MAILBOX", Qt::NoModifier, {}, "", true, nullptr },
    { "current mailbox, Alt: all messages", "CURRENT_MAILBOX", Qt::AltModifier, {}, "ALL_MESSAGES", false, "DEFAULT_SEARCH_MAILBOX" },
    { "a mailbox", "HIST-C", Qt::NoModifier, {}, "HIST-C", false, "DEFAULT_SEARCH_MAILBOX" },
    { "started in the path bar", nullptr, Qt::NoModifier, { { "trigger", "mailboxSearch" } }, "", true, nullptr },
    { "skipping history", nullptr, Qt::NoModifier, { { "skipHistory", true } }, "", false, nullptr },
    { "named default place", "HIST-C", Qt::ControlModifier, { { "mailboxSelection", "DEFAULT_SEARCH_MAILBOX" } }, "HIST-C", false,
      "DEFAULT_SEARCH_MAILBOX" },
    { "named current mailbox", nullptr, Qt::NoModifier, { { "mailboxSelection", "CURRENT_MAILBOX" } }, "", false, "CURRENT_MAILBOX" },
  };
  go_to(alpha);
  for(case_t const& row : cases) {
    if(row.default_mailbox)
      vez::defaults::set("KsDefaultSearchMailbox", std::string(row.default_mailbox));
    else
      vez::defaults::remove("KsDefaultSearchMailbox");
    // Copied into the lambda by value, because the installed source remains after this row, and
    // the table it comes from, are gone.
    Qt::KeyboardModifiers const held = row.modifiers;
    KsMessagesWindowController::set_modifiers_source([held] { return held; });
    // Filters are emptied so that exactly one is found after the search and no earlier row's
    // search counts as active. The list of added searches keeps growing, so its last element is
    // the one to read.
    path->filters.clear();
    size_t const index = window->current_state_index();
    plist::dictionary_t search = row.extra;
    search["filter"] = std::string("subject ~ 'Hist'");
    window->perform_search(search);
    ASSERT_EQ(path->filters.size(), 1u) << row.name;
    auto const& [sent, mailbox] = path->added.back();
    EXPECT_EQ(mailbox.toStdString(), row.searched) << row.name;
    EXPECT_EQ(window->current_state_index(), row.new_entry ? index + 1 : index) << row.name;
    // The index sent is one past the current entry as it stands after the call. From index 1, a
    // search with a new entry moves to 2 and sends 3; one without stays at 1 and sends 2.
    EXPECT_EQ(vez::toolkit::dict::integer_for_key(sent, "historyIndex"), std::int64_t(window->current_state_index() + 1)) << row.name;
    EXPECT_EQ(vez::toolkit::dict::string_for_key(sent, "previouslySelectedMailbox").toStdString(), "HIST-A") << row.name;
    QString const selection = vez::toolkit::dict::string_for_key(sent, "mailboxSelection");
    // A null string means the key was not sent, which must differ from an empty value; writing it
    // as "(none)" keeps the two apart.
    EXPECT_EQ(selection.isNull() ? std::string("(none)") : selection.toStdString(), row.selection_sent ? row.selection_sent : "(none)")
      << row.name;
  }
}

TEST_F(WindowHistory, CancellingReturnsToBeforeTheSearchesKeepingTheMessage)
{
  // With no default search mailbox set, Ctrl keeps searches in the current mailbox, so each of the
  // two below adds a history entry.
  KsMessagesWindowController::set_modifiers_source([] { return Qt::KeyboardModifiers(Qt::ControlModifier); });
  window->select_mailbox("HIST-A");
  settle();
  list->set_selected_body_part_ids({ a1 });
  settle();
  size_t const before = window->current_state_index();
  window->perform_search({ { "filter", "subject ~ 'One'" } });
  window->perform_search({ { "filter", "subject ~ 'Alpha'" } });
  EXPECT_EQ(path->filters.size(), 2u);
  EXPECT_EQ(window->current_state_index(), before + 2);
  list->set_selected_body_part_ids({ a2 });
  settle();

  // One cancel undoes both searches: the index drops by two, back to the entry noted before them.
  // That entry was left with a1 selected, but the later choice of a2 wins.
  window->cancel_search();
  settle();
  EXPECT_EQ(window->current_state_index(), before);
  EXPECT_TRUE(path->filters.isEmpty());
  EXPECT_THAT(shown_mailboxes(), ElementsAre("HIST-A"));
  EXPECT_THAT(selected(), ElementsAre(a2)) << "the message selected during the search stays selected";

  // A search without a filter while one is active cancels it.
  window->perform_search({ { "filter", "subject ~ 'One'" } });
  // Makes sure a search is active first; otherwise the empty filters after the next call would
  // prove nothing.
  ASSERT_EQ(path->filters.size(), 1u);
  window->perform_search({ { "title", "nothing" } });
  EXPECT_TRUE(path->filters.isEmpty());
}

TEST_F(WindowHistory, ClosingCancelsTheSearchUnlessConditionsAreSticky)
{
  go_to(alpha);
  for(bool sticky : { false, true }) {
    vez::defaults::set("KsStickySearchConditions", sticky);
    int const cancels = path->cancels;
    // Set anew in each round, since closing without sticky conditions cancels the search. Cancels
    // are compared with the count before, so the second round does not depend on the first.
    path->filters = { "subject ~ 'One'" };
    window->window_will_close();
    EXPECT_EQ(path->cancels, sticky ? cancels : cancels + 1) << sticky;
  }
}

TEST_F(WindowHistory, SearchesFromASingleMessageWindowOpenAMailboxWindowAndAllMessagesGoToThePathBar)
{
  go_to(alpha);
  auto* const single = adopt(KsNewMessagesWindowController({ { "layoutType", "message" } }, KsViewerRegistry::standard(),
    ks::layouts::default_sources()));
  ASSERT_TRUE(dynamic_cast<KsSingleMessageWindowController*>(single));
  // The application opens this window as the new mailbox window.
  delegate.new_window = window;
  KsMessagesWindowController::set_modifiers_source([] { return Qt::KeyboardModifiers(Qt::ControlModifier); });
  single->perform_search({ { "filter", "subject ~ 'Beta'" } });
  ASSERT_EQ(path->added.size(), 1u);
  EXPECT_EQ(vez::toolkit::dict::string_for_key(path->added.back().first, "filter").toStdString(), "subject ~ 'Beta'");

  // Without a search field in the toolbar the path bar searches all messages.
  ASSERT_TRUE(window->perform("searchAllMessages:"));
  EXPECT_EQ(path->searches_of_all, 1);
}

TEST_F(WindowHistory, StickyMessagesStayWhileASearchNarrowsTheList)
{
  int32_t const unread = add_simple("HistSticky", "\\Answered");
  window->window()->activateWindow();
  ASSERT_TRUE(pump_both([&] { return QApplication::activeWindow() == window->window(); }, std::chrono::seconds(2)));
  // The query asks for messages without the Seen flag. Setting that flag below makes the message
  // stop matching, so from then on it is listed only because it is sticky.
  outline(window)->choose({ "Unread" }, "$Msgs.filter(subject = 'HistSticky' and #flags !~ 'Seen')");
  settle();
  ASSERT_EQ(list->number_of_collected_body_parts(), 1u);
  KsMessageActions::changeKeyword({ KsMessagesManager::sharedInstance().messageForMsgID(unread) }, QStringLiteral("\\Seen"), true);
  settle();
  ASSERT_EQ(list->number_of_collected_body_parts(), 1u) << "kept in view";
  path->filters = { "subject ~ 'Hist'" };
  // The request to let go of sticky messages has no effect while the path bar holds a filter. Once
  // the filter is gone, refreshing the mailbox drops the message.
  window->clear_sticky_messages();
  settle();
  EXPECT_EQ(list->number_of_collected_body_parts(), 1u) << "not while a search narrows the list";
  path->filters.clear();
  window->perform("refreshMailbox:");
  settle();
  EXPECT_EQ(list->number_of_collected_body_parts(), 0u);
}

TEST_F(WindowHistory, CorrespondenceAndThreadSearchesQuoteWhatTheyQuote)
{
  // The apostrophe in the sender's address is the point of this message: inside a quoted filter
  // value it has to be doubled, giving o''brien. The subject makes it match Alpha's query, so it
  // can be selected there.
  int32_t const odd = add_message("From: o'brien@example.com\nTo: ann@example.com\nSubject: HistAlphaQuote\nMessage-ID: <q@example.com>\n\nHi.\n");
  go_to(alpha);
  list->set_selected_body_part_ids({ odd });
  settle();
  ASSERT_TRUE(window->can_show_correspondence());
  window->show_correspondence();
  ASSERT_FALSE(path->added.empty());
  // Correspondence covers both directions, joined by "or": sender to recipient and recipient to
  // sender, with the address escaped in each half.
  EXPECT_EQ(vez::toolkit::dict::string_for_key(path->added.back().first, "filter").toStdString(),
    "(from.address = 'o''brien@example.com' and #recipient.address = 'ann@example.com') or "
    "(from.address = 'ann@example.com' and #recipient.address = 'o''brien@example.com')");
  EXPECT_EQ(vez::toolkit::dict::string_for_key(path->added.back().first, "title").toStdString(), "Correspondence");

  // Without a selection: the threads of all messages; with two, none.
  list->set_selected_body_part_ids({});
  settle();
  ASSERT_TRUE(window->can_show_thread());
  window->show_thread_in_mailbox(QStringLiteral("ALL_MESSAGES"));
  // A reference into the recorded searches, valid only while no further search is added; the steps
  // after it merely change the selection.
  plist::dictionary_t const& threads = path->added.back().first;
  EXPECT_EQ(vez::toolkit::dict::string_for_key(threads, "title").toStdString(), "Same threads");
  EXPECT_EQ(vez::toolkit::dict::string_for_key(threads, "set").toStdString(), "ALL_MESSAGES");
  list->set_selected_body_part_ids({ a1, a2 });
  settle();
  EXPECT_FALSE(window->can_show_thread());
}

} // namespace
} // namespace ks::test
