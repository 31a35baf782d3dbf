// The toolkit's small services: strings and the missing-value marker, typed
// dictionaries, resources and their overrides, colours, symbols, history
// lists, named timers, user-defaults signals, the notification adaptor and
// links opened by argument vector.
#include "../qt_harness.h"

#include <toolkit/colors.h>
#include <toolkit/defaults_signals.h>
#include <toolkit/history_list.h>
#include <toolkit/named_timer.h>
#include <toolkit/notification_adaptor.h>
#include <toolkit/open_url.h>
#include <toolkit/resources.h>
#include <toolkit/strings.h>
#include <toolkit/symbols.h>
#include <toolkit/typed_dictionary.h>

#include <foundation/application.h>
#include <foundation/notification_center.h>
#include <foundation/path.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <platform/main_loop.h>
#include <test_support/temp_home.h>

#include <QtTest/QSignalSpy>
#include <QtCore/QObject>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPalette>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

using namespace std::chrono_literals;
namespace toolkit = vez::toolkit;

namespace {

// In a std::string this text stands for "no value", as a null QString does on the Qt side; an
// empty string is a value on both sides.
std::string const marker = "\xEF\xBF\xBF";

TEST(Strings, MissingValueMarkerIsANullQString)
{
  EXPECT_TRUE(toolkit::to_qt(marker).isNull());
  EXPECT_FALSE(toolkit::to_qt("").isNull());
  EXPECT_TRUE(toolkit::to_qt("").isEmpty());
  EXPECT_EQ(toolkit::to_qt("Grüße"), QStringLiteral("Grüße"));
  // The way back keeps the difference between null and empty, so a value can cross between the two
  // string types and return unchanged.
  EXPECT_EQ(toolkit::to_s(QString()), marker);
  EXPECT_EQ(toolkit::to_s(QStringLiteral("")), "");
  EXPECT_EQ(toolkit::to_s(toolkit::to_qt(marker)), marker);
  // Bytes that are not UTF-8: over-long forms are repaired, the rest is no value.
  EXPECT_EQ(toolkit::to_qt(std::string("\xC0\x80", 2)), QString(QChar(0)));
  // The two bytes carry the bits 00001 and 000001, together 65, which is "A" and needs one byte
  // only. The valid "a" before them is kept.
  EXPECT_EQ(toolkit::to_qt("a\xC1\x81"), QStringLiteral("aA"));
  EXPECT_TRUE(toolkit::to_qt("\xED\xA0\x80").isNull()); // a surrogate
  // One bad byte makes the whole text null; the valid "a" in front of it is not returned by
  // itself.
  EXPECT_TRUE(toolkit::to_qt("a\x80").isNull());          // a stray continuation byte
  EXPECT_TRUE(toolkit::to_qt("\xE2\x82").isNull());      // cut off
  EXPECT_TRUE(VezIsEmptyString(QString()));
  EXPECT_TRUE(VezIsEmptyString(QStringLiteral("")));
  EXPECT_FALSE(VezIsEmptyString(QStringLiteral(" ")));
  EXPECT_EQ(VezNotEmptyString(QStringLiteral(" ")), true);
  EXPECT_EQ(VezNotEmptyString(QString()), false);
}

TEST(TypedDictionary, AccessorsForgiveMissingKeysAndOtherTypes)
{
  namespace dict = toolkit::dict;
  // One dictionary holds values of several types under keys that mostly say what they hold, so
  // each accessor can be tried on values that are not its own.
  plist::dictionary_t const d{
    {"yes", "yes"}, {"one", "1"}, {"true", "true"}, {"colon", ":true"}, {"YES", "YES"}, {"True", "True"},
    {"on", "on"}, {"empty", ""}, {"zero", "0"}, {"n0", plist::any_t(int32_t(0))}, {"n1", plist::any_t(int32_t(1))},
    {"date", plist::any_t(vez::date_t{})}, {"digits", "42abc"}, {"letters", "abc"}, {"float", "2.5"},
    {"array", plist::any_t(plist::array_t{"a"})}, {"number", plist::any_t(int32_t(7))}, {"marker", marker},
  };
  // True is the exact text "yes", "1", "true" or ":true", or a number such as 1. Case matters:
  // "YES" and "True" are false below.
  for(char const* key : {"yes", "one", "true", "colon", "n1"})
    EXPECT_TRUE(dict::bool_for_key(d, key)) << key;
  for(char const* key : {"YES", "True", "on", "empty", "zero", "n0", "date", "missing"})
    EXPECT_FALSE(dict::bool_for_key(d, key)) << key;
  // Text is read as far as its leading digits go, so "42abc" gives 42, and text without any gives
  // 0, which a caller cannot tell from a stored 0.
  EXPECT_EQ(dict::integer_for_key(d, "digits"), 42);
  EXPECT_EQ(dict::integer_for_key(d, "letters"), 0);
  EXPECT_EQ(dict::integer_for_key(d, "number"), 7);
  EXPECT_DOUBLE_EQ(dict::float_for_key(d, "float"), 2.5);
  EXPECT_EQ(dict::float_for_key(d, "array"), 0);
  // A settings file's number beyond any screen is none (sizes become ints).
  plist::dictionary_t const wild{ { "nan", "nan" }, { "inf", "-inf" }, { "huge", "1e300" },
    { "large", plist::any_t(uint64_t(1) << 63) }, { "edge", "-1000000" } };
  // The limit holds for stored numbers as well as for text: "large" is the integer 2 to the power
  // 63. A magnitude of exactly one million, as in "edge", still passes.
  for(char const* key : { "nan", "inf", "huge", "large" })
    EXPECT_EQ(dict::float_for_key(wild, key), 0) << key;
  EXPECT_EQ(dict::float_for_key(wild, "edge"), -1e6);
  // The text accessor does not format numbers: a stored 7 gives null, just as the marker does.
  EXPECT_TRUE(dict::string_for_key(d, "number").isNull());
  EXPECT_TRUE(dict::string_for_key(d, "marker").isNull());
  EXPECT_EQ(dict::string_for_key(d, "yes"), QStringLiteral("yes"));
  ASSERT_TRUE(dict::array_for_key(d, "array"));
  EXPECT_EQ(dict::array_for_key(d, "array")->size(), 1u);
  EXPECT_FALSE(dict::dictionary_for_key(d, "array"));
  EXPECT_FALSE(dict::data_for_key(d, "yes"));
}

// Gives each test a support folder of its own and a separate folder that plays the shipped one, so
// user and shipped copies can be set against each other without touching real files.
class Resources : public ::testing::Test {
protected:
  void SetUp() override
  {
    support = home.data_home() + "/Kestrion";
    shipped = home.path() + "/shipped";
    ASSERT_TRUE(vez::application_t::set_support_path(support));
    ASSERT_TRUE(std::filesystem::create_directories(support + "/Resources"));
    ASSERT_TRUE(std::filesystem::create_directories(shipped));
    // The cache outlives a single test and remembers misses as well, so a name looked up earlier
    // would otherwise be answered from another test's folder.
    toolkit::resources::reset_image_cache();
  }
  // The support path is static state of the application; it is cleared while the folder it names
  // still exists, since the home member goes only after this.
  void TearDown() override { vez::application_t::reset(); }

