/*
 * Writes small bundle trees to disk, runs the index builder over them and checks the accepted
 * items, the menus and the lines it logs. The helpers make the property lists, and each test then
 * builds through `tree.build()`, which gives the item list, headed by the separator, and the menu
 * table. Captures of the log or of standard error must exist before the build, or its lines are
 * missed. Most trees spread files over the user's folder and the managed one, because the order of
 * the folders decides which copy wins. Only the menu test installs its result as the global index,
 * and it puts a bare one back at the end.
 */
#include "bundle_tree.h"

#include <bundles/index.h>
#include <bundles/locations.h>
#include <foundation/application.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/log_capture.h>
#include <test_support/stderr_capture.h>

#include <fstream>

#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace bundles;
using bundles::test::names;
using bundles::test::tree_t;
using bundles::test::write_plist;

namespace {

// Ids that start with 0B go to bundles and those that start with 0C to commands. A test gives one
// id to two files when the builder should see them as copies, or as a delta and its base; the
// second id of each kind is for an item that must stay separate.
char const* const UB = "0B0B0B0B-0000-4000-8000-000000000001";
char const* const UB2 = "0B0B0B0B-0000-4000-8000-000000000002";
char const* const UC = "0C0C0C0C-0000-4000-8000-000000000001";
char const* const UC2 = "0C0C0C0C-0000-4000-8000-000000000002";

plist::dictionary_t bundle(char const* uuid, char const* name) { return { { "uuid", uuid }, { "name", name } }; }
plist::dictionary_t command_plist(char const* uuid, char const* name) { return { { "uuid", uuid }, { "name", name }, { "script", "#!/bin/sh\n" } }; }
// A delta carries only the keys that differ, under "changed", and finds its base by having the
// same UUID. For example, a delta of UB with the name "Tools (mine)" over a full bundle UB named
// "Tools" gives one bundle called "Tools (mine)".
plist::dictionary_t delta(char const* uuid, plist::dictionary_t changed)
{
  return { { "isDelta", true }, { "uuid", uuid }, { "changed", std::move(changed) } };
}

// Writes raw text, for a file that must not parse as a property list. The folder is made first
// because an output stream does not create missing folders, and the temporary stream closes at the
// end of its statement, so the text is on disk before a build reads it.
void write_text(std::string const& file, std::string const& text)
{
  path::make_dir(path::parent(file));
  std::ofstream(file) << text;
}

// Matches a part of a line, so that expectations can leave out the path of the tree's folder,
// which a row of the table cannot know in advance.
bool has_line(std::vector<std::string> const& lines, std::string const& part)
{
  return std::any_of(lines.begin(), lines.end(), [&](std::string const& line) { return line.find(part) != std::string::npos; });
}

// Takes the list by value since it erases from it. The comparison is between pointers: the first
// entry has to be the one shared separator object, not merely an item that looks like it.
std::vector<item_ptr> without_separator(std::vector<item_ptr> items)
{
  EXPECT_FALSE(items.empty());
  EXPECT_EQ(items.front(), item_t::menu_item_separator());
  items.erase(items.begin());
  return items;
}

} // namespace

// The position in the list is the priority, so the order is checked entry by entry: the user's
// folder comes first and the shipped bundles last. `bundle_folders()` runs parallel to the
// locations, each entry being the "Bundles" folder inside the location of the same index.
TEST(BundleLocations, SixRootsInPriorityOrder)
{
  std::string const support = bundles::test::support_folder();
  std::vector<std::string> const& locations = locations_vector();
  // An assertion rather than an expectation, because the lines below index the vector up to its
  // last entry.
  ASSERT_EQ(locations.size(), 6u);
  EXPECT_EQ(locations[0], support);
  EXPECT_EQ(locations[1], support + "/Pristine Copy");
  EXPECT_EQ(locations[2], support + "/Managed");
  EXPECT_EQ(locations[3], "/usr/local/share/" + vez::application_t::name());
  EXPECT_EQ(locations[4], "/usr/local/share/" + vez::application_t::name() + "/Pristine Copy");
  EXPECT_EQ(bundle_folders()[0], support + "/Bundles");
  // The shipped bundles.
  EXPECT_TRUE(path::exists(bundle_folders()[5] + "/Default.ksBundle/info.plist")) << locations[5];
}

