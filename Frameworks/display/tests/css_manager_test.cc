// Stylesheets of the viewer's documents: the font rules, the order of the
// sections, the user's files after the shipped ones, the two forms with and
// without dark-mode rules, caching per kind and font, the appearance change
// and the display theme from an installed bundle item.
#include <test_support/bundle_items.h>
#include <bundles/locations.h>
#include <display/css_manager.h>
#include <display/system_colors.h>

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/notification_center.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/user_defaults.h>
#include <test_support/log_capture.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A support folder of its own, user defaults and installed lookups undone.
class CssManager : public ::testing::Test {
protected:
  // The support folder lies in the temporary home, so no stylesheet of the person running the
  // tests is read. The body runs after both members are made, so the home exists when its path is
  // taken.
  CssManager()
  {
    vez::application_t::set_support_path(path::join(home.path(), "support"));
  }

  // These settings belong to the process, not to the manager, and would otherwise reach the next
  // test. The colour tables and the bundle index are not undone here: a test that sets them
  // directly puts them back itself.
  ~CssManager() override
  {
    css::set_voice_over_query(nullptr);
    vez::defaults::reset();
    vez::application_t::reset();
  }

  // Puts a user file into the support folder's "Resources".
  std::string put_user_file(std::string const& name, std::string const& content)
  {
    // The folder is made on demand, and a second call with the same name replaces the content,
    // which the caching tests use. The path is returned because a stylesheet names each file in
    // the heading of its section.
    std::string const folder = vez::application_t::support("Resources");
    path::make_dir(folder);
    std::string const file = path::join(folder, name);
    // A failed write is reported but does not stop the test: the fatal form of the check cannot be
    // used in a function that returns a value.
    EXPECT_TRUE(path::set_content(file, content));
    return file;
  }

  // Members are destroyed in reverse order, so the manager goes before the folder whose files it
  // reads.
  ks::test::temp_home_t home;
  css::manager_t manager;
};

TEST_F(CssManager, BodyFontRule)
{
  // Sizes are given in pixels and written in points, at three quarters: 16 becomes 12.0 and 20
  // becomes 15.0. One decimal is kept, so 13 * 0.75 = 9.75 is written as 9.8. A size of 0 means
  // the default of 10.0pt, and an empty name the system font.
  struct { std::string font; float size; std::string rule; } const cases[] = {
    { "", 0, "body { font-family: \"system-ui\"; font-size: 10.0pt; }\n" },
    { "", 16, "body { font-family: \"system-ui\"; font-size: 12.0pt; }\n" },
    { "system-ui", 13, "body { font-family: \"system-ui\"; font-size: 9.8pt; }\n" },
    { "DejaVu Serif", 20, "body { font-family: \"DejaVu Serif\"; font-size: 15.0pt; }\n" },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(manager.get_body_font_string(c.font, c.size), c.rule) << c.font << " " << c.size;
    // All cases use one kind and one font key with the same manager, so each has to replace the
    // sheet cached for the case before it.
    EXPECT_THAT(manager.get_stylesheet(html::type_t::body, css::proportional_font_setting, c.font, c.size, true), StartsWith(c.rule));
  }
}

TEST_F(CssManager, FixedFontRuleStylesCodeAndIsEmptyWithoutFont)
{
  // The fixed font is set on code elements only and its size has six decimals, unlike that of the
  // body rule: 13 * 0.75 is written as 9.750000.
  EXPECT_THAT(manager.get_stylesheet(html::type_t::body, css::fixed_font_setting, "DejaVu Sans Mono", 13, true),
    StartsWith("code { font-family: \"DejaVu Sans Mono\"; font-size: 9.750000pt; }\n/*** "));
  // The fixed font's name is written as given, never as the system family.
  EXPECT_THAT(manager.get_stylesheet(html::type_t::raw, css::fixed_font_setting, "", 13, true), StartsWith("/*** "));
}