  ks::test::temp_home_t home;
  std::string support, shipped;
};

TEST_F(Resources, UserCopyWinsOrMergesOverTheShippedOne)
{
  namespace resources = toolkit::resources;
  std::string const bundle = shipped + "/Layout.plist";
  std::string const user = resources::user_path("Layout.plist");
  EXPECT_EQ(user, support + "/Resources/Layout.plist");
  ASSERT_TRUE(plist::save(bundle, plist::any_t(plist::dictionary_t{{"k1", plist::any_t(int32_t(1))},
    {"k2", plist::any_t(plist::dictionary_t{{"x", plist::any_t(int32_t(1))}})}}), plist::plist_format_xml));

  // Only the shipped copy: both forms give it; neither copy: nothing.
  EXPECT_EQ(resources::choose_dictionary(user, bundle, true)->size(), 2u);
  EXPECT_EQ(resources::choose_dictionary(user, bundle, false)->size(), 2u);
  EXPECT_FALSE(resources::choose_dictionary(user, shipped + "/none.plist", true));
  EXPECT_FALSE(resources::dictionary("KsNoSuchResource.plist", true));

  ASSERT_TRUE(plist::save(user, plist::any_t(plist::dictionary_t{
    {"k2", plist::any_t(plist::dictionary_t{{"y", plist::any_t(int32_t(2))}})}, {"k3", plist::any_t(int32_t(3))}}), plist::plist_format_xml));
  // The merge goes one level deep. "k2" is in both copies and comes whole from the user's, so it
  // holds "y" but no longer "x"; "k1" is filled in from the shipped copy.
  auto const merged = resources::choose_dictionary(user, bundle, true);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, (plist::dictionary_t{{"k1", plist::any_t(int32_t(1))},
    {"k2", plist::any_t(plist::dictionary_t{{"y", plist::any_t(int32_t(2))}})}, {"k3", plist::any_t(int32_t(3))}}));
  // Without merging, the user's copy replaces the shipped one entirely, and "k1" is gone.
  auto const whole = resources::choose_dictionary(user, bundle, false);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->count("k1"), 0u);
  EXPECT_EQ(whole->count("k3"), 1u);

  // A broken user copy is skipped in favour of the shipped one.
  std::ofstream(user) << "not a property list {{{";
  // With the user's copy unreadable both forms give the shipped dictionary: "k1" is back, and the
  // size of 2 counts "k1" and "k2" without the user's "k3".
  EXPECT_EQ(resources::choose_dictionary(user, bundle, false)->count("k1"), 1u);
  EXPECT_EQ(resources::choose_dictionary(user, bundle, true)->size(), 2u);
}

