// The filterable chooser: ranking and marked matches, the table moves its
// search field drives, abbreviation learning, and the window itself typed
// into and steered with the arrow keys.
#include "../qt_harness.h"

#include <toolkit/abbreviations.h>
#include <toolkit/chooser.h>
#include <toolkit/chooser_ranking.h>
#include <toolkit/colors.h>
#include <toolkit/linked_search_field.h>
#include <toolkit/marked_up_text.h>
#include <toolkit/table_view_navigation.h>

#include <foundation/rank.h>
#include <foundation/user_defaults.h>
#include <test_support/temp_home.h>

#include <QtGui/QAccessible>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QStandardItemModel>
#include <QtTest/QTest>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableView>

#include <gtest/gtest.h>

namespace toolkit = vez::toolkit;

namespace {

using names_t = std::vector<std::string>;

// The order of this list matters: an empty filter returns it unchanged and names of equal score
// keep it, so "Receipts 2026" stands before "Receipts 2025" to tell a stable order from a sorted
// one. Several tests below count on its ten entries.
names_t const mailboxes{"Inbox", "Archive", "Sent Messages", "Spam", "Drafts", "Receipts 2026", "Receipts 2025", "Smart", "Junk", "Sent"};

// The ranker answers with indexes into the list it was given, so the names are looked up again
// here to let expectations be written as plain strings, best match first.
std::vector<std::string> ordered_names(std::string const& filter, names_t const& names)
{
  std::vector<std::string> ordered;
  for(toolkit::ranked_name_t const& ranked : toolkit::rank_names(filter, names))
    ordered.push_back(names[ranked.index]);
  return ordered;
}

TEST(ChooserRanking, OrdersByTheLandedRankBestFirst)
{
  struct case_t { std::string filter; std::vector<std::string> expected; };
  // Letters need not be adjacent to match, only in order: "sm" finds Sent Messages, Smart and
  // Spam. Comparing the whole list checks both which names are dropped and how the rest are
  // ordered, down to "xq", which leaves nothing.
  case_t const cases[] = {
    {"", mailboxes},                                            // everything, in order
    {"sent", {"Sent", "Sent Messages"}},                         // the whole name first
    {"sm", {"Sent Messages", "Smart", "Spam"}},                  // word starts beat a run
    {"rc", {"Archive", "Receipts 2026", "Receipts 2025"}},       // one run first; equal scores keep the order
    {"SM", {"Sent Messages"}},                                   // capitals match capitals only
    {"xq", {}},
  };
  for(case_t const& c : cases)
    EXPECT_EQ(ordered_names(c.filter, mailboxes), c.expected) << "filter \"" << c.filter << "\"";

  // Every letter on a word start outranks a run at the front, as "sm" above
  // does: "re" puts the name whose R and E both start words above
  // "Receipts", whose E does not; an earlier run beats a later one.
  names_t const projects{"Family/Recipes", "Receipts", "Projects/Renovation/Quotes from the builders and the electrician"};
  // The expected order is the exact reverse of the input, so a ranking that merely kept the given
  // order on a tie would fail here.
  EXPECT_EQ(ordered_names("re", projects), (names_t{projects[2], projects[1], projects[0]}));
}

TEST(ChooserRanking, ScoresAndRangesAreThoseOfRank)
{
  // Each filter must match at least one mailbox, or the loop over the results would check nothing;
  // the assertion below enforces that.
  for(std::string const filter : {"s", "re", "in", "sm", "e2"}) {
    std::vector<toolkit::ranked_name_t> const ranked = toolkit::rank_names(filter, mailboxes);
    ASSERT_FALSE(ranked.empty()) << filter;
    for(std::size_t i = 0; i < ranked.size(); ++i) {
      vez::rank_ranges_t ranges;
      double const score = vez::rank(filter, mailboxes[ranked[i].index], &ranges);
      // The scores are compared for exact equality, not nearness: rank_names has to pass on what
      // vez::rank computes without rescaling or rounding it.
      EXPECT_EQ(ranked[i].score, score) << filter;
      EXPECT_EQ(ranked[i].ranges, ranges) << filter;
      if(i > 0)
        EXPECT_GE(ranked[i - 1].score, ranked[i].score) << filter;
    }
  }
  // Highlighted ranges as the chooser shows them.
  std::vector<toolkit::ranked_name_t> const sm = toolkit::rank_names("sm", mailboxes);
  ASSERT_FALSE(sm.empty());
  // A range is a pair of offsets with the end excluded. "Sent Messages" has its S at 0 and its M
  // at 5, after four letters and a space, hence {0, 1} and {5, 6}.
  EXPECT_EQ(sm.front().ranges, (vez::rank_ranges_t{{0, 1}, {5, 6}})) << "S and M of Sent Messages";
}

// The stateful ranker may take a shortcut and rank only the previous matches, yet must answer
// exactly as the stateless rank_names does. This test walks one ranker through a typing session
// and checks both the answers and the amount of work done.
TEST(ChooserRanking, TheRankerAnswersAsRankNamesWhileTyping)
{
  // ASCII and other names, and one long enough for the linear ranker.
  names_t names = mailboxes;
  // The literal with the sharp s is split in two because a hex escape takes in every hex digit
  // that follows it, and the "e" after \x9F would otherwise become part of the escape.
  for(std::string const name : {"abk", "Gr\xC3\xBC\xC3\x9F" "e an Rita", "\xC3\x84rger", "R\xC3\xA9sum\xC3\xA9s", "work/rec"})
    names.push_back(name);
  names.push_back(std::string(3000, 'x') + " Receipts");
  std::string const kelvin = "\xE2\x84\xAA"; // lower-cases to "k"
  struct step_t { std::string filter; bool narrowed; };
  // Narrowing is sound only if lengthening the filter can't bring back a name. That fails from
  // "aB" to "aB" plus the Kelvin sign: the first refuses "abk" for its capital, the second matches
  // it. The steps therefore expect a full ranking whenever the new filter holds non-ASCII letters,
  // even where it extends the old one.
  step_t const steps[] = {
    {"r", false}, {"re", true}, {"rec", true}, {"rece", true},     // typing ranks only the last matches
    {"rec", false}, {"", false}, {"s", false}, {"sm", true},       // deleting ranks them all
    {"sM", false}, {"S", false}, {"SM", true},
    {"aB", false}, {"aB" + kelvin, false},                         // no case without ASCII: "abk" matches again
    {"gr", false}, {"gr\xC3\xBC", false}, {"\xC3\xA4", false}, {"\xC3\xA4r", false},
    {"re", false}, {"re", false},                                  // the same filter: the same answer
  };
  // One ranker serves all steps, so each step's outcome depends on the filter before it and the
  // steps can't be reordered freely.
  toolkit::name_ranker_t ranker(names);
  // Holds how many names the previous step matched, which is the number a narrowed step is
  // expected to rank. Before the first step it is the whole list.
  std::size_t last_matches = names.size();
  for(step_t const& step : steps) {
    std::shared_ptr<toolkit::name_ranking_t const> const ranking = ranker.rank(step.filter);
    std::vector<toolkit::ranked_name_t> const expected = toolkit::rank_names(step.filter, names);
    ASSERT_EQ(ranking->matches.size(), expected.size()) << step.filter;
    for(std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(ranking->matches[i].index, expected[i].index) << step.filter << " at " << i;
      EXPECT_EQ(ranking->matches[i].score, expected[i].score) << step.filter << " at " << i;
    }
    EXPECT_EQ(ranking->filter, step.filter);
    // A narrowed step ranks just the matches of the step before; the others rank the whole list.
    // The last step repeats its filter and does neither, so it is left out here by address and
    // checked after the loop, where the count has to be 0.
    if(step.narrowed)
      EXPECT_EQ(ranker.names_ranked(), last_matches) << step.filter;
    else if(&step != &steps[std::size(steps) - 1])
      EXPECT_EQ(ranker.names_ranked(), names.size()) << step.filter;
    last_matches = expected.size();
  }
  EXPECT_EQ(ranker.names_ranked(), 0u) << "the same filter twice is ranked once";
  EXPECT_EQ(ordered_names("aB", names), names_t{}) << "an upper-case ASCII letter refuses \"abk\"";
  EXPECT_EQ(ordered_names("aB" + kelvin, names), names_t{"abk"}) << "without ASCII, case never matters";
}

TEST(MarkedUpText, MarksTheRangesAndLeavesTheRestPlain)
{
  struct run_t { int start; int length; };
  // The ranges count bytes of the UTF-8 text with the end excluded, while the runs count
  // characters of the QString as a start and a length. The two differ as soon as a letter takes
  // more than one byte.
  struct case_t { std::string text; vez::rank_ranges_t ranges; QString shown; std::vector<run_t> runs; };
  // In "Grüße" the bytes are G 0, r 1, ü 2-3, ß 4-5 and e 6. Range {2, 4} is thus one character at
  // 2. Range {3, 5} cuts the text into bytes 0-2, 3-4 and 5-6, none of them valid UTF-8; each
  // piece shows as one "?", and the marked one is the second. Range {1, 9} is limited to the three
  // bytes of "abc", leaving a length of 2.
  case_t const cases[] = {
    {"abcde", {{0, 2}, {4, 5}}, QStringLiteral("abcde"), {{0, 2}, {4, 1}}},
    {"abcde", {}, QStringLiteral("abcde"), {}},
    {"Gr\xC3\xBC\xC3\x9F" "e", {{2, 4}}, QStringLiteral(u"Grüße"), {{2, 1}}},       // bytes 2-4 are "ü"
    {"Gr\xC3\xBC\xC3\x9F" "e", {{3, 5}}, QStringLiteral(u"???"), {{1, 1}}},         // every piece cut inside a letter
    {"abc", {{1, 9}}, QStringLiteral("abc"), {{1, 2}}},                              // cut at the end
  };
  for(case_t const& c : cases) {
    attributed_text_t const marked = CreateAttributedStringWithMarkedUpRanges(c.text, c.ranges);
    EXPECT_EQ(marked.text, c.shown) << c.text;
    // This has to be an assertion that stops the test, since the loop below indexes the formats by
    // the number of expected runs.
    ASSERT_EQ(marked.formats.size(), static_cast<qsizetype>(c.runs.size())) << c.text;
    for(std::size_t i = 0; i < c.runs.size(); ++i) {
      QTextLayout::FormatRange const& run = marked.formats[static_cast<qsizetype>(i)];
      EXPECT_EQ(run.start, c.runs[i].start) << c.text;
      EXPECT_EQ(run.length, c.runs[i].length) << c.text;
      EXPECT_EQ(run.format.background().color(), toolkit::matched_text_background_color());
      EXPECT_EQ(run.format.underlineStyle(), QTextCharFormat::SingleUnderline);
      EXPECT_EQ(run.format.underlineColor(), toolkit::matched_text_underline_color());
    }
  }
}

// One key press on a table. The table's values begin with its row count, its selected rows and
// whether several rows may be selected at once; offset is the signed distance to move, and
// extending stands for Shift.
struct move_case_t {
  char const* what;
  toolkit::table_state_t table;
  int offset;
  bool extending;
  bool loop;
  std::vector<int> refused;
  // No value means the key is not used and stays with the search field. That differs from a move
  // with an empty row list, which uses up the key although nothing can be selected.
  std::optional<toolkit::table_move_t> expected;
};

TEST(TableNavigation, MovesFollowTheTableAndItsSelectableRows)
{
  using toolkit::table_move_t;
  // This offset stands for a jump to the far end of the list, and its sign gives the direction:
  // positive for the last row, negative for the first.
  int const end = toolkit::document_offset;
  // A refused target is passed over in the direction of travel: from row 1, Down tries 2 and 3 and
  // lands on 4. The search doesn't turn back, so a jump to a refused row 0 stays on row 2 although
  // row 1 would do. Shift+Page Down with rows 1 and 2 selected starts at 2, aims for 5 and leaves
  // out the refused 4, giving {2, 3, 5}.
  move_case_t const cases[] = {
    {"nothing selected, Down", {5, {}, false, 3}, 1, false, false, {}, table_move_t{{0}, false, 0}},
    {"nothing selected, Up", {5, {}, false, 3}, -1, false, false, {}, table_move_t{{0}, false, 0}},
    {"Down on the last row", {5, {4}, false, 3}, 1, false, false, {}, table_move_t{{4}, false, 4}},
    {"Down on the last row, looping", {5, {4}, false, 3}, 1, false, true, {}, table_move_t{{0}, false, 0}},
    {"Up on the first row, looping", {5, {0}, false, 3}, -1, false, true, {}, table_move_t{{4}, false, 4}},
    {"Page Down on the last row never loops", {5, {4}, false, 3}, 3, false, true, {}, table_move_t{{4}, false, 4}},
    {"Page Down", {10, {1}, false, 3}, 3, false, false, {}, table_move_t{{4}, false, 4}},
    {"end of the list", {10, {1}, false, 3}, end, false, false, {}, table_move_t{{9}, false, 9}},
    {"refused rows are skipped", {6, {1}, false, 3}, 1, false, false, {2, 3}, table_move_t{{4}, false, 4}},
    {"every row below refused keeps the row", {4, {1}, false, 3}, 1, false, false, {2, 3}, table_move_t{{1}, false, 1}},
    {"beginning with row 0 refused keeps the row", {5, {2}, false, 3}, -end, false, false, {0}, table_move_t{{2}, false, 2}},
    {"Shift+Down adds a row", {5, {1}, true, 3}, 1, true, false, {}, table_move_t{{2}, true, 2}},
    {"Shift+Down moves a single selection", {5, {1}, false, 3}, 1, true, false, {}, table_move_t{{2}, false, 2}},
    {"Shift+Page Down selects from the last row", {10, {1, 2}, true, 3}, 3, true, false, {4}, table_move_t{{2, 3, 5}, true, 5}},
    {"nothing selected, no acceptable row below", {3, {}, false, 3}, 1, false, false, {0, 1, 2}, table_move_t{{}, false, std::nullopt}},
    {"nothing selected, no acceptable row above", {3, {}, false, 3}, -1, false, false, {0, 1, 2}, table_move_t{{}, false, std::nullopt}},
    {"an empty table leaves the key to the field", {0, {}, false, 3}, 1, false, false, {}, std::nullopt},
  };
  for(move_case_t const& c : cases) {
    // The move logic knows nothing of a model; it asks this predicate about each row it considers,
    // which lets these cases run without a table widget.
    auto const may_select = [&c](int row) { return std::find(c.refused.begin(), c.refused.end(), row) == c.refused.end(); };
    EXPECT_EQ(toolkit::move_selected_row(c.table, c.offset, c.extending, c.loop, may_select), c.expected) << c.what;
  }
  // A page is one row less than what fits, so a row stays in view across a page move: 100 / 20 is
  // 5, giving 4. At height 30 that would be 0 and the key would do nothing, so 1 is the least. A
  // row height of 0 also gives 1 and must not be divided by.
  EXPECT_EQ(toolkit::visible_rows(100, 20), 4);
  EXPECT_EQ(toolkit::visible_rows(30, 20), 1) << "a list lower than two rows still pages by one";
  EXPECT_EQ(toolkit::visible_rows(100, 0), 1);
}

// A table of `rows` rows, those in `refused` not selectable.
std::unique_ptr<QStandardItemModel> table_model(int rows, std::vector<int> const& refused = {})
{
  auto model = std::make_unique<QStandardItemModel>(rows, 1);
  for(int row = 0; row < rows; ++row) {
    // The model takes ownership of each item through setItem, so nothing here deletes them.
    auto* item = new QStandardItem(QStringLiteral("Row %1").arg(row));
    if(std::find(refused.begin(), refused.end(), row) != refused.end())
      item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
    model->setItem(row, 0, item);
  }
  return model;
}

// Gives the one selected row, -1 when none is selected and -2 when several are. The two negative
// values keep a lost selection and an unexpectedly extended one apart in a failure message.
int selected_row(QTableView const& table)
{
  QModelIndexList const rows = table.selectionModel()->selectedRows();
  return rows.size() == 1 ? rows.front().row() : rows.isEmpty() ? -1 : -2;
}

TEST(TableNavigation, CommandsAnswerTheirCodes)
{
  using toolkit::table_action_t;
  // The temporary home is set up before the first use of the user defaults, because this test
  // writes one, enableLoopFilterList, which would change how later moves behave.
  ks::test::temp_home_t home;
  vez::defaults::reset();
  QTableView table;
  table.resize(200, 200);
  // A view doesn't own its model, so the test keeps each one in a unique_ptr and none goes away
  // while the table is still being sent commands.
  std::unique_ptr<QStandardItemModel> empty = table_model(0);
  table.setModel(empty.get());
  // With no rows a move has nothing to act on and is left to the caller, but accept and cancel
  // don't depend on the rows and are answered all the same.
  EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, "moveDown:"), table_action_t::not_handled) << "an empty table";
  EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, "insertNewline:"), table_action_t::accept);
  EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, "insertNewlineIgnoringFieldEditor:"), table_action_t::accept);
  EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, "cancelOperation:"), table_action_t::cancel);
  EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, "insertTab:"), table_action_t::not_handled);

  std::unique_ptr<QStandardItemModel> five = table_model(5, {2});
  // setModel gives the view a new selection model, so nothing is selected at this point. The three
  // moves that follow go to 0, then 1, then 3.
  table.setModel(five.get());
  EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, "moveDown:"), table_action_t::moved);
  EXPECT_EQ(selected_row(table), 0);
  EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, "moveDown:"), table_action_t::moved);
  EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, "moveDown:"), table_action_t::moved);
  EXPECT_EQ(selected_row(table), 3) << "the refused row 2 is skipped";
  EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, "moveToEndOfDocument:"), table_action_t::moved);
  EXPECT_EQ(selected_row(table), 4);
  EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, "moveDown:"), table_action_t::moved);
  EXPECT_EQ(selected_row(table), 4) << "no loop without the user default";
  // The very next command already loops, with the same table and model, so the default has to be
  // looked up when a command runs and not once at the start.
  ASSERT_TRUE(vez::defaults::set("enableLoopFilterList", plist::any_t(true)));
  EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, "moveDown:"), table_action_t::moved);
  EXPECT_EQ(selected_row(table), 0) << "looping";
  EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, "insertNewline:"), table_action_t::accept);
  EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, "cancelOperation:"), table_action_t::cancel);
  EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, "insertTab:"), table_action_t::not_handled);
  EXPECT_EQ(selected_row(table), 0) << "commands other than moves leave the selection";

  // Nothing selected and no acceptable row: nothing gets selected.
  std::unique_ptr<QStandardItemModel> refused = table_model(3, {0, 1, 2});
  // The answer is still "moved", because the table has rows and the key belongs to it even if no
  // row can take the selection. The current index is checked as well as the selection, since a
  // view can have one without the other.
  table.setModel(refused.get());
  for(char const* command : {"moveDown:", "moveUp:", "pageDown:", "moveToBeginningOfDocument:"}) {
    EXPECT_EQ(VezPerformTableViewActionFromSelector(&table, command), table_action_t::moved) << command;
    EXPECT_TRUE(table.selectionModel()->selectedRows().isEmpty()) << command;
    EXPECT_FALSE(table.selectionModel()->currentIndex().isValid()) << command;
  }
  vez::defaults::reset();
}

