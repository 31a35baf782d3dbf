// What a value shows for a stored message: texts, integers, numbers, level
// indicators, dates, symbols and images, with the zone and locale pinned;
// values that cannot be shown are empty with a warning.
#include "list_fixture.h"
#include "../qt_harness.h"

#include <message_list/cell_values.h>
#include <message_list/column_set.h>
#include <message_list/message_list_cells.h>

#include <foundation/application.h>
#include <test_support/locale_pin.h>
#include <test_support/stderr_capture.h>
#include <test_support/tz_pin.h>

namespace ks::test {
namespace {

// Stores small messages made of header lines and checks what a column would show for them. A test
// describes a column as a dictionary, has columnSet build it, and passes the first value settings
// with the formatter of the same index to KsObjectValueForSettings; kind, text, number, alignment
// and colours of the result are then compared. Zone, locale, symbol setting and column width all
// affect the result, so the tests that depend on them set them first. The last two suites check
// text colours and slot layout as plain functions and need no stored message.
class CellValues : public list_test_t { };

// The type is written out in every column made here, so nothing is derived from other keys. Rows
// about derived types or alignment spell out their own dictionary instead.
plist::dictionary_t text_column(char const* format, char const* type = "string")
{
  return plist::dictionary_t{ { "title", "T" }, { "type", type }, { "formatting", plist::dictionary_t{ { "formatString", format } } } };
}

TEST_F(CellValues, FormattedValuesAsATable)
{
  // Berlin is one hour ahead of UTC in December, so the stored 22:22:22 +0000 has to appear as
  // 23:22, or 11:22 PM. Without the pin the expected texts would depend on the machine.
  tz_pin_t const zone("Europe/Berlin");
  KsSetSymbolsEnabledForTesting(true);
  // The headers feed the numeric rows: 3/4 becomes a level of 75, and 3/0 has to give a level of 0
  // instead of a division by zero.
  int32_t const id = add_with_headers("Subject: Quarterly\nDate: Sun, 22 Dec 2002 22:22:22 +0000\nX-Ratio: 3/4\nX-Zero: 3/0\n"
    "X-Amount: 1.5\nX-Count: 42\nFrom: Bert Beispiel <bert@example.org>\n");
  KsMessageRef const message = KsMessagesManager::sharedInstance().messageForMsgID(id);
  // The number in value is 1.5 for a number and a percentage for a level; other kinds leave it at
  // 0. For a symbol, text holds the description, not the name of the picture drawn.
  struct row_t {
    char const* locale;
    plist::dictionary_t column;
    KsCellValue::kind_t kind;
    char const* text;
    double value;
    bool right;
  };
  // Some rows pin down fallbacks. A level indicator over "Quarterly" finds no number and shows the
  // plain text, while a date column over the same text stays empty. The sortAsInteger row keeps
  // the plainText kind and only moves to the right, and an explicit alignment does the same for
  // ordinary text.
  row_t const rows[] = {
    { "en_US", text_column("${subject}"), KsCellValue::plainText, "Quarterly", 0, false },
    { "en_US", text_column("${from.name}"), KsCellValue::plainText, "Bert Beispiel", 0, false },
    { "en_US", text_column("${x-missing}"), KsCellValue::empty, "", 0, false },
    { "en_US", plist::dictionary_t{ { "title", "N" }, { "sortAsInteger", true }, { "formatting", plist::dictionary_t{ { "formatString", "${x-count}" } } } },
      KsCellValue::plainText, "42", 0, true },
    { "en_US", plist::dictionary_t{ { "title", "S" }, { "formatting", plist::dictionary_t{ { "formatString", "${subject}" }, { "alignment", "right" } } } },
      KsCellValue::plainText, "Quarterly", 0, true },
    { "en_US", text_column("${x-amount}", "number"), KsCellValue::number, "1.500", 1.5, true },
    { "de_DE", text_column("${x-amount}", "number"), KsCellValue::number, "1,500", 1.5, true },
    { "en_US", text_column("${x-ratio}", "levelIndicator"), KsCellValue::level, "", 75, false },
    { "en_US", text_column("${x-zero}", "levelIndicator"), KsCellValue::level, "", 0, false },
    { "en_US", text_column("${subject}", "levelIndicator"), KsCellValue::plainText, "Quarterly", 0, false },
    { "en_US", text_column("###thread-count"), KsCellValue::plainText, "1", 0, false },
    { "en_US", text_column("${#date}", "date"), KsCellValue::plainText, "12/22/02", 0, false },
    { "de_DE", text_column("${#date}", "dateAndTime"), KsCellValue::plainText, "22.12.02, 23:22", 0, false },
    { "en_US", text_column("${#date}", "time"), KsCellValue::plainText, "11:22 PM", 0, false },
    { "en_US", text_column("${subject}", "date"), KsCellValue::empty, "", 0, false },
    { "en_US", text_column("flag.fill", "imageString"), KsCellValue::symbol, "flag.fill", 0, false },
    { "en_US", text_column("no.such.symbol", "imageString"), KsCellValue::symbol, "no.such.symbol", 0, false },
    { "en_US", text_column("", "image"), KsCellValue::empty, "", 0, false },
    { "en_US", text_column("noSuchImage", "image"), KsCellValue::symbol, "noSuchImage", 0, false }, // the question mark
    { "en_US", text_column("tray", "image"), KsCellValue::symbol, "tray", 0, false }, // symbols on: images become symbols
  };
  // The date style depends on the room in the column, and that is measured in the font. A fixed
  // family and pixel size keep the choice the same everywhere.
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(13);
  for(row_t const& row : rows) {
    // Pinned before the column is built, so a formatter that takes the locale on creation gets the
    // row's own. The pin ends with each turn of the loop, which lets en_US and de_DE rows
    // alternate.
    locale_pin_t const locale(row.locale);
    KsColumnSet const set = columnSet(plist::dictionary_t{ { "c", row.column } });
    KsMessageTableColumn& column = *set.columns.at(0);
    column.setFont(font);
    column.setWidth(10); // the short date style
    KsCellValue const value = KsObjectValueForSettings(column.allValueSettings()[0], column.formatterAt(0), *message, KsCellContext());
    std::string const what = std::get<std::string>(std::get<plist::dictionary_t>(row.column.at("formatting")).at("formatString"));
    EXPECT_EQ(value.kind, row.kind) << what;
    // Newer locale data puts a narrow no-break space (U+202F) before AM and PM. It is turned into
    // an ordinary space so that "11:22 PM" matches with old and new data. The replacement works on
    // a copy because QString::replace changes the string in place.
    if(value.kind == KsCellValue::symbol)
      EXPECT_EQ(value.text.toStdString(), row.text) << what; // the description
    else
      EXPECT_EQ(QString(value.text).replace(QChar(0x202F), QChar(' ')).toStdString(), row.text) << what;
    EXPECT_DOUBLE_EQ(value.value, row.value) << what;
    EXPECT_EQ(value.rightAligned, row.right) << what;
  }
}

TEST_F(CellValues, TheShippedDateColumnsShowADateWithoutADateField)
{
  tz_pin_t const zone("Europe/Berlin");
  locale_pin_t const locale("de_DE");
  KsColumnSet const set = KsColumnSet::loadFiles(std::string(), vez::application_t::resources("KsMessageListView/outlineColumns.plist"));
  // The Received line carries the time that steps in for a missing or unreadable Date: 22:22:22
  // +0000 on 22 December, shown in Berlin as 22.12.02, 23:22.
  std::string const received = "Return-Path: <bert@example.org>\n"
    "Received: from mx.example.org by mail.example.net; Sun, 22 Dec 2002 22:22:22 +0000\n";
  // The first row proves that a readable Date wins: 10:00 UTC on the 21st shows as 11:00 that day,
  // not as the Received time. The third row has a Date in ISO form, which is not understood here,
  // so it must end up like the row with none.
  struct row_t {
    char const* what;
    std::string headers;
    char const* date;
  } const rows[] = {
    { "a Date field", "Date: Sat, 21 Dec 2002 10:00:00 +0000\n" + received, "21.12.02, 11:00" },
    { "no Date field", received, "22.12.02, 23:22" },
    { "a Date field no reading understands", "Date: 2002-12-21T10:00:00Z\n" + received, "22.12.02, 23:22" },
  };
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(13);
  for(row_t const& row : rows) {
    KsMessageRef const message = KsMessagesManager::sharedInstance().messageForMsgID(add_with_headers("Subject: Dates\n" + row.headers));
    // Both columns are checked for every message, but only "date" against an exact text. What
    // "age" shows depends on the day the test runs, so it is enough that it shows something.
    for(char const* identifier : { "date", "age" }) {
      KsMessageTableColumnRef const column = set.column(QString::fromLatin1(identifier));
      ASSERT_NE(column, nullptr) << identifier;
      column->setFont(font);
      column->setWidth(10); // the short date style
      KsCellValue const value = KsObjectValueForSettings(column->allValueSettings()[0], column->formatterAt(0), *message, KsCellContext());
      EXPECT_EQ(value.kind, KsCellValue::plainText) << row.what << ", " << identifier;
      if(std::string(identifier) == "date")
        EXPECT_EQ(QString(value.text).replace(QChar(0x202F), QChar(' ')).toStdString(), row.date) << row.what;
      else
        EXPECT_FALSE(value.text.isEmpty()) << row.what << ", age";
    }
  }
}

TEST_F(CellValues, UnknownSymbolsShowTheQuestionMark)
{
  KsSetSymbolsEnabledForTesting(true);
  int32_t const id = add_with_headers("Subject: s\n");
  KsColumnSet const set = columnSet(plist::dictionary_t{ { "c", text_column("no.such.symbol", "imageString") } });
  KsCellValue const value = KsObjectValueForSettings(set.columns[0]->allValueSettings()[0], set.columns[0]->formatterAt(0),
    *message(id), KsCellContext());
  // The name is the picture that gets drawn and changes to the question mark. The table above
  // shows that the description in text still holds the symbol asked for.
  EXPECT_EQ(value.name, QStringLiteral("questionmark.square.dashed"));
}

TEST_F(CellValues, UnshowableSymbolsAndBrokenMatchQueriesGiveEmptyValuesAndWarnings)
{
  int32_t const id = add_with_headers("Subject: s\n", "");
  // A symbol column while symbols are off: nothing to show it with.
  KsSetSymbolsEnabledForTesting(false);
  {
    // Capturing starts before the column set is built, so a warning given while building would be
    // caught as well as one given while evaluating.
    stderr_capture_t const capture;
    KsColumnSet const set = columnSet(plist::dictionary_t{ { "c", text_column("flag.fill", "imageString") } });
    KsCellValue const value = KsObjectValueForSettings(set.columns[0]->allValueSettings()[0], set.columns[0]->formatterAt(0),
      *message(id), KsCellContext());
    EXPECT_TRUE(value.isEmpty());
    EXPECT_NE(capture.text().find("Warning: The symbol 'flag.fill' cannot be shown"), std::string::npos) << capture.text();
  }
  // A match query that does not compile, and a formatting naming a query
  // that does not exist: empty values, warnings, the list goes on.
  KsSetSymbolsEnabledForTesting(true);
  std::string const user = support() + "Resources/KsMessageListView/broken.plist";
  // The two faulty columns stand beside a sound one. If a bad query spoiled the whole set, "good"
  // would lose its text too, and the comparison at the end would show it.
  plist::dictionary_t const columns = {
    { "bad", plist::dictionary_t{ { "title", "Bad" }, { "matchQueries", plist::dictionary_t{ { "broken", "#flags.flag = = ((" } } },
      { "formatting", plist::dictionary_t{ { "matchQuery", "broken" }, { "formatString", "unread" } } } } },
    { "lost", plist::dictionary_t{ { "title", "Lost" },
      { "formatting", plist::dictionary_t{ { "matchQuery", "nowhere" }, { "formatString", "unread" } } } } },
    { "good", plist::dictionary_t{ { "title", "Good" }, { "matchQueries", plist::dictionary_t{ { "unseen", "#flags.flag !=[x] '\\Seen'" } } },
      { "formatting", plist::dictionary_t{ { "matchQuery", "unseen" }, { "formatString", "unread" } } } } } };
  std::filesystem::create_directories(support() + "Resources/KsMessageListView");
  plist::save(user, plist::dictionary_t{ { "columns", columns }, { "defaultColumns", plist::array_t{ "bad", "lost", "good" } } },
    plist::plist_format_xml);
  // Starts before the list is made, since the list loads the column set and may complain about the
  // query right then. The earlier capture has ended with its block.
  stderr_capture_t const capture;
  KsMessageList list(QStringLiteral("test"), QStringLiteral("broken"));
  list.setMessageIDs({ id });
  // Match queries see the messages a list has shown.
  list.outlineView()->resize(400, 100);
  list.outlineView()->show();
  // Query results arrive through the event loop. Reading the cells before "unseen" holds the
  // message would give an empty text for "good" and fail for the wrong reason.
  ASSERT_TRUE(pump_both([&] { return list.watchQuery(QStringLiteral("unseen"))->containsBodyPart(*message(id)); }));
  std::vector<std::string> texts;
  for(char const* column : { "bad", "lost", "good" }) {
    KsMessageTableColumn const* c = list.model()->columnAt(list.model()->columnOfIdentifier(QString::fromLatin1(column)));
    ASSERT_TRUE(c) << column;
    // Row 0 is the one message in the list. at(0) throws on an empty vector, so even a column with
    // nothing to show has to deliver one value, an empty one.
    std::vector<KsCellValue> const values = list.cellDelegate()->valuesForCell(0, *c, false);
    texts.push_back(values.at(0).text.toStdString());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{ "", "", "unread" }));
  EXPECT_NE(capture.text().find("Warning: The match query 'broken' of the column set does not compile"), std::string::npos) << capture.text();
  EXPECT_NE(capture.text().find("Warning: Could not locate query for key 'nowhere'."), std::string::npos) << capture.text();
  // The file is taken away so that no later list using the same support folder loads this damaged
  // set.
  std::filesystem::remove(user);
}

TEST_F(CellValues, RowsScheduledForDeletionAreRedAndColoursComeFromTheFormatting)
{
  int32_t const id = add_with_headers("Subject: s\n");
  store().set_column_value(id, "#imap-expunge", "yes");
  KsRowStyle const style = KsRowStyleForMessage(*message(id), false, false);
  EXPECT_TRUE(style.expunged);
  // Both colours are optional, and the lines after this dereference them, so the test has to stop
  // here if one is absent.
  ASSERT_TRUE(style.color && style.selectedColor);
  EXPECT_EQ(*style.color, *style.selectedColor);
  EXPECT_GT(style.color->red(), 200);

  KsColumnSet const set = columnSet(plist::dictionary_t{ { "c", plist::dictionary_t{ { "title", "C" },
    { "formatting", plist::dictionary_t{ { "formatString", "${subject}" }, { "color", "#00ff00" }, { "selectedColor", "#0000ff" } } } } } });
  KsCellValue const value = KsObjectValueForSettings(set.columns[0]->allValueSettings()[0], set.columns[0]->formatterAt(0),
    *message(id), KsCellContext());
  ASSERT_TRUE(value.color && value.selectedColor);
  EXPECT_EQ(value.color->name(), QStringLiteral("#00ff00"));
  EXPECT_EQ(value.selectedColor->name(), QStringLiteral("#0000ff"));
}

TEST(TextColors, ImportanceAndStickinessDim)
{
  // Black for normal and white for selected text make the source of a colour recognisable: a
  // result is either the primary blue or one of these two.
  QPalette palette;
  palette.setColor(QPalette::Text, Qt::black);
  palette.setColor(QPalette::HighlightedText, Qt::white);
  QColor const blue(0, 0, 255);
  struct row_t {
    KsTextColorState state;
    QColor color;
    double alpha;
  };
  // Focus is on in every state built here, so the table says nothing about lists without focus.
  auto const state = [](std::optional<QColor> primary, bool selected, bool sticky, int64_t importance, bool inversion) {
    KsTextColorState s;
    s.primary = primary;
    s.selected = selected;
    s.focused = true;
    s.sticky = sticky;
    s.importance = importance;
    s.colorInversion = inversion;
    return s;
  };
  // Alpha falls as importance rises: 1.0 at level 0, then 0.7 with a primary colour or 0.55
  // without at level 1, and 0.3 at levels 2 and 3. In the fifth row inversion on a selected row
  // replaces blue by the palette's white.
  row_t const rows[] = {
    { state(std::nullopt, false, false, 0, false), Qt::black, 1.0 },
    { state(blue, false, false, 0, false), blue, 1.0 },
    { state(blue, false, true, 0, false), blue, 0.7 },            // sticky counts as importance 1
    { state(std::nullopt, false, true, 0, false), Qt::black, 0.55 }, // no primary: the secondary label colour
    { state(blue, true, false, 2, true), Qt::white, 0.3 },        // inversion, selected: tertiary
    { state(std::nullopt, true, false, 1, false), Qt::white, 0.55 },
    { state(blue, false, false, 3, false), blue, 0.3 },
  };
  for(row_t const& row : rows) {
    QColor const color = KsTextColor(row.state, palette);
    EXPECT_EQ(color.rgb(), row.color.rgb());
    // The tolerance allows for alpha kept in coarse steps: in eight bits 0.55 becomes 140/255,
    // about 0.549. rgb() in the line before leaves alpha out, so hue and dimming are checked
    // apart.
    EXPECT_NEAR(color.alphaF(), row.alpha, 0.01);
  }
}

TEST(MultiValueLayout, RightGroupFlushRightLeftGroupClippedFirst)
{
  // A fixed width of -1 stands for none. Any real one overrides the desired width, as in the row
  // where a desired 10 becomes 70.
  auto const item = [](double desired, double fixed = -1, bool flush = false) {
    KsLayoutItem i;
    i.desired = desired;
    i.fixed = fixed;
    i.flushAfter = flush;
    return i;
  };
  struct row_t {
    double available;
    std::vector<KsLayoutItem> left, right;
    std::vector<std::pair<double, double>> slots; // x, width
  };
  KsLayoutItem minimum = item(10);
  minimum.minimum = 30;
  KsLayoutItem maximum = item(100);
  maximum.maximum = 40;
  // With a gap of 4, the first row puts its second value at 50 + 4 = 54 and the right one at 200 -
  // 40 = 160. In the second row the right group starts at 60, which leaves 60 - 4 = 56 of the 80
  // wanted on the left. With minimum and maximum, 10 grows to 30 and 100 shrinks to 40, giving
  // starts at 74 and 108. In the last row the right value is itself cut from 80 to 50.
  row_t const rows[] = {
    { 200, { item(50), item(30) }, { item(40) }, { { 0, 50 }, { 54, 30 }, { 160, 40 } } },
    // The left group is clipped before the right one.
    { 100, { item(80) }, { item(40) }, { { 0, 56 }, { 60, 40 } } },
    // A symbol sits flush against the next value.
    { 200, { item(16, -1, true), item(50) }, {}, { { 0, 16 }, { 16, 50 } } },
    // Fixed widths, minimum and maximum.
    { 300, { item(10, 70), minimum, maximum }, {}, { { 0, 70 }, { 74, 30 }, { 108, 40 } } },
    // A right group wider than the row: the left group gets nothing.
    { 50, { item(20) }, { item(80) }, { { 0, 0 }, { 0, 50 } } },
  };
  for(row_t const& row : rows) {
    // Slots come back in one list, left group first and then right, in the order given. The size
    // is asserted before the loop so that both indexes stay valid.
    std::vector<KsLayoutSlot> const slots = KsLayoutMultiValueRow(row.available, row.left, row.right, 4);
    ASSERT_EQ(slots.size(), row.slots.size());
    for(size_t i = 0; i < slots.size(); ++i) {
      EXPECT_DOUBLE_EQ(slots[i].x, row.slots[i].first) << row.available << " slot " << i;
      EXPECT_DOUBLE_EQ(slots[i].width, row.slots[i].second) << row.available << " slot " << i;
    }
  }
}

} // namespace
} // namespace ks::test