TEST_F(Resources, ScriptsAreNeverTakenFromTheSupportFolder)
{
  // The name must not be one that is shipped, or a script would be found either way and the check
  // would prove nothing about the support folder.
  std::string const name = "KsToolkitTestScript.js";
  // The temporary stream closes at the end of the statement, so the file is complete when the
  // look-up runs.
  std::ofstream(toolkit::resources::user_path(name)) << "evil()";
  EXPECT_FALSE(toolkit::resources::script(name)) << "only the user's copy exists";
  // A property list of the same folder is taken: the rule is for code only.
  ASSERT_TRUE(plist::save(toolkit::resources::user_path("KsToolkitTest.plist"), plist::any_t(plist::dictionary_t{{"a", "b"}}), plist::plist_format_xml));
  EXPECT_TRUE(toolkit::resources::dictionary("KsToolkitTest.plist"));
}

TEST_F(Resources, UserImagesComeFirstAndMissesAreCached)
{
  QImage image(4, 4, QImage::Format_ARGB32);
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(QString::fromStdString(toolkit::resources::user_path("Flag1.png"))));
  EXPECT_EQ(toolkit::resources::image("Flag1").pixelColor(0, 0), QColor(Qt::red));
  EXPECT_TRUE(toolkit::resources::image("sub/Flag1").isNull()); // a name with a slash skips the support folder

  // This look-up has to come before the file is written: it puts the miss in the cache, and the
  // same name then stays null although its file exists.
  EXPECT_TRUE(toolkit::resources::image("Missing").isNull());
  ASSERT_TRUE(image.save(QString::fromStdString(toolkit::resources::user_path("Missing.png"))));
  EXPECT_TRUE(toolkit::resources::image("Missing").isNull()) << "a miss is looked for once";
}

