// Column-set files: the shipped set, the user's copy merged over it, the
// fallbacks for damaged copies, and the types and layouts columns derive.
#include <message_list/column_set.h>
#include <message_list/row_actions.h>
#include <toolkit/resources.h>

#include <model/query_text.h>

#include <foundation/application.h>
#include <foundation/plist_writer.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Loads column-set files and checks which copy wins, what the resulting columns contain and which
// warnings are printed. Most tests write small files into a folder made anew for each of them and
// pass the paths to KsColumnSet::loadFiles, user copy first and shipped copy second; source then
// tells which of them was used. Tests of the shipped files also read the raw dictionary and
// compare it with what was loaded. Value types depend on whether symbols are enabled, a setting
// outside the fixture that is reset after every test.
std::string shipped_columns()
{
  return vez::application_t::resources("KsMessageListView/outlineColumns.plist");
}

class ColumnSets : public testing::Test {
protected:
  void SetUp() override { folder = ks::test::make_memory_temp_dir("ks-columns") + "/"; }
  // The override outlives a single test, so it is cleared here; otherwise a later test would run
  // with symbols forced on or off by an earlier one.
  void TearDown() override { KsSetSymbolsEnabledForTesting(std::nullopt); }
  // Raw bytes allow files that are not valid property lists. The stream is a temporary, closed at
  // the end of its statement, so the content is on disk before the path is handed out.
  std::string write(std::string const& name, std::string const& bytes)
  {
    std::string const path = folder + name;
    std::ofstream(path) << bytes;
    return path;
  }
  std::string write(std::string const& name, plist::dictionary_t const& file)
  {
    std::string const path = folder + name;
    plist::save(path, file, plist::plist_format_xml);
    return path;
  }
  std::string folder;
};

TEST_F(ColumnSets, EveryShippedColumnParsesAndEveryNameResolves)
{
  ks::test::stderr_capture_t const capture;
  KsColumnSet const set = KsColumnSet::loadFiles(std::string(), shipped_columns());
  // A failed load still yields a usable set with one column. Checking the source first keeps that
  // fallback from being mistaken for the shipped set.
  ASSERT_EQ(set.source, KsColumnSet::source_t::shipped) << capture.text();
  std::optional<plist::dictionary_t> const file = vez::toolkit::resources::read_dictionary(shipped_columns());
  ASSERT_TRUE(file);
  // Every dictionary with a title became a column.
  size_t titled = 0;
  for(auto const& [identifier, value] : std::get<plist::dictionary_t>(file->at("columns"))) {
    auto const& column = std::get<plist::dictionary_t>(value);
    // An entry counts as a column when it has a title or a title symbol. Looking up each of these
    // and then comparing the totals catches both a column that was lost and one that should not be
    // there.
    if(column.count("title") || column.count("titleSymbol")) {
      ++titled;
      EXPECT_TRUE(set.column(QString::fromStdString(identifier))) << identifier;
    }
  }
  EXPECT_EQ(set.columns.size(), titled);
  EXPECT_FALSE(set.defaultColumns.isEmpty());
  for(QString const& identifier : set.defaultColumns)
    EXPECT_TRUE(set.column(identifier)) << identifier.toStdString();
  EXPECT_TRUE(set.column(set.outlineColumn));
  EXPECT_FALSE(set.defaultSortKey.isEmpty());
  for(auto const& [name, filter] : set.matchQueries)
    EXPECT_TRUE(KsQueryText::compiles(filter, "test")) << name.toStdString();
  for(KsMessageTableColumnRef const& column : set.columns) {
    EXPECT_FALSE(column->headerMenuTitle().isEmpty()) << column->identifier().toStdString();
    EXPECT_FALSE(column->allValueSettings().empty()) << column->identifier().toStdString();
  }
  KsMessageTableColumnRef const messages = set.column(QStringLiteral("messages"));
  ASSERT_TRUE(messages);
  EXPECT_FALSE(messages->singleLineMode());
  // Nothing at all may have been printed: a single warning about a shipped column fails the test
  // even if the set loaded.
  EXPECT_TRUE(capture.text().empty()) << capture.text();
}

