/*
 * Makes real changes in a scratch folder and checks which ones the file watching code reports, and
 * under which path. Reports arrive while the main loop turns, so a test makes a change, pumps the
 * loop until its recorder has seen the report, and then pumps a little longer to catch reports
 * that should not come. The fixture remembers the watches made through it and ends them after each
 * test. The last tests use the stream class and the fs_watch_t wrapper directly. Switches, limits
 * and stored defaults are shared by the whole process, so tests that change them also restore
 * them.
 */
#include <foundation/fs_event_stream.h>
#include <foundation/fs_folder_watch.h>
#include <foundation/fs_watch.h>
#include <foundation/user_defaults.h>

#include <platform/dispatch_queue.h>
#include <platform/main_loop.h>

#include <test_support/log_capture.h>
#include <test_support/stderr_capture.h>

#include "file_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace main_loop = vez::dispatch::main_loop;

namespace {

// One report: path is what changed, observed is the path that the watch was asked for. The
// defaulted comparison covers every field, so whole lists can be compared at once.
struct change_t {
  std::string path;
  std::string observed;
  bool recursive;
  friend bool operator==(change_t const&, change_t const&) = default;
};

// Lets a failed comparison print readable changes instead of raw bytes.
std::ostream& operator<<(std::ostream& out, change_t const& change)
{
  return out << "{" << change.path << ", " << change.observed << (change.recursive ? ", recursive}" : "}");
}

// Collects what a watch reports. Recorders are locals of the test body and are gone when TearDown
// runs, so their watches must end before the loop turns again.
struct recorder_t : fs::event_callback_t {
  std::vector<change_t> changes;
  std::vector<std::string> replays;
  bool off_main_thread = false;
  std::function<void()> on_change;

  void set_replaying_history(bool, std::string const& observed, fs::event_id_t) override
  {
    replays.push_back(observed);
  }

  void did_change(std::string const& path, std::string const& observed, fs::event_id_t, bool recursive) override
  {
    // Stays true once a single call came from another thread, so one check at the end covers every
    // report.
    off_main_thread = off_main_thread || !vez::dispatch::is_main_thread();
    changes.push_back(change_t{path, observed, recursive});
    if(on_change)
      on_change();
  }

  // Looks at the path alone; use changes itself where observed or recursive matter.
  bool saw(std::string const& path) const
  {
    return std::any_of(changes.begin(), changes.end(), [&](change_t const& change){ return change.path == path; });
  }

  // A set, because the same folder may be reported several times for one step, and how often is
  // not checked there.
  std::set<std::string> paths() const
  {
    std::set<std::string> result;
    for(change_t const& change : changes)
      result.insert(change.path);
    return result;
  }
};

// Reports are compared with paths built from the root, so links in the scratch path must be
// resolved first. If that fails the path is used as given. The buffer from realpath belongs to the
// caller, and freeing null does nothing.
std::string real_path(std::string const& path)
{
  char* real = realpath(path.c_str(), nullptr);
  std::string result = real ? real : path;
  std::free(real);
  return result;
}

// Returns as soon as the condition holds and gives up after three seconds, so the long limit costs
// time only when a test fails.
bool wait_for(std::function<bool()> const& done)
{
  return main_loop::pump_until(done, 3s);
}

// Turns the loop for a while so that events which should not come have had
// their chance.
void settle(std::chrono::milliseconds duration = 150ms)
{
  // The condition is never true, so the full duration passes.
  main_loop::pump_until([]{ return false; }, duration);
}

// Creates every folder on the way: for /t/a/b it makes /t, then /t/a, then /t/a/b. Results are
// ignored because the upper folders usually exist already, and starting at 1 skips the leading
// slash.
void make_folders(std::string const& path)
{
  std::string partial;
  for(size_t pos = 1; pos <= path.size(); ++pos) {
    if(pos == path.size() || path[pos] == '/') {
      partial = path.substr(0, pos);
      mkdir(partial.c_str(), 0755);
    }
  }
}

class FileWatch : public testing::Test {
protected:
  void SetUp() override
  {
    // Lets work left over from an earlier test run before this one starts.
    main_loop::run_ready();
    root = real_path(scratch.path);
  }