TEST(TableNavigation, KeysNameTheirCommands)
{
  struct case_t { int key; Qt::KeyboardModifiers modifiers; std::string command; };
  // Home alone stays with the text field and moves its cursor; only with Ctrl does it reach the
  // list. An empty command means the key isn't one of the table's. The keypad's Enter arrives with
  // its own modifier, which must not stop it from being recognised.
  case_t const cases[] = {
    {Qt::Key_Down, Qt::NoModifier, "moveDown:"},
    {Qt::Key_Up, Qt::ShiftModifier, "moveUpAndModifySelection:"},
    {Qt::Key_PageDown, Qt::NoModifier, "pageDown:"},
    {Qt::Key_Home, Qt::ControlModifier, "moveToBeginningOfDocument:"},
    {Qt::Key_Home, Qt::NoModifier, ""},               // the text's beginning
    {Qt::Key_Enter, Qt::KeypadModifier, "insertNewline:"},
    {Qt::Key_Escape, Qt::NoModifier, "cancelOperation:"},
    {Qt::Key_A, Qt::NoModifier, ""},
  };
  for(case_t const& c : cases) {
    QKeyEvent const event(QEvent::KeyPress, c.key, c.modifiers);
    EXPECT_EQ(toolkit::command_for_key(event), c.command) << c.key;
  }
}