// Each row lays out a tree, builds the index with the real property-list
// cache and compares the accepted items (in order) and the log lines.
TEST(BundleIndexBuilding, TreesGiveTheItemsAndLogLinesOfTheTable)
{
  // `items` holds the expected names after the separator, in index order. Each entry of `log` must
  // occur within some logged line, but other lines may be there too; only an empty `log` demands
  // that nothing at all was logged.
  struct row_t {
    char const* what;
    std::function<void(tree_t const&)> setup;
    std::vector<std::string> items;
    std::vector<std::string> log;
  };
  std::vector<row_t> const rows = {
    { "the user's copy of an item wins; the later copy is skipped by name",
      [](tree_t const& t) {
        // Both commands have the id UC, and the user's folder is read first, so "User copy" stays
        // and the managed file is logged as a duplicate. The two bundles have different ids, so
        // both are listed, the second one without its command.
        write_plist(t.user(), "Mine.ksBundle/info.plist", bundle(UB, "Mine"));
        write_plist(t.user(), "Mine.ksBundle/Commands/Sign.ksCommand", command_plist(UC, "User copy"));
        write_plist(t.managed(), "Shipped.ksBundle/info.plist", bundle(UB2, "Shipped"));
        write_plist(t.managed(), "Shipped.ksBundle/Commands/Sign.ksCommand", command_plist(UC, "Managed copy"));
      },
      { "Mine", "User copy", "Shipped" },
      { "Shipped.ksBundle/Commands/Sign.ksCommand’, item with same UUID loaded from ‘" } },
    { "the same bundle in a later folder is skipped without a word",
      [](tree_t const& t) {
        // Here the bundles themselves share an id, so the whole later folder is passed over. Its
        // command does not appear either, although no other file has the id UC.
        write_plist(t.user(), "A.ksBundle/info.plist", bundle(UB, "First"));
        write_plist(t.managed(), "A.ksBundle/info.plist", bundle(UB, "Second"));
        write_plist(t.managed(), "A.ksBundle/Commands/C.ksCommand", command_plist(UC, "Unseen"));
      },
      { "First" }, {} },
    { "a delta bundle without its pristine bundle: its items go, each logged",
      [](tree_t const& t) {
        // The command is a full property list, not a delta, yet it is dropped as well: an item
        // cannot stay when its bundle never becomes complete.
        write_plist(t.user(), "Lost.ksBundle/info.plist", delta(UB, { { "name", "Lost" } }));
        write_plist(t.user(), "Lost.ksBundle/Commands/New.ksCommand", command_plist(UC, "New"));
      },
      {}, { "Orphaned delta (‘New’) at: " } },
    { "a delta description after a loaded copy stays pending: the bundle and its items go",
      [](tree_t const& t) {
        // The folder order is the reverse of the usual one: the full copy is found first and the
        // delta after it. The result is no items at all, with one line each for both commands and
        // for the bundle.
        write_plist(t.user(), "A.ksBundle/info.plist", bundle(UB, "Full"));
        write_plist(t.user(), "A.ksBundle/Commands/C.ksCommand", command_plist(UC, "Old"));
        write_plist(t.managed(), "A.ksBundle/info.plist", delta(UB, { { "name", "Late" } }));
        write_plist(t.managed(), "A.ksBundle/Commands/D.ksCommand", command_plist(UC2, "Later"));
      },
      {}, { "Orphaned delta (‘Later’)", "Orphaned delta (‘Old’)", "Orphaned delta (‘Full’)" } },
    { "broken bundles and items are skipped with their lines, never an abort",
      [](tree_t const& t) {
        // A folder without a readable description is no bundle, so the command inside it is not
        // listed. The next four bundles fail in other ways: no UUID, a malformed one, text that
        // does not parse, and a folder in place of the file.
        write_plist(t.user(), "NoInfo.ksBundle/Commands/C.ksCommand", command_plist(UC, "Unseen"));
        write_plist(t.user(), "NoUUID.ksBundle/info.plist", { { "name", "x" } });
        write_plist(t.user(), "BadUUID.ksBundle/info.plist", { { "uuid", "nope" } });
        write_text(t.user() + "/Garbage.ksBundle/info.plist", "(this is not");
        path::make_dir(t.user() + "/Unreadable.ksBundle/info.plist"); // a folder where the file should be
        // The lower-case folder extension and the capital in the file name are deliberate: this
        // spelling has to be accepted too, since "Good" is the one item the row expects.
        write_plist(t.user(), "Good.ksbundle/Info.plist", bundle(UB, "Good"));
        write_plist(t.user(), "Good.ksbundle/Commands/NoUUID.ksCommand", { { "name", "no uuid" } });
        // The two wrong types are reported differently. A date cannot be read as text and counts
        // as no UUID, while the number 7 becomes the text "7" and is reported as an invalid one.
        write_plist(t.user(), "Good.ksbundle/Commands/Date.plist", { { "uuid", vez::date_t(0) } });
        write_plist(t.user(), "Good.ksbundle/Commands/Number.plist", { { "uuid", int32_t(7) } });
        // Well formed in every way, but the builder leaves out an item with this id. Changing the
        // id would make "Retired" appear in the list and break the row.
        write_plist(t.user(), "Good.ksbundle/Commands/Retired.ksCommand", command_plist("615998FE-A13B-4199-A670-E5A892A1C43A", "Retired"));
        // This file and the next one are left out for where they are and not for what they hold:
        // one has an extension that is not read, the other lies in a subfolder that is not read.
        write_plist(t.user(), "Good.ksbundle/Commands/ignored.txt", command_plist(UC2, "Wrong extension"));
        write_plist(t.user(), "Good.ksbundle/DragCommands/D.ksDragCommand", command_plist(UC2, "Not read"));
      },
      { "Good" },
      { "Not a bundle at ‘", "NoInfo.ksBundle’", "NoUUID.ksBundle/info.plist’, no UUID", "BadUUID.ksBundle/info.plist’, invalid UUID ‘nope’",
        "Garbage.ksBundle/info.plist’, no UUID", "Unreadable.ksBundle/info.plist’, no UUID", "NoUUID.ksCommand’, no UUID", "Date.plist’, no UUID", "Number.plist’, invalid UUID ‘7’" } },
    { "kinds come from the subfolders; files in name order",
      [](tree_t const& t) {
        // The files are written in an order unlike the expected one, so the result cannot come
        // from the order of creation. Commands come before filters and filters before themes, and
        // a.ksCommand comes before b.plist, which is why "First" precedes "Second".
        write_plist(t.user(), "A.ksBundle/info.plist", bundle(UB, "A"));
        write_plist(t.user(), "A.ksBundle/Themes/T.ksTheme", command_plist("0D000000-0000-4000-8000-000000000001", "Theme"));
        write_plist(t.user(), "A.ksBundle/Filters/F.ksFilter", command_plist("0D000000-0000-4000-8000-000000000002", "Filter"));
        write_plist(t.user(), "A.ksBundle/Commands/b.plist", command_plist("0D000000-0000-4000-8000-000000000003", "Second"));
        write_plist(t.user(), "A.ksBundle/Commands/a.ksCommand", command_plist("0D000000-0000-4000-8000-000000000004", "First"));
      },
      { "A", "First", "Second", "Filter", "Theme" }, {} },
  };
  for(row_t const& row : rows)
  {
    // A new tree for each row, so that files of one row cannot turn up in the next.
    tree_t tree;
    row.setup(tree);
    ks::test::log_capture_t log;
    auto const [items, menus] = tree.build();
    EXPECT_EQ(names(without_separator(items)), row.items) << row.what;
    for(std::string const& line : row.log)
      EXPECT_TRUE(has_line(log.errors(), line)) << row.what << ": " << line << "\n" << testing::PrintToString(log.errors());
    if(row.log.empty())
      EXPECT_EQ(log.errors(), std::vector<std::string>()) << row.what;
  }
}

