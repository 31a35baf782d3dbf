#include <foundation/platform_string.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <foundation/user_defaults_scope.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>
#include <platform/file_sync.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace defaults = vez::defaults;

namespace {

class UserDefaults : public ::testing::Test {
protected:
  void SetUp() override { defaults::reset(); }
  void TearDown() override { defaults::reset(); }

  void write_file(std::string const& bytes)
  {
    std::string const path = defaults::preferences_path();
    ASSERT_EQ(::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()), 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  static std::string text_of(std::optional<plist::any_t> const& value)
  {
    if(!value)
      return "(none)";
    auto text = std::get_if<std::string>(&*value);
    return text ? *text : plist::to_s(*value);
  }

  ks::test::temp_home_t home;
};

} // namespace

TEST_F(UserDefaults, FileLivesInTheConfigFolder)
{
  EXPECT_EQ(defaults::preferences_path(), home.config_home() + "/Kestrion/Preferences.plist");
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
  EXPECT_EQ(defaults::preferences_path(), home.path() + "/.config/Kestrion/Preferences.plist");
}

TEST_F(UserDefaults, ArgumentsWinOverTheFileWhichWinsOverRegistration)
{
  ASSERT_TRUE(plist::save(defaults::preferences_path(),
    plist::dictionary_t{ { "InFile", "file" }, { "InAll", "file" }, { "FileAndRegistered", "file" } },
    plist::plist_format_xml));
  defaults::register_defaults({ { "InAll", "registered" }, { "FileAndRegistered", "registered" }, { "Registered", "registered" } });
  char const* argv[] = { "kestrion", "-InAll", "argument", nullptr };
  defaults::set_arguments(3, argv);

  struct { char const* key; char const* expected; } const cases[] = {
    { "InAll", "argument" },
    { "FileAndRegistered", "file" },
    { "InFile", "file" },
    { "Registered", "registered" },
    { "Nowhere", "(none)" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(text_of(defaults::get(c.key)), c.expected) << c.key;
}

TEST_F(UserDefaults, CommandLineArguments)
{
  char const* argv[] = {
    "kestrion", "file.eml",
    "-Array", "(a, \"b c\")",
    "-Dictionary", "{ key = value; }",
    "-Unclosed", "(a, b",
    "-Negative", "-5",
    "--long-option", "x",
    "-", "lone",
    "-Dangling",
  };
  defaults::set_arguments(int(std::size(argv)), argv);

  struct { char const* key; char const* expected; } const cases[] = {
    { "Array", "( \"a\", \"b c\" )" },
    { "Dictionary", "{ key = \"value\"; }" },
    { "Unclosed", "(a, b" },
    { "Negative", "-5" },
    { "-long-option", "(none)" },
    { "long-option", "(none)" },
    { "", "(none)" },
    { "Dangling", "(none)" },
    { "file.eml", "(none)" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(text_of(defaults::get(c.key)), c.expected) << c.key;

  // A new command line replaces the whole argument domain.
  char const* other[] = { "kestrion", "-Other", "1" };
  defaults::set_arguments(3, other);
  EXPECT_FALSE(defaults::get("Array"));
  EXPECT_EQ(text_of(defaults::get("Other")), "1");
}

TEST_F(UserDefaults, Switches)
{
  defaults::register_defaults({
    { "True", true }, { "False", false },
    { "Seven", int32_t(7) }, { "Zero", int32_t(0) }, { "Large", uint64_t(1) << 40 },
    { "TextTrue", ":true" }, { "TextFalse", ":false" }, { "One", "1" }, { "TextZero", "0" },
    { "Yes", "YES" }, { "No", "NO" }, { "LowerNo", "no" }, { "FalseWord", "False" }, { "Empty", "" },
    { "Array", plist::array_t{ "x" } }, { "Dictionary", plist::dictionary_t{} }, { "Data", plist::data_t{ 1 } },
  });

  struct { char const* key; bool fallback; bool expected; } const cases[] = {
    { "True", false, true }, { "False", true, false },
    { "Seven", false, true }, { "Zero", true, false }, { "Large", false, true },
    { "TextTrue", false, true }, { "TextFalse", true, false }, { "One", false, true }, { "TextZero", true, false },
    { "Yes", false, true }, { "No", true, false }, { "LowerNo", true, false }, { "FalseWord", true, false },
    { "Empty", false, true },
    { "Array", false, false }, { "Array", true, true },
    { "Dictionary", true, true }, { "Data", true, true },
    { "Missing", false, false }, { "Missing", true, true },
  };
  for(auto const& c : cases)
    EXPECT_EQ(defaults::get_bool(c.key, c.fallback), c.expected) << c.key << " fallback " << c.fallback;

  char const* argv[] = { "kestrion", "-True", "NO", "-False", "YES" };
  defaults::set_arguments(5, argv);
  EXPECT_FALSE(defaults::get_bool("True", true));
  EXPECT_TRUE(defaults::get_bool("False", false));
}

TEST_F(UserDefaults, TypedAccessors)
{
  defaults::register_defaults({
    { "KsText", "value" },
    { "KsNumber", int32_t(5) },
    { "KsList", plist::array_t{ "a", "b" } },
    { "KsMap", plist::dictionary_t{ { "k", "v" } } },
  });

  {
    ks::test::stderr_capture_t capture;
    EXPECT_EQ(get_cf_preferences_string("KsText", "default"), "value");
    EXPECT_EQ(get_cf_preferences_string("KsMissing", "default"), "default");
    EXPECT_EQ(capture.text(), "");
  }
  {
    ks::test::stderr_capture_t capture;
    EXPECT_EQ(get_cf_preferences_string("KsNumber", "default"), "default");
    EXPECT_EQ(get_cf_preferences_string(cf::string_t("KsList"), "default"), "default");
    EXPECT_EQ(capture.text(), "Warning: KsNumber is not a string value.\nWarning: KsList is not a string value.\n");
  }

  EXPECT_EQ(get_cf_preferences_array("KsList"), (plist::array_t{ "a", "b" }));
  EXPECT_EQ(get_cf_preferences_dictionary(cf::string_t("KsMap")), (plist::dictionary_t{ { "k", "v" } }));

  // Anything else gives an empty collection.
  EXPECT_TRUE(get_cf_preferences_array("KsMap").empty());
  EXPECT_TRUE(get_cf_preferences_array("KsText").empty());
  EXPECT_TRUE(get_cf_preferences_array("KsMissing").empty());
  EXPECT_TRUE(get_cf_preferences_dictionary("KsList").empty());
  EXPECT_TRUE(get_cf_preferences_dictionary(cf::string_t()).empty());
  EXPECT_EQ(get_cf_preferences_string(cf::string_t(), "nil key"), "nil key");
}

TEST_F(UserDefaults, WritesReachTheFileAndSurviveARestart)
{
  defaults::register_defaults({ { "KsKept", "registered" } });
  ASSERT_TRUE(defaults::set("KsName", "Ada"));
  ASSERT_TRUE(defaults::set("KsCount", int32_t(3)));
  ASSERT_TRUE(defaults::set("KsKept", "written"));
  ASSERT_TRUE(defaults::remove("KsCount"));
  ASSERT_TRUE(defaults::remove("KsNeverThere"));
  ASSERT_TRUE(defaults::flush());

  plist::dictionary_t const expected = { { "KsName", "Ada" }, { "KsKept", "written" } };
  EXPECT_EQ(plist::load(defaults::preferences_path()), expected);

  std::ifstream file(defaults::preferences_path());
  std::string const head((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(head.rfind("<?xml", 0), 0u) << head;

  defaults::reset(); // as a new process sees it
  EXPECT_EQ(text_of(defaults::get("KsName")), "Ada");
  EXPECT_FALSE(defaults::get("KsCount"));

  // Removing from the file uncovers the registered value again.
  defaults::register_defaults({ { "KsKept", "registered" } });
  ASSERT_TRUE(defaults::remove("KsKept"));
  EXPECT_EQ(text_of(defaults::get("KsKept")), "registered");
}

namespace {

std::mutex synced_mutex;
std::vector<std::string> synced_folders;

void note_synced(std::string const& path)
{
  std::lock_guard<std::mutex> lock(synced_mutex);
  synced_folders.push_back(path);
}

} // namespace

// The first change a user makes creates the folder of the preferences: the
// folder's own name must reach the disk with the file, or a power loss right
// after would take the new file away with it.
TEST_F(UserDefaults, TheFirstWriteSyncsTheFoldersItMade)
{
  std::string const folder = home.config_home() + "/Kestrion";
  ASSERT_FALSE(std::filesystem::exists(folder));
  {
    std::lock_guard<std::mutex> lock(synced_mutex);
    synced_folders.clear();
  }
  auto const previous = vez::file::detail::set_sync_observer(&note_synced);
  defaults::set("KsValue", "first");
  bool const flushed = defaults::flush();
  vez::file::detail::set_sync_observer(previous);
  ASSERT_TRUE(flushed);
  ASSERT_TRUE(std::filesystem::exists(folder + "/Preferences.plist"));
  std::lock_guard<std::mutex> lock(synced_mutex);
  EXPECT_NE(std::find(synced_folders.begin(), synced_folders.end(), home.config_home()), synced_folders.end())
    << "the parent of the new folder";
}

TEST_F(UserDefaults, ChangesByOthersAreSeen)
{
  ASSERT_TRUE(defaults::set("KsValue", "first"));
  EXPECT_EQ(text_of(defaults::get("KsValue")), "first");
  ASSERT_TRUE(defaults::flush());

  // Another process replaces the file.
  ASSERT_TRUE(plist::save(defaults::preferences_path(), plist::dictionary_t{ { "KsValue", "second value" } }, plist::plist_format_xml));
  EXPECT_EQ(text_of(defaults::get("KsValue")), "second value");

  // A write starts from the file on disk, not from what this process read.
  ASSERT_TRUE(plist::save(defaults::preferences_path(), plist::dictionary_t{ { "KsValue", "third" }, { "KsOther", "x" } }, plist::plist_format_xml));
  ASSERT_TRUE(defaults::set("KsMine", "y"));
  ASSERT_TRUE(defaults::flush());
  EXPECT_EQ(plist::load(defaults::preferences_path()),
    (plist::dictionary_t{ { "KsValue", "third" }, { "KsOther", "x" }, { "KsMine", "y" } }));
}

// A batch reads the file once: another process's change shows after the
// (outermost) scope, this process's own writes at once.
TEST_F(UserDefaults, AReadScopeLooksAtTheFileOnce)
{
  ASSERT_TRUE(defaults::set("KsValue", "first"));
  ASSERT_TRUE(defaults::flush());
  {
    defaults::read_scope_t const outer;
    EXPECT_EQ(text_of(defaults::get("KsValue")), "first");
    ASSERT_TRUE(plist::save(defaults::preferences_path(), plist::dictionary_t{ { "KsValue", "other" } }, plist::plist_format_xml));
    {
      defaults::read_scope_t const inner;
      EXPECT_EQ(text_of(defaults::get("KsValue")), "first");
    }
    EXPECT_EQ(text_of(defaults::get("KsValue")), "first");
    ASSERT_TRUE(defaults::set("KsMine", "y"));
    ASSERT_TRUE(defaults::flush()); // the write re-read the file under its lock
    EXPECT_EQ(text_of(defaults::get("KsMine")), "y");
    EXPECT_EQ(text_of(defaults::get("KsValue")), "other");
    ASSERT_TRUE(plist::save(defaults::preferences_path(), plist::dictionary_t{ { "KsValue", "later" } }, plist::plist_format_xml));
    EXPECT_EQ(text_of(defaults::get("KsValue")), "other");
  }
  EXPECT_EQ(text_of(defaults::get("KsValue")), "later");
  EXPECT_EQ(text_of(defaults::get("KsMine")), "(none)");
}

TEST_F(UserDefaults, WritersInTwoProcessesLoseNothing)
{
  constexpr int rounds = 25;
  pid_t const child = ::fork();
  ASSERT_NE(child, -1);
  if(child == 0)
  {
    bool ok = true;
    for(int i = 0; i < rounds; ++i)
      ok = defaults::set("child." + std::to_string(i), int32_t(i)) && ok;
    ok = defaults::flush() && ok;
    ::_exit(ok ? 0 : 1);
  }
  for(int i = 0; i < rounds; ++i)
    EXPECT_TRUE(defaults::set("parent." + std::to_string(i), int32_t(i)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(defaults::flush());

  plist::dictionary_t const values = plist::load(defaults::preferences_path());
  EXPECT_EQ(values.size(), size_t(2 * rounds));
  for(int i = 0; i < rounds; ++i)
  {
    EXPECT_TRUE(values.count("child." + std::to_string(i))) << i;
    EXPECT_TRUE(values.count("parent." + std::to_string(i))) << i;
  }
}

TEST_F(UserDefaults, BrokenFileGivesEmptyDefaultsAndIsKeptAside)
{
  std::string const broken = "<?xml version=\"1.0\"?><plist><dict><key>KsA</key>";
  write_file(broken);
  defaults::register_defaults({ { "KsA", "registered" } });
  std::string const warning = "Warning: Ignoring the user defaults in '" + defaults::preferences_path()
    + "': the file is not a property-list dictionary.\n";
  auto const times = [](std::string const& text, std::string const& line) {
    std::size_t count = 0;
    for(std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
      ++count;
    return count;
  };
  {
    // Every reading of the one broken file in a run: look-ups, a
    // synchronize, and the write that reads it again under the lock before
    // it keeps it aside. The user hears of it once.
    ks::test::stderr_capture_t capture;
    EXPECT_EQ(text_of(defaults::get("KsA")), "registered");
    EXPECT_EQ(text_of(defaults::get("KsA")), "registered");
    EXPECT_FALSE(defaults::synchronize());
    ASSERT_TRUE(defaults::set("KsB", "new"));
    ASSERT_TRUE(defaults::flush());
    std::string const text = capture.text();
    EXPECT_EQ(times(text, warning), 1u) << text;
    EXPECT_EQ(times(text, "Warning: Kept the unreadable user defaults file as '" + defaults::preferences_path() + ".broken'.\n"), 1u)
      << text;
    EXPECT_EQ(times(text, "Warning: "), 2u) << text;
  }
  EXPECT_EQ(plist::load(defaults::preferences_path()), (plist::dictionary_t{ { "KsB", "new" } }));
  std::ifstream kept(defaults::preferences_path() + ".broken");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), broken);
  EXPECT_TRUE(defaults::synchronize());

  // Other unusable forms: an empty file, a property list that is no dictionary.
  for(std::string const& bytes : { std::string(), std::string("(a, b)"), std::string("\x01\x02garbage", 9) })
  {
    write_file(bytes);
    ks::test::stderr_capture_t capture;
    EXPECT_EQ(text_of(defaults::get("KsB")), "(none)");
    EXPECT_NE(capture.text().find("Warning: Ignoring the user defaults"), std::string::npos);
  }
}

TEST_F(UserDefaults, UnwritableFileReportsFailure)
{
  // A file where the folder should be: no write can succeed, whatever the
  // privileges of the test.
  std::string const folder = home.config_home() + "/Kestrion";
  std::ofstream(folder) << "in the way";

  ks::test::stderr_capture_t capture;
  EXPECT_TRUE(defaults::set("KsA", "x"));
  EXPECT_FALSE(defaults::flush());
  EXPECT_NE(capture.text().find("Error: Cannot save the user default 'KsA' to '" + defaults::preferences_path() + "'.\n"), std::string::npos)
    << capture.text();
  // What get() answers is what the file holds again.
  EXPECT_FALSE(defaults::get("KsA"));
}

namespace {

// Every change of the value get() answers for an observed key is heard once,
// whichever domain it came from; writes that change nothing and other keys
// are not heard, and a removed observer hears nothing more.
TEST_F(UserDefaults, PerKeyObserversHearEveryChangeOfTheirKeyOnly)
{
  std::vector<std::string> heard;
  auto const token = defaults::add_observer("KsWatched", [&](std::string const& key) {
    heard.push_back(key + "=" + text_of(defaults::get(key)));
    // Observers may write defaults: no lock is held while they run.
    defaults::set("KsWriteFromObserver", plist::any_t(int32_t(heard.size())));
  });

  defaults::register_defaults({ { "KsWatched", plist::any_t("registered") } });
  defaults::set("KsWatched", plist::any_t("written"));
  defaults::set("KsWatched", plist::any_t("written"));  // no change
  defaults::set("KsOther", plist::any_t("x"));           // another key
  defaults::register_defaults({ { "KsWatched", plist::any_t("hidden") } }); // the file still wins
  char const* argv[] = { "kestrion", "-KsWatched", "argument" };
  defaults::set_arguments(3, argv);

  // A change another process wrote is heard at the next synchronize().
  defaults::set_arguments(0, nullptr);
  ASSERT_TRUE(defaults::flush());
  {
    plist::dictionary_t file = plist::load(defaults::preferences_path());
    file["KsWatched"] = plist::any_t("other process");
    ASSERT_TRUE(plist::save(defaults::preferences_path(), file, plist::plist_format_xml));
  }
  defaults::synchronize();
  defaults::remove("KsWatched");

  defaults::remove_observer(token);
  defaults::set("KsWatched", plist::any_t("unheard"));

  EXPECT_EQ(heard, (std::vector<std::string>{
    "KsWatched=registered", "KsWatched=written", "KsWatched=argument", "KsWatched=written",
    "KsWatched=other process", "KsWatched=hidden" }));
}

TEST_F(UserDefaults, ObservationEndsWithItsScope)
{
  int calls = 0;
  {
    defaults::observation_t observation("KsScoped", [&](std::string const&) { ++calls; });
    defaults::set("KsScoped", plist::any_t(true));
  }
  defaults::set("KsScoped", plist::any_t(false));
  EXPECT_EQ(calls, 1);
}

// Holds the writer thread in its hook until released; every wait is bounded.
class writer_gate_t {
public:
  writer_gate_t()
  {
    defaults::set_write_hook_for_testing([this] {
      std::unique_lock<std::mutex> lock(_mutex);
      ++_entered;
      _changed.notify_all();
      _changed.wait_for(lock, std::chrono::seconds(20), [&] { return _open; });
    });
  }
  ~writer_gate_t()
  {
    open();
    defaults::flush();
    defaults::set_write_hook_for_testing(nullptr);
  }
  bool wait_for_writer(int entered)
  {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _entered >= entered; });
  }
  void open()
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _open = true;
    _changed.notify_all();
  }
  int entered()
  {
    std::lock_guard<std::mutex> guard(_mutex);
    return _entered;
  }

private:
  std::mutex _mutex;
  std::condition_variable _changed;
  int _entered = 0;
  bool _open = false;
};

// Writes and reads go on while the writer is stuck on the disk; the writes
// that pile up meanwhile reach the file in one replacement, latest values
// winning, and keys another process wrote meanwhile stay.
TEST_F(UserDefaults, WritesDoNotWaitForTheDiskAndCoalesce)
{
  writer_gate_t gate;
  ASSERT_TRUE(defaults::set("KsCount", int32_t(0)));
  ASSERT_TRUE(gate.wait_for_writer(1));

  auto writes = std::async(std::launch::async, [] {
    for(int32_t i = 1; i <= 50; ++i)
      defaults::set("KsCount", i);
    defaults::set("KsGone", "soon removed");
    defaults::remove("KsGone");
    defaults::set("KsName", "Ada");
    return std::make_pair(defaults::get("KsCount"), defaults::get("KsName"));
  });
  ASSERT_EQ(writes.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a write waited for the blocked writer";
  auto const [count, name] = writes.get();
  EXPECT_EQ(count, plist::any_t(int32_t(50)));
  EXPECT_EQ(text_of(name), "Ada");
  EXPECT_FALSE(defaults::get("KsGone"));
  EXPECT_FALSE(plist::load(defaults::preferences_path()).count("KsName")) << "written before the writer got to it";

  // Another process writes a key of its own while ours wait.
  ASSERT_TRUE(plist::save(defaults::preferences_path(), plist::dictionary_t{ { "KsTheirs", "kept" } }, plist::plist_format_xml));

  gate.open();
  ASSERT_TRUE(defaults::flush());
  EXPECT_EQ(plist::load(defaults::preferences_path()),
    (plist::dictionary_t{ { "KsTheirs", "kept" }, { "KsCount", int32_t(50) }, { "KsName", "Ada" } }));
  // The held replacement and one for everything that came meanwhile.
  EXPECT_EQ(gate.entered(), 2);
  EXPECT_EQ(text_of(defaults::get("KsTheirs")), "kept");
}

// A process that ends with exit() writes what it asked for first, even when
// the writer had not begun.
TEST_F(UserDefaults, ExitWritesWhatIsPending)
{
  constexpr int keys = 40;
  pid_t const child = ::fork();
  ASSERT_NE(child, -1);
  if(child == 0)
  {
    // Exit handlers run in reverse order of registration: this one opens the
    // gate before the one of the defaults waits for the writer.
    static writer_gate_t* gate = new writer_gate_t;
    std::atexit([] { gate->open(); });
    for(int i = 0; i < keys; ++i)
      defaults::set("exit." + std::to_string(i), int32_t(i));
    std::exit(plist::load(defaults::preferences_path()).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the file was written before the exit";
  defaults::reset();
  plist::dictionary_t const values = plist::load(defaults::preferences_path());
  EXPECT_EQ(values.size(), size_t(keys));
  for(int i = 0; i < keys; ++i)
    EXPECT_EQ(values.count("exit." + std::to_string(i)), 1u) << i;
}

} // namespace