TEST(Abbreviations, AnswersExactThenPrefixBindings)
{
  using toolkit::abbreviation_bindings_t;
  // The order of the bindings is their priority, the most recently learnt first. Here the exact
  // match for "a" comes last on purpose, to show that it is still answered first.
  abbreviation_bindings_t const bindings{{"ab", "X"}, {"abc", "Y"}, {"a", "Z"}};
  struct case_t { QString abbreviation; QStringList expected; };
  // Typing "a" gives Z, its exact binding, then X and Y, whose abbreviations begin with "a", in
  // the order of the list. It doesn't work the other way round: "abc" gives only Y, though "ab"
  // and "a" are beginnings of it.
  case_t const cases[] = {
    {"a", {"Z", "X", "Y"}},
    {"ab", {"X", "Y"}},
    {"abc", {"Y"}},
    {"A", {}},            // literal: case matters
    {"", {}},
    {"b", {}},
  };
  for(case_t const& c : cases)
    EXPECT_EQ(toolkit::strings_for_abbreviation(bindings, c.abbreviation), c.expected) << c.abbreviation.toStdString();

  // Learning is a function of the bindings and the pair only.
  abbreviation_bindings_t const relearnt = toolkit::learn_abbreviation(bindings, "abc", "Y");
  EXPECT_EQ(relearnt, (abbreviation_bindings_t{{"abc", "Y"}, {"ab", "X"}, {"a", "Z"}})) << "moved to the front, not doubled";
  EXPECT_EQ(toolkit::learn_abbreviation(bindings, "abc", "Y"), relearnt);
  EXPECT_EQ(toolkit::learn_abbreviation(bindings, "i", "Inbox").front(), (toolkit::abbreviation_binding_t{"i", "Inbox"}));
  // A pair with an empty side is not learnt and the bindings come back unchanged, as an empty
  // abbreviation is also answered with nothing.
  EXPECT_EQ(toolkit::learn_abbreviation(bindings, "", "Inbox"), bindings);
  EXPECT_EQ(toolkit::learn_abbreviation(bindings, "i", ""), bindings);
}