  void TearDown() override
  {
    // Watches end first and the loop runs after that, so no report can reach a recorder that no
    // longer exists.
    for(auto const& [path, callback] : watched)
      fs::unwatch(path, callback);
    main_loop::run_ready();
  }

  // Also notes the watch for TearDown. Latency is in seconds, and the default of 20 ms keeps the
  // tests quick.
  void watch(std::string const& path, recorder_t& recorder, double latency = 0.02, fs::event_id_t id = fs::event_id_since_now)
  {
    fs::watch(path, &recorder, id, latency);
    watched.emplace_back(path, &recorder);
  }

  void unwatch(std::string const& path, recorder_t& recorder)
  {
    fs::unwatch(path, &recorder);
    // Without this TearDown would end the watch a second time, which logs an error.
    std::erase(watched, std::pair<std::string, fs::event_callback_t*>(path, &recorder));
  }

  std::string at(std::string const& relative) const { return root + "/" + relative; }

  ks::test::scratch_t scratch;
  std::string root;
  // The callbacks are not owned; they serve only to identify the watch to remove.
  std::vector<std::pair<std::string, fs::event_callback_t*>> watched;
};

struct step_t {
  char const* what;
  // An ASSERT in here leaves just this function, so run_steps goes on and still compares the
  // reports.
  std::function<void()> act;
  std::set<std::string> expected; // empty: nothing may be reported
};

// Runs each step and compares what was reported for it.
void run_steps(recorder_t& recorder, std::vector<step_t> const& steps)
{
  for(step_t const& step : steps) {
    SCOPED_TRACE(step.what);
    // Forgets the reports of the step before, which is why only those of the last step are left
    // when run_steps returns.
    recorder.changes.clear();
    step.act();
    if(!step.expected.empty()) {
      // Waits for every expected path. Others may arrive as well, which the exact comparison below
      // turns into a failure.
      EXPECT_TRUE(wait_for([&]{ return std::all_of(step.expected.begin(), step.expected.end(), [&](std::string const& path){ return recorder.saw(path); }); }));
    }
    // When nothing is expected there is nothing to wait for, so more time is allowed for a wrong
    // report to show up. In the other case 40 ms is twice the default latency.
    settle(step.expected.empty() ? 150ms : 40ms);
    EXPECT_EQ(step.expected, recorder.paths());
  }
}

} // namespace

TEST_F(FileWatch, FolderTreeReportsTheFolderOfEachChangeIncludingNewFolders)
{
  recorder_t recorder;
  watch(root, recorder);

  // A folder is reported when an entry in it changes: creating or deleting sub reports the root,
  // and a move between two folders reports both. The steps build on one another, so their order
  // matters.
  run_steps(recorder, {
    {"create a file", [&]{ ks::test::write_file(at("a.txt"), "a"); }, {root}},
    {"create a folder", [&]{ ASSERT_EQ(0, mkdir(at("sub").c_str(), 0755)); }, {root}},
    {"create a file in the new folder", [&]{ ks::test::write_file(at("sub/b.txt"), "b"); }, {at("sub")}},
    {"rename in the subfolder", [&]{ ASSERT_EQ(0, rename(at("sub/b.txt").c_str(), at("sub/c.txt").c_str())); }, {at("sub")}},
    {"change attributes", [&]{ ASSERT_EQ(0, chmod(at("sub/c.txt").c_str(), 0600)); }, {at("sub")}},
    {"move a file between folders", [&]{ ASSERT_EQ(0, rename(at("sub/c.txt").c_str(), at("c.txt").c_str())); }, {root, at("sub")}},
    {"delete the folder", [&]{ ASSERT_EQ(0, rmdir(at("sub").c_str())); }, {root}},
    {"delete a file", [&]{ ASSERT_EQ(0, unlink(at("a.txt").c_str())); }, {root}},
  });
  // Only the reports of the last step remain at this point.
  for(change_t const& change : recorder.changes)
    EXPECT_EQ(root, change.observed);
  EXPECT_FALSE(recorder.off_main_thread);
}

