/*
 * Exercises the property-list cache on real files in scratch folders. A path is examined on first
 * use through resolved, content or entries and then answered from memory, while find only looks at
 * what is held. The tests change the disk, then call reload or refresh, which drop stale entries
 * so that the next use reads again; erase and cleanup drop entries on request. The dirty flag
 * records that the cache differs from its saved form, so tests clear it before the step they
 * measure. The PlistCacheFile tests save and load the index, including damaged and older forms.
 */
#include <foundation/plist_cache.h>
#include <foundation/plist_writer.h>
#include "file_test_support.h"
#include "plist_test_print.h"
#include <test_support/log_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using plist::cache_t;
using plist::dictionary_t;
using plist::any_t;
using ks::test::scratch_t;
using ks::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// A failed ASSERT in a helper ends the helper alone; the calling test goes on with the failure
// recorded. The same holds for the other helpers here.
void write_plist(std::string const& path, dictionary_t const& content)
{
  ASSERT_TRUE(plist::save(path, content, plist::plist_format_xml)) << path;
}

// Tests set times by hand because two writes within one second could leave the same whole-second
// time, and the cache would see no change. With the no-follow flag a link's own time is set, not
// its target's.
void set_mtime(std::string const& path, time_t seconds)
{
  struct timespec const times[2] = { { seconds, 0 }, { seconds, 0 } };
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Looks at the path itself without following a link, and gives -1 when it cannot be examined.
time_t mtime_of(std::string const& path)
{
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

void make_dir(std::string const& path)
{
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}

void make_link(std::string const& target, std::string const& link)
{
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Keeps the order in which the cache iterates. Tests compare the result with lists sorted by path,
// so they depend on that order.
std::vector<std::string> cached_paths(cache_t const& cache)
{
  std::vector<std::string> paths;
  for(auto const& [path, entry] : cache.all())
    paths.push_back(path);
  return paths;
}

// A folder of bundle files:
//   b.plist, a.plist, .hidden.plist, notes.txt, sub/ (with c.plist)
//   to-a (link to a.plist), sub/up (link to ../b.plist), dangling (link to nothing)
struct bundle_t {
  // The member root is constructed before this body runs, though it is declared below. The links
  // cover an absolute target, a target relative to the link's own folder, and one that does not
  // exist.
  bundle_t()
  {
    write_plist(root / "a.plist", { { "name", "A" }, { "n", int32_t(1) } });
    write_plist(root / "b.plist", { { "name", "B" } });
    write_plist(root / ".hidden.plist", { { "name", "hidden" } });
    write_file(root / "notes.txt", "not a property list");
    make_dir(root / "sub");
    write_plist(root / "sub/c.plist", { { "name", "C" } });
    make_link(root / "a.plist", root / "to-a");
    make_link("../b.plist", root / "sub/up");
    make_link("nowhere", root / "dangling");
  }

  scratch_t root;
};

} // namespace

TEST(PlistCache, ExaminesEachKindOfPath)
{
  bundle_t bundle;
  auto const& root = bundle.root;
  cache_t cache;

  struct expected_t {
    std::string path;
    int32_t type;
    std::string resolved_path;
    dictionary_t content;
  };
  std::vector<expected_t> const cases = {
    { root / "a.plist", cache_t::type_file, root / "a.plist", { { "name", "A" }, { "n", int32_t(1) } } },
    { root / "notes.txt", cache_t::type_file, root / "notes.txt", {} },
    { root / "to-a", cache_t::type_file, root / "a.plist", { { "name", "A" }, { "n", int32_t(1) } } },
    { root / "sub/up", cache_t::type_file, root / "b.plist", { { "name", "B" } } },
    { root / "sub", cache_t::type_directory, root / "sub", {} },
    { root / "dangling", cache_t::type_missing, root / "nowhere", {} },
    { root / "absent", cache_t::type_missing, root / "absent", {} },
  };
  // One capture spans all the cases, so the check after the loop also proves that the other paths
  // logged nothing.
  ks::test::log_capture_t log;
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.path);
    // Links are followed to their end: to-a yields the entry of a.plist, and dangling yields a
    // missing entry under the path nowhere. A text file that is no property list is still a file,
    // with empty content.
    cache_t::entry_t const& entry = cache.resolved(c.path);
    EXPECT_EQ(entry.type, c.type);
    EXPECT_EQ(entry.path, c.resolved_path);
    EXPECT_EQ(entry.content, c.content);
    EXPECT_EQ(cache.content(c.path), c.content);
  }
  // Only the path that is itself missing; a dangling link is a link.
  EXPECT_THAT(log.errors(), ElementsAre("Content requested for missing item: ‘" + (root / "absent") + "’"));

  // Links are cached as links, next to what they lead to.
  ASSERT_NE(cache.find(root / "to-a"), nullptr);
  EXPECT_EQ(cache.find(root / "to-a")->type, cache_t::type_link);
  EXPECT_EQ(cache.find(root / "to-a")->link, root / "a.plist");
  EXPECT_EQ(cache.find(root / "sub/up")->link, "../b.plist");
  EXPECT_EQ(cache.find(root / "dangling")->type, cache_t::type_link);

  auto const* file = cache.find(root / "a.plist");
  ASSERT_NE(file, nullptr);
  // The cached time is in whole seconds and belongs to the file, not to a link leading to it.
  EXPECT_EQ(file->modified, mtime_of(root / "a.plist"));
  EXPECT_TRUE(cache.dirty());
}