// Follows a bundle and a command that each exist twice, as a delta in the user's folder and in
// full in the managed one. Each pair must become a single item that shows the user's values and
// remembers both files.
TEST(BundleIndexBuilding, UserDeltaOfAManagedCommandMergesIntoOneLocalItem)
{
  tree_t tree;
  std::string const bundle_delta = write_plist(tree.user(), "Tools.ksBundle/info.plist", delta(UB, { { "name", "Tools (mine)" } }));
  std::string const command_delta = write_plist(tree.user(), "Tools.ksBundle/Commands/Sign.ksDelta", delta(UC, { { "keyEquivalent", "@s" } }));
  std::string const bundle_file = write_plist(tree.managed(), "Tools.ksBundle/info.plist", bundle(UB, "Tools"));
  plist::dictionary_t pristine = command_plist(UC, "Sign");
  // The base needs a value for the key that the delta changes; otherwise the check for "@s" would
  // show an added key and not an overridden one.
  pristine["keyEquivalent"] = "@k";
  std::string const command_file = write_plist(tree.managed(), "Tools.ksBundle/Commands/Sign.ksCommand", pristine);

  ks::test::log_capture_t log;
  auto const [all, menus] = tree.build();
  std::vector<item_ptr> const items = without_separator(all);
  ASSERT_EQ(names(items), (std::vector<std::string>{ "Tools (mine)", "Sign" }));
  item_ptr const& sign = items[1];
  // The user's delta comes first and the file it builds on second. The item counts as local as
  // soon as one of its files is in the user's folder.
  EXPECT_EQ(sign->paths(), (std::vector<std::string>{ command_delta, command_file }));
  EXPECT_TRUE(sign->local());
  EXPECT_EQ(sign->bundle(), items[0]);
  EXPECT_EQ(items[0]->paths(), (std::vector<std::string>{ bundle_delta, bundle_file }));
  EXPECT_EQ(sign->value_for_field(kFieldKeyEquivalent), "@s");
  // The full property list is read from the files, with keys the index drops.
  EXPECT_EQ(plist::get<std::string>(sign->plist().at("script")), "#!/bin/sh\n");
  EXPECT_EQ(plist::get<std::string>(sign->plist().at("keyEquivalent")), "@s");
  // The marker belongs to the delta file alone. In the merged list it would make the complete item
  // look like a delta again.
  EXPECT_EQ(sign->plist().count("isDelta"), 0u);
  EXPECT_TRUE(log.errors().empty());
}