TEST_F(FileWatch, FoldersFilledBeforeTheirWatchExistsAreReported)
{
  recorder_t recorder;
  watch(root, recorder);

  // Created in one go, before the loop could add watches for the new folders:
  // the listing after each new watch finds what the events missed.
  make_folders(at("a/b/c"));
  ks::test::write_file(at("a/b/c/f.txt"), "f");
  EXPECT_TRUE(wait_for([&]{ return recorder.saw(at("a/b/c")); }));
  settle(40ms);
  // Every level is reported, not just the one with the file, because each folder gained an entry.
  EXPECT_EQ((std::set<std::string>{root, at("a"), at("a/b"), at("a/b/c")}), recorder.paths());

  // The first report may have come from listing the folder; this second file shows that the folder
  // is now really being watched.
  recorder.changes.clear();
  ks::test::write_file(at("a/b/c/g.txt"), "g");
  EXPECT_TRUE(wait_for([&]{ return recorder.saw(at("a/b/c")); }));
}

TEST_F(FileWatch, WatchingAFileReportsOnlyChangesOfThatFile)
{
  std::string const file = at("watched.txt");
  ks::test::write_file(file, "one");
  make_folders(at("deeper"));
  recorder_t recorder;
  watch(file, recorder);

  // The watch follows the name, not the file behind it: it goes on after the file is deleted and
  // reports its return. Siblings and deeper files stay silent although they lie in or below the
  // same folder.
  run_steps(recorder, {
    {"a sibling changes", [&]{ ks::test::write_file(at("other.txt"), "x"); }, {}},
    {"a file in a subfolder changes", [&]{ ks::test::write_file(at("deeper/x.txt"), "x"); }, {}},
    {"mode changes", [&]{ ASSERT_EQ(0, chmod(file.c_str(), 0600)); }, {file}},
    {"content changes", [&]{ ks::test::write_file(file, "two, and longer"); }, {file}},
    {"deleted", [&]{ ASSERT_EQ(0, unlink(file.c_str())); }, {file}},
    {"created again", [&]{ ks::test::write_file(file, "three"); }, {file}},
  });
  for(change_t const& change : recorder.changes)
    EXPECT_EQ((change_t{file, file, false}), change);
}

// A requested file is reported as soon as it appears. For a requested folder the appearance itself
// is not reported, only what happens inside it afterwards. Folders created on the way to the
// target stay silent too.
TEST_F(FileWatch, PathsThatDoNotExistYetAreReportedOnceTheyExist)
{
  struct case_t {
    char const* what;
    std::string requested;
    std::vector<step_t> steps;
  };
  std::string const file = at("later/deeper/file.txt");
  std::string const folder = at("b");
  std::vector<case_t> const cases = {
    {"a file below missing folders", file, {
      {"unrelated folders appear", [&]{ make_folders(at("elsewhere/x")); ks::test::write_file(at("elsewhere/x/f"), "f"); }, {}},
      {"its folders appear", [&]{ make_folders(at("later/deeper")); }, {}},
      {"the file appears", [&]{ ks::test::write_file(file, "here"); }, {file}},
      {"the file changes", [&]{ ASSERT_EQ(0, chmod(file.c_str(), 0600)); }, {file}},
    }},
    {"a folder", folder, {
      // A sibling whose name merely starts with the same bytes is another folder.
      {"a sibling with a longer name fills", [&]{ make_folders(at("bc")); ks::test::write_file(at("bc/f"), "f"); }, {}},
      {"the folder appears", [&]{ make_folders(folder); }, {}},
      {"something is made inside", [&]{ ks::test::write_file(folder + "/f", "f"); }, {folder}},
    }},
  };
  for(case_t const& test : cases) {
    SCOPED_TRACE(test.what);
    recorder_t recorder;
    watch(test.requested, recorder);
    run_steps(recorder, test.steps);
    for(change_t const& change : recorder.changes)
      EXPECT_EQ(test.requested, change.observed);
    // The recorder is destroyed at the end of this round while the next round turns the loop, so
    // its watch cannot be left to TearDown.
    unwatch(test.requested, recorder);
  }
}