TEST(Abbreviations, StoresKeepFiftyBindingsAcrossRuns)
{
  ks::test::temp_home_t home;
  vez::defaults::reset();
  {
    // The inner block ends this store before another is opened under the same name, so the second
    // one can't be answered from the first one's memory.
    VezAbbreviations store("KsTestChooserBindings");
    for(int i = 0; i < 51; ++i)
      store.learn_abbreviation(QStringLiteral("a%1").arg(i), QStringLiteral("long %1").arg(i));
    // The limit of fifty applies on saving and not while learning, so all 51 bindings are still
    // present here.
    EXPECT_EQ(store.bindings().size(), 51u);
    store.save();
  }
  vez::defaults::reset(); // the next run reads the file
  VezAbbreviations again("KsTestChooserBindings");
  ASSERT_EQ(again.bindings().size(), 50u) << "the oldest binding is dropped when saved";
  EXPECT_EQ(again.bindings().front(), (toolkit::abbreviation_binding_t{"a50", "long 50"}));
  // No other abbreviation learnt above begins with "a0", so an empty answer shows that the binding
  // itself is gone and can't be hidden by a prefix match.
  EXPECT_EQ(again.strings_for_abbreviation("a0"), QStringList()) << "the first learnt was the oldest";

  // A stored entry that is no binding is skipped; the others stay.
  plist::array_t stored{plist::any_t(std::string("junk")),
    plist::any_t(plist::dictionary_t{{"short", plist::any_t(std::string("in"))}, {"long", plist::any_t(std::string("Inbox"))}})};
  ASSERT_TRUE(vez::defaults::set("KsTestBrokenBindings", plist::any_t(stored)));
  VezAbbreviations broken("KsTestBrokenBindings");
  EXPECT_EQ(broken.bindings(), (toolkit::abbreviation_bindings_t{{"in", "Inbox"}}));
  // The addresses are compared, not the contents: two callers that use the same name must share
  // one store, or what one learns would be unknown to the other.
  EXPECT_EQ(&VezAbbreviations::abbreviations_for_name("KsTestShared"), &VezAbbreviations::abbreviations_for_name("KsTestShared"));
  vez::defaults::reset();
}