TEST(PlistCache, ListsFolderNamesSortedAndKeepsTheFirstGlob)
{
  bundle_t bundle;
  auto const& root = bundle.root;
  cache_t cache;

  // Without a glob the hidden file is listed too. Links appear under their own names, and the
  // contents of sub are not included.
  EXPECT_THAT(cache.entries(root.path),
    ElementsAre(root / ".hidden.plist", root / "a.plist", root / "b.plist", root / "dangling",
                root / "notes.txt", root / "sub", root / "to-a"));
  // The marker records that no glob was given, which differs from an empty glob.
  EXPECT_EQ(cache.find(root.path)->glob, no_header_value);

  // A glob chooses the names of a folder seen for the first time; a link to
  // a folder lists the folder under its own path.
  make_link(root / "sub", root / "sub-link");
  // A second cache is needed because the first has already listed this folder and would keep those
  // names.
  cache_t globbed;
  // The pattern does not match the leading dot of .hidden.plist, so that file is left out.
  EXPECT_THAT(globbed.entries(root.path, "*.plist"), ElementsAre(root / "a.plist", root / "b.plist"));
  EXPECT_THAT(globbed.entries(root / "sub-link", "*.plist"), ElementsAre(root / "sub/c.plist"));
  EXPECT_EQ(globbed.find(root.path)->glob, "*.plist");
  // Asking again without a glob does not widen the list; the names chosen by the first call stay.
  EXPECT_THAT(globbed.entries(root.path, no_header_value), ElementsAre(root / "a.plist", root / "b.plist"));

  // A file has no names.
  EXPECT_TRUE(cache.entries(root / "a.plist").empty());
}

TEST(PlistCache, ContentFilterAppliesToFilesReadFromDisk)
{
  bundle_t bundle;
  // The filter's result replaces what was read: name comes back as title, and n is dropped because
  // it is not copied.
  cache_t cache([](dictionary_t const& content) {
    dictionary_t kept;
    if(auto name = content.find("name"); name != content.end())
      kept.emplace("title", name->second);
    return kept;
  });
  EXPECT_EQ(cache.content(bundle.root / "a.plist"), (dictionary_t{ { "title", "A" } }));
}

TEST(PlistCache, ContentOfMissingItemIsLookedUpAgain)
{
  scratch_t root;
  cache_t cache;
  std::string const file = root / "later.plist";
  // This stores a missing entry, which the write below makes out of date without the cache being
  // told.
  EXPECT_TRUE(cache.resolved(file).is_missing());

  write_plist(file, { { "k", "v" } });
  {
    ks::test::log_capture_t log;
    // The stale entry causes the message, then the path is examined again and the new file is read
    // within the same call.
    EXPECT_EQ(cache.content(file), (dictionary_t{ { "k", "v" } }));
    EXPECT_THAT(log.errors(), ElementsAre("Content requested for missing item: ‘" + file + "’"));
  }
  {
    ks::test::log_capture_t log;
    // The file entry has replaced the missing one, so the second request finds it directly and
    // logs nothing.
    EXPECT_EQ(cache.content(file), (dictionary_t{ { "k", "v" } }));
    EXPECT_TRUE(log.errors().empty());
  }
}

TEST(PlistCache, LinkCyclesEnd)
{
  scratch_t root;
  make_link("b", root / "a");
  make_link("a", root / "b");
  make_link(".", root / "self-folder");

  cache_t cache;
  ks::test::log_capture_t log;
  // Following a to b and back never reaches a file, so the walk gives up with one error and hands
  // back a link entry instead of a resolved one.
  cache_t::entry_t const& entry = cache.resolved(root / "a");
  EXPECT_TRUE(entry.is_link());
  // Read before the next two calls, which walk the same cycle again and could add messages.
  EXPECT_THAT(log.errors(), ElementsAre(HasSubstr("Too many levels of symbolic links")));
  EXPECT_TRUE(cache.content(root / "a").empty());
  EXPECT_TRUE(cache.entries(root / "b").empty());

  // A link to its own folder makes a cycle of folder names.
  EXPECT_THAT(cache.entries(root.path), ElementsAre(root / "a", root / "b", root / "self-folder"));
  // Caching this link gives copy_all a way from the folder back to itself. Each path must still
  // come out once, or the walk would not end.
  cache.resolved(root / "self-folder");
  std::vector<std::string> reached;
  cache.copy_all(root.path, std::back_inserter(reached));
  EXPECT_THAT(reached, ElementsAre(root.path, root / "a", root / "b", root / "self-folder"));
  // The root reaches everything in the cache, so there is nothing to remove and the result is
  // false.
  EXPECT_FALSE(cache.cleanup({ root.path }));
}