TEST_F(FileWatch, PathsThroughLinksAreReportedUnderTheRequestedPath)
{
  make_folders(at("real/sub"));
  ks::test::write_file(at("real/file.txt"), "x");
  ASSERT_EQ(0, symlink(at("real").c_str(), at("folder-link").c_str()));
  ASSERT_EQ(0, symlink(at("real/file.txt").c_str(), at("file-link").c_str()));

  // Four watches that pass through a link in different ways: the link itself, a folder below it, a
  // link to a file, and a file whose folder does not exist yet.
  recorder_t folder_recorder, below_recorder, file_recorder, later_recorder;
  watch(at("folder-link"), folder_recorder);
  watch(at("folder-link/sub"), below_recorder);
  watch(at("file-link"), file_recorder);
  watch(at("folder-link/new/later.txt"), later_recorder);

  ks::test::write_file(at("real/sub/new.txt"), "n");
  EXPECT_TRUE(wait_for([&]{ return folder_recorder.saw(at("folder-link/sub")) && below_recorder.saw(at("folder-link/sub")); }));
  // One write is reported once to each watch, under the linked path and not the real one. Only
  // observed differs, as it names the path each watch asked for.
  EXPECT_EQ((std::vector<change_t>{{at("folder-link/sub"), at("folder-link"), false}}), folder_recorder.changes);
  EXPECT_EQ((std::vector<change_t>{{at("folder-link/sub"), at("folder-link/sub"), false}}), below_recorder.changes);

  ASSERT_EQ(0, chmod(at("real/file.txt").c_str(), 0600));
  EXPECT_TRUE(wait_for([&]{ return file_recorder.saw(at("file-link")); }));
  // at throws when the list is empty, so a wait that timed out gives a clean test failure here.
  EXPECT_EQ((change_t{at("file-link"), at("file-link"), false}), file_recorder.changes.at(0));

  make_folders(at("real/new"));
  ks::test::write_file(at("real/new/later.txt"), "l");
  EXPECT_TRUE(wait_for([&]{ return later_recorder.saw(at("folder-link/new/later.txt")); }));
  EXPECT_EQ((change_t{at("folder-link/new/later.txt"), at("folder-link/new/later.txt"), false}), later_recorder.changes.at(0));
}

