/*
 * Checks the path functions in two halves. The first works on text alone, through tables of inputs
 * and expected results that pin down odd cases such as empty paths, repeated slashes and ".." at
 * the root. The second touches the system: links, permissions, free names, and the user's folders
 * as found from environment variables and a settings file. Those tests use scratch folders, and
 * the ones about user folders share a fixture with a temporary home whose paths the results are
 * compared with.
 */
#include "file_test_support.h"

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/log_capture.h>
#include <test_support/stderr_capture.h>
#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using pairs_t = std::vector<std::pair<std::string, std::string>>;

TEST(PathText, Normalize)
{
  // A ".." removes the component before it and is kept when there is none, even behind the root:
  // in "/a/b/../../.." the first two take away "b" and "a" and the third stays, giving "/..".
  // Components that merely contain dots, such as "..." or "..b", are ordinary names. A lone "." is
  // kept, while "./" and "a/.." become the empty path.
  pairs_t const cases = {
    { "", "" },
    { "/", "/" }, { "//", "/" },
    { ".", "." },
    { "./", "" }, { "./.", "" }, { ".//.", "" },
    { "/.", "/" }, { "//.", "/" }, { "/./", "/" },
    { "a/", "a" },
    { "a//b", "a/b" }, { "a/./b", "a/b" }, { "a//./b", "a/b" },
    { "././a", "a" }, { "a/./.", "a" }, { "/a/.", "/a" },
    { "..", ".." }, { "../", ".." },
    { "/..", "/.." }, { "/../a", "/../a" },
    { "a/..", "" }, { "/a/..", "/" }, { "a/../..", ".." },
    { "x/../../y", "../y" }, { "../../a/..", "../.." },
    { "a/b/./../c/", "a/c" }, { "/a/b/../../..", "/.." },
    { "a/.../b", "a/.../b" }, { ".a/b./~", ".a/b./~" }, { "a/..b/c", "a/..b/c" },
    { "/a//b///c/", "/a/b/c" }, { "a/b/c/../../d", "a/d" },
  };
  for(auto const& [input, expected] : cases)
    EXPECT_EQ(path::normalize(input), expected) << "input: " << input;
}

TEST(PathText, NameAndParent)
{
  // The name is taken after normalising: "/a/b/../c" gives "c", and "a/.." gives nothing because
  // no component is left.
  pairs_t const names = {
    { "", "" }, { "/", "" }, { "a/b/", "b" }, { "a/b.txt", "b.txt" }, { "/a/b/../c", "c" }, { "a/..", "" }, { no_header_value, no_header_value },
  };
  for(auto const& [input, expected] : names)
    EXPECT_EQ(path::name(input), expected) << "input: " << input;

  // Apart from "/" and the marker, these results are what normalising the text with "/.." appended
  // gives: "." becomes "./..", hence "..", and the empty path becomes "/..". The root is its own
  // parent.
  pairs_t const parents = {
    { "/", "/" }, { no_header_value, no_header_value }, { "/a", "/" }, { "a", "" }, { ".", ".." }, { "..", "../.." }, { "", "/.." },
    { "/a/b/", "/a" }, { "a/b", "a" }, { "/a/./b/../c", "/a" },
  };
  for(auto const& [input, expected] : parents)
    EXPECT_EQ(path::parent(input), expected) << "input: " << input;
}