TEST_F(CssManager, SectionsInOrderShippedThenUser)
{
  // The user's file must be there before the sheet is first asked for, since files are read when a
  // sheet is built.
  std::string const user = put_user_file("headers.css", "span.header_name { color: red; }");
  // The reference points to the cached sheet, which stays as it is while the test asks for nothing
  // that would rebuild it.
  std::string const& sheet = manager.get_stylesheet(html::type_t::headers, css::proportional_font_setting, "", 0, true);
  std::string const shipped = vez::application_t::resources("headers.css");
  // A resource that cannot be found is reported by a special string value, not by an empty one, so
  // it has to be tested for before the path is used.
  ASSERT_FALSE(is_no_header_value(shipped));

  size_t const shipped_at = sheet.find("/*** " + shipped + " ***/\n");
  // A section is a heading with the path, the content of the file and a blank line. The user's
  // section comes last so that its rules win over shipped ones of equal weight.
  size_t const user_at = sheet.find("/*** " + user + " ***/\nspan.header_name { color: red; }\n\n");
  ASSERT_NE(shipped_at, std::string::npos) << sheet;
  ASSERT_NE(user_at, std::string::npos) << sheet;
  EXPECT_LT(shipped_at, user_at);
  // Everything before the first heading is the font rule, so no other text may slip in between.
  EXPECT_EQ(sheet.substr(0, shipped_at), manager.get_body_font_string("", 0));
  EXPECT_TRUE(sheet.ends_with("\n\n"));
}

TEST_F(CssManager, EveryKindHasItsShippedFile)
{
  struct { html::type_t kind; char const* file; } const kinds[] = {
    { html::type_t::headers, "headers.css" }, { html::type_t::body, "main.css" },
    { html::type_t::details, "details.css" }, { html::type_t::raw, "raw_html.css" },
    { html::type_t::attachments, "attachments.css" },
  };
  // Each file is first looked up by itself, so that a missing resource is told apart from a kind
  // that uses the wrong file.
  for(auto const& k : kinds)
  {
    std::string const file = vez::application_t::resources(k.file);
    ASSERT_FALSE(is_no_header_value(file)) << k.file;
    EXPECT_THAT(manager.get_stylesheet(k.kind, css::proportional_font_setting, "", 0, false), HasSubstr("/*** " + file + " ***/\n")) << k.file;
  }
}

TEST_F(CssManager, DetailsSheetHasSystemColoursAfterTheFontRule)
{
  std::string const& sheet = manager.get_stylesheet(html::type_t::details, css::proportional_font_setting, "", 16, false);
  // No appearance has been set, so the light colours are expected. The text ends with the start of
  // the first file heading, which places the whole block between the font rule and the files,
  // where the rules in the files can use its variables.
  std::string const expected_start = manager.get_body_font_string("", 16)
    + ":root {\n"
      "\t--system-blue-color: rgba(0, 122, 255, 1.00);\n"
      "\t--system-gray-color: rgba(142, 142, 147, 1.00);\n"
      "\t--system-green-color: rgba(40, 205, 65, 1.00);\n"
      "\t--system-indigo-color: rgba(88, 86, 214, 1.00);\n"
      "\t--system-orange-color: rgba(255, 149, 0, 1.00);\n"
      "\t--system-red-color: rgba(255, 59, 48, 1.00);\n"
      "\t--system-yellow-color: rgba(255, 204, 0, 1.00);\n"
      "}\n/*** ";
  EXPECT_THAT(sheet, StartsWith(expected_start));
  // The other kinds have no colour block.
  EXPECT_THAT(manager.get_stylesheet(html::type_t::body, css::proportional_font_setting, "", 16, false), Not(HasSubstr(":root {\n\t--system")));
}