TEST_F(ColumnSets, EveryShippedRowActionNamesAMessageCommand)
{
  ks::test::stderr_capture_t const capture;
  std::optional<plist::dictionary_t> const file =
    vez::toolkit::resources::read_dictionary(vez::application_t::resources("KsMessageListView/rowActions.plist"));
  ASSERT_TRUE(file);
  std::vector<KsRowAction> const actions = KsRowActions::fromDictionary(*file);
  // Entries that cannot be used are dropped, so an equal count means none was. The captured text
  // names the culprit when the counts differ.
  EXPECT_EQ(actions.size(), std::get<plist::array_t>(file->at("actions")).size()) << capture.text();
  for(KsRowAction const& action : actions) {
    EXPECT_FALSE(action.label.isEmpty());
    if(!action.matchQuery.isEmpty())
      EXPECT_TRUE(KsQueryText::compiles(action.matchQuery, "test")) << action.label.toStdString();
  }
  // One that names no command is left out with a warning.
  plist::dictionary_t const bad = { { "actions", plist::array_t{ plist::dictionary_t{ { "label", "Boom" }, { "selector", "terminate:" } } } } };
  // A capture of its own for the bad entry, so the warning looked for cannot come from loading the
  // shipped actions.
  ks::test::stderr_capture_t const second;
  EXPECT_TRUE(KsRowActions::fromDictionary(bad).empty());
  EXPECT_NE(second.text().find("Warning: "), std::string::npos);
}

TEST_F(ColumnSets, TheUserCopyReplacesAndAddsColumnsWhole)
{
  // The user's "subject" carries no formatting although a shipped column of that name exists. If
  // the two were merged key by key, the shipped formatting could show through.
  plist::dictionary_t const user = { { "columns", plist::dictionary_t{
    { "subject", plist::dictionary_t{ { "title", "Topic" }, { "sortKey", "subject" } } },
    { "mine", plist::dictionary_t{ { "title", "Mine" }, { "sortKey", "x-mine" } } } } },
    { "defaultColumns", plist::array_t{ "mine", "subject" } } };
  KsColumnSet const set = KsColumnSet::loadFiles(write("user.plist", user), shipped_columns());
  ASSERT_EQ(set.source, KsColumnSet::source_t::merged);
  EXPECT_EQ(set.column(QStringLiteral("subject"))->title(), QStringLiteral("Topic"));
  EXPECT_FALSE(set.column(QStringLiteral("subject"))->settings().count("formatting")); // whole, not merged
  EXPECT_TRUE(set.column(QStringLiteral("mine")));
  EXPECT_TRUE(set.column(QStringLiteral("from"))); // the shipped ones stay
  EXPECT_EQ(set.defaultColumns, (QStringList{ QStringLiteral("mine"), QStringLiteral("subject") }));
  EXPECT_EQ(set.outlineColumn, QStringLiteral("subject")); // not in the user's copy
}

TEST_F(ColumnSets, DamagedCopiesFallBackToTheShippedFileThenToOneColumn)
{
  // One row of one entry that names a column nobody defined.
  plist::array_t rows_of_broken;
  // Layouts nest twice: a list of rows, each a list of entries. Wrapping the inner array as one
  // value keeps it a row of its own and not the outer list itself.
  rows_of_broken.push_back(plist::any_t(plist::array_t{ plist::dictionary_t{ { "columnKey", "nothing" } } }));
  plist::dictionary_t const brokenKey = { { "columns", plist::dictionary_t{ { "two", plist::dictionary_t{
    { "title", "Two" }, { "type", "multivalue" }, { "layout", plist::dictionary_t{ { "leftAligned", rows_of_broken } } } } } } } };
  struct row_t {
    char const* what;
    std::string user;
    std::string shipped;
    KsColumnSet::source_t source;
    char const* message;
  };
  std::string const missing = folder + "missing.plist";
  // Cut off in the middle, so the parser fails; the path above is never written at all. The two
  // stand for an unreadable file and an absent one.
  std::string const garbage = write("garbage.plist", "<plist><dict><key>columns</key>");
  // The first three rows damage only the user's copy, and the shipped file takes over whole, even
  // where a single column is at fault. The last two leave neither copy usable, which leads to the
  // built-in column.
  row_t const rows[] = {
    { "unreadable user copy", garbage, shipped_columns(), KsColumnSet::source_t::shipped, "cannot be read" },
    { "user column names a missing column", write("broken.plist", brokenKey), shipped_columns(), KsColumnSet::source_t::shipped, "is damaged" },
    { "user columns of another type", write("empty.plist", plist::dictionary_t{ { "columns", "none" } }), shipped_columns(), KsColumnSet::source_t::shipped, "is damaged" },
    { "no copy reads", garbage, missing, KsColumnSet::source_t::builtIn, "Error: Unabled to load or parse" },
    { "shipped copy damaged", missing, write("broken2.plist", brokenKey), KsColumnSet::source_t::builtIn, "Error: Unabled to load or parse" },
  };
  for(row_t const& row : rows) {
    ks::test::stderr_capture_t const capture;
    KsColumnSet const set = KsColumnSet::loadFiles(row.user, row.shipped);
    EXPECT_EQ(set.source, row.source) << row.what;
    EXPECT_NE(capture.text().find(row.message), std::string::npos) << row.what << ": " << capture.text();
    // Whatever fails, a list must have something to show, so no outcome may leave the set without
    // columns.
    ASSERT_FALSE(set.columns.empty()) << row.what;
    if(row.source == KsColumnSet::source_t::builtIn) {
      ASSERT_EQ(set.columns.size(), 1u);
      EXPECT_EQ(set.columns[0]->identifier(), QStringLiteral("__default__"));
      EXPECT_EQ(set.defaultColumns, QStringList{ QStringLiteral("__default__") });
    }
  }
}