TEST(PlistCache, ReloadNoticesChangedModificationTimes)
{
  scratch_t root;
  std::string const file = root / "item.plist";
  write_plist(file, { { "v", "1" } });
  set_mtime(file, 1700000000);

  cache_t cache;
  EXPECT_EQ(cache.content(file), (dictionary_t{ { "v", "1" } }));
  cache.set_dirty(false);

  // New bytes with the old time: not read again.
  write_plist(file, { { "v", "2" } });
  set_mtime(file, 1700000000);
  // The modification time alone decides. The content stays at 1 although the file now holds 2.
  EXPECT_FALSE(cache.reload(file));
  EXPECT_FALSE(cache.dirty());
  EXPECT_EQ(cache.content(file), (dictionary_t{ { "v", "1" } }));

  set_mtime(file, 1700000001);
  // One second's difference is enough. The entry is dropped rather than read again here, so find
  // gives null until content asks for the file.
  EXPECT_TRUE(cache.reload(file));
  EXPECT_TRUE(cache.dirty());
  EXPECT_EQ(cache.find(file), nullptr);
  EXPECT_EQ(cache.content(file), (dictionary_t{ { "v", "2" } }));
}

TEST(PlistCache, ReloadAppliesEventsToTheNearestCachedFolder)
{
  scratch_t root;
  make_dir(root / "bundle");
  write_plist(root / "bundle/a.plist", { { "v", "a" } });
  make_dir(root / "bundle/deep");
  write_plist(root / "bundle/deep/d.plist", { { "v", "d" } });

  cache_t cache;
  // These calls fill the cache with the folder, its subfolder, one file in each and one missing
  // path, so that each later reload has a known starting point.
  EXPECT_THAT(cache.entries(root / "bundle"), ElementsAre(root / "bundle/a.plist", root / "bundle/deep"));
  cache.content(root / "bundle/a.plist");
  cache.content(root / "bundle/deep/d.plist");
  cache.entries(root / "bundle/deep");
  cache.resolved(root / "gone");

  // Nothing changed.
  EXPECT_FALSE(cache.reload(root / "bundle"));
  EXPECT_FALSE(cache.reload(root / "gone"));
  // The path is not cached, but its folder is. That folder is checked in its place and has not
  // changed.
  EXPECT_FALSE(cache.reload(root / "bundle/not-cached.plist"));

  // A new file inside the bundle, reported at its own (uncached) path.
  write_plist(root / "bundle/b.plist", { { "v", "b" } });
  EXPECT_TRUE(cache.reload(root / "bundle/b.plist"));
  // A folder entry holds bare names, whereas entries returns full paths.
  EXPECT_THAT(cache.find(root / "bundle")->entries, ElementsAre("a.plist", "b.plist", "deep"));

  // A cached file among the names is checked too; a subfolder only with the
  // recursive flag.
  set_mtime(root / "bundle/a.plist", 1600000000);
  set_mtime(root / "bundle/deep/d.plist", 1600000000);
  // The folder's own names are unchanged; the result is true because a.plist has a new time. The
  // file in deep has changed as well but must survive until the recursive call.
  EXPECT_TRUE(cache.reload(root / "bundle"));
  EXPECT_EQ(cache.find(root / "bundle/a.plist"), nullptr);
  ASSERT_NE(cache.find(root / "bundle/deep/d.plist"), nullptr);
  EXPECT_TRUE(cache.reload(root / "bundle", true));
  EXPECT_EQ(cache.find(root / "bundle/deep/d.plist"), nullptr);
  // The subfolder keeps its entry because its list of names is the same; only the file in it was
  // stale.
  ASSERT_NE(cache.find(root / "bundle/deep"), nullptr);

  // Paths that lead to no cached folder.
  cache_t empty;
  // The search for a cached folder goes upwards, so it must also end at the root and for a path
  // with no leading slash.
  EXPECT_FALSE(empty.reload("/"));
  EXPECT_FALSE(empty.reload("relative/path"));
  EXPECT_FALSE(empty.reload(root / "bundle/a.plist"));

  // A folder that disappeared, and a missing path that appeared.
  ks::test::remove_tree(root / "bundle");
  write_file(root / "gone", "now here");
  // The folder no longer exists, so its entry is dropped instead of being listed again.
  EXPECT_TRUE(cache.reload(root / "bundle"));
  EXPECT_EQ(cache.find(root / "bundle"), nullptr);
  // A missing entry is stale once something exists at the path. It is forgotten, not turned into a
  // file entry.
  EXPECT_TRUE(cache.reload(root / "gone"));
  EXPECT_EQ(cache.find(root / "gone"), nullptr);
}