TEST(Chooser, OpensOverTheCallingWindowAndCountsItems)
{
  // The chooser takes a quarter of the spare space at the left and at the top. Here 800 - 400
  // leaves 400, so x is 100 + 100, and 600 - 500 leaves 100, so y is 100 + 25.
  EXPECT_EQ(toolkit::chooser_origin_relative_to_frame(QRect(100, 100, 800, 600), QSize(400, 500)), QPoint(200, 125));
  // Halves are rounded away from zero, measured from the bottom.
  EXPECT_EQ(toolkit::chooser_origin_relative_to_frame(QRect(0, 0, 402, 502), QSize(400, 500)), QPoint(1, 0));
  // When the chooser is larger than the frame the spare space is negative, and the same quarter
  // puts it outside the frame: -100 / 4 and -200 / 4.
  EXPECT_EQ(toolkit::chooser_origin_relative_to_frame(QRect(0, 0, 300, 300), QSize(400, 500)), QPoint(-25, -50));

  // A default-constructed QLocale copies the present default, which is restored at the end because
  // it holds for the whole process. The separator in "1,234" needs the locale fixed here.
  QLocale const saved;
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(toolkit::chooser_item_count_text(0), QStringLiteral("0 items"));
  EXPECT_EQ(toolkit::chooser_item_count_text(1), QStringLiteral("1 item"));
  EXPECT_EQ(toolkit::chooser_item_count_text(2), QStringLiteral("2 items"));
  EXPECT_EQ(toolkit::chooser_item_count_text(1234), QStringLiteral("1,234 items"));
  QLocale::setDefault(saved);
}

// A chooser of names, ranked as the user types.
class names_chooser_t final : public VezChooser {
public:
  // The first ranking happens in this constructor because the base class is built before _ranker
  // exists and couldn't reach this class's update_items from its own constructor.
  explicit names_chooser_t(names_t names) : _ranker(std::move(names)) { update_items(); }
  int filter_updates = 0;

  // Asks for all items, so a chooser that makes them on demand would have to make every one; the
  // test that counts items therefore uses its own class.
  QStringList shown() const
  {
    QStringList names;
    for(item_t const& item : items())
      names << item.value("name").value<attributed_text_t>().text;
    return names;
  }
  // Gives an empty string when nothing or more than one row is selected, so an expected name also
  // proves a single selection.
  QString selected_name() const
  {
    QList<item_t> const selected = selected_items();
    return selected.size() == 1 ? selected.front().value("name").value<attributed_text_t>().text : QString();
  }

protected:
  // The call to the base class is what does the filtering; this override only counts how often it
  // is reached.
  void update_filter_string(QString const& text) override
  {
    ++filter_updates;
    VezChooser::update_filter_string(text);
  }
  // The ranker works on UTF-8 bytes, which is what toStdString produces, so the ranges it returns
  // count bytes of that form.
  void update_items() override { set_items(_ranker.rank(filter_string().toStdString())); }

private:
  toolkit::name_ranker_t _ranker;
};

// A chooser that counts the items it has made.
class counting_chooser_t final : public VezChooser {
public:
  explicit counting_chooser_t(names_t names) : _ranker(std::move(names)) { update_items(); }
  int made = 0;           // in all
  int made_for_items = 0; // since the last set_items

protected:
  void update_items() override
  {
    std::shared_ptr<toolkit::name_ranking_t const> ranking = _ranker.rank(filter_string().toStdString());
    // The count is cleared before set_items and not after it, because items made during that call
    // belong to the new list and have to be counted.
    made_for_items = 0;
    // The function holds the ranking by shared_ptr, so rows made long after this call still read
    // the matches they were set up with, even if the ranker has since moved on to another filter.
    set_items(static_cast<qsizetype>(ranking->matches.size()), [this, ranking](qsizetype row) {
      ++made;
      ++made_for_items;
      return toolkit::chooser_item_for_match(*ranking, static_cast<std::size_t>(row));
    });
  }

private:
  toolkit::name_ranker_t _ranker;
};

// The names differ by number, so a test can follow one item, such as "Item 3", when the list is
// reversed or shortened.
QList<VezChooser::item_t> plain_items(int count)
{
  QList<VezChooser::item_t> items;
  for(int i = 0; i < count; ++i)
    items << VezChooser::item_t{{"name", QStringLiteral("Item %1").arg(i)}};
  return items;
}

class ChooserWindow : public testing::Test {
protected:
  // The home member is built before SetUp runs and destroyed after TearDown, so both resets happen
  // while the temporary home is in place, and no saved frame or setting carries over from one test
  // to the next.
  void SetUp() override { vez::defaults::reset(); }
  void TearDown() override { vez::defaults::reset(); }

  // Waits until the window is active and the search field has the focus, since keys sent earlier
  // could be lost and drawing depends on the active state. A failed assertion here leaves only
  // this helper, not the test that called it.
  void show(VezChooser& chooser)
  {
    chooser.show_window();
    ASSERT_TRUE(QTest::qWaitForWindowActive(chooser.window()));
    ASSERT_TRUE(ks::test::pump_both([&] { return chooser.search_field()->hasFocus(); }));
  }

  ks::test::temp_home_t home;
};