TEST(PathText, Join)
{
  // An absolute second path replaces the base. Otherwise the two are joined with a slash and
  // normalised, so "/a" and "../b" give "/a/../b" and then "/b". The slash is added after an empty
  // base too, which makes "x" absolute.
  struct { std::string base, path, expected; } const cases[] = {
    { "", "x", "/x" },
    { "a", "", "a" },
    { "/a", "/b", "/b" },
    { "/a", "../b", "/b" },
    { "a/..", "x", "/x" }, // the base normalises to the empty path first
    { "/a/", "b/", "/a/b" },
    { "/a", "b/../../..", "/.." },
    { "/a", "//b/./c", "/b/c" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(path::join(c.base, c.path), c.expected) << c.base << " + " << c.path;

  EXPECT_EQ(path::join({ "/home/me", "Library/Application Support", "Kestrion" }), "/home/me/Library/Application Support/Kestrion");
  EXPECT_EQ(path::join({ "a", "/b", "c/" }), "a/b/c"); // the list form has no absolute override
  EXPECT_EQ(path::join({ }), "");
}

TEST(PathText, Extensions)
{
  // The columns are the last extension, up to two trailing ones, and the path without each of
  // these. In "x.tar.gz.sig" they are ".sig" and ".gz.sig", leaving "x.tar.gz" and "x.tar". The
  // part before the last does not count when it is "Doc", "Tar" or "2", but does when it is "tar",
  // "foo" or empty. Dots in folder names do not count, and a closing slash is ignored.
  struct { std::string path, extension, extensions, stripped, all_stripped; } const cases[] = {
    { "dir.d/file", "", "", "dir.d/file", "dir.d/file" },
    { ".foo.txt", ".txt", ".foo.txt", ".foo", "" },
    { "my.Doc.txt", ".txt", ".txt", "my.Doc", "my.Doc" },
    { "a.tar.gz", ".gz", ".tar.gz", "a.tar", "a" },
    { "x.tar.gz.sig", ".sig", ".gz.sig", "x.tar.gz", "x.tar" },
    { "A.Tar.gz", ".gz", ".gz", "A.Tar", "A.Tar" },
    { "a1.2.txt", ".txt", ".txt", "a1.2", "a1.2" },
    { "a..b", ".b", "..b", "a.", "a" },
    { "dir/.profile", ".profile", ".profile", "dir/", "dir/" },
    { "name.", ".", ".", "name", "name" },
    { "/x/y.txt/", ".txt", ".txt", "/x/y", "/x/y" },
    { "", "", "", "", "" },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(path::extension(c.path), c.extension) << c.path;
    EXPECT_EQ(path::extensions(c.path), c.extensions) << c.path;
    EXPECT_EQ(path::strip_extension(c.path), c.stripped) << c.path;
    EXPECT_EQ(path::strip_extensions(c.path), c.all_stripped) << c.path;
  }
}

TEST(PathText, IsAbsolute)
{
  // The normalised path decides and not the first character: "/a/../.." becomes "/..", which
  // climbs above the root and does not count as absolute, while "/a/.." becomes "/" and does.
  std::pair<std::string, bool> const cases[] = {
    { "", false }, { "a", false }, { "./a", false }, { "/", true }, { "/.", true }, { "//a", true },
    { "/a/../..", false }, { "/..", false }, { "/../a", false }, { "/a/..", true },
  };
  for(auto const& [input, expected] : cases)
    EXPECT_EQ(path::is_absolute(input), expected) << "input: " << input;
}

TEST(PathText, IsBelowAndWithin)
{
  // The two tests differ for a path equal to its base: it is within the base but not below it.
  struct { std::string path, base; bool below, within; } const cases[] = {
    { "/a/b/c", "/a/b", true, true },
    { "/a/b", "/a/b", false, true },
    { "/a/bc", "/a/b", false, false },   // whole components only
    { "/a", "/a/b", false, false },
    { "/a", "/", true, true },
    { "/", "/", false, true },
    { "/a/b/", "/a/b", true, true },     // the texts are not normalised
    { "a/b", "a", true, true },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(path::is_below(c.path, c.base), c.below) << c.path << " against " << c.base;
    EXPECT_EQ(path::is_within(c.path, c.base), c.within) << c.path << " against " << c.base;
  }
}

// Paths read from files: ".." cannot climb out of the folder, and neither
// relative paths nor NUL bytes pass.
TEST(PathText, IsBelowNormalized)
{
  // The paths are normalised before they are compared, so "/s/f/a/b/../c" passes as "/s/f/a/c" and
  // "/s/f/../g/a" fails as "/s/g/a". The base passed below ends in a slash. The NUL byte is added
  // as a string of its own because a literal would end there.
  struct { std::string path; bool below; } const cases[] = {
    { "/s/f/a", true },
    { "/s/f/a/b/../c", true },
    { "/s/f//a", true },
    { "/s/f", false },
    { "/s/f/", false },
    { "/s/f/..", false },
    { "/s/f/../g/a", false },
    { "/s/fa", false },
    { "s/f/a", false },
    { "/s/f/a" + std::string(1, '\0') + "b", false },
  };
  for(auto const& c : cases)
    EXPECT_EQ(path::is_below_normalized(c.path, "/s/f/"), c.below) << c.path;
}

TEST(PathText, RelativeTo)
{
  // Each component of the base beyond the shared part becomes one "..": "/a/b/c" against "/a/x/y"
  // shares "/a", so two are needed before "b/c". If only the root is shared, the path stays
  // absolute. When one argument is empty or the marker, the other comes back.
  struct { std::string path, base, expected; } const cases[] = {
    { "/a/b/c", "/a/d", "../b/c" },
    { "/a/b/c", "/a", "b/c" },
    { "/a", "/a/b", ".." },
    { "/a/b/c", "/a/x/y", "../../b/c" },
    { "/a/b", "/a/b", "" },
    { "/a/b", "/", "a/b" },
    { "/a/b", "//", "/a/b" }, // only a base of exactly "/" strips the root
    { "/a/b", "/x", "/a/b" },
    { "a/./b", "/x", "a/b" },
    { "", "/a", "/a" },
    { "/a", "", "/a" },
    { "/a", no_header_value, "/a" },
    { no_header_value, "/a", "/a" },
    { "/a/b/", "/a/", "b" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(path::relative_to(c.path, c.base), c.expected) << c.path << " against " << c.base;
}

TEST(PathText, Split)
{
  // An absolute path starts with an empty part, which tells it from a relative one. Empty parts in
  // the middle are kept and one at the end is dropped, so "/" gives a single empty part and "a/"
  // just "a".
  std::pair<std::string, std::vector<std::string>> const cases[] = {
    { "/a/b", { "", "a", "b" } },
    { "a//b", { "a", "", "b" } },
    { "/", { "" } },
    { "a/", { "a" } },
    { "", { } },
  };
  for(auto const& [input, expected] : cases)
    EXPECT_EQ(path::split(input), expected) << "input: " << input;
}

class PathSystem : public ::testing::Test {
protected:
  ks::test::scratch_t dir;
};

TEST_F(PathSystem, ResolveFollowsLinks)
{
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  ks::test::write_file(dir / "real/file", "x");
  ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "absolute").c_str()), 0);
  ASSERT_EQ(::symlink("link", (dir / "chain").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  // Relative targets count from the folder that holds the link: "../real/file" leaves "real" and
  // enters it again.
  ASSERT_EQ(::symlink("../real/file", (dir / "real/up").c_str()), 0);

  std::string const real = dir / "real";
  // "chain/up" needs several steps: "chain" leads to "link" and that to "real", then "up" leads to
  // "real/file". A missing target is no failure, so "dangling" gives the path it points to.
  // Relative input comes back without being looked up.
  pairs_t const resolved = {
    { dir / "link/file", real + "/file" },
    { dir / "absolute/./file", real + "/file" },
    { dir / "chain", real },
    { dir / "chain/up", real + "/file" },
    { dir / "dangling", dir / "missing" },
    { dir / "nothing/here", dir / "nothing/here" },
    { "relative/link", "relative/link" },
    { "/", "/" },
  };
  for(auto const& [input, expected] : resolved)
    EXPECT_EQ(path::resolve(input), expected) << input;

  // Only the last component is followed; the folders stay as written.
  EXPECT_EQ(path::resolve_head(dir / "link/file"), dir / "link/file");
  // Here the last component is a link. Its target "../real/file" is applied to the folder as
  // written, "link", and so ends in "real/file".
  EXPECT_EQ(path::resolve_head(dir / "link/up"), real + "/file");
  // A link that leads to another link is followed to the end of the chain.
  EXPECT_EQ(path::resolve_head(dir / "chain"), real);
}

TEST_F(PathSystem, ResolveStopsAtCycles)
{
  // Two links that point at each other, and below one whose target lies beneath itself. The
  // lookups must end, and for the pair they give back the path they started from.
  ASSERT_EQ(::symlink("two", (dir / "one").c_str()), 0);
  ASSERT_EQ(::symlink("one", (dir / "two").c_str()), 0);
  ASSERT_EQ(::symlink("self/x", (dir / "self").c_str()), 0);

  EXPECT_EQ(path::resolve(dir / "one"), dir / "one");
  EXPECT_EQ(path::resolve_head(dir / "two"), dir / "two");
  // "self" is followed once, which gives "self/x"; following it again would make the path grow
  // without end.
  EXPECT_EQ(path::resolve(dir / "self"), dir / "self/x");
}

TEST_F(PathSystem, ExistenceAndPermissionTests)
{
  ks::test::write_file(dir / "file", "x");
  ks::test::write_file(dir / "script", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((dir / "file").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((dir / "script").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("folder", (dir / "folder-link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);

  // Folders carry execute bits as well, but is_executable is expected to be false for them. The
  // tests look through links, so a link to a folder counts as a folder and a dangling one as
  // missing.
  struct { std::string path; bool exists, writable, executable, directory; } const cases[] = {
    { dir / "file", true, true, false, false },
    { dir / "script", true, true, true, false },
    { dir / "folder", true, true, false, true },
    { dir / "folder-link", true, true, false, true },
    { dir / "dangling", false, false, false, false },
    { dir / "missing", false, false, false, false },
    { no_header_value, false, false, false, false },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(path::exists(c.path), c.exists) << c.path;
    EXPECT_EQ(path::is_writable(c.path), c.writable) << c.path;
    EXPECT_EQ(path::is_executable(c.path), c.executable) << c.path;
    EXPECT_EQ(path::is_directory(c.path), c.directory) << c.path;
  }

  // Relies on the scratch folder being on a local volume. A path that does not exist is not
  // reported as local.
  EXPECT_TRUE(path::is_local(dir.path));
  EXPECT_FALSE(path::is_local(dir / "missing"));
  EXPECT_FALSE(path::is_local(no_header_value));
}

TEST_F(PathSystem, UniqueNumbersTheSeries)
{
  EXPECT_EQ(path::unique(dir / "Letter 3.txt"), dir / "Letter 3.txt"); // free names come back as they are

  ks::test::write_file(dir / "Letter.txt", "");
  EXPECT_EQ(path::unique(dir / "Letter.txt"), dir / "Letter 2.txt");
  ks::test::write_file(dir / "Letter 2.txt", "");
  EXPECT_EQ(path::unique(dir / "Letter.txt"), dir / "Letter 3.txt");
  // The counter already in the name is taken off first, so the search goes on in the series of
  // "Letter" and does not produce "Letter 2 2.txt".
  EXPECT_EQ(path::unique(dir / "Letter 2.txt"), dir / "Letter 3.txt");

  ks::test::write_file(dir / "Note 7", "");
  // The series is searched from its start and not from the number given: "Note" itself is free and
  // is preferred to "Note 8".
  EXPECT_EQ(path::unique(dir / "Note 7"), dir / "Note");

  ks::test::write_file(dir / "Draft copy.eml", "");
  // The second argument is a text that belongs to the numbered names. As the name already ends in
  // it, just the number is added and " copy" does not appear twice.
  EXPECT_EQ(path::unique(dir / "Draft copy.eml", " copy"), dir / "Draft copy 2.eml");

  ks::test::write_file(dir / "x 12a", ""); // not a counter: digits must end the name
  EXPECT_EQ(path::unique(dir / "x 12a"), dir / "x 12a 2");
}

TEST_F(PathSystem, UniqueGivesUpAfterTheSeries)
{
  ks::test::write_file(dir / "f", "");
  for(int n = 2; n < 500; ++n)
    ks::test::write_file(dir / ("f " + std::to_string(n)), "");
  // "f" and "f 2" to "f 499" are taken. "f 500" is free but is not offered, so 499 is the last
  // number tried; once that file is deleted, its name is found.
  EXPECT_EQ(path::unique(dir / "f"), no_header_value);
  ::unlink((dir / "f 499").c_str());
  EXPECT_EQ(path::unique(dir / "f"), dir / "f 499");
}

// Tests of the folders that depend on the user's environment. The temporary home supplies the
// paths that the results are compared with.
class PathFolders : public ::testing::Test {
protected:
  struct user_folder_case_t {
    char const* environment; // nullptr: unset
    char const* file;        // nullptr: no user-dirs.dirs
    // The full path that the function under test must return for this combination.
    std::string expected;
  };
  // What `found` answers with each case's environment variable and
  // user-dirs.dirs.
  void expect_user_folders(char const* variable, std::string (*found)(), std::vector<user_folder_case_t> const& cases)
  {
    std::string const dirs = home.config_home() + "/user-dirs.dirs";
    // Each round sets or clears both sources, so nothing is carried over from the case before. The
    // function is called anew in the same process for each case, so it must not remember an
    // earlier answer.
    for(user_folder_case_t const& c : cases)
    {
      if(c.environment)
        ::setenv(variable, c.environment, 1);
      else
        ::unsetenv(variable);
      ::unlink(dirs.c_str());
      if(c.file)
        ks::test::write_file(dirs, c.file);
      EXPECT_EQ(found(), c.expected) << variable << ": " << (c.environment ? c.environment : "-") << " / " << (c.file ? c.file : "-");
    }
    ::unsetenv(variable);
  }
  ks::test::temp_home_t home;
};

TEST_F(PathFolders, HomeDesktopAndCurrentFolder)
{
  EXPECT_EQ(path::home(), home.path());
  EXPECT_EQ(path::desktop(), home.path() + "/Desktop");
  char buffer[4096];
  ASSERT_NE(::getcwd(buffer, sizeof(buffer)), nullptr);
  // Compared with the system's own answer, as the folder the tests are started from is not known
  // here.
  EXPECT_EQ(path::cwd(), buffer);
}

TEST_F(PathFolders, DesktopFromEnvironmentThenUserDirsThenHome)
{
  std::string const h = home.path();
  // The order is the environment variable, then the settings file, then "Desktop" in the home
  // folder. A source that gives no absolute path is passed over: "relative/desk" gives way to the
  // file, and "Bureau" in the file to the default. A value without quotes, or with a stray quote
  // inside, is not accepted either.
  expect_user_folders("XDG_DESKTOP_DIR", path::desktop, {
    { nullptr, nullptr, h + "/Desktop" },
    { "/srv/desk", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "/srv/desk" },
    { "relative/desk", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", h + "/Schreibtisch" },
    { nullptr, "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DESKTOP_DIR=\"/data/Bureau\"\n", "/data/Bureau" },
    { nullptr, "XDG_DESKTOP_DIR=\"$HOME\"\n", h },
    { nullptr, "XDG_DESKTOP_DIR=\"Bureau\"\n", h + "/Desktop" },
    { nullptr, "XDG_DESKTOP_DIR=\"$HOME/a\"b\"\n", h + "/Desktop" },
    { nullptr, "XDG_DESKTOP_DIR=$HOME/unquoted\n", h + "/Desktop" },
  });
}

TEST_F(PathFolders, DownloadsAsTheDesktopIsFound)
{
  std::string const h = home.path();
  // Two levels of escaping meet here. The literal `\\$x` is `\$x` in the file and "$x" in the
  // folder's name, and eight backslashes in the source are four in the file and two in the name.
  // The second case has a line for another folder first, which must not be picked up.
  expect_user_folders("XDG_DOWNLOAD_DIR", path::downloads, {
    { nullptr, nullptr, h + "/Downloads" },
    { nullptr, "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n", h + "/T\u00e9l\u00e9chargements" },
    { "/srv/dl", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", "/srv/dl" },
    // The file is shell text: xdg-user-dirs-update writes a backslash before
    // "$", "`" and a backslash of a folder's name, which belong to the name.
    { nullptr, "XDG_DOWNLOAD_DIR=\"$HOME/Down \\$x \\\\b \\`t\\` \u00e9\"\n", h + "/Down $x \\b `t` \u00e9" },
    { nullptr, "XDG_DOWNLOAD_DIR=\"/data/a\\\\\\\\b \\\"q\\\"\"\n", "/data/a\\\\b \"q\"" },
    // Before any other character the backslash stays, as in the shell.
    { nullptr, "XDG_DOWNLOAD_DIR=\"$HOME/a\\qb\"\n", h + "/a\\qb" },
    { nullptr, "XDG_DOWNLOAD_DIR=\"$HOME/a\"b\"\n", h + "/Downloads" },
  });
}

TEST_F(PathFolders, TemporaryFolderIsPrivateInTheRuntimeFolder)
{
  std::string const folder = path::temp();
  // The result ends in a slash, so a file name can be appended directly.
  EXPECT_EQ(folder, home.runtime_dir() + "/Kestrion/");
  EXPECT_EQ(ks::test::mode_of(folder), 0700u);
  EXPECT_EQ(path::temp(), folder);
}

TEST_F(PathFolders, TemporaryFolderTightensLooseModes)
{
  std::string const folder = home.runtime_dir() + "/Kestrion";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  // The mode given to mkdir is cut by the process's umask, so it takes an explicit chmod to be
  // sure of a folder open to everyone.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(path::temp(), folder + "/");
  EXPECT_EQ(ks::test::mode_of(folder), 0700u);
}

TEST_F(PathFolders, TemporaryFolderWithoutRuntimeFolderIsMadeFresh)
{
  ::unsetenv("XDG_RUNTIME_DIR");
  std::string const folder = path::temp();
  ASSERT_NE(folder, no_header_value);
  // The 10 is the length of "/Kestrion-". Only this beginning is compared, as the rest of the name
  // is not known beforehand.
  EXPECT_EQ(folder.compare(0, home.tmp_dir().size() + 10, home.tmp_dir() + "/Kestrion-"), 0) << folder;
  EXPECT_NE(folder, home.tmp_dir() + "/Kestrion/"); // never a fixed shared name
  EXPECT_EQ(ks::test::mode_of(folder), 0700u);
  EXPECT_EQ(path::temp(), folder); // one per process
}

// A TMPDIR left behind by a session (a folder since removed, a file, a
// file system nobody may write in) must not leave the program without a
// temporary folder: no attachment could be opened and no detached signature
// checked. The shared /tmp takes the private folder instead, and the user is
// told which TMPDIR was passed over and why.
TEST_F(PathFolders, TemporaryFolderWithAnUnusableTMPDIRIsMadeInTmp)
{
  ::unsetenv("XDG_RUNTIME_DIR");
  std::string const file = home.path() + "/a file";
  ks::test::write_file(file, "x");
  struct case_t {
    std::string tmpdir;
    char const* reason;
  };
  // Each round expects a warning about its own TMPDIR, so the folder of the round before, removed
  // at the end of that round, must not be handed out again. For "/proc" the reason is left open
  // and only the warning itself is required.
  for(case_t const& c : { case_t{ home.path() + "/removed since", "No such file or directory" },
        case_t{ file, "Not a directory" }, case_t{ "/proc", nullptr } })
  {
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    ks::test::stderr_capture_t captured;
    std::string const folder = path::temp();
    ASSERT_NE(folder, no_header_value) << c.tmpdir;
    // 14 is the length of "/tmp/Kestrion-".
    EXPECT_EQ(folder.compare(0, 14, "/tmp/Kestrion-"), 0) << c.tmpdir << ": " << folder;
    EXPECT_EQ(ks::test::mode_of(folder), 0700u) << c.tmpdir;
    EXPECT_THAT(captured.text(), testing::HasSubstr("Warning: The temporary folder “" + c.tmpdir + "” (TMPDIR)")) << c.tmpdir;
    if(c.reason)
      EXPECT_THAT(captured.text(), testing::HasSubstr(c.reason)) << c.tmpdir;
    // One folder for the process, and one warning.
    std::string const file_in_it = path::temp("note", "text");
    // parent() gives the folder without its closing slash, so one is added for the comparison.
    EXPECT_EQ(path::parent(file_in_it) + "/", folder) << c.tmpdir;
    EXPECT_EQ(path::temp(), folder);
    std::string const text = captured.text();
    // The first and the last place of the word are the same only if it occurs once; that it occurs
    // at all was checked above.
    EXPECT_EQ(text.find("Warning: "), text.rfind("Warning: ")) << text;
    ::unlink(file_in_it.c_str());
    ::rmdir(folder.c_str());
  }
  ::setenv("TMPDIR", home.tmp_dir().c_str(), 1);
}

TEST_F(PathFolders, TemporaryFolderRefusesALinkPlantedByOthers)
{
  ks::test::scratch_t elsewhere;
  // The name that would normally be used is now a link to another folder. Accepting it would put
  // temporary files wherever the link leads, so a fresh folder with a different name is expected.
  ASSERT_EQ(::symlink(elsewhere.path.c_str(), (home.runtime_dir() + "/Kestrion").c_str()), 0);
  std::string const folder = path::temp();
  EXPECT_NE(folder.find(home.tmp_dir() + "/Kestrion-"), std::string::npos) << folder;
  EXPECT_EQ(ks::test::mode_of(folder), 0700u);
}

TEST_F(PathFolders, TemporaryAndCacheFiles)
{
  std::string const empty = path::temp("report");
  ASSERT_NE(empty, no_header_value);
  EXPECT_EQ(path::parent(empty), home.runtime_dir() + "/Kestrion");
  // The file name starts with the name of the running program, which the C library keeps in
  // program_invocation_short_name, so it depends on how the test binary is called.
  std::string const expected_prefix = std::string(program_invocation_short_name) + "_report.";
  EXPECT_EQ(path::name(empty).compare(0, expected_prefix.size(), expected_prefix), 0) << empty;
  // Six more characters follow the dot and tell apart files asked for under the same name.
  EXPECT_EQ(path::name(empty).size(), expected_prefix.size() + 6);
  EXPECT_EQ(ks::test::read_file(empty), "");

  // The length of 8 counts the five bytes of "echo ", the NUL byte and "hi", so content cut at the
  // NUL would be noticed.
  std::string const filled = path::temp("script", std::string("echo \0hi", 8));
  ASSERT_NE(filled, no_header_value);
  EXPECT_NE(filled, empty);
  EXPECT_EQ(ks::test::read_file(filled), std::string("echo \0hi", 8));
  // The owner's execute bit is part of the expected mode, so a script written this way can be run
  // directly, while nobody else has access.
  EXPECT_EQ(ks::test::mode_of(filled), 0700u);

  // The marker in place of a name asks for the cache folder itself, with a closing slash.
  EXPECT_EQ(path::cache(no_header_value), home.cache_home() + "/Kestrion/");
  std::string const cached = path::cache("index");
  EXPECT_EQ(path::parent(cached), home.cache_home() + "/Kestrion");
  // The item has to exist as soon as its path is handed out; the test does not create it.
  EXPECT_TRUE(path::exists(cached));

  EXPECT_EQ(path::temp("no/such/folder"), no_header_value); // a name with folders cannot be made
}

} // namespace