TEST(Colors, HexTextAndTheFixedNameTable)
{
  EXPECT_EQ(toolkit::color_with_string("#DDDDDD"), QColor(0xDD, 0xDD, 0xDD, 255));
  // Alpha comes last: ff, 80, 00, 80 are red 255, green 128, blue 0, alpha 128. QColor's own
  // eight-digit form puts alpha first, so it would read this text differently.
  EXPECT_EQ(toolkit::color_with_string("#ff800080"), QColor(255, 128, 0, 128));
  EXPECT_FALSE(toolkit::color_with_string("#abc")); // two components only
  EXPECT_FALSE(toolkit::color_with_string(""));
  EXPECT_FALSE(toolkit::color_with_string("notAColor"));
  EXPECT_FALSE(toolkit::color_with_string("colorWithString:")); // no look-up by reflection
  ASSERT_TRUE(toolkit::color_with_string("systemBlueColor"));
  EXPECT_EQ(*toolkit::color_with_string("systemBlueColor"), QColor(0, 122, 255));
  // The second argument selects another variant of the same name, here a slightly lighter blue.
  EXPECT_EQ(*toolkit::color_with_string("systemBlueColor", true), QColor(10, 132, 255));
  auto const table = toolkit::document_color_table(false);
  // The table spells names in lower case with hyphens and holds components from 0 to 1, so blue
  // 255 appears as 1.0. The count is asserted first because at() throws on a missing key.
  ASSERT_EQ(table.count("system-blue-color"), 1u);
  EXPECT_NEAR(table.at("system-blue-color").blue, 1.0, 1e-9);
}

TEST(Symbols, OneTableOfFreedesktopNamesAndBundledImages)
{
  auto const* inbox = toolkit::symbol_icon("tray");
  ASSERT_TRUE(inbox);
  EXPECT_STREQ(inbox->freedesktop, "mail-folder-inbox");
  auto const* tag = toolkit::symbol_icon("tag");
  ASSERT_TRUE(tag);
  // A null theme name marks a symbol that is drawn from its bundled image instead.
  EXPECT_EQ(tag->freedesktop, nullptr);
  EXPECT_STREQ(tag->bundled, "tag");
  EXPECT_EQ(toolkit::symbol_icon("no.such.symbol"), nullptr);
  EXPECT_TRUE(toolkit::icon_for_symbol("no.such.symbol").isNull());
}

// A symbol the desktop's themes have no name for is drawn from its shipped
// image: none shows as an empty square in a list or a picker.
TEST(Symbols, EverySymbolWithoutAThemeNameHasItsShippedImage)
{
  // The names come from the table itself, so a symbol added there is checked without a change
  // here.
  for(std::string const& name : toolkit::symbol_names()) {
    auto const* entry = toolkit::symbol_icon(name);
    ASSERT_TRUE(entry) << name;
    if(entry->freedesktop)
      continue;
    ASSERT_TRUE(entry->bundled) << name << " has neither a theme name nor an image";
    QImage const image = toolkit::resources::image(entry->bundled);
    EXPECT_FALSE(image.isNull()) << name << ": no images/" << entry->bundled << ".png";
    EXPECT_FALSE(toolkit::icon_for_symbol(name).isNull()) << name;
  }
}

// A shipped glyph is drawn in the palette's text colour: light on a dark
// list, dark on a light one.
TEST(Symbols, ShippedGlyphsFollowThePalettesTextColour)
{
  // The palette belongs to the whole application, so the former one is kept and put back for the
  // tests that follow.
  QPalette const former = QGuiApplication::palette();
  for(QColor const text : { QColor(20, 20, 20), QColor(230, 230, 230) }) {
    QPalette palette = former;
    palette.setColor(QPalette::Text, text);
    QGuiApplication::setPalette(palette);
    // The icon is asked for again after each palette change, so an image kept in the first colour
    // would fail in the second round.
    QImage const image = toolkit::icon_for_symbol("tag").pixmap(32, 32).toImage();
    ASSERT_FALSE(image.isNull());
    int opaque = 0;
    // Only fully opaque pixels are compared, since the soft edges of the glyph are partly
    // transparent and their colour is less exact.
    for(int y = 0; y < image.height(); ++y)
      for(int x = 0; x < image.width(); ++x)
        if(QColor const pixel = image.pixelColor(x, y); pixel.alpha() == 255) {
          ++opaque;
          EXPECT_NEAR(pixel.lightness(), text.lightness(), 8) << x << "," << y;
        }
    // Without this count an entirely transparent image would pass, as no pixel would have been
    // compared.
    EXPECT_GT(opaque, 40) << "the glyph is drawn";
  }
  QGuiApplication::setPalette(former);
}

// Starts and ends each test with the defaults reset. The home is a member, so it exists before the
// first reset and is still there during the last one.
class HistoryLists : public ::testing::Test {
protected:
  void SetUp() override { vez::defaults::reset(); }
  void TearDown() override { vez::defaults::reset(); }
  ks::test::temp_home_t home;
};