TEST_F(ChooserWindow, TypingFiltersAndArrowKeysMoveTheSelectionWhileTheTypingStays)
{
  names_chooser_t chooser(mailboxes);
  QStringList accepted;
  // The cast is sound because the action is set on a names_chooser_t only. The name is recorded
  // while the action runs, which shows that the selection is still readable at that moment.
  chooser.set_action([&](VezChooser& sender) { accepted << static_cast<names_chooser_t&>(sender).selected_name(); });
  show(chooser);
  EXPECT_TRUE(chooser.window()->windowFlags().testFlag(Qt::Tool));
  EXPECT_EQ(chooser.shown().size(), static_cast<qsizetype>(mailboxes.size()));
  EXPECT_EQ(chooser.item_count_text_field()->text(), QStringLiteral("10 items"));
  EXPECT_TRUE(chooser.draw_table_view_as_highlighted()) << "the typing is in the search field";

  QTest::keyClicks(chooser.search_field(), QStringLiteral("s"));
  QTest::keyClicks(chooser.search_field(), QStringLiteral("m"));
  EXPECT_EQ(chooser.filter_string(), QStringLiteral("sm"));
  EXPECT_EQ(chooser.shown(), (QStringList{"Sent Messages", "Smart", "Spam"}));
  EXPECT_EQ(chooser.selected_name(), QStringLiteral("Sent Messages")) << "typing selects the best match";
  EXPECT_EQ(chooser.item_count_text_field()->text(), QStringLiteral("3 items"));
  attributed_text_t const first = chooser.items().front().value("name").value<attributed_text_t>();
  ASSERT_EQ(first.formats.size(), 2) << "S and M are marked";
  EXPECT_EQ(first.formats[1].start, 5);

  // From Sent Messages the keys go to Smart, to Spam, stay on Spam, and return to Smart. They are
  // sent to the search field, so this also proves that the field passes them on to the table.
  QTest::keyClick(chooser.search_field(), Qt::Key_Down);
  EXPECT_EQ(chooser.selected_name(), QStringLiteral("Smart"));
  QTest::keyClick(chooser.search_field(), Qt::Key_Down);
  QTest::keyClick(chooser.search_field(), Qt::Key_Down);
  EXPECT_EQ(chooser.selected_name(), QStringLiteral("Spam")) << "the last row stays";
  QTest::keyClick(chooser.search_field(), Qt::Key_Up);
  EXPECT_EQ(chooser.selected_name(), QStringLiteral("Smart"));
  EXPECT_TRUE(chooser.search_field()->hasFocus()) << "the list never takes the typing";
  EXPECT_EQ(chooser.search_field()->text(), QStringLiteral("sm"));
  EXPECT_EQ(chooser.search_field()->cursorPosition(), 2) << "arrows do not move the text cursor";
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(chooser.search_field());
  ASSERT_NE(accessible, nullptr);
  ASSERT_NE(accessible->textInterface(), nullptr);
  EXPECT_EQ(accessible->textInterface()->text(0, accessible->textInterface()->characterCount()), QStringLiteral(" sm "))
    << "screen readers read the padded text";

  // The selection was on Smart, the second row, and deleting a letter changes the filter to "s".
  // Keeping the old row would fail here, as each edit of the text goes back to the first row.
  QTest::keyClick(chooser.search_field(), Qt::Key_Backspace);
  EXPECT_EQ(chooser.selected_name(), chooser.shown().front()) << "typing selects the best match again";
  QTest::keyClicks(chooser.search_field(), QStringLiteral("pam"));
  EXPECT_EQ(chooser.shown(), (QStringList{"Spam"}));
  EXPECT_EQ(chooser.item_count_text_field()->text(), QStringLiteral("1 item"));
  QTest::keyClick(chooser.search_field(), Qt::Key_Return);
  EXPECT_EQ(accepted, (QStringList{"Spam"}));
  EXPECT_FALSE(chooser.window()->isVisible()) << "Return accepts and closes";

  // The same chooser is opened again after closing. No mailbox contains a z, so the list is empty
  // whatever text the field held before, and an empty list has no selection to offer.
  show(chooser);
  QTest::keyClicks(chooser.search_field(), QStringLiteral("zq"));
  EXPECT_EQ(chooser.item_count_text_field()->text(), QStringLiteral("0 items"));
  EXPECT_TRUE(chooser.selected_items().isEmpty());
}

TEST_F(ChooserWindow, MakesItemsOnlyForTheRowsItShows)
{
  // Names numbered with a multiple of 3 end in Travel, 3334 of them, and the other 6666 in
  // Receipts. "r" and "re" match both kinds, and only the "c" removes Travel, so each keystroke
  // below has thousands of matches.
  names_t names;
  for(int i = 0; i < 10000; ++i)
    names.push_back("Box " + std::to_string(i) + (i % 3 == 0 ? "/Travel" : "/Receipts"));
  counting_chooser_t chooser(names);
  show(chooser);
  QTableView* table = chooser.table_view();
  // Rows painted: those that fit, and one cut at each edge.
  int const shown_rows = table->viewport()->height() / table->verticalHeader()->defaultSectionSize() + 2;
  ASSERT_GT(shown_rows, 5);
  // Counts the items made by one step. The repaint is immediate, so the painting a step causes is
  // counted with that step and not with the next one.
  auto const made_by = [&](auto&& step) {
    int const before = chooser.made;
    step();
    chooser.window()->repaint();
    return chooser.made - before;
  };

  for(QString const& letters : {QStringLiteral("r"), QStringLiteral("e"), QStringLiteral("c")}) {
    int const made = made_by([&] { QTest::keyClicks(chooser.search_field(), letters); });
    EXPECT_GT(made, 0) << "the rows painted are made";
    EXPECT_LE(made, shown_rows) << "typing \"" << letters.toStdString() << "\" among thousands of matches";
  }
  ASSERT_EQ(chooser.item_count(), 6666);
  EXPECT_LE(made_by([&] { QTest::keyClick(chooser.search_field(), Qt::Key_End, Qt::ControlModifier); }), shown_rows)
    << "the end of the list makes its last rows only";
  ASSERT_EQ(chooser.selected_rows(), std::vector<int>{6665});
  std::vector<toolkit::ranked_name_t> const expected = toolkit::rank_names("rec", names);
  QList<VezChooser::item_t> const selected = chooser.selected_items();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected.front().value("name").value<attributed_text_t>().text, QString::fromStdString(names[expected.back().index]));
  EXPECT_EQ(selected.front().value("index").toULongLong(), expected.back().index);
  EXPECT_EQ(selected.front().value("name").value<marked_name_t>().ranges, expected.back().ranges) << "the ranges of vez::rank";
  // This has to come before items() is called, which makes the whole list and would hide how few
  // rows had been needed until then.
  EXPECT_LE(chooser.made_for_items, 2 * shown_rows) << "the first screenful and the last";
  EXPECT_EQ(chooser.items().size(), 6666) << "asked for all, every item is made";
  // The count since the last set_items equals the number of rows although some had been made
  // earlier for painting, so an item once made is kept and not made again.
  EXPECT_EQ(chooser.made_for_items, 6666) << "each once";
}

