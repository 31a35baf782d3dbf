/*
 * Checks how application_t derives its name, bundle path, support folder and resource folders, and
 * how relaunching, the private temporary folder and log_abort() behave. That state is static and
 * shared by the whole process, so the fixture resets it around each test and some tests reset it
 * again midway to act out a new start. Behaviour that ends a process is watched from outside:
 * start() spawns a helper program, wait_for() collects its status, and the files it leaves behind
 * are compared. The abort log tests use death tests instead and then read the log from the parent.
 */
#include "file_test_support.h"

#include <foundation/abort_log.h>
#include <foundation/application.h>
#include <foundation/path.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>
#include <platform/build_paths.h>
#include <test_support/exec_strings.h>
#include <test_support/fixed_clock.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using vez::application_t;

namespace {

// Clears the recorded application state, the defaults and VEZ_APP_NAME on both sides of a test, so
// that neither a leftover from earlier code in the same process nor this test's own settings can
// decide a result elsewhere.
class Application : public ::testing::Test {
protected:
  void SetUp() override
  {
    application_t::reset();
    vez::defaults::reset();
    ::unsetenv("VEZ_APP_NAME");
  }
  void TearDown() override
  {
    ::unsetenv("VEZ_APP_NAME");
    application_t::reset();
    vez::defaults::reset();
  }