TEST_F(CssManager, CachedPerKindAndFontUntilTheFontChanges)
{
  put_user_file("main.css", "p { color: blue; }");
  // Kept as a copy, not a reference, because the sheet in the cache is rebuilt further down.
  std::string const first = manager.get_stylesheet(html::type_t::body, css::proportional_font_setting, "Serif", 14, true);
  // The file changes behind the manager's back; nothing tells it to read again.
  put_user_file("main.css", "p { color: green; }");

  // Same key and font: the files are not read again, in either form.
  EXPECT_EQ(manager.get_stylesheet(html::type_t::body, css::proportional_font_setting, "Serif", 14, true), first);
  // The form without dark rules had not been asked for yet, but it still shows the old file: both
  // forms come from the same reading.
  EXPECT_THAT(manager.get_stylesheet(html::type_t::body, css::proportional_font_setting, "Serif", 14, false), HasSubstr("color: blue"));
  // Another key is built on its own, with the new file.
  EXPECT_THAT(manager.get_stylesheet(html::type_t::body, css::fixed_font_setting, "Mono", 14, true), HasSubstr("color: green"));

  // A new size for the same key rebuilds both forms.
  std::string const& rebuilt = manager.get_stylesheet(html::type_t::body, css::proportional_font_setting, "Serif", 16, true);
  // A sheet is kept for a kind and a font key, and the font name and size are compared with those
  // it was built for. Going from 14 to 16 is what brings in the new file here.
  EXPECT_THAT(rebuilt, HasSubstr("color: green"));
  EXPECT_THAT(rebuilt, StartsWith(manager.get_body_font_string("Serif", 16)));
  // Had only one form been rebuilt, this one would still be blue.
  EXPECT_THAT(manager.get_stylesheet(html::type_t::body, css::proportional_font_setting, "Serif", 16, false), HasSubstr("color: green"));
}

TEST_F(CssManager, FormWithoutDarkRulesKeepsTheRulesAroundTheBlock)
{
  // The dark block stands between two ordinary rules, so cutting too little or too much shows on
  // either side.
  put_user_file("attachments.css",
    "a { color: black; }\n"
    "@media (prefers-color-scheme: dark) {\n"
    "\ta { color: white; }\n"
    "}\n"
    "td.size { color: gray; }\n");
  std::string const& with_dark = manager.get_stylesheet(html::type_t::attachments, css::proportional_font_setting, "", 0, true);
  // The first reference is still read after this call, so the two forms have to be held as
  // separate strings.
  std::string const& without_dark = manager.get_stylesheet(html::type_t::attachments, css::proportional_font_setting, "", 0, false);
  EXPECT_THAT(with_dark, HasSubstr("a { color: white; }"));
  // The block goes up to its closing brace, but the line break after it stays and leaves an empty
  // line.
  EXPECT_THAT(without_dark, HasSubstr("a { color: black; }\n\ntd.size { color: gray; }\n"));
  EXPECT_THAT(without_dark, Not(HasSubstr("prefers-color-scheme")));
  EXPECT_THAT(without_dark, Not(HasSubstr("color: white")));
}