TEST_F(ChooserWindow, TheSelectedRowLooksFocusedOnlyWhileTheTypingIsInIt)
{
  names_chooser_t chooser(mailboxes);
  show(chooser);
  QTableView* table = chooser.table_view();
  // The row's fill left of its text.
  auto const selected_fill = [table] {
    QImage const image = table->viewport()->grab().toImage();
    QRect const row = table->visualRect(table->model()->index(0, 0));
    return image.pixelColor(QPoint(2, row.center().y()) * image.devicePixelRatio());
  };
  // The active colours are asked for by name, because the window becomes inactive later in the
  // test and the palette's current group would change with it.
  QColor const highlight = table->palette().color(QPalette::Active, QPalette::Highlight);
  ASSERT_EQ(chooser.selected_rows(), std::vector<int>{0});
  EXPECT_EQ(selected_fill().rgb(), highlight.rgb()) << "typing in the active chooser";

  QWidget other;
  other.resize(100, 100);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  ASSERT_FALSE(chooser.window()->isActiveWindow());
  QColor const faint = selected_fill();
  EXPECT_NE(faint.rgb(), highlight.rgb()) << "another window has the typing: the row is drawn faintly";
  QColor const base = table->palette().color(QPalette::Active, QPalette::Base);
  // The faint colour is held to lie no farther from the table's background than the full highlight
  // does. A bound is used in place of an exact colour so that the test doesn't depend on the
  // palette in use.
  EXPECT_LE(std::abs(faint.red() - base.red()), std::abs(highlight.red() - base.red()));
  EXPECT_LE(std::abs(faint.blue() - base.blue()), std::abs(highlight.blue() - base.blue()));
}

TEST_F(ChooserWindow, EscapeCancelsAndDoubleClickAccepts)
{
  names_chooser_t chooser(mailboxes);
  int accepts = 0;
  chooser.set_action([&](VezChooser&) { ++accepts; });
  show(chooser);
  QTest::keyClick(chooser.search_field(), Qt::Key_Escape);
  EXPECT_FALSE(chooser.window()->isVisible());
  EXPECT_EQ(accepts, 0);

  // The chooser has no menu bar to carry Close Window: its key closes it
  // all the same, choosing nothing.
  show(chooser);
  QTest::keyClick(chooser.search_field(), Qt::Key_W, Qt::ControlModifier);
  EXPECT_FALSE(chooser.window()->isVisible()) << "Ctrl+W closes the chooser";
  EXPECT_EQ(accepts, 0);

  show(chooser);
  QTableView* table = chooser.table_view();
  // visualRect answers in the viewport's coordinates, which is why the clicks are sent to the
  // viewport and not to the table around it.
  QRect const row = table->visualRect(table->model()->index(2, 0));
  // A double click is a click, then the second press (QTest's double
  // click sends that second press only).
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row.center());
  QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row.center());
  EXPECT_EQ(accepts, 1);
  EXPECT_FALSE(chooser.window()->isVisible());

  show(chooser);
  // The point lies 4 pixels above the bottom of the viewport, below the ten rows. A plain view
  // would clear its selection on such a click, but the chooser must keep one.
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, QPoint(10, table->viewport()->height() - 4));
  EXPECT_EQ(chooser.selected_rows().size(), 1u) << "a click below the rows keeps the selection";
  chooser.show_window();
  EXPECT_FALSE(chooser.window()->isVisible()) << "showing the active chooser closes it";
}

TEST_F(ChooserWindow, ReturnClicksTheDefaultButtonWhenThereIsOne)
{
  names_chooser_t chooser(mailboxes);
  int accepts = 0, clicks = 0;
  chooser.set_action([&](VezChooser&) { ++accepts; });
  auto* button = new QPushButton(QStringLiteral("Move"));
  // Being the default button is what makes Return go to it. The click handler here only counts, so
  // the accept count of 0 shows that the chooser doesn't also run its own action.
  button->setDefault(true);
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  chooser.add_titlebar_accessory_view(button);
  show(chooser);
  QTest::keyClick(chooser.search_field(), Qt::Key_Return);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(accepts, 0);
}