// Anyone could have written a file that is writable by everyone, and its
// command would run as the user; a group-writable one stays usable.
TEST(BundleIndexBuilding, FilesOfOtherUsersOrWritableByEveryoneAreSkippedWithAWarning)
{
  tree_t tree;
  write_plist(tree.user(), "A.ksBundle/info.plist", bundle(UB, "A"));
  std::string const open = write_plist(tree.user(), "A.ksBundle/Commands/Open.ksCommand", command_plist(UC, "Open"));
  std::string const group = write_plist(tree.user(), "A.ksBundle/Commands/Group.ksCommand", command_plist(UC2, "Group"));
  std::string const open_bundle = write_plist(tree.user(), "B.ksBundle/info.plist", bundle(UB2, "B"));
  write_plist(tree.user(), "B.ksBundle/Commands/C.ksCommand", command_plist("0C0C0C0C-0000-4000-8000-000000000003", "In an open bundle"));
  // The three modes separate the two write bits: 0666 has both, 0664 only the group's and 0646
  // only everyone's. Only 0664 may pass, so the bit for everyone decides, whatever the group may
  // do.
  ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(group.c_str(), 0664), 0);
  ASSERT_EQ(::chmod(open_bundle.c_str(), 0646), 0);
  // Only root can give a file away; as root, files of root stay usable.
  bool const root = ::geteuid() == 0;
  // Without root the file cannot change hands, so it stays the user's own and must be listed. The
  // expected names below therefore depend on `root`.
  std::string const foreign = write_plist(tree.user(), "A.ksBundle/Commands/Foreign.ksCommand", command_plist("0C0C0C0C-0000-4000-8000-000000000004", "Foreign"));
  if(root)
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);

  // The warnings about owner and mode go to standard error, while the line about the bundle goes
  // to the log, so both are captured.
  ks::test::stderr_capture_t err;
  ks::test::log_capture_t log;
  auto const [items, menus] = tree.build();
  EXPECT_EQ(names(without_separator(items)), root ? (std::vector<std::string>{ "A", "Group" }) : (std::vector<std::string>{ "A", "Foreign", "Group" }));
  if(root)
    EXPECT_NE(err.text().find("Warning: Skip ‘" + foreign + "’, owned by another user (4242)"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("Warning: Skip ‘" + open + "’, writable by everyone"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("Warning: Skip ‘" + open_bundle + "’, writable by everyone"), std::string::npos) << err.text();
  // Bundle B lost its description to the check of the mode, which leaves a folder that is no
  // bundle. Its command is dropped with it, although the command's own mode was not touched.
  EXPECT_TRUE(has_line(log.errors(), "Not a bundle at"));
}

TEST(BundleIndexBuilding, MenusAreReadWithSubmenusCyclesAndExclusions)
{
  // SUB is the id of a submenu and not of a file. C1 to C5 are commands of the bundle, and no file
  // in this tree has the id OTHER.
  char const* const SUB = "05050505-0000-4000-8000-000000000001";
  char const* const C1 = "0C000000-0000-4000-8000-000000000001";
  char const* const C2 = "0C000000-0000-4000-8000-000000000002";
  char const* const C3 = "0C000000-0000-4000-8000-000000000003";
  char const* const C4 = "0C000000-0000-4000-8000-000000000004";
  char const* const C5 = "0C000000-0000-4000-8000-000000000005";
  char const* const OTHER = "0C000000-0000-4000-8000-0000000000FF";
  tree_t tree;
  plist::dictionary_t info = bundle(UB, "Menu bundle");
  // Of the six entries in "items", the number 3 and the text "bad" are no UUIDs and are dropped.
  // C4 and C5 are not mentioned anywhere, so that the menu has to add them by itself.
  info["mainMenu"] = plist::dictionary_t{
    { "items", plist::array_t{ C1, kSeparatorString, SUB, OTHER, int32_t(3), "bad" } },
    { "submenus", plist::dictionary_t{
      { SUB, plist::dictionary_t{ { "name", "More" }, { "items", plist::array_t{ C2, UB } } } },
      { "not-a-uuid", plist::dictionary_t{ { "name", "x" }, { "items", plist::array_t{} } } } } },
    { "excludedItems", plist::array_t{ C3 } },
  };
  write_plist(tree.user(), "M.ksBundle/info.plist", info);
  write_plist(tree.user(), "M.ksBundle/Commands/1.ksCommand", command_plist(C1, "Alpha"));
  write_plist(tree.user(), "M.ksBundle/Commands/2.ksCommand", command_plist(C2, "Beta"));
  write_plist(tree.user(), "M.ksBundle/Commands/3.ksCommand", command_plist(C3, "Gamma"));
  write_plist(tree.user(), "M.ksBundle/Commands/4.ksCommand", command_plist(C4, "echo"));
  // By file name "echo" would come before "Delta"; the menu expected below has them the other way
  // round, which shows that unlisted items are sorted by their names.
  write_plist(tree.user(), "M.ksBundle/Commands/5.ksCommand", command_plist(C5, "Delta"));

  ks::test::log_capture_t log;
  auto const [items, menus] = tree.build();
  // The table has an entry for the bundle's id and one for the submenu's. OTHER is still in it,
  // since the builder only checks that an entry is a UUID; it disappears when the menu is resolved
  // to items.
  EXPECT_EQ(menus.at(vez::uuid_t(UB)), (std::vector<vez::uuid_t>{ vez::uuid_t(C1), vez::uuid_t(kSeparatorUUID), vez::uuid_t(SUB), vez::uuid_t(OTHER) }));
  // The submenu's entry naming its parent is gone.
  EXPECT_EQ(menus.at(vez::uuid_t(SUB)), (std::vector<vez::uuid_t>{ vez::uuid_t(C2) }));
  EXPECT_TRUE(has_line(log.errors(), "Invalid uuid (3) in ‘"));
  EXPECT_TRUE(has_line(log.errors(), "Invalid uuid (\"not-a-uuid\") in ‘"));

  // `lookup` and `menu()` work on the installed index, not on the local lists, so it has to be set
  // before they are called.
  set_index(items, menus);
  item_ptr const menu_bundle = lookup(vez::uuid_t(UB));
  ASSERT_TRUE(menu_bundle);
  // Listed first, then the unlisted ones by name regardless of case; the
  // excluded one is hidden; another bundle's item is left out.
  EXPECT_EQ(names(menu_bundle->menu()), (std::vector<std::string>{ "Alpha", "~", "More", "Delta", "echo" }));
  EXPECT_EQ(names(lookup(vez::uuid_t(SUB))->menu()), (std::vector<std::string>{ "Beta" }));
  EXPECT_TRUE(lookup(vez::uuid_t(C3))->hide_from_user());
  // The index is shared by the whole program. Without this, later tests would start with the items
  // of this tree.
  set_index({ item_t::menu_item_separator() }, {});
}

TEST(BundleIndexBuilding, AWarmRebuildReadsOnlyTheChangedFile)
{
  tree_t tree;
  write_plist(tree.user(), "A.ksBundle/info.plist", bundle(UB, "A"));
  write_plist(tree.user(), "A.ksBundle/Commands/1.ksCommand", command_plist(UC, "One"));
  std::string const changed = write_plist(tree.user(), "A.ksBundle/Commands/2.ksCommand", command_plist(UC2, "Two"));

  // The cache calls the function once for each property list it reads from disk, so the counter
  // tells a file that was read from one that was answered from memory. The first build reads
  // three: the bundle and its two commands.
  size_t reads = 0;
  plist::cache_t cache([&](plist::dictionary_t const& plist) { ++reads; return prune_dictionary(plist); });
  EXPECT_EQ(names(without_separator(tree.build(cache).first)), (std::vector<std::string>{ "A", "One", "Two" }));
  EXPECT_EQ(reads, 3u);

  reads = 0;
  write_plist(tree.user(), "A.ksBundle/Commands/2.ksCommand", command_plist(UC2, "Two again"));
  // The cache compares modification times in seconds.
  struct timespec const later[2] = { { ::time(nullptr) + 10, 0 }, { ::time(nullptr) + 10, 0 } };
  ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), later, 0), 0);
  EXPECT_TRUE(cache.reload(changed));
  EXPECT_EQ(names(without_separator(tree.build(cache).first)), (std::vector<std::string>{ "A", "One", "Two again" }));
  // Covers the reload and the second build together: the changed file is read once, and the build
  // takes it and the two unchanged files from the cache.
  EXPECT_EQ(reads, 1u);
}