TEST(PlistCache, ReloadForgetsLinksAndChangedKinds)
{
  scratch_t root;
  write_plist(root / "file", { { "v", "1" } });
  make_link("file", root / "link");

  cache_t cache;
  cache.content(root / "link");
  ASSERT_NE(cache.find(root / "file"), nullptr);
  // The link on disk has not changed, yet reload drops its entry. This differs from refresh, which
  // keeps a link whose target text is the same.
  EXPECT_TRUE(cache.reload(root / "link"));
  EXPECT_EQ(cache.find(root / "link"), nullptr);

  // A file that became a folder.
  ASSERT_EQ(::unlink((root / "file").c_str()), 0);
  make_dir(root / "file");
  // The entry says file but the disk now has a folder, so it is dropped whatever the times are,
  // and the next line examines the path anew.
  EXPECT_TRUE(cache.reload(root / "file"));
  EXPECT_TRUE(cache.resolved(root / "file").is_directory());
}

TEST(PlistCache, RefreshChecksEveryCachedPath)
{
  scratch_t root;
  make_dir(root / "folder");
  write_plist(root / "folder/kept.plist", { { "v", "1" } });
  write_plist(root / "folder/touched.plist", { { "v", "1" } });
  make_link("kept.plist", root / "folder/link");
  make_link("kept.plist", root / "folder/moved-link");

  cache_t cache;
  // Asking for content through the links caches the links themselves as well as the files they
  // lead to.
  for(auto const& path : cache.entries(root / "folder"))
    cache.content(path);
  // A missing entry is included so that refresh is tested on that kind as well.
  cache.resolved(root / "folder/absent");
  cache.set_dirty(false);
  // With nothing changed on disk, refresh must neither drop an entry nor set the dirty flag.
  EXPECT_FALSE(cache.refresh());
  EXPECT_FALSE(cache.dirty());
  auto const before = cached_paths(cache);

  set_mtime(root / "folder/touched.plist", 1500000000);
  // The link is replaced under the same name, so only its target text shows the change.
  ASSERT_EQ(::unlink((root / "folder/moved-link").c_str()), 0);
  make_link("touched.plist", root / "folder/moved-link");
  write_file(root / "folder/absent", "");
  EXPECT_TRUE(cache.refresh());
  EXPECT_TRUE(cache.dirty());
  EXPECT_EQ(cache.find(root / "folder/touched.plist"), nullptr);
  EXPECT_EQ(cache.find(root / "folder/moved-link"), nullptr);
  EXPECT_EQ(cache.find(root / "folder/absent"), nullptr);
  EXPECT_NE(cache.find(root / "folder/kept.plist"), nullptr);
  EXPECT_NE(cache.find(root / "folder/link"), nullptr);
  // Dropping the entries of touched.plist and moved-link does not remove their names from the
  // folder, since both still exist; absent is added because it now exists.
  EXPECT_THAT(cache.find(root / "folder")->entries, ElementsAre("absent", "kept.plist", "link", "moved-link", "touched.plist"));
  // Six paths were cached before. touched.plist, moved-link and absent are dropped, which leaves
  // the folder, kept.plist and link.
  EXPECT_EQ(before.size(), cache.all().size() + 3);
}

TEST(PlistCache, EraseOfFolderRemovesItsTreeOnly)
{
  scratch_t root;
  make_dir(root / "b");
  make_dir(root / "b/x");
  write_plist(root / "b/x/y", {});
  // A dot sorts before a slash, so b/x.plist stands between b/x and b/x/y in path order. Erasing
  // the tree of b/x has to step over it.
  write_plist(root / "b/x.plist", {});
  write_plist(root / "b/z", {});

  cache_t cache;
  for(auto const& path : cache.entries(root / "b"))
    cache.resolved(path);
  cache.resolved(root / "b/x/y");
  cache.set_dirty(false);

  EXPECT_TRUE(cache.erase(root / "b/x"));
  EXPECT_TRUE(cache.dirty());
  EXPECT_THAT(cached_paths(cache), ElementsAre(root / "b", root / "b/x.plist", root / "b/z"));
  // Erasing a folder also takes its name out of the parent's list.
  EXPECT_THAT(cache.find(root / "b")->entries, ElementsAre("x.plist", "z"));

  // Erasing a file leaves its name in the parent's list, so the folder still offers it and a later
  // use reads it again.
  EXPECT_TRUE(cache.erase(root / "b/z"));
  EXPECT_THAT(cache.find(root / "b")->entries, ElementsAre("x.plist", "z"));
  // The entry is already gone, and a name left in the parent does not count as one.
  EXPECT_FALSE(cache.erase(root / "b/z"));
}