TEST_F(ColumnSets, TypesAndLayoutsAsTheSettingsSay)
{
  struct row_t {
    bool symbols;
    plist::dictionary_t settings;
    char const* type;
  };
  // Symbols change the outcome for the same settings: type "image" becomes "imageString" with them
  // and stays "image" without. A title symbol alone implies "imageString" only while symbols are
  // on; otherwise the type falls back to "string".
  row_t const rows[] = {
    { true, { { "title", "T" } }, "string" },
    { true, { { "title", "T" }, { "sortAsInteger", true } }, "integer" },
    { true, { { "title", "T" }, { "type", "image" } }, "imageString" },
    { false, { { "title", "T" }, { "type", "image" } }, "image" },
    { true, { { "titleSymbol", "flag.fill" } }, "imageString" },
    { false, { { "titleSymbol", "flag.fill" } }, "string" },
    { true, { { "title", "T" }, { "type", "relativeDate" } }, "relativeDate" },
  };
  for(row_t const& row : rows) {
    KsSetSymbolsEnabledForTesting(row.symbols);
    EXPECT_EQ(KsMessageTableColumn::derivedTypeOfValueSettings(row.settings).toStdString(), row.type);
  }
  KsSetSymbolsEnabledForTesting(true);
  plist::dictionary_t const entry_from = { { "columnKey", "from" }, { "relativeFontSize", "0.85" } };
  // Each left row gets one entry and each right row two, so multivalue(1, 1) has three values. The
  // right-hand pair mixes a reference to another column with a format string of its own.
  auto const multivalue = [&](int leftRows, int rightRows) {
    plist::array_t left, right;
    for(int i = 0; i < leftRows; ++i)
      left.push_back(plist::array_t{ entry_from });
    for(int i = 0; i < rightRows; ++i)
      right.push_back(plist::array_t{ plist::dictionary_t{ { "columnKey", "flag" } }, plist::dictionary_t{ { "formatString", "x" } } });
    return plist::dictionary_t{ { "title", "M" }, { "type", "multivalue" },
      { "layout", plist::dictionary_t{ { "relativeFontSize", "0.5" }, { "leftAligned", left }, { "rightAligned", right } } } };
  };
  // The referenced columns "from" and "flag" have to be in the same dictionary, because make
  // resolves each columnKey there.
  plist::dictionary_t columns = {
    { "from", plist::dictionary_t{ { "title", "From" }, { "formatting", plist::dictionary_t{ { "formatString", "${from}" } } } } },
    { "flag", plist::dictionary_t{ { "titleSymbol", "flag.fill" }, { "formatting", plist::dictionary_t{ { "formatString", "flag.fill" } } } } },
    { "one", multivalue(1, 1) }, { "two", multivalue(2, 1) } };
  auto const one = KsMessageTableColumn::make(QStringLiteral("one"), columns);
  auto const two = KsMessageTableColumn::make(QStringLiteral("two"), columns);
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(one->singleLineMode());
  // Two rows on the left are enough to end single-line mode, although the right side has only one.
  EXPECT_FALSE(two->singleLineMode());
  EXPECT_EQ(two->leftRows(), 2);
  EXPECT_EQ(two->rightRows(), 1);
  // Left values, then right values; an entry by columnKey keeps the other
  // column's formatting with its own font factor and searches as that column.
  auto const& values = one->allValueSettings();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].searchType, QStringLiteral("from"));
  EXPECT_NEAR(values[0].relativeFontSize, 0.85, 1e-6);
  ASSERT_TRUE(values[0].formatting);
  EXPECT_EQ(std::get<std::string>(values[0].formatting->at("formatString")), "${from}");
  EXPECT_EQ(values[1].type, QStringLiteral("imageString"));
  // Group 1 marks the right-hand side. Being a symbol does not by itself make a value sit flush
  // against the next.
  EXPECT_TRUE(values[1].flushAfter == false && values[1].group == 1);
  // The free format string belongs to no column, so it gets a placeholder search type. It has no
  // font factor either and takes the layout's 0.5, while the "from" entry keeps its own 0.85.
  EXPECT_EQ(values[2].searchType, QStringLiteral("multivalueNoSearchType"));
  EXPECT_NEAR(values[2].relativeFontSize, 0.5, 1e-6); // the layout's factor
}

} // namespace