TEST(CssStripDarkMode, Blocks)
{
  // A block is recognised at the start of the text or of a line, and ends at the brace that closes
  // its first one. In the case with a brace in a string, plain counting would reach zero at the
  // end of the inner rule and leave the outer brace behind. An unclosed block is kept whole, since
  // its end is not known.
  struct { char const* css; char const* stripped; } const cases[] = {
    { "a{}\n@media (prefers-color-scheme: dark) {\n  a { color: white; }\n}\nb{}\n", "a{}\n\nb{}\n" },
    // Letter case and blanks of the condition do not matter.
    { "@MEDIA(Prefers-Color-Scheme:Dark)\n{ a { } }", "" },
    // Two blocks, rules between and after them stay.
    { "@media (prefers-color-scheme: dark) { a{} }\nb{}\n@media (prefers-color-scheme: dark) { c{} }\nd{}", "\nb{}\n\nd{}" },
    // Braces in comments and strings are not counted.
    { "@media (prefers-color-scheme: dark) { a::after { content: \"}\"; } /* } */ }\nb{}", "\nb{}" },
    // Only a block that starts a line; a light block and an unclosed one stay.
    { "x @media (prefers-color-scheme: dark) { a{} }", "x @media (prefers-color-scheme: dark) { a{} }" },
    { "@media (prefers-color-scheme: light) { a{} }", "@media (prefers-color-scheme: light) { a{} }" },
    { "b{}\n@media (prefers-color-scheme: dark) { a{}", "b{}\n@media (prefers-color-scheme: dark) { a{}" },
    { "", "" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(css::strip_dark_mode(c.css), c.stripped) << c.css;
}

TEST(CssFontName, SystemFontIsOneFamily)
{
  // An empty name and the name of the system font give the same family; other names pass
  // unchanged.
  EXPECT_EQ(css::convert_font_name(""), "system-ui");
  EXPECT_EQ(css::convert_font_name("system-ui"), "system-ui");
  EXPECT_EQ(css::convert_font_name("Noto Sans"), "Noto Sans");
}

TEST_F(CssManager, AppearanceChangeEmptiesCachesAndIsAnnouncedOnce)
{
  // The counter is declared before the observer, whose function holds a reference to it, and so
  // outlives it.
  int posts = 0;
  notification_center::observation_t const observer(css::colors_did_change_notification,
    [&](std::string const&, plist::dictionary_t const&) { ++posts; });

  // The sheet is built once with the old file, so that the new one can only appear if the cache is
  // emptied.
  put_user_file("details.css", "old");
  EXPECT_THAT(manager.get_stylesheet(html::type_t::details, css::proportional_font_setting, "", 0, true), HasSubstr("rgba(0, 122, 255, 1.00)"));
  put_user_file("details.css", "new");

  manager.set_appearance_name("NSAppearanceNameDarkAqua");
  // Setting the name already in force is no change and posts nothing.
  manager.set_appearance_name("NSAppearanceNameDarkAqua");
  EXPECT_EQ(posts, 1);
  std::string const& dark = manager.get_stylesheet(html::type_t::details, css::proportional_font_setting, "", 0, true);
  // The font is the same as before, so both the dark colour and the new file content show that the
  // change of appearance alone discards the cached sheet.
  EXPECT_THAT(dark, HasSubstr("\t--system-blue-color: rgba(10, 132, 255, 1.00);\n"));
  EXPECT_THAT(dark, HasSubstr("\nnew\n"));

  // A name that is not known counts as a change and is announced, but selects the light colours.
  manager.set_appearance_name("unknown");
  EXPECT_EQ(posts, 2);
  EXPECT_THAT(manager.get_stylesheet(html::type_t::details, css::proportional_font_setting, "", 0, true), HasSubstr("rgba(0, 122, 255, 1.00)"));
}

TEST_F(CssManager, InterfaceReplacesTheColourTables)
{
  css::color_table_t const light{ { "system-blue-color", { 0, 0, 1, 0.5 } } };
  // Components run from 0 to 1: a blue of 1 is written as 255 and an alpha of 0.5 as 0.50. The red
  // of 2 in the dark table is out of range.
  css::color_table_t const dark{ { "system-blue-color", { 2, 0, 0, 1 } } };
  css::set_system_color_tables(light, dark);
  // The appearance name picks which of the two tables is written, and "Dark" is understood as well
  // as the longer system name.
  manager.set_appearance_name("light");
  EXPECT_EQ(manager.system_colors(), ":root {\n\t--system-blue-color: rgba(0, 0, 255, 0.50);\n}\n");
  manager.set_appearance_name("Dark");
  // A colour outside the sRGB range is written as black.
  EXPECT_EQ(manager.system_colors(), ":root {\n\t--system-blue-color: black;\n}\n");
  // The tables are shared by the whole process, and the destructor of the fixture leaves them
  // alone, so the defaults go back here.
  css::set_system_color_tables(css::default_light_colors(), css::default_dark_colors());
}

TEST_F(CssManager, ThemeFromAnInstalledThemeItem)
{
  std::string const theme_id = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
  // The item with the id of the default theme is of the proxy kind, although it has a stylesheet.
  // Looking it up succeeds, and only the check of its kind can turn it away.
  ks::test::installed_items_t const items({
    { theme_id, bundles::kItemTypeTheme,
      { { "css", "body { color: #222; }\n@media (prefers-color-scheme: dark) {\n body { color: #ddd; }\n}" } } },
    { css::default_display_theme, bundles::kItemTypeProxy, { { "css", "body { color: red; }" } } },
    { "11111111-2222-4333-8444-555555555555", bundles::kItemTypeTheme, { { "name", "no css" } } },
  });

  // The default theme names an item of another kind.
  EXPECT_EQ(manager.get_theme_stylesheet(true), no_header_value);

  // The manager reads the setting on each call, so a changed theme is picked up without a new
  // manager.
  vez::defaults::register_defaults({ { "KsDisplayTheme", theme_id } });
  EXPECT_EQ(manager.get_theme_stylesheet(true), "/*** " + theme_id + " ***/\nbody { color: #222; }\n@media (prefers-color-scheme: dark) {\n body { color: #ddd; }\n}\n\n");
  // Three line breaks at the end: one stood before the removed block, and two close the section.
  EXPECT_EQ(manager.get_theme_stylesheet(false), "/*** " + theme_id + " ***/\nbody { color: #222; }\n\n\n");

  // A theme item without a stylesheet, an id no item has and text that is no id all lead to the
  // same answer, so the caller has one value to test for.
  for(char const* missing : { "11111111-2222-4333-8444-555555555555", "99999999-2222-4333-8444-555555555555", "", "not a uuid" })
  {
    vez::defaults::register_defaults({ { "KsDisplayTheme", missing } });
    EXPECT_EQ(manager.get_theme_stylesheet(true), no_header_value) << missing;
  }
}

TEST_F(CssManager, NoScreenReaderUnlessTheInterfaceSaysSo)
{
  EXPECT_FALSE(css::voice_over_enabled());
  // The query is held for the whole process; the destructor of the fixture takes it out again.
  css::set_voice_over_query([] { return true; });
  EXPECT_TRUE(css::voice_over_enabled());
}

TEST(CssManagerDeath, UnknownKindAborts)
{
  css::manager_t manager;
  // The call runs in a child process, which is the one that aborts. An unknown kind is treated as
  // a programming error, not answered with an empty sheet.
  EXPECT_DEATH(manager.get_stylesheet(html::type_t(6), css::proportional_font_setting, "", 0, true), HasSubstr("Fatal: No stylesheet for document kind 6"));
}

TEST(CssManagerSingleton, OneManagerPerProcess)
{
  // Addresses are compared because the caches are of use only if all callers get the same object.
  EXPECT_EQ(&css::get_manager(), &css::get_manager());
}

} // namespace

// The bundles shipped with the program index without a skipped file, and
// the default theme's stylesheet reaches the viewer.
TEST_F(CssManager, TheShippedDefaultThemeReachesTheStylesheet)
{
  // The last folder is the one shipped with the program; only that one is indexed, so bundles
  // installed by a user play no part.
  std::vector<std::string> const folders = bundles::bundle_folders();
  ASSERT_FALSE(is_no_header_value(folders.back()));
  // Both captures have to exist before the index is built, since that is when messages about
  // skipped files would come.
  ks::test::log_capture_t log;
  ks::test::stderr_capture_t err;
  plist::cache_t cache(bundles::prune_dictionary);
  auto const [items, menus] = bundles::create_bundle_index({ folders.back() }, cache);
  EXPECT_EQ(log.errors(), std::vector<std::string>());
  EXPECT_EQ(err.text(), "");
  // From here on lookups in the whole process find the shipped items, which the manager needs to
  // reach the theme.
  bundles::set_index(items, menus);

  bundles::item_ptr const theme = bundles::lookup(vez::uuid_t(css::default_display_theme));
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->kind(), bundles::kItemTypeTheme);
  ASSERT_TRUE(theme->bundle());
  EXPECT_EQ(theme->bundle()->name(), "Default");
  // No theme has been registered in this test, so the built-in default setting has to lead to the
  // shipped item.
  std::string const with_dark = manager.get_theme_stylesheet(true);
  EXPECT_TRUE(with_dark.starts_with(std::string("/*** ") + css::default_display_theme + " ***/\nbody {")) << with_dark;
  // The shipped theme must have a dark block, or the next check would pass with nothing removed.
  EXPECT_NE(with_dark.find("prefers-color-scheme: dark"), std::string::npos);
  EXPECT_EQ(manager.get_theme_stylesheet(false).find("prefers-color-scheme"), std::string::npos);
  // Replaces the index with one that holds only the menu separator, so that later tests do not
  // find the shipped theme. The destructor of the fixture does not do this.
  bundles::set_index({ bundles::item_t::menu_item_separator() }, {});
}