TEST_F(HistoryLists, MostRecentFirstWithinCapacity)
{
  VezHistoryList list("KsTestHistory", 3, QStringList{QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a")});
  EXPECT_EQ(list.head(), QStringLiteral("c"));
  // With room for three, adding "d" in front drops "a", the oldest.
  list.add(QStringLiteral("d"));
  EXPECT_EQ(list.list(), (QStringList{"d", "c", "b"}));
  // An entry already in the list moves to the front instead of appearing twice, so nothing is
  // dropped.
  list.add(QStringLiteral("b"));
  EXPECT_EQ(list.list(), (QStringList{"b", "d", "c"}));
  list.add(QString());
  list.add(QStringLiteral(""));
  EXPECT_EQ(list.count(), 3u);

  // Adding the head again writes nothing.
  ASSERT_TRUE(vez::defaults::remove("KsTestHistory"));
  list.add(QStringLiteral("b"));
  EXPECT_FALSE(vez::defaults::get("KsTestHistory"));

  VezHistoryList again("KsTestHistory", 3);
  EXPECT_TRUE(again.list().isEmpty());
  // The first list still holds b, d, c in memory although its key was removed. Adding "e" drops
  // "c" and writes the whole list, which a new object then reads.
  list.add(QStringLiteral("e"));
  VezHistoryList reread("KsTestHistory", 3);
  EXPECT_EQ(reread.list(), (QStringList{"e", "b", "d"}));
}

TEST_F(HistoryLists, DottedNamesLiveInsideADictionaryAndLongListsAreCut)
{
  vez::defaults::set("KsTestLists", plist::any_t(plist::dictionary_t{{"other", "kept"}}));
  // The name is split at its first dot: "KsTestLists" is the defaults key, and "recent.names" is
  // one key inside its dictionary. Writing the list must leave "other" in place.
  VezHistoryList list("KsTestLists.recent.names", 10);
  list.add(QStringLiteral("x"));
  plist::dictionary_t const stored = get_cf_preferences_dictionary("KsTestLists");
  EXPECT_EQ(stored.count("other"), 1u);
  ASSERT_EQ(stored.count("recent.names"), 1u);

  plist::array_t twelve;
  for(int i = 0; i < 12; ++i)
    twelve.push_back(plist::any_t(std::to_string(i)));
  vez::defaults::set("KsTestTwelve", plist::any_t(twelve));
  EXPECT_EQ(VezHistoryList("KsTestTwelve", 10).count(), 10u);
  // A fallback list is taken whole, and grows past the capacity.
  VezHistoryList fallback("KsTestEmpty", 10, std::string("KsTestTwelve"));
  EXPECT_EQ(fallback.count(), 12u);
  fallback.add(QStringLiteral("new"));
  EXPECT_EQ(fallback.count(), 13u);
  // Only the first dot splits; later ones stay in the second part, and a name without a dot gives
  // a single part.
  EXPECT_EQ(SplitKeyPath("a.b.c"), (std::vector<std::string>{"a", "b.c"}));
  EXPECT_EQ(SplitKeyPath("abc"), (std::vector<std::string>{"abc"}));
}

TEST(NamedTimers, FireOnTheMainQueueRepeatAndStop)
{
  int once = 0, repeated = 0;
  // The returned handle owns the timer and has to be kept: letting go of it cancels the timer, as
  // the dropped one below shows.
  auto single = toolkit::named_timer_t::schedule("once", 0.02, false, [&](toolkit::named_timer_t&) { ++once; });
  auto repeating = toolkit::named_timer_t::schedule("again", 0.01, true, [&](toolkit::named_timer_t& timer) {
    // The timer is stopped from inside its own callback, which must therefore be allowed while it
    // is firing.
    if(++repeated == 3)
      timer.stop();
  });
  auto dropped = toolkit::named_timer_t::schedule("dropped", 0.01, false, [&](toolkit::named_timer_t&) { ADD_FAILURE(); });
  dropped.reset();
  ASSERT_TRUE(ks::test::pump_both([&] { return once == 1 && repeated == 3; }));
  // Several intervals of the repeating timer fit into 60 ms, so one that went on after stop()
  // would push the count past 3, and the dropped timer would have fired.
  ks::test::pump_for(60ms);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeated, 3);
  // A timer that does not repeat becomes invalid by firing, without a call to stop().
  EXPECT_FALSE(single->is_valid());
  EXPECT_FALSE(repeating->is_valid());
}

TEST(UserDefaultsSignals, ChangesArriveAsSignalsOnTheMainThread)
{
  ks::test::temp_home_t home;
  vez::defaults::reset();
  VezUserDefaults signals;
  signals.observe("KsSignalled");
  QSignalSpy spy(&signals, &VezUserDefaults::changed);
  // The worker is joined before the event loop runs, so the change is complete by then and the
  // signal is awaited on the main thread.
  std::thread([] { vez::defaults::set("KsSignalled", plist::any_t("from a worker")); }).join();
  vez::defaults::set("KsUnobserved", plist::any_t(true));
  ASSERT_TRUE(ks::test::pump_both([&] { return spy.count() == 1; }));
  EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("KsSignalled"));
  signals.stop_observing("KsSignalled");
  vez::defaults::set("KsSignalled", plist::any_t("again"));
  // A signal may arrive only once the loop runs, so its absence can be judged only after some time
  // in it.
  ks::test::pump_for(30ms);
  EXPECT_EQ(spy.count(), 1);
  vez::defaults::reset();
}