TEST_F(ChooserWindow, RefreshesKeepTheUsersChoice)
{
  // Starts without names, so the lists below come only from set_items. The constructor updates the
  // items directly and leaves filter_updates at 0 for the count that follows.
  names_chooser_t chooser({});
  chooser.set_filter_string(QStringLiteral("a"));
  chooser.set_filter_string(QStringLiteral("a"));
  EXPECT_EQ(chooser.filter_updates, 1) << "the same text filters once";

  QList<VezChooser::item_t> items = plain_items(10);
  chooser.set_items(items);
  EXPECT_EQ(chooser.selected_rows(), std::vector<int>{0}) << "never without a selection";
  VezPerformTableViewActionFromSelector(chooser.table_view(), "moveDown:");
  VezPerformTableViewActionFromSelector(chooser.table_view(), "moveDown:");
  VezPerformTableViewActionFromSelector(chooser.table_view(), "moveDown:");
  ASSERT_EQ(chooser.selected_rows(), std::vector<int>{3});
  // Item 3 is selected at row 3 of ten, and reversing the list moves it to row 9 - 3 = 6. Once
  // that item is removed there is nothing to follow, and the selection falls back to row 0.
  std::reverse(items.begin(), items.end());
  chooser.set_items(items);
  EXPECT_EQ(chooser.selected_rows(), std::vector<int>{6}) << "the object stays selected where it went";
  items.removeAt(6);
  chooser.set_items(items);
  EXPECT_EQ(chooser.selected_rows(), std::vector<int>{0}) << "gone: row 0";

  chooser.set_items(plain_items(10));
  VezPerformTableViewActionFromSelector(chooser.table_view(), "moveToEndOfDocument:");
  // Row 9 was selected and is among those removed. Removal differs from setting a new list: the
  // selection goes to the last row that remains, 7 of 0 to 7, and not back to the top.
  EXPECT_EQ(chooser.remove_items_at_indexes({8, 9}), 2);
  EXPECT_EQ(chooser.selected_rows(), std::vector<int>{7});
  EXPECT_EQ(chooser.item_count_text_field()->text(), QStringLiteral("8 items"));
  EXPECT_EQ(chooser.remove_items_at_indexes({}), 0);
  EXPECT_EQ(chooser.selected_rows(), std::vector<int>{7});

  // The same with items made as rows need them.
  auto const set_lazily = [&chooser](QList<VezChooser::item_t> const& list) {
    // The list is captured by value, so the rows can still be made after the test has reversed or
    // shortened its own copy.
    chooser.set_items(list.size(), [list](qsizetype row) { return list[row]; });
  };
  items = plain_items(10);
  set_lazily(items);
  // Eight items were left with Item 7 selected, and the new list has it at row 7 again. The
  // chooser thus recognises an item across the change from ready-made items to ones made on
  // demand.
  EXPECT_EQ(chooser.selected_rows(), std::vector<int>{7}) << "the user's row 7 is still there";
  VezPerformTableViewActionFromSelector(chooser.table_view(), "moveToBeginningOfDocument:");
  VezPerformTableViewActionFromSelector(chooser.table_view(), "moveDown:");
  VezPerformTableViewActionFromSelector(chooser.table_view(), "moveDown:");
  VezPerformTableViewActionFromSelector(chooser.table_view(), "moveDown:");
  std::reverse(items.begin(), items.end());
  set_lazily(items);
  EXPECT_EQ(chooser.selected_rows(), std::vector<int>{6}) << "the object stays selected where it went";
  items.removeAt(6);
  set_lazily(items);
  EXPECT_EQ(chooser.selected_rows(), std::vector<int>{0}) << "gone: row 0";
  set_lazily(plain_items(10));
  VezPerformTableViewActionFromSelector(chooser.table_view(), "moveToEndOfDocument:");
  EXPECT_EQ(chooser.remove_items_at_indexes({8, 9}), 2);
  EXPECT_EQ(chooser.selected_rows(), std::vector<int>{7});
  EXPECT_EQ(chooser.items(), plain_items(8));
  EXPECT_EQ(chooser.item_count_text_field()->text(), QStringLiteral("8 items"));
}

// Runs on the one screen of the offscreen platform, and again on two
// screens of different scales (toolkit/two_screens.json).
TEST_F(ChooserWindow, AFrameLeftWhereNoScreenIsNowOpensWhollyOnAScreenPresent)
{
  QList<QScreen*> const screens = QGuiApplication::screens();
  ASSERT_FALSE(screens.isEmpty());
  // This is the rectangle around all screens. It may include areas that no screen covers, so it
  // serves to build positions outside, and not to judge whether a window is visible.
  QRect all;
  for(QScreen* screen : screens)
    all |= screen->availableGeometry();
  QRect const last = screens.back()->availableGeometry();
  struct row_t {
    char const* name;
    QRect saved;
    bool kept;
  };
  // The kept flag is true only where the saved frame already fits. The case at the edge starts 100
  // pixels before it with a width of 420, so it has to move, and the last case has to shrink as
  // well, since no screen could contain it.
  row_t const rows[] = {
    { "on a screen present", QRect(last.left() + 30, last.top() + 40, 420, 380), true },
    { "on a screen since unplugged", QRect(all.right() + 3000, all.top() + 50, 420, 380), false },
    { "above and left of every screen", QRect(all.left() - 4000, all.top() - 4000, 420, 380), false },
    { "half over the last edge", QRect(all.right() - 100, last.top() + 20, 420, 380), false },
    { "larger than every screen", QRect(all.left(), all.top(), all.width() + 900, all.height() + 700), false },
  };
  for(row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    // The saved frame is written as x, y, width and height separated by spaces, and has to be in
    // place before the chooser is made and shown.
    vez::defaults::set("NSWindow Frame VezChooser", std::to_string(row.saved.x()) + " " + std::to_string(row.saved.y()) + " " +
      std::to_string(row.saved.width()) + " " + std::to_string(row.saved.height()));
    names_chooser_t chooser(mailboxes);
    show(chooser);
    // The title bar and borders too.
    QRect const frame = chooser.window()->frameGeometry();
    // One single screen must contain the whole window. A frame that lies across two screens would
    // be inside their union and still fail here.
    EXPECT_TRUE(std::any_of(screens.begin(), screens.end(), [&](QScreen* screen) { return screen->availableGeometry().contains(frame); }))
      << frame.x() << " " << frame.y() << " " << frame.width() << " " << frame.height();
    // The saved rectangle describes the window without its title bar and borders, so it is
    // compared with geometry() and not with the frame measured above.
    if(row.kept)
      EXPECT_EQ(chooser.window()->geometry(), row.saved);
    // Closing stores the window's present frame under the same key; the next case overwrites it
    // before it makes its own chooser.
    chooser.cancel();
  }
}

TEST_F(ChooserWindow, KeepsItsFrameUnderItsClassName)
{
  names_chooser_t chooser(mailboxes);
  show(chooser);
  chooser.window()->setGeometry(40, 50, 420, 380);
  chooser.cancel();
  // The key carries the name of the base class although the object is a names_chooser_t, so
  // choosers derived from it without a name of their own share one saved frame.
  EXPECT_EQ(vez::defaults::get_string("NSWindow Frame VezChooser"), std::optional<std::string>("40 50 420 380"));
  names_chooser_t later(mailboxes);
  show(later);
  EXPECT_EQ(later.window()->size(), QSize(420, 380));
}

} // namespace
