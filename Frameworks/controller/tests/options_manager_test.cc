/*
 * Checks how an options manager reads named sets of entries from property lists in a list of
 * folders and merges them by uuid. Most tests write small plist files into temporary folders,
 * build a manager over those folders and compare what it visits and returns with literal lists.
 * The last test goes through the shared managers instead, which depend on the process-wide support
 * path, so it sets that path first and resets it at the end.
 */
#include <controller/options_manager.h>

#include <foundation/application.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/temp_home.h>

namespace {

using rules::options_manager_t;

// Gives each test two fresh folders, `shipped` and `user`, which start empty and are removed
// afterwards. Their paths end in a slash, the form in which the tests pass them to the manager.
class options_manager_test_t : public testing::Test {
protected:
  options_manager_test_t()
  {
    shipped = ks::test::make_temp_dir("ks-options") + "/";
    user = ks::test::make_temp_dir("ks-options") + "/";
  }
  ~options_manager_test_t() override
  {
    ks::test::remove_tree(shipped);
    ks::test::remove_tree(user);
  }
  static void write(std::string const& folder, std::string const& name, std::string const& text)
  {
    // A failed ASSERT returns from this helper only; the calling test is marked failed but runs
    // on.
    ASSERT_TRUE(path::set_content(path::join(folder, name + ".plist"), text));
  }
  // Lists the entries as "uuid=value" in visiting order, repeats included, so one comparison
  // covers order, count and content. A key without a text value leaves nothing after the sign, as
  // in "A=".
  std::vector<std::string> uuids(options_manager_t const& manager, std::string const& key = "title")
  {
    std::vector<std::string> result;
    manager.for_each_uuid([&](options_manager_t const& each, std::string const& uuid) {
      EXPECT_EQ(&each, &manager);
      result.push_back(uuid + "=" + each.get_value(uuid, key));
    });
    return result;
  }

  ks::test::temp_home_t home;
  std::string shipped;
  std::string user;
};

TEST_F(options_manager_test_t, user_entries_follow_the_shipped_ones_and_replace_repeated_uuids)
{
  // Two usable entries, then three to be skipped: a plain string, a dictionary without a uuid and
  // one whose uuid is empty.
  write(shipped, "filenames",
    "{ filenames = ( { uuid = A; title = 'One'; formatString = '${subject}'; },"
    " { uuid = B; title = 'Two'; }, 'not an entry', { title = 'no uuid'; }, { uuid = ''; title = 'empty uuid'; } ); }");
  write(user, "filenames", "{ filenames = ( { uuid = C; title = 'Three'; }, { uuid = A; title = 'Mine'; } ); }");
  // Folder order matters: the later folder's entry for A replaces the earlier one.
  options_manager_t const manager("filenames", { shipped, user });

  // A is listed twice (both visits read the replacing entry); the skipped
  // elements are not visited at all.
  EXPECT_EQ(uuids(manager), (std::vector<std::string>{ "A=Mine", "B=Two", "C=Three", "A=Mine" }));
  // The replacing entry is taken whole: the shipped format string is gone.
  EXPECT_EQ(manager.get_value("A", "formatString"), "");
  // An unknown uuid and an unknown key both read as empty text, so callers cannot tell them from
  // an empty value.
  EXPECT_EQ(manager.get_value("unknown", "title"), "");
  EXPECT_EQ(manager.get_value("B", "missing key"), "");
}

TEST_F(options_manager_test_t, missing_and_broken_files_give_an_empty_set)
{
  struct {
    char const* name;
    char const* content; // null: no file
  } const cases[] = {
    { "no file", nullptr },
    { "not a property list", "{ filenames = ( " },
    { "another set's array", "{ relativePaths = ( { uuid = A; title = 'x'; } ); }" },
    { "an array at the root", "( { uuid = A; } )" },
    { "the set's key holding a dictionary", "{ filenames = { uuid = A; }; }" },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // A folder for each case, so that no file of an earlier case is read in the "no file" one.
    std::string const folder = ks::test::make_temp_dir("ks-options-case") + "/";
    if(c.content)
      write(folder, "filenames", c.content);
    options_manager_t const manager("filenames", { folder });
    EXPECT_TRUE(uuids(manager).empty());
    // Three of the cases do hold a uuid A, but in the wrong place, so this lookup would find it if
    // the structure were not checked.
    EXPECT_EQ(manager.get_value("A", "uuid"), "");
    ks::test::remove_tree(folder);
  }
}

TEST_F(options_manager_test_t, only_text_values_are_read)
{
  // XML, so that the values keep their types.
  write(shipped, "filenames",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>filenames</key><array>"
    "<dict><key>uuid</key><string>A</string><key>title</key><integer>7</integer>"
    "<key>formatString</key><string>${subject}</string><key>filter</key><array/></dict>"
    "<dict><key>uuid</key><integer>5</integer><key>title</key><string>numeric uuid</string></dict>"
    "</array></dict></plist>\n");
  options_manager_t const manager("filenames", { shipped });
  // The integer title is not turned into "7" but reads as empty, while its entry is still visited;
  // the entry with the integer uuid is left out altogether.
  EXPECT_EQ(uuids(manager), (std::vector<std::string>{ "A=" }));
  EXPECT_EQ(manager.get_value("A", "formatString"), "${subject}");
  EXPECT_EQ(manager.get_value("A", "filter"), "");
}

TEST_F(options_manager_test_t, one_manager_per_name_from_the_shipped_files_and_the_support_folder)
{
  std::string const support = ks::test::make_temp_dir("ks-options-support") + "/";
  vez::application_t::set_support_path(support);
  // Drops managers that earlier code in this process may have asked for, so that those below are
  // built with the new support path.
  rules::forget_options_managers();
  ASSERT_TRUE(path::make_dir(support + "Resources"));
  write(support + "Resources", "relativePaths", "{ relativePaths = ( { uuid = 'USER-1'; title = 'By year'; } ); }");

  rules::options_manager_t& paths = rules::get_options_manager("relativePaths");
  // Compares addresses: the same name has to give the same object, another name a different one.
  EXPECT_EQ(&paths, &rules::get_options_manager("relativePaths"));
  EXPECT_NE(&paths, &rules::get_options_manager("filenames"));
  std::vector<std::string> const listed = uuids(paths);
  ASSERT_FALSE(listed.empty());
  // The shipped entries come first, the user's last.
  EXPECT_EQ(listed.back(), "USER-1=By year");
  // The support folder adds a single entry, so more than one proves that shipped entries were read
  // too.
  EXPECT_GT(listed.size(), 1u);
  // The export's default file-name entry is shipped.
  EXPECT_FALSE(rules::get_options_manager("filenames").get_value("D726EFE7-9C91-481B-B434-27A9B74CD626", "formatString").empty());

  // The managers and the support path are process-wide, so both are put back before the folder
  // goes, or later tests would meet this one's state.
  rules::forget_options_managers();
  vez::application_t::reset();
  ks::test::remove_tree(support);
}

} // namespace