TEST(NotificationAdaptor, PostsReachQtReceiversWhileTheyLive)
{
  VezNotificationAdaptor adaptor;
  std::vector<std::string> heard;
  {
    // The receiver lives in this inner block and its destruction ends the connection. The list of
    // what was heard is declared outside, so it can still be checked afterwards.
    QObject receiver;
    adaptor.connect_notification("KsDidUpdateMailbox", &receiver, [&](plist::dictionary_t const& info) {
      auto const it = info.find("recurse");
      heard.push_back(it == info.end() ? "plain" : "recurse");
    });
    notification_center::post("KsDidUpdateMailbox", {{"recurse", plist::any_t(true)}});
    // A post without a dictionary reaches the receiver with an empty one, which is heard as
    // "plain". Posts arrive in order and within the call, as nothing runs the event loop here.
    notification_center::post("KsDidUpdateMailbox");
    notification_center::post("KsSomethingElse");
  }
  notification_center::post("KsDidUpdateMailbox"); // the receiver is gone
  EXPECT_EQ(heard, (std::vector<std::string>{"recurse", "plain"}));
}

// The opener gets the URL as one argument, whatever characters it holds.
TEST(OpenURL, TheURLIsOneArgumentOfTheOpener)
{
  ks::test::temp_home_t home;
  std::string const bin = home.path() + "/bin";
  ASSERT_TRUE(std::filesystem::create_directories(bin));
  std::string const record = home.path() + "/argv";
  {
    // The stream must be closed before the script is started: its text has to be on disk, and
    // Linux refuses to run a file that is open for writing.
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << record << ".tmp' && mv '" << record << ".tmp' '" << record << "'\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  // The value is copied because the text getenv() points to may change or go away with the
  // setenv() below.
  std::string const saved_path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  // A shell would split this at the space, the "&" and the ";" and would expand the "$(…)"; as one
  // plain argument it arrives unchanged.
  std::string const url = "https://example.org/a b?q=1&x='$(touch pwned)';rm -rf ~";
  EXPECT_TRUE(toolkit::open_url(url));
  // Text that the opener would take for one of its options is refused instead of being passed on.
  EXPECT_FALSE(toolkit::open_url("--help"));
  ::setenv("PATH", saved_path.c_str(), 1);
  // The opener runs as a process of its own and may finish after open_url() has returned, so its
  // record is waited for.
  ASSERT_TRUE(ks::test::pump_both([&] { return path::exists(record); }));
  std::ifstream in(record);
  std::string count, argument;
  std::getline(in, count);
  std::getline(in, argument);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(argument, url);
  EXPECT_FALSE(path::exists(home.path() + "/pwned"));
}

} // namespace