TEST(PlistCache, CleanupKeepsWhatTheRootsReach)
{
  scratch_t root;
  make_dir(root / "one");
  make_dir(root / "two");
  make_dir(root / "shared");
  write_plist(root / "one/a.plist", {});
  write_plist(root / "two/b.plist", {});
  write_plist(root / "shared/s.plist", {});
  make_link("../shared", root / "one/to-shared");

  cache_t cache;
  // Calling entries on each name caches files and links alike; a file just gives an empty list.
  for(auto const& folder : { root / "one", root / "two", root / "shared" })
    for(auto const& path : cache.entries(folder))
      cache.entries(path);
  // No folder lists this path, so no root can reach it and cleanup has to drop it.
  cache.resolved(root / "stray");
  cache.set_dirty(false);

  std::set<std::string> reached;
  cache.copy_all(root / "one", std::inserter(reached, reached.end()));
  // The walk goes from one through the link to shared and on to its file. The set puts the paths
  // in sorted order whatever order they are found in.
  EXPECT_THAT(reached, ElementsAre(root / "one", root / "one/a.plist", root / "one/to-shared",
                                   root / "shared", root / "shared/s.plist"));

  // This removes two, its file and stray. shared stays although it is not named as a root, because
  // the link in one leads to it.
  EXPECT_TRUE(cache.cleanup({ root / "one" }));
  EXPECT_TRUE(cache.dirty());
  EXPECT_THAT(cached_paths(cache), ElementsAre(root / "one", root / "one/a.plist", root / "one/to-shared",
                                               root / "shared", root / "shared/s.plist"));
  // Everything left is reachable from one, and a root that is not cached is accepted without
  // adding an entry.
  EXPECT_FALSE(cache.cleanup({ root / "one", root / "not-cached" }));
}

TEST(PlistCacheFile, SaveAndLoadRestoreEveryKind)
{
  scratch_t root;
  make_dir(root / "folder");
  dictionary_t content = {
    { "text", "value" },
    { "empty", "" },
    { "integer", int32_t(-7) },
    { "large", uint64_t(5000000000) },
    { "flag", true },
    { "data", plist::data_t{ 0, 1, 2, 255 } },
    { "date", vez::date_t(736259400) },
    { "dictionary", dictionary_t{ { "inner", plist::array_t{ "x", int32_t(2) } } } },
  };
  write_plist(root / "folder/item.plist", content);
  write_file(root / "folder/other.txt", "");
  make_link("item.plist", root / "folder/link");

  // No file form carries a NUL byte in a string; the filter puts one in.
  std::string const with_nul("a\0b", 3);
  cache_t cache([&](dictionary_t const& read) {
    dictionary_t filtered = read;
    filtered.emplace("with-nul", with_nul);
    return filtered;
  });
  // Added after the file was written, so the expected content matches the filtered value and not
  // the bytes on disk.
  content.emplace("with-nul", with_nul);
  // The glob keeps other.txt and link out of the folder's names, but the link can still be cached
  // when asked for by path.
  cache.entries(root / "folder", "*.plist");
  ASSERT_TRUE(cache.set_event_id(root / "folder", 123456789012345ull));
  cache.content(root / "folder/item.plist");
  cache.resolved(root / "folder/link");
  cache.resolved(root / "absent");
  // Values stored as they were cached, whatever is on disk now.
  ASSERT_EQ(cache.find(root / "folder/item.plist")->content, content);

  std::string const file = root / "BundlesIndex.binary";
  cache.save_capnp(file);
  // The umask can be read only by setting it, so the lambda sets 0 and puts the old value back at
  // once. With a umask of 022 the expected mode is 0644.
  EXPECT_EQ(ks::test::mode_of(file), 0664 & ~[]{ mode_t m = ::umask(0); ::umask(m); return m; }());

  cache_t loaded;
  ks::test::log_capture_t log;
  loaded.load_capnp(file);
  EXPECT_TRUE(log.errors().empty());
  // Entries that come from the index are already saved, so loading must not mark the cache as
  // changed.
  EXPECT_FALSE(loaded.dirty());
  // Compares whole entries, so value types, the event number, the glob and the text with the NUL
  // must all survive.
  EXPECT_EQ(loaded.all(), cache.all());

  // Loading adds only what is not cached yet.
  cache_t partly;
  write_plist(root / "absent", { { "now", "here" } });
  // partly now knows absent as a file, while the index still describes it as missing.
  partly.content(root / "absent");
  partly.set_dirty(false);
  partly.load_capnp(file);
  EXPECT_EQ(partly.find(root / "absent")->content, (dictionary_t{ { "now", "here" } }));
  // absent is one of the saved paths, so keeping the newer entry does not change the count.
  EXPECT_EQ(partly.all().size(), cache.all().size());
  EXPECT_FALSE(partly.dirty());
}