  // Built before SetUp() and destroyed after TearDown(), as a member of the fixture, so both
  // resets run while the temporary home exists.
  ks::test::temp_home_t home;
};

using ks::test::read_file;

// Writes a file, making its folder first.
void write_file_in_new_folder(std::string const& path, std::string const& content)
{
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file, so a reader or a spawned program finds the content once the function returns.
  std::ofstream(path, std::ios::binary) << content;
}

using ks::test::lines_of;

// Starts a program with extra environment variables and its standard output
// in a file.
pid_t start(std::string const& program, std::map<std::string, std::string> const& extra, std::string const& output = "/dev/null")
{
  // Has to stay alive until posix_spawn() returns, because data() hands out pointers into it.
  ks::test::exec_strings_t const environment = ks::test::environment_with(extra);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 of the child becomes the output file. O_TRUNC lets a test use one output path for
  // several runs without seeing lines of the run before; standard error stays that of the test.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn() takes pointers to non-const characters but does not write through them. The
  // child's argv[0] is the full program path, and it gets no further arguments.
  char* const argv[] = { const_cast<char*>(program.c_str()), nullptr };
  pid_t pid = -1;
  int const error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn() returns its error number instead of setting errno. Callers must check for -1
  // before they wait: waitpid(-1) would collect any child, and kill(-1) would signal every process
  // the user may signal.
  return error == 0 ? pid : -1;
}

// The wait status, or nothing when the process did not end in time (it is
// then killed).
std::optional<int> wait_for(pid_t pid, std::chrono::seconds limit)
{
  // The steady clock does not jump when the system time is set, so the limit holds.
  auto const deadline = std::chrono::steady_clock::now() + limit;
  while(std::chrono::steady_clock::now() < deadline)
  {
    int status = 0;
    // With WNOHANG the result is 0 while the child still runs, its pid once it has ended, and -1
    // on an error.
    pid_t const done = ::waitpid(pid, &status, WNOHANG);
    if(done == pid)
      return status;
    // An interrupted call is tried again. Any other error, such as no child with that pid, ends
    // the wait at once and without a kill.
    if(done == -1 && errno != EINTR)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The blocking waitpid() above collects the killed child, so no zombie is left for the rest of
  // the test run.
  return std::nullopt;
}

// For files written by a process that is not a child of the test, such as the relaunched program,
// which waitpid() cannot wait for.
bool wait_for_file(std::string const& path, std::chrono::seconds limit)
{
  auto const deadline = std::chrono::steady_clock::now() + limit;
  while(std::chrono::steady_clock::now() < deadline)
  {
    if(::access(path.c_str(), F_OK) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A folder name that breaks any script that pastes paths into its text.
char const* const hostile_folder_name = "dir with 'single' \"double\" $HOME `id` & ; *";

} // namespace

TEST_F(Application, NameAndBundleFolderFromTheCommandLine)
{
  // Relative program paths are expected to be resolved against the current folder: "bin/kestrion"
  // becomes cwd + "/bin/kestrion", and a leading "./" disappears.
  std::string const cwd = path::cwd();
  struct {
    char const* argv0;
    char const* environment_name;
    std::string name;
    std::string bundle;
  } const cases[] = {
    { "/opt/Kestrion.app/Contents/MacOS/Kestrion", nullptr, "Kestrion", "/opt/Kestrion.app" },
    { "/usr/bin/kestrion", nullptr, "kestrion", "/usr/bin/kestrion" },
    { "bin/kestrion", nullptr, "kestrion", cwd + "/bin/kestrion" },
    { "./Kestrion.app/Contents/MacOS/Kestrion", nullptr, "Kestrion", cwd + "/Kestrion.app" },
    // Only a layout at the very end counts, and only its first occurrence.
    { "/a/Contents/MacOS/Kestrion/Contents/MacOS/Kestrion", nullptr, "Kestrion", "/a/Contents/MacOS/Kestrion/Contents/MacOS/Kestrion" },
    { "/a/Contents/MacOS/Kestrion/x", nullptr, "x", "/a/Contents/MacOS/Kestrion/x" },
    // The environment names the application; the layout then uses that name.
    { "/a/Kestrion.app/Contents/MacOS/Kestrion", "Mail", "Mail", "/a/Kestrion.app/Contents/MacOS/Kestrion" },
    { "/a/Mail.app/Contents/MacOS/Mail", "Mail", "Mail", "/a/Mail.app" },
  };
  for(auto const& c : cases)
  {
    if(c.environment_name)
      ::setenv("VEZ_APP_NAME", c.environment_name, 1);
    else
      ::unsetenv("VEZ_APP_NAME");
    char const* argv[] = { c.argv0, nullptr };
    // There is no reset between rows, so the constructor must also replace the name and path
    // recorded for the row before.
    application_t app(1, argv);
    EXPECT_EQ(application_t::name(), c.name) << c.argv0;
    EXPECT_EQ(application_t::path("."), c.bundle) << c.argv0;
    EXPECT_EQ(application_t::path("Contents/Resources"), c.bundle + "/Contents/Resources") << c.argv0;
  }
}

// A program name without a slash says nothing about its folder, so the path has to come from
// /proc/self/exe while the name still comes from argv[0].
TEST_F(Application, BareProgramNameUsesTheRunningExecutable)
{
  char const* argv[] = { "foundation_tests", nullptr };
  application_t app(1, argv);
  EXPECT_EQ(application_t::name(), "foundation_tests");
  EXPECT_EQ(application_t::path("."), std::filesystem::read_symlink("/proc/self/exe").string());

  // Without any record the running executable and the shipped name are used.
  application_t::reset();
  // The object above is still alive here; reset() alone dropped the record its constructor made.
  EXPECT_EQ(application_t::name(), application_t::bundle_name);
  EXPECT_EQ(application_t::path("."), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST_F(Application, SupportFolder)
{
  // Computed from the name on first use, then fixed.
  EXPECT_EQ(application_t::support("abort.log"), home.data_home() + "/Kestrion/abort.log");
  EXPECT_EQ(application_t::support("."), home.data_home() + "/Kestrion");
  ::setenv("XDG_DATA_HOME", (home.path() + "/elsewhere").c_str(), 1);
  // The variable now points elsewhere, but the first support() call above has already fixed the
  // folder.
  EXPECT_EQ(application_t::support("."), home.data_home() + "/Kestrion");
  EXPECT_FALSE(path::exists(home.data_home() + "/Kestrion")); // nothing creates it

  // The constructor's name is used when nobody set the folder.
  application_t::reset();
  ::setenv("XDG_DATA_HOME", home.data_home().c_str(), 1);
  char const* argv[] = { "/usr/bin/kestrion", nullptr };
  {
    application_t app(1, argv);
    // The lower-case folder comes from the last part of argv[0], unlike the shipped name used at
    // the top of this test.
    EXPECT_EQ(application_t::support("Messages/IMAP"), home.data_home() + "/kestrion/Messages/IMAP");
  }

  // A folder set by the entry point wins over any name given later.
  application_t::reset();
  application_t::set_support_path(application_t::default_support_path(application_t::bundle_name));
  ::setenv("VEZ_APP_NAME", "Other", 1);
  {
    application_t app(1, argv);
    EXPECT_EQ(application_t::name(), "Other");
    EXPECT_EQ(application_t::support("abort.log"), home.data_home() + "/Kestrion/abort.log");
  }

  // Relative base folders are ignored, as the base-directory conventions say.
  ::setenv("XDG_DATA_HOME", "relative", 1);
  // default_support_path() works from the environment at the time of the call, so it sees the new
  // value although the support folder was set earlier. The relative value is passed over for
  // .local/share in the home folder.
  EXPECT_EQ(application_t::default_support_path("Kestrion"), home.path() + "/.local/share/Kestrion");
}

TEST_F(Application, ResourceFolders)
{
  std::string const root = home.path() + "/tree";
  // B is made before A, so the expected order A, B cannot come from the order of creation. C has
  // no resources folder and must not appear in the result.
  for(char const* folder : { "/src/Frameworks/B/resources", "/src/Frameworks/A/resources", "/src/Frameworks/C",
                             "/src/Applications/Kestrion/resources", "/src/build/asan/bin", "/prefix/bin", "/links" })
    std::filesystem::create_directories(root + folder);
  write_file_in_new_folder(root + "/src/build/asan/bin/prog", "");
  write_file_in_new_folder(root + "/prefix/bin/prog", "");
  // A link outside the build tree that leads into it: the program must count as being where the
  // link ends, so it gets the source folders.
  std::filesystem::create_symlink(root + "/src/build/asan/bin/prog", root + "/links/prog");

  std::vector<std::string> const source_folders = {
    root + "/src/Frameworks/A/resources",
    root + "/src/Frameworks/B/resources",
    root + "/src/Applications/Kestrion/resources",
  };
  // Outside the build tree the answer is share/kestrion beside the program's bin folder. That
  // folder is not created here, so it is returned without having to exist.
  std::vector<std::string> const installed = { root + "/prefix/share/kestrion" };

  EXPECT_EQ(application_t::resource_folders(root + "/src/build/asan/bin/prog", root + "/src/build", root + "/src"), source_folders);
  EXPECT_EQ(application_t::resource_folders(root + "/links/prog", root + "/src/build", root + "/src"), source_folders);
  EXPECT_EQ(application_t::resource_folders(root + "/prefix/bin/prog", root + "/src/build", root + "/src"), installed);
  EXPECT_EQ(application_t::resource_folders(root + "/prefix/bin/prog", "", root + "/src"), installed);
  // A folder that merely starts with the build folder's name is outside it.
  write_file_in_new_folder(root + "/src/build-other/bin/prog", "");
  // "/src/build-other" begins with the text "/src/build", so a plain comparison of leading
  // characters would wrongly return the source folders.
  EXPECT_EQ(application_t::resource_folders(root + "/src/build-other/bin/prog", root + "/src/build", root + "/src"),
    (std::vector<std::string>{ root + "/src/build-other/share/kestrion" }));
}

// A resource is found as the first of the folders above that holds it, the
// later folders untested: from the build tree, resources of the frameworks,
// of the application, a folder, and one that none holds.
TEST_F(Application, AResourceIsTheFirstOfTheFoldersHoldingIt)
{
  std::vector<std::string> const folders
    = application_t::resource_folders("/proc/self/exe", vez::build::build_root(), vez::build::source_root());
  // An installed program gets a single folder. More than two shows that the test runs from the
  // build tree and that the order of folders matters below.
  ASSERT_GT(folders.size(), 2u);
  for(char const* relative : { "specifiers.plist", "main.css", "eventFilters.plist", "countMenu.plist", "Help",
                               "no-such-resource.plist", "Help/no-such-page.html" })
  {
    // Stays at the marker for a missing value when no folder holds the file, which is what
    // resources() must return then.
    std::string expected = no_header_value;
    for(std::string const& folder : folders)
    {
      if(path::exists(path::join(folder, relative)))
      {
        expected = path::join(folder, relative);
        break;
      }
    }
    EXPECT_EQ(application_t::resources(relative), expected) << relative;
  }
  // The loop would also pass if both sides found nothing, so two of the names must really exist.
  EXPECT_NE(application_t::resources("specifiers.plist"), no_header_value);
  EXPECT_NE(application_t::resources("countMenu.plist"), no_header_value);
}

TEST_F(Application, InstalledProgramFindsItsResources)
{
  std::string const prefix = home.path() + "/prefix";
  std::filesystem::create_directories(prefix + "/bin");
  // A copy, not a link: a link would be followed back into the build tree, and the source folders
  // would be used instead of the prefix.
  std::filesystem::copy_file(ks::test::build_path("Frameworks/foundation/relaunch_helper"), prefix + "/bin/kestrion-helper");
  write_file_in_new_folder(prefix + "/share/kestrion/probe.txt", "probe");

  std::string const output = home.path() + "/report.txt";
  pid_t const pid = start(prefix + "/bin/kestrion-helper", { { "KS_HELPER_MODE", "report" } }, output);
  ASSERT_NE(pid, -1);
  std::optional<int> const status = wait_for(pid, std::chrono::seconds(30));
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  // The lines are the helper's name, its bundle path, a resource and a support file. The name has
  // no "Contents/MacOS" layout around it, so the bundle path is the program itself.
  EXPECT_EQ(lines_of(read_file(output)), (std::vector<std::string>{
    "kestrion-helper",
    prefix + "/bin/kestrion-helper",
    prefix + "/share/kestrion/probe.txt",
    home.data_home() + "/kestrion-helper/abort.log",
  }));
}

TEST_F(Application, RevisionIsACommitCountOrUnknown)
{
  std::string const revision = application_t::revision();
  // regex_match() must cover the whole text, so an empty revision or a number followed by anything
  // else fails.
  EXPECT_TRUE(revision == "???" || std::regex_match(revision, std::regex("[0-9]+"))) << revision;
}

TEST_F(Application, InvariantModeIsReadOnce)
{
  char const* on[] = { "kestrion", "-KsInvariantChecksEnabled", "YES" };
  vez::defaults::set_arguments(3, on);
  EXPECT_TRUE(vez::invariant_mode_enabled());
  char const* off[] = { "kestrion", "-KsInvariantChecksEnabled", "NO" };
  vez::defaults::set_arguments(3, off);
  // The defaults already say NO here; the first answer is kept until application_t::reset().
  EXPECT_TRUE(vez::invariant_mode_enabled());

  application_t::reset(); // as at the next start
  EXPECT_FALSE(vez::invariant_mode_enabled());
}

TEST_F(Application, RelaunchEndsTheProcessAndStartsItAgain)
{
  // The relaunch has to work with whichever shell runs it, so the shells installed here are all
  // tried, and at least one is required.
  std::vector<std::string> shells;
  for(char const* shell : { "/bin/sh", "/bin/dash", "/bin/bash" })
  {
    if(::access(shell, X_OK) == 0)
      shells.push_back(shell);
  }
  ASSERT_FALSE(shells.empty());

  struct {
    char const* arguments;
    std::vector<std::string> expected;
  } const cases[] = {
    { "-disableSessionRestore NO", { "-disableSessionRestore", "NO" } },
    { "", {} },
    // Split at spaces, nothing else: no globbing, no variables, no quotes.
    { "-a * '$HOME'", { "-a", "*", "'$HOME'" } },
  };

  // Gives each run a folder of its own, so a marker left by an earlier run cannot end the wait for
  // this one.
  int round = 0;
  for(std::string const& shell : shells)
  {
    for(auto const& c : cases)
    {
      SCOPED_TRACE(shell + " with '" + c.arguments + "'");
      std::string const folder = home.path() + "/" + std::to_string(++round) + "/" + hostile_folder_name;
      std::filesystem::create_directories(folder);
      std::string const program = folder + "/helper";
      // The link gives the helper a path full of shell characters. The relaunch must bring back
      // exactly this path, which the first line of the marker shows.
      std::filesystem::create_symlink(ks::test::build_path("Frameworks/foundation/relaunch_helper"), program);
      std::string const marker = folder + "/marker";

      pid_t const pid = start(program, {
        { "KS_RELAUNCH_MARKER", marker },
        { "KS_RELAUNCH_SHELL", shell },
        { "KS_RELAUNCH_ARGUMENTS", c.arguments },
      });
      ASSERT_NE(pid, -1);

      // The first process is ended by the termination signal ...
      std::optional<int> const status = wait_for(pid, std::chrono::seconds(30));
      // Tests whether there is a status at all, not its value; nothing means that the time ran out
      // or the wait failed.
      ASSERT_TRUE(status) << "the first process was not ended";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
      // The pid in the file ties the first run to the process that was just seen to end.
      EXPECT_EQ(read_file(marker + ".first"), std::to_string(pid) + "\n");

      // ... and the program comes back with the argument text.
      ASSERT_TRUE(wait_for_file(marker, std::chrono::seconds(30))) << "no relaunch";
      // The marker holds the program and then one argument per line, so the empty argument text
      // gives a single line.
      std::vector<std::string> expected = { program };
      expected.insert(expected.end(), c.expected.begin(), c.expected.end());
      EXPECT_EQ(lines_of(read_file(marker)), expected);
    }
  }
}

// The death tests compare the whole standard error with string matchers: the
// regular-expression library links a second regcomp/regexec pair that the
// test framework's POSIX matchers would pick up half of.
TEST_F(Application, APrivateTemporaryFolderGoesAtExitUnlessSomethingIsLeftInIt)
{
  // The output file lives in a second folder, apart from the one in which the helper makes its
  // temporary folder.
  ks::test::scratch_t tmp, out;
  std::string const program = ks::test::build_path("Frameworks/foundation/relaunch_helper");
  for(bool const leave_a_file : { false, true })
  {
    std::map<std::string, std::string> environment = { { "KS_HELPER_MODE", "temp" }, { "TMPDIR", tmp.path },
      { "XDG_RUNTIME_DIR", "" } };
    if(leave_a_file)
      environment["KS_HELPER_TEMP_FILE"] = "kept";
    std::string const output = out.path + "/temp.out";
    pid_t const pid = start(program, environment, output);
    ASSERT_GT(pid, 0);
    std::optional<int> const status = wait_for(pid, std::chrono::seconds(20));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    std::vector<std::string> const lines = lines_of(read_file(output));
    ASSERT_EQ(lines.size(), 1u);
    // The 10 is the length of "/Kestrion-". The rest of the folder name is left open.
    EXPECT_EQ(lines[0].compare(0, tmp.path.size() + 10, tmp.path + "/Kestrion-"), 0) << lines[0];
    // The helper has ended and been collected by now, so whatever it removes at exit is already
    // gone.
    EXPECT_EQ(path::exists(lines[0]), leave_a_file) << lines[0];
  }
}

TEST_F(Application, AbortLogAppendsOneLinePerFatalMessage)
{
  std::string const support = home.path() + "/support";
  // The log does not create its folder, as the last test shows, so the folder has to be made
  // first.
  std::filesystem::create_directories(support);
  application_t::set_support_path(support);
  ks::test::fixed_clock_t clock(1714573800); // 2024-05-01 14:30:00 UTC

  // A death test runs its statement in a child process, so the abort ends that child while the log
  // line it wrote stays on disk for the parent to read.
  EXPECT_DEATH(log_abort("Unable to rename marker: '%s' (%s)", "/a/b", "No such file"),
    testing::Eq("Fatal: Unable to rename marker: '/a/b' (No such file)\n"));
  // 61 seconds later, which turns 14:30:00 into 14:31:01 and tells the two log lines apart.
  clock.set(1714573861);
  EXPECT_DEATH(log_abort("File move error."), testing::Eq("Fatal: File move error.\n"));

  EXPECT_EQ(read_file(support + "/abort.log"),
    "2024-05-01 14:30:00: Unable to rename marker: '/a/b' (No such file)\n"
    "2024-05-01 14:31:01: File move error.\n");
}

TEST_F(Application, AbortLogCutsLongMessages)
{
  std::string const support = home.path() + "/support";
  std::filesystem::create_directories(support);
  application_t::set_support_path(support);
  ks::test::fixed_clock_t clock(0);

  std::string const long_text(3000, 'x');
  // The limit applies to the message alone: of 3000 characters 2047 remain, and neither "Fatal: "
  // nor the time stamp in the log counts towards them.
  EXPECT_DEATH(log_abort("%s", long_text.c_str()), testing::Eq("Fatal: " + std::string(2047, 'x') + "\n"));
  EXPECT_EQ(read_file(support + "/abort.log"), "1970-01-01 00:00:00: " + std::string(2047, 'x') + "\n");
}

TEST_F(Application, AbortLogWithoutSupportFolderStillAborts)
{
  // Never created, so the log cannot be written. The message must still reach standard error and
  // the process must still end.
  std::string const support = home.path() + "/missing";
  application_t::set_support_path(support);
  EXPECT_DEATH(log_abort("Cannot save file (%s).", "x"), testing::Eq("Fatal: Cannot save file (x).\n"));
  EXPECT_FALSE(path::exists(support));
}