TEST_F(FileWatch, EventsWithinTheLatencyComeAsOneBatchPerFolder)
{
  recorder_t recorder;
  watch(root, recorder, 0.3);

  for(int i = 0; i < 20; ++i)
    ks::test::write_file(at("file" + std::to_string(i)), "x");
  // The clock starts after the writes, while the latency may already run from the first of them.
  // The lower bound is therefore 250 ms rather than the full 300.
  auto const start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for([&]{ return !recorder.changes.empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // Leaves time for a second batch, which would make the comparison below fail.
  settle(100ms);
  EXPECT_EQ((std::vector<change_t>{{root, root, false}}), recorder.changes);
}

TEST_F(FileWatch, QueueOverflowAsksForARecursiveScanAndKeepsNewFoldersWatched)
{
  std::string const p = at("p"), q = at("q");
  ks::test::write_file(p, "p");
  ks::test::write_file(q, "q");
  recorder_t recorder;
  watch(root, recorder);

  // Alternating files, because the kernel merges an event into an identical
  // one just before it; more events than the kernel queues by default
  // (16384), with the loop not turning to read them.
  constexpr int flood = 40000;
  for(int i = 0; i < flood; ++i) {
    // Each file changes its mode on every second turn of its own: q gets 0644 at 0, 0600 at 2 and
    // 0644 at 4, and p follows one step behind. Neighbouring events thus always name different
    // files.
    ASSERT_EQ(0, chmod((i % 2 ? p : q).c_str(), (i / 2) % 2 ? 0600 : 0644));
    // At event 39900 the queue has long been full, so the new folder can only be found by looking
    // at the tree again.
    if(i == flood - 100) {
      ASSERT_EQ(0, mkdir(at("late").c_str(), 0755)); // its event is lost
    }
  }
  EXPECT_TRUE(wait_for([&]{
    return std::find(recorder.changes.begin(), recorder.changes.end(), change_t{root, root, true}) != recorder.changes.end();
  }));

  recorder.changes.clear();
  // A report for this file shows that the lost folder got its watch after the overflow.
  ks::test::write_file(at("late/f"), "f");
  EXPECT_TRUE(wait_for([&]{ return recorder.saw(at("late")); }));
}

TEST_F(FileWatch, UnwatchEndsOnlyThatWatch)
{
  recorder_t kept, dropped;
  // Two callbacks on the same path are two separate watches.
  watch(root, kept);
  watch(root, dropped);
  ks::test::write_file(at("one"), "1");
  EXPECT_TRUE(wait_for([&]{ return kept.saw(root) && dropped.saw(root); }));

  unwatch(root, dropped);
  kept.changes.clear();
  dropped.changes.clear();
  ks::test::write_file(at("two"), "2");
  EXPECT_TRUE(wait_for([&]{ return kept.saw(root); }));
  // Once kept has its report, this gives a wrong one for dropped the time to arrive.
  settle(60ms);
  EXPECT_TRUE(dropped.changes.empty());

  ks::test::log_capture_t log;
  // Both calls go to fs directly, because neither watch exists any more or ever did. Each must log
  // one error and do nothing else.
  fs::unwatch(root, &dropped);
  fs::unwatch(at("never"), &kept);
  EXPECT_EQ((std::vector<std::string>{"Not watching ‘" + root + "’", "Not watching ‘" + at("never") + "’"}), log.errors());
}

TEST_F(FileWatch, UnwatchingFromTheCallbackStopsTheRestOfTheBatch)
{
  // Unwatches and deletes itself at its first change; ASan catches any later call.
  struct self_deleting_t : fs::event_callback_t {
    std::string root;
    int* calls;
    void did_change(std::string const&, std::string const&, fs::event_id_t, bool) override
    {
      // The count lives outside the object, so the test can read it after the object is gone.
      // Deleting must remain the last statement, as no member may be touched after it.
      ++*calls;
      fs::unwatch(root, this);
      delete this;
    }
  };
  // Made before the watch starts, so that their creation is not among the reported changes.
  make_folders(at("s1"));
  make_folders(at("s2"));
  int calls = 0;
  auto* callback = new self_deleting_t;
  callback->root = root;
  callback->calls = &calls;
  // Not registered with the fixture: the callback removes its own watch, and TearDown would be
  // left with a pointer to a deleted object. The latency of 0.1 seconds puts both writes below
  // into one batch.
  fs::watch(root, callback, fs::event_id_since_now, 0.1);

  ks::test::write_file(at("s1/f"), "f");
  ks::test::write_file(at("s2/f"), "f");
  EXPECT_TRUE(wait_for([&]{ return calls > 0; }));
  settle(60ms);
  // Two folders changed, but the second report must be dropped once the first has ended the watch.
  EXPECT_EQ(1, calls);
}

TEST_F(FileWatch, PastEventIdAsksOnceForAFullScanInsteadOfReplaying)
{
  recorder_t past, now;
  watch(root, past, 0.02, 12345);
  // Told before watch returns, as a replay would have been.
  EXPECT_EQ((std::vector<change_t>{{root, root, true}}), past.changes);

  watch(root, now);
  settle(60ms);
  // A watch that starts from now has no past to cover and must report nothing by itself.
  EXPECT_TRUE(now.changes.empty());
  EXPECT_TRUE(past.replays.empty());
  EXPECT_TRUE(now.replays.empty());
}

TEST_F(FileWatch, WatchesMadeOnOtherThreadsReportOnTheMainThread)
{
  recorder_t recorder;
  // Joined at once, so the watch exists before the file is written and no other thread is running
  // when the list of watches is changed.
  std::thread([&]{ fs::watch(root, &recorder, fs::event_id_since_now, 0.02); }).join();
  // Added by hand because the watch did not go through the fixture, yet TearDown has to end it.
  watched.emplace_back(root, &recorder);

  ks::test::write_file(at("f"), "f");
  EXPECT_TRUE(wait_for([&]{ return recorder.saw(root); }));
  EXPECT_FALSE(recorder.off_main_thread);
}

TEST_F(FileWatch, MovedAndRecreatedFoldersAreFollowedByName)
{
  make_folders(at("a/inner"));
  make_folders(at("w"));
  recorder_t tree, single;
  watch(root, tree);
  watch(at("w"), single);

  // The watch on the whole tree must learn the new name for the folder and for those below it: the
  // later write is reported as b/inner and nothing is reported under a.
  ASSERT_EQ(0, rename(at("a").c_str(), at("b").c_str()));
  EXPECT_TRUE(wait_for([&]{ return tree.saw(root); }));
  tree.changes.clear();
  ks::test::write_file(at("b/inner/f"), "f");
  EXPECT_TRUE(wait_for([&]{ return tree.saw(at("b/inner")); }));
  settle(40ms);
  EXPECT_EQ((std::set<std::string>{at("b/inner")}), tree.paths());

  // The watched folder itself goes away and comes back.
  ASSERT_EQ(0, rmdir(at("w").c_str()));
  // Gives the loop time to notice that the folder is gone before it comes back, so that both
  // halves are tested.
  settle(60ms);
  ASSERT_EQ(0, mkdir(at("w").c_str(), 0755));
  settle(60ms);
  ks::test::write_file(at("w/f"), "f");
  EXPECT_TRUE(wait_for([&]{ return single.saw(at("w")); }));

  // Renamed away: what happens under the old inode is no longer reported.
  ASSERT_EQ(0, rename(at("w").c_str(), at("w-old").c_str()));
  // The rename may itself be reported. Waiting and then clearing makes sure that only the write
  // below can fill the list.
  settle(60ms);
  single.changes.clear();
  ks::test::write_file(at("w-old/g"), "g");
  settle();
  EXPECT_TRUE(single.changes.empty());
}

TEST_F(FileWatch, SwitchesSilenceOrTraceWatches)
{
  // The destructor restores the switches however the test body is left. Defaults go back first,
  // since the switches depend on them.
  struct reset_t {
    ~reset_t()
    {
      vez::defaults::reset();
      fs::reset_switches();
    }
  } reset;

  char const* disable[] = {"test", "-KsDisableBundleWatching", "1"};
  vez::defaults::set_arguments(3, disable);
  // Needed after each change of the arguments for the watching code to take up the new switch.
  fs::reset_switches();
  recorder_t silent;
  // Passes a past event id, which would normally cause an immediate recursive report; the switch
  // must silence that as well.
  watch(root, silent, 0.02, 7);
  ks::test::write_file(at("f"), "f");
  settle();
  EXPECT_TRUE(silent.changes.empty());
  unwatch(root, silent);

  char const* debug[] = {"test", "-KsDebugFileWatch", "YES"};
  vez::defaults::set_arguments(3, debug);
  fs::reset_switches();
  recorder_t traced;
  std::string trace;
  {
    ks::test::stderr_capture_t capture;
    // The latency appears as 0.050000 in the trace. The large number there is 2^64 - 1, the id the
    // fixture passes when a watch starts from now.
    watch(root, traced, 0.05);
    ks::test::write_file(at("g"), "g");
    EXPECT_TRUE(wait_for([&]{ return traced.saw(root); }));
    // Read while the capture still exists.
    trace = capture.text();
  }
  EXPECT_EQ("watch (18446744073709551615, 0.050000): " + root + "\n"
            " done: " + root + "\n"
            "callback (1 events)\n"
            " path: " + root + "\n", trace);
}

TEST_F(FileWatch, TooManyFoldersAreReportedAndTheRestStillWatched)
{
  // The root with its three subfolders makes four folders, which is more than the two allowed
  // here.
  std::size_t const previous = fs::set_max_folders_per_stream(2);
  for(char const* name : {"a", "b", "c"})
    make_folders(at(name));
  recorder_t recorder;
  {
    ks::test::log_capture_t log;
    watch(root, recorder);
    EXPECT_EQ((std::vector<std::string>{"Not watching all folders below ‘" + root + "’: more than 2 folders"}), log.errors());
  }
  // Restored right after the watch is made, with no ASSERT before it that could leave the test
  // early.
  fs::set_max_folders_per_stream(previous);

  // The root was within the limit, so changes directly in it must still be reported.
  ks::test::write_file(at("f"), "f");
  EXPECT_TRUE(wait_for([&]{ return recorder.saw(root); }));
}

TEST_F(FileWatch, StreamsNarrowedToATargetWatchOnlyTheWayThere)
{
  // Asks only for what concerns one file that does not exist yet. The callback does nothing,
  // because the test looks at the watched folders and not at the events.
  auto stream = fs::event_stream_t::create(root, at("a/b/file.txt"), 0.0, [](std::vector<fs::stream_event_t> const&){});
  ASSERT_NE(nullptr, stream);
  ASSERT_TRUE(stream->start());
  // Of the way to the file only the root exists at this point.
  EXPECT_EQ((std::vector<std::string>{root}), stream->watched_folders());

  make_folders(at("a/b/c"));
  make_folders(at("x/y"));
  EXPECT_TRUE(wait_for([&]{ return stream->watched_folders().size() == 3; }));
  settle(40ms);
  // The folder c lies beside the target file and x leads elsewhere, so neither is watched. The
  // short wait before this would let a wrongly added one show up.
  EXPECT_EQ((std::vector<std::string>{root, at("a"), at("a/b")}), stream->watched_folders());

  ASSERT_EQ(0, rename(at("a").c_str(), at("gone").c_str()));
  // Moving a away takes b with it, so both watches must be dropped, leaving the root to wait for a
  // new a.
  EXPECT_TRUE(wait_for([&]{ return stream->watched_folders().size() == 1; }));
  EXPECT_EQ((std::vector<std::string>{root}), stream->watched_folders());
}

// fs_watch_t

namespace {

// Receives the calls of fs_watch_t, which takes a plain function and an untyped pointer. The
// pointer leads back to this object, so it has to outlive the watcher.
struct folder_changes_t {
  std::vector<change_t> changes;
  std::shared_ptr<fs_watch_t> holder; // cleared from the callback in one test
  bool release_in_callback = false;

  static void callback(void* user_data, std::string const& path, bool recursive)
  {
    auto* self = static_cast<folder_changes_t*>(user_data);
    // This callback is not told the observed path, so that field stays empty and the expected
    // changes leave it empty too.
    self->changes.push_back(change_t{path, "", recursive});
    // Drops what may be the last reference, destroying the watcher while it is still calling this
    // function. The change is stored before that.
    if(self->release_in_callback)
      self->holder.reset();
  }
};

} // namespace

TEST_F(FileWatch, FolderWatcherCallsItsFunctionForEveryChangedFolder)
{
  make_folders(at("sub"));
  ASSERT_EQ(0, symlink(root.c_str(), (root + "-link").c_str()));
  // The link lies next to the scratch folder and not inside it, so it is removed here. It is
  // declared before the watcher and therefore deleted after the watcher has stopped.
  struct unlink_t { std::string path; ~unlink_t() { unlink(path.c_str()); } } link{root + "-link"};

  folder_changes_t seen;
  fs_watch_t watcher;
  // Started through the link, so the change below must be reported with the link's path.
  watcher.init(root + "-link", &seen, &folder_changes_t::callback);
  ks::test::write_file(at("sub/f"), "f");
  EXPECT_TRUE(wait_for([&]{ return !seen.changes.empty(); }));
  EXPECT_EQ((std::vector<change_t>{{root + "-link/sub", "", false}}), seen.changes);
  EXPECT_GT(watcher.last_event_id(), 0u);
}

TEST_F(FileWatch, FolderWatcherReleasedFromItsCallbackStopsSafely)
{
  make_folders(at("s1"));
  make_folders(at("s2"));
  folder_changes_t seen;
  // The holder has the only reference, so resetting it in the callback really destroys the
  // watcher.
  seen.holder = std::make_shared<fs_watch_t>();
  seen.release_in_callback = true;
  seen.holder->init(root, &seen, &folder_changes_t::callback);

  ks::test::write_file(at("s1/f"), "f");
  ks::test::write_file(at("s2/f"), "f");
  EXPECT_TRUE(wait_for([&]{ return seen.holder == nullptr; }));
  settle(60ms);
  // The change in the second folder must not be delivered after the watcher is gone.
  EXPECT_EQ(1u, seen.changes.size());
}

TEST_F(FileWatch, FolderWatcherThatRemembersScansWhatItCannotReplay)
{
  // Clears settings left by other tests; the first watcher must find no stored event id.
  vez::defaults::reset();
  folder_changes_t first_seen, second_seen;
  fs::event_id_t stored = 0;
  {
    ks::test::stderr_capture_t capture;
    // With true the watcher stores its last event id when it is destroyed. Finding none at the
    // start, it warns and asks for a scan of everything.
    fs_watch_t watcher(true);
    watcher.init(root, &first_seen, &folder_changes_t::callback);
    EXPECT_EQ("Warning: Maildirs might contain messages which are not indexed. Rescanning...\n", capture.text());
    // Read before the scope ends, to compare it with the value that the destructor stores.
    stored = watcher.last_event_id();
  }
  EXPECT_EQ((std::vector<change_t>{{root, "", true}}), first_seen.changes);
  uint64_t value = 0;
  auto const saved = vez::defaults::get("latestFSEventID");
  ASSERT_TRUE(saved && plist::convert_to(*saved, value));
  EXPECT_EQ(stored, value);

  {
    ks::test::stderr_capture_t capture;
    fs_watch_t watcher(true);
    watcher.init(root, &second_seen, &folder_changes_t::callback);
    // The stored id prevents the warning, but a full scan is still requested, as the single
    // recursive change below shows.
    EXPECT_EQ("", capture.text());
    // The id is taken out of the defaults while a watcher runs and comes back when that watcher
    // ends.
    EXPECT_FALSE(vez::defaults::get("latestFSEventID").has_value());
  }
  EXPECT_EQ((std::vector<change_t>{{root, "", true}}), second_seen.changes);

  // A watcher that does not remember leaves the key alone.
  {
    fs_watch_t watcher;
    watcher.init(root, &second_seen, &folder_changes_t::callback);
  }
  // Still the id stored by the second watcher: the last one neither removed it at its start nor
  // needed it.
  EXPECT_TRUE(vez::defaults::get("latestFSEventID").has_value());
  // Removed so that a later test does not start with an id from this one.
  vez::defaults::remove("latestFSEventID");
  vez::defaults::reset();
}