TEST(PlistCacheFile, SavingReplacesTheFileWhole)
{
  scratch_t root;
  std::string const file = root / "BundlesIndex.binary";
  // Far longer than the index that replaces it, so any old bytes left behind the new ones would
  // disturb the load.
  write_file(file, std::string(100000, 'x'));

  cache_t cache;
  cache.resolved(root / "absent");
  cache.save_capnp(file);
  cache_t loaded;
  ks::test::log_capture_t log;
  loaded.load_capnp(file);
  EXPECT_TRUE(log.errors().empty());
  EXPECT_EQ(loaded.all(), cache.all());

  // No temporary file is left beside it, and a folder that cannot be
  // written to is silently not written.
  EXPECT_THAT(cache_t().entries(root.path), ElementsAre(file));
  cache.save_capnp(root / "no-such-folder/BundlesIndex.binary");
  EXPECT_FALSE(ks::test::lexists(root / "no-such-folder"));
}

TEST(PlistCacheFile, DamagedFilesAreReportedAndRebuilt)
{
  scratch_t root;
  write_plist(root / "a.plist", { { "k", "v" } });
  cache_t source;
  // The extra entries make the index long enough for a cut in the middle to lose real content.
  for(int i = 0; i < 50; ++i)
    source.resolved(root / ("missing-" + std::to_string(i)));
  source.content(root / "a.plist");
  std::string const good = root / "good.binary";
  source.save_capnp(good);
  std::string const bytes = ks::test::read_file(good);
  ASSERT_GT(bytes.size(), 100u);

  // A root of one data word holding 3 ^ 2 (the version is stored against its
  // default), no entries: segment table, root pointer and data, packed.
  std::string const version_3("\x10\x02\x10\x01\x01\x01", 6);

  struct damaged_t {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // The first four cannot be decoded and end in an exception; the last decodes well but has the
  // wrong version and is skipped. An empty file counts as damaged, unlike a file that does not
  // exist.
  std::vector<damaged_t> const cases = {
    { "truncated", bytes.substr(0, bytes.size() / 2), "Exception thrown while loading ‘" },
    { "cut-header", bytes.substr(0, 3), "Exception thrown while loading ‘" },
    { "empty", "", "Exception thrown while loading ‘" },
    { "garbage", std::string(64, '\xFF'), "Exception thrown while loading ‘" },
    { "version", version_3, "Skip ‘" },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string const file = root / c.name;
    write_file(file, c.bytes);
    cache_t cache;
    ks::test::log_capture_t log;
    // The exception is caught inside the load and becomes one log message, so the caller keeps a
    // usable cache.
    cache.load_capnp(file);
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_THAT(log.errors()[0], HasSubstr(c.message + file + "’"));
    // The flag tells the owner to save, which replaces the bad file.
    EXPECT_TRUE(cache.dirty());

    // What could not be read is examined on first use, and the owner's save
    // leaves a sound file.
    EXPECT_EQ(cache.content(root / "a.plist"), (dictionary_t{ { "k", "v" } }));
    cache.save_capnp(file);
    cache_t again;
    again.load_capnp(file);
    // A clean second load shows that the save replaced the damaged bytes.
    EXPECT_FALSE(again.dirty());
    EXPECT_EQ(again.find(root / "a.plist")->content, (dictionary_t{ { "k", "v" } }));
  }
  {
    // Having no index yet is an ordinary start: no message is logged, and nothing marks the cache
    // for saving.
    ks::test::log_capture_t log;
    cache_t cache;
    cache.load_capnp(root / "no-such-file");
    EXPECT_TRUE(log.errors().empty());
    EXPECT_FALSE(cache.dirty());
  }
}

TEST(PlistCacheFile, VersionMessageNamesBothVersions)
{
  scratch_t root;
  write_file(root / "v3", std::string("\x10\x02\x10\x01\x01\x01", 6));
  cache_t cache;
  ks::test::log_capture_t log;
  cache.load_capnp(root / "v3");
  EXPECT_THAT(log.errors(), ElementsAre("Skip ‘" + (root / "v3") + "’ version 3 (expected 2)"));
}

namespace {

// Runs a command with the file on standard input; its standard output, or
// nothing when it could not be run.
std::optional<std::string> run_with_input(std::vector<std::string> const& argv, std::string const& input_file)
{
  // Arguments and file names are put between single quotes for the shell, so they must not contain
  // a single quote themselves. A nonzero exit also gives nothing.
  scratch_t out;
  std::string command;
  for(auto const& arg : argv)
    command += "'" + arg + "' ";
  // Error output goes into the same file, so a warning from the tool would show up in an exact
  // comparison.
  command += "< '" + input_file + "' > '" + (out / "stdout") + "' 2>&1";
  int const status = std::system(command.c_str());
  if(status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return ks::test::read_file(out / "stdout");
}

bool have_capnp_tool()
{
  return std::system("command -v capnp >/dev/null 2>&1") == 0;
}

std::string const schema = ks::test::source_path("Frameworks/foundation/src/plist_cache.capnp");

} // namespace

TEST(PlistCacheFile, SchemaHasTheFileLayout)
{
  if(!have_capnp_tool())
    GTEST_SKIP() << "capnp tool not installed";
  scratch_t scratch;
  write_file(scratch / "empty", "");
  // This output form prints the schema back with sizes and offsets as comments. The empty file is
  // there because the helper needs an input file; the schema is passed as an argument.
  auto const layout = run_with_input({ "capnp", "compile", "-ocapnp", schema }, scratch / "empty");
  ASSERT_TRUE(layout);

  // Every structure's size and every field's location, as readers of the
  // file rely on them.
  for(std::string const line : {
    "struct Cache @0xebb3e7ad4bd63d44 {  # 8 bytes, 1 ptrs",
    "version @0 :UInt32 = 2;  # bits[0, 32)",
    "entries @1 :List(Entry);  # ptr[0]",
    "struct Entry @0xeb9039503a881dbf {  # 8 bytes, 2 ptrs",
    "path @0 :Text;  # ptr[0]",
    "union {  # tag bits [0, 16)",
    "file @1 :File;  # ptr[1], union tag = 0",
    "directory @2 :Directory;  # ptr[1], union tag = 1",
    "link @3 :Text;  # ptr[1], union tag = 2",
    "missing @4 :Void;  # bits[0, 0), union tag = 3",
    "struct File @0xf25aefe1bbd20d6f {  # 8 bytes, 1 ptrs",
    "modified @0 :Int64;  # bits[0, 64)",
    "items @1 :List(Item);  # ptr[0]",
    "struct Directory @0xeedf08ac0a6926d8 {  # 8 bytes, 2 ptrs",
    "eventId @0 :UInt64;  # bits[0, 64)",
    "entries @1 :List(Text);  # ptr[0]",
    "glob @2 :Text;  # ptr[1]",
    "struct Item @0xdaabc8c22ae05005 {  # 0 bytes, 3 ptrs",
    "key @0 :Text;  # ptr[0]",
    "text @1 :Text;  # ptr[1]",
    "plist @2 :Data;  # ptr[2]",
  })
    EXPECT_THAT(*layout, HasSubstr(line));
}

TEST(PlistCacheFile, DecodesWithTheSchema)
{
  if(!have_capnp_tool())
    GTEST_SKIP() << "capnp tool not installed";
  scratch_t root;
  make_dir(root / "folder");
  write_plist(root / "folder/item.plist", { { "name", "Item" }, { "n", int32_t(5) } });
  // A fixed time makes the decoded text predictable.
  set_mtime(root / "folder/item.plist", 1700000000);
  make_link("folder/item.plist", root / "link");

  cache_t cache;
  cache.entries(root / "folder", "*.plist");
  cache.set_event_id(root / "folder", 42);
  // Caches two entries, the link and the file it leads to, which is how item.plist gets its own
  // line in the expected text.
  cache.content(root / "link");
  cache.resolved(root / "absent");
  std::string const file = root / "BundlesIndex.binary";
  cache.save_capnp(file);

  auto const decoded = run_with_input({ "capnp", "decode", "--packed", "--short", schema, "Cache" }, file);
  ASSERT_TRUE(decoded);

  // The plist item is the binary property-list form of the integer 5.
  std::vector<char> const five = plist::create_vector(int32_t(5), plist::plist_format_binary);
  std::string five_text;
  // The loop writes the bytes as the tool prints them inside quotes. Reading them as unsigned
  // keeps high bytes positive, so D1 becomes \321 and not a longer negative form.
  for(unsigned char byte : five)
  {
    // The two strings match by position: a newline is at index 3 in the first, and index 3 in the
    // second is n.
    static std::string const named = "\a\b\f\n\r\t\v";
    static std::string const letters = "abfnrtv";
    char buffer[8];
    if(auto at = named.find(char(byte)); byte != 0 && at != std::string::npos)
      std::snprintf(buffer, sizeof(buffer), "\\%c", letters[at]);
    else if(byte < 0x20 || byte >= 0x7F)
      std::snprintf(buffer, sizeof(buffer), "\\%03o", byte);
    else
      std::snprintf(buffer, sizeof(buffer), byte == '"' || byte == '\\' ? "\\%c" : "%c", byte);
    five_text += buffer;
  }

  // Entries stand in path order and items in key order. A string value is stored as text, while
  // the integer goes through the plist field.
  std::string const expected = "(version = 2, entries = ["
    "(path = \"" + (root / "absent") + "\", missing = void), "
    "(path = \"" + (root / "folder") + "\", directory = (eventId = 42, entries = [\"item.plist\"], glob = \"*.plist\")), "
    "(path = \"" + (root / "folder/item.plist") + "\", file = (modified = 1700000000, items = ["
      "(key = \"n\", plist = \"" + five_text + "\"), "
      "(key = \"name\", text = \"Item\")])), "
    "(path = \"" + (root / "link") + "\", link = \"folder/item.plist\")])\n";
  EXPECT_EQ(*decoded, expected);
}

TEST(PlistCacheFile, OlderPropertyListFormIsRead)
{
  scratch_t root;
  // A flat dictionary maps each path to its description, with the version as one more key. The
  // last few rows are malformed on purpose and must be passed over without stopping the load.
  dictionary_t const older = {
    { "version", int32_t(2) },
    { "/b/file", dictionary_t{
        { "content", dictionary_t{ { "k", "v" } } },
        { "modified", vez::date_t(100.6) } } },
    { "/b", dictionary_t{
        { "entries", plist::array_t{ "z", int32_t(3), "a" } },
        { "glob", "*.plist" },
        { "eventId", uint64_t(9000000000) } } },
    { "/b/link", dictionary_t{ { "link", "file" } } },
    { "/b/gone", dictionary_t{ { "missing", true } } },
    { "/b/not-missing", dictionary_t{ { "missing", false } } },
    { "/b/both", dictionary_t{ { "content", dictionary_t{} }, { "link", "x" } } },
    { "/b/typeless", dictionary_t{ { "glob", "*" } } },
    { "relative", dictionary_t{ { "missing", true } } },
    { "stray", "not a description" },
  };

  cache_t cache;
  write_plist(root / "kept", { { "on", "disk" } });
  cache.content(root / "kept");
  cache.set_dirty(false);
  // A path that is cached already keeps its entry.
  dictionary_t with_kept = older;
  with_kept.emplace(root / "kept", dictionary_t{ { "missing", true } });
  // The binary form keeps the fraction of a date.
  ASSERT_TRUE(plist::save(root / "older.plist", with_kept, plist::plist_format_binary));
  cache.load(root / "older.plist");
  EXPECT_FALSE(cache.dirty());

  // Left out are not-missing, whose flag is false, typeless, which has nothing to show its kind,
  // relative, which has no leading slash, and stray, which is not a dictionary.
  EXPECT_THAT(cached_paths(cache), ElementsAre("/b", "/b/both", "/b/file", "/b/gone", "/b/link", root / "kept"));
  auto const* file = cache.find("/b/file");
  EXPECT_EQ(file->type, cache_t::type_file);
  EXPECT_EQ(file->content, (dictionary_t{ { "k", "v" } }));
  // The date is 100.6 seconds into 2001. It is rounded to 101 and added to 978307200, the Unix
  // time of that start; cutting the fraction off would give 978307300.
  EXPECT_EQ(file->modified, 978307301);
  auto const* folder = cache.find("/b");
  EXPECT_EQ(folder->type, cache_t::type_directory);
  // The number in the list is dropped, and the names keep their stored order rather than being
  // sorted.
  EXPECT_THAT(folder->entries, ElementsAre("z", "a"));
  EXPECT_EQ(folder->glob, "*.plist");
  // The value needs more than 32 bits, so a narrower field would lose part of it.
  EXPECT_EQ(folder->event_id, 9000000000u);
  EXPECT_EQ(cache.find("/b/link")->link, "file");
  EXPECT_EQ(cache.find("/b/gone")->type, cache_t::type_missing);
  // When a description has both content and a link, the link decides the kind.
  EXPECT_EQ(cache.find("/b/both")->type, cache_t::type_link);
  EXPECT_EQ(cache.find(root / "kept")->type, cache_t::type_file);

  // Another version is not read at all.
  dictionary_t version_1 = older;
  // Only the version differs from the dictionary read above, so an empty cache shows that the
  // version alone stops the load.
  version_1["version"] = int32_t(1);
  write_plist(root / "v1.plist", version_1);
  cache_t other;
  other.load(root / "v1.plist");
  EXPECT_TRUE(other.all().empty());
}

TEST(PlistCache, ReadLinkRefusesTargetsThatDoNotFit)
{
  scratch_t root;
  // 1023 bytes is the longest target accepted. One more reaches the limit of 1024 named in the
  // message and is refused rather than cut short. The targets need not exist.
  std::string const fits(1023, 't');
  std::string const too_long(1024, 't');
  make_link(fits, root / "fits");
  make_link(too_long, root / "too-long");
  write_file(root / "plain", "");

  ks::test::log_capture_t log;
  EXPECT_EQ(plist::read_link(root / "fits"), fits);
  EXPECT_TRUE(log.errors().empty());
  EXPECT_EQ(plist::read_link(root / "too-long"), no_header_value);
  // An ordinary file is not a link, so the system call itself fails, and its error text appears in
  // the second message.
  EXPECT_EQ(plist::read_link(root / "plain"), no_header_value);
  EXPECT_THAT(log.errors(), ElementsAre(
    "readlink(\"" + (root / "too-long") + "\"): Result outside allowed range 1024",
    "readlink(\"" + (root / "plain") + "\"): Invalid argument"));

  // A link whose target cannot be read leads nowhere.
  cache_t cache;
  cache_t::entry_t const& entry = cache.resolved(root / "too-long");
  EXPECT_TRUE(entry.is_link());
  EXPECT_EQ(entry.link, no_header_value);
  // With no target to follow, the walk stops at the link, and no entry is made for the marker or
  // for a shortened path.
  EXPECT_EQ(cache.all().size(), 1u);
}
