#include <accounts/imap_sent_uploads.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/process_spawn.h>
#include <test_support/file_size_limit.h>
#include <test_support/stderr_capture.h>
#include <test_support/test_data.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks {
namespace {

class sent_uploads : public testing::Test {
protected:
  void SetUp() override
  {
    char pattern[] = "/tmp/ks-sent-uploads-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    _folder = pattern;
    file = _folder + "/Account/Uploads Sent.txt";
  }
  void TearDown() override { path::remove(_folder); }

  std::string file;

private:
  std::string _folder;
};

TEST_F(sent_uploads, the_record_is_on_the_disk_before_the_upload_and_settles_only_at_a_start)
{
  {
    sent_uploads_t record(file);
    EXPECT_FALSE(record.contains(7));
    ASSERT_TRUE(record.record({ 7, 9 }, nullptr).wait());
  }
  EXPECT_EQ(path::content(file), "7\n9\n");

  // Started again: what was sent before is known. An answer learnt in this
  // run stops the search for that message, but it stays in the file: the
  // store that keeps its UID may never be saved.
  sent_uploads_t again(file);
  EXPECT_TRUE(again.contains(7));
  EXPECT_TRUE(again.contains(9));
  EXPECT_FALSE(again.contains(8));
  ASSERT_TRUE(again.record({ 12 }, [](std::int32_t id) { return id == 7; }).wait());
  EXPECT_EQ(path::content(file), "7\n9\n12\n");
  EXPECT_FALSE(again.contains(7));
  EXPECT_EQ(again.ids(), (std::set<std::int32_t>{ 7, 9, 12 }));
  // Sent again in the same run: its new answer is open.
  ASSERT_TRUE(again.record({ 7 }, nullptr).wait());
  EXPECT_TRUE(again.contains(7));

  // The next start settles what the store it opened holds.
  sent_uploads_t third(file);
  ASSERT_TRUE(third.settle([](std::int32_t id) { return id != 9; }).wait());
  EXPECT_EQ(path::content(file), "9\n");
  EXPECT_TRUE(third.contains(9));
  EXPECT_FALSE(third.contains(12));
}

// A record that cannot be written (no folder for it, no room) says so to
// the upload waiting on it, which then does not go; the same wait, tried
// again once it can be written, puts it on the disk. A write that stopped
// in the middle of a line is cut off first: the lines are whole after it.
TEST_F(sent_uploads, a_failed_write_is_reported_and_tried_again_by_the_next_wait)
{
  std::string const account = file.substr(0, file.rfind('/'));
  ASSERT_TRUE(path::set_content(account, std::string("not a folder")));
  sent_uploads_t record(file);
  {
    test::stderr_capture_t const capture;
    sent_uploads_t::durable_t const first = record.record({ 7, 9 }, nullptr);
    EXPECT_FALSE(first.wait());
    EXPECT_THAT(capture.text(), testing::HasSubstr("Error: The record of sent uploads could not be written"));
    ASSERT_TRUE(path::remove(account));
    EXPECT_TRUE(first.wait());
    EXPECT_EQ(path::content(file), "7\n9\n");
  }

  // A file size limit stands for a disk that fills up in the middle of the
  // append: two bytes of "123456\n8\n" go, then the write fails (the limit
  // holds for the captured stderr too, hence no look at its text).
  std::optional<test::file_size_limit_t> full(std::in_place, 6);
  test::stderr_capture_t const capture;
  sent_uploads_t::durable_t const second = record.record({ 123456, 8 }, nullptr);
  bool const written = second.wait();
  full.reset();
  EXPECT_FALSE(written);
  EXPECT_TRUE(second.wait());
  EXPECT_TRUE(record.record({ 10 }, nullptr).wait());
  // Not "7\n9\n12123456\n...": the two bytes were cut off before.
  EXPECT_EQ(path::content(file), "7\n9\n123456\n8\n10\n");
  sent_uploads_t reread(file);
  EXPECT_THAT(reread.ids(), testing::ElementsAre(7, 8, 9, 10, 123456));
}

// Uploading 100,000 messages a batch at a time, asking about every id of
// the record at each batch made the batches' cost grow with all that went
// before: only ids whose answer is still open are asked about.
TEST_F(sent_uploads, each_batch_asks_only_about_the_answers_still_open)
{
  sent_uploads_t record(file);
  std::set<std::int32_t> answered;
  std::vector<std::int32_t> asked;
  auto settled = [&](std::int32_t id) {
    asked.push_back(id);
    return answered.contains(id);
  };
  for(std::int32_t batch = 0; batch < 50; ++batch)
  {
    std::vector<std::int32_t> ids;
    for(std::int32_t i = 1; i <= 20; ++i)
      ids.push_back(batch * 20 + i);
    asked.clear();
    ASSERT_TRUE(record.record(ids, settled).wait());
    // The batch before is in flight; every earlier one was answered.
    EXPECT_LE(asked.size(), 20u) << "batch " << batch;
    answered.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(record.ids().size(), 1000u) << "all stay in the record";
  EXPECT_FALSE(record.contains(961)) << "answered before the last batch";
  EXPECT_TRUE(record.contains(1000)) << "the last batch is still open";
  // Sent again: asked about again.
  ASSERT_TRUE(record.record({ 5 }, settled).wait());
  EXPECT_TRUE(record.contains(5));
}

// An answer heard closes the upload at once; a message that leaves its
// destination while the answer is open withdraws the upload (a copy it made
// is a stray), one already answered does not, and sent again it is an
// upload like any other.
TEST_F(sent_uploads, an_answer_closes_an_upload_and_only_an_open_one_is_withdrawn)
{
  sent_uploads_t record(file);
  ASSERT_TRUE(record.record({ 3, 4 }, nullptr).wait());
  record.answered(3);
  EXPECT_FALSE(record.contains(3));
  EXPECT_TRUE(record.contains(4));
  record.withdraw(3);
  record.withdraw(4);
  EXPECT_FALSE(record.withdrawn(3)) << "its copy is known";
  EXPECT_TRUE(record.withdrawn(4));
  // Settled meanwhile by its old place's UID: still withdrawn.
  ASSERT_TRUE(record.record({ 8 }, [](std::int32_t id) { return id == 4; }).wait());
  EXPECT_FALSE(record.contains(4));
  EXPECT_TRUE(record.withdrawn(4));
  ASSERT_TRUE(record.record({ 4 }, nullptr).wait());
  EXPECT_TRUE(record.contains(4));
  EXPECT_FALSE(record.withdrawn(4)) << "out again: a new upload";
  EXPECT_EQ(record.ids(), (std::set<std::int32_t>{ 3, 4, 8 })) << "all stay in the record";
}

TEST_F(sent_uploads, a_damaged_record_costs_at_most_a_search)
{
  ASSERT_TRUE(path::set_content(file, "5\nfive\n-3\n6x\n\n99999999999\n8\n"));
  sent_uploads_t record(file);
  for(std::int32_t const id : { 5, 8 })
    EXPECT_TRUE(record.contains(id)) << id;
  for(std::int32_t const id : { -3, 6 })
    EXPECT_FALSE(record.contains(id)) << id;

  // A record that cannot be written: said on standard error, kept in memory.
  sent_uploads_t blocked(file + "/below-a-file");
  test::stderr_capture_t capture;
  EXPECT_FALSE(blocked.record({ 4 }, nullptr).wait());
  EXPECT_THAT(capture.text(), testing::HasSubstr("Error: The record of sent uploads could not be written"));
  EXPECT_TRUE(blocked.contains(4));
}

ino_t inode_of(std::string const& file)
{
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A record written whole by an earlier version is read as it is; batches are
// appended to that same file (it is not written again for each of them), and
// only a settle that drops ids writes it whole.
TEST_F(sent_uploads, a_record_from_before_is_read_and_batches_are_appended_to_it)
{
  ASSERT_TRUE(path::set_content(file, "3\n17\n250\n"));
  ino_t const before = inode_of(file);
  {
    sent_uploads_t record(file);
    for(std::int32_t const id : { 3, 17, 250 })
      EXPECT_TRUE(record.contains(id)) << id;
    ASSERT_TRUE(record.record({ 251, 17, 252 }, nullptr).wait());
    ASSERT_TRUE(record.record({ 253 }, nullptr).wait());
  }
  EXPECT_EQ(path::content(file), "3\n17\n250\n251\n252\n253\n");
  EXPECT_EQ(inode_of(file), before) << "appended in place";

  sent_uploads_t again(file);
  EXPECT_EQ(again.ids(), (std::set<std::int32_t>{ 3, 17, 250, 251, 252, 253 }));
  ASSERT_TRUE(again.settle([](std::int32_t id) { return id < 251; }).wait());
  EXPECT_EQ(path::content(file), "251\n252\n253\n");
  EXPECT_NE(inode_of(file), before) << "written whole and renamed into place";
}

// The flags the store opened with at the first start after an upload are
// kept in lines an id reader passes over ("start ID FLAGS" is no line of
// digits): once per recording, kept by a settle that keeps the id, ended by
// the id's recording again. A record without them (written by an older
// version) gives none, and so does a start line that is damaged, cut short
// or names no recorded id.
TEST_F(sent_uploads, the_flags_of_the_first_start_after_an_upload_are_kept_until_it_goes_again)
{
  {
    sent_uploads_t record(file);
    ASSERT_TRUE(record.record({ 7, 9, 11 }, nullptr).wait());
  }
  {
    sent_uploads_t first(file);
    EXPECT_EQ(first.flags_at_first_start(7), std::nullopt);
    ASSERT_TRUE(first.note_first_start({ { 7, "\\Flagged \\Seen" }, { 9, "" }, { 11, "a\nb" }, { 12, "\\Seen" } }).wait());
    // Later starts keep the first one's.
    ASSERT_TRUE(first.note_first_start({ { 7, "\\Flagged" } }).wait());
    EXPECT_EQ(first.flags_at_first_start(7), "\\Flagged \\Seen");
  }
  EXPECT_EQ(path::content(file), "7\n9\n11\nstart 7 \\Flagged \\Seen\nstart 9 \n");

  sent_uploads_t again(file);
  EXPECT_EQ(again.ids(), (std::set<std::int32_t>{ 7, 9, 11 }));
  EXPECT_EQ(again.flags_at_first_start(7), "\\Flagged \\Seen");
  EXPECT_EQ(again.flags_at_first_start(9), "");
  EXPECT_EQ(again.flags_at_first_start(11), std::nullopt);
  EXPECT_EQ(again.flags_at_first_start(12), std::nullopt);
  ASSERT_TRUE(again.settle([](std::int32_t id) { return id == 11; }).wait());
  EXPECT_EQ(path::content(file), "7\nstart 7 \\Flagged \\Seen\n9\nstart 9 \n");
  // Sent again with its answer open (the copy met may be the earlier
  // one's): it keeps them. Sent again once answered: the next start's flags
  // are those of this run.
  ASSERT_TRUE(again.record({ 7 }, nullptr).wait());
  again.answered(9);
  ASSERT_TRUE(again.record({ 9, 13 }, nullptr).wait());
  EXPECT_EQ(again.flags_at_first_start(7), "\\Flagged \\Seen");
  EXPECT_EQ(again.flags_at_first_start(9), std::nullopt);
  EXPECT_EQ(path::content(file), "7\nstart 7 \\Flagged \\Seen\n9\nstart 9 \n9\n13\n");
  sent_uploads_t third(file);
  EXPECT_EQ(third.flags_at_first_start(7), "\\Flagged \\Seen");
  EXPECT_EQ(third.flags_at_first_start(9), std::nullopt);

  std::string const zeros("\0\0", 2);
  for(std::string const& text : { std::string("3\n5\n"), std::string("3\nstart 4 \\Seen\nstart3 \\Seen\nstart x \\Seen\n"),
        "3\nstart 3" + zeros + " \\Seen\n", std::string("3\nstart 3 \\Seen"), std::string("start 3 \\Seen\n3\n") })
  {
    ASSERT_TRUE(path::set_content(file, text));
    test::stderr_capture_t const capture;
    sent_uploads_t older(file);
    EXPECT_TRUE(older.contains(3)) << text;
    EXPECT_EQ(older.flags_at_first_start(3), std::nullopt) << text;
    EXPECT_EQ(older.flags_at_first_start(4), std::nullopt) << text;
  }
}

// A crash in the middle of an append leaves a last line without its end:
// that batch never went out (its upload waits for the sync), and read as a
// number what is left of it could name another message. Zeros that a power loss
// left in a line name none either.
TEST_F(sent_uploads, an_entry_cut_short_names_no_upload_and_the_next_append_starts_a_line)
{
  struct case_t {
    std::string text;
    bool cut_short;
  };
  std::string const zeros("\0\0\0", 3);
  for(case_t const& each : std::initializer_list<case_t>{ { "5\n8\n12", true }, { "5\n8\n" + zeros, true },
        { "5\n1" + zeros + "\n8\n", false }, { "5\n" + zeros + "\n8\n1", true } })
  {
    SCOPED_TRACE(testing::PrintToString(each.text));
    ASSERT_TRUE(path::set_content(file, each.text));
    {
      test::stderr_capture_t capture;
      sent_uploads_t record(file);
      EXPECT_EQ(record.ids(), (std::set<std::int32_t>{ 5, 8 }));
      EXPECT_EQ(capture.text().find("Warning: The record of sent uploads ends in an entry cut short") != std::string::npos,
        each.cut_short)
        << capture.text();
      ASSERT_TRUE(record.record({ 40 }, nullptr).wait());
    }
    sent_uploads_t again(file);
    EXPECT_EQ(again.ids(), (std::set<std::int32_t>{ 5, 8, 40 }));
  }
}

// What a child the crash test started printed before it was killed.
struct killed_child_t {
  std::string out;
  std::string errors;
  int status = -1;
};

// Starts the child and kills it `after` the given number of its lines (or
// of its start, for none), or after 10 s at the latest; reads all it wrote.
killed_child_t run_and_kill(std::vector<std::string> const& argv, int lines, std::chrono::microseconds after)
{
  process::environment_t environment;
  for(char const* name : { "HOME", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS" })
  {
    if(char const* value = std::getenv(name))
      environment[name] = value;
  }
  process::child_t child = process::spawn(argv, environment);
  killed_child_t run;
  if(!child.started())
    return run;
  ::close(child.in);
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto read_some = [](int fd, std::string& into) {
    char buffer[4096];
    ssize_t const n = ::read(fd, buffer, sizeof buffer);
    if(n > 0)
      into.append(buffer, std::size_t(n));
    return n > 0;
  };
  bool out_open = true;
  while(out_open && std::count(run.out.begin(), run.out.end(), '\n') < lines
    && std::chrono::steady_clock::now() < give_up)
  {
    pollfd wait_for = { child.out, POLLIN, 0 };
    if(::poll(&wait_for, 1, 20) > 0)
      out_open = read_some(child.out, run.out);
  }
  std::this_thread::sleep_for(after);
  ::kill(child.pid, SIGKILL);
  while(out_open && read_some(child.out, run.out))
    ;
  while(read_some(child.err, run.errors))
    ;
  ::close(child.out);
  ::close(child.err);
  ::waitpid(child.pid, &run.status, 0);
  return run;
}

// A process recording batch after batch, each once the one before is on the
// disk, killed at a random moment (in its start's settle, in an append, in a
// sync), again and again on the same record. After each kill the record
// holds every id of a batch that was reported on the disk, unless a later
// start settled it, and no id that was never recorded: nothing past the one
// batch that was in flight, and no id cut short.
TEST_F(sent_uploads, a_process_killed_at_any_moment_keeps_every_recorded_upload_and_invents_none)
{
  std::string const child = test::build_path("Frameworks/accounts/accounts_sent_uploads_child");
  ASSERT_TRUE(path::exists(child)) << child;
  unsigned const seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::map<int, std::int32_t> durable_upto; // round → last id reported on the disk
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  int kills_after_a_batch = 0;
  int round = 0;
  for(; round != 30 && std::chrono::steady_clock::now() < give_up; ++round)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    // Killed in its start, or a little after one of its first batches.
    int const lines = std::uniform_int_distribution<int>(0, 6)(random);
    std::chrono::microseconds const after(std::uniform_int_distribution<int>(0, lines == 0 ? 300'000 : 3'000)(random));
    killed_child_t const run = run_and_kill({ child, file, std::to_string(round) }, lines, after);
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)
      << "status " << run.status << ", lines " << lines << ", after " << after.count() << " µs\n"
      << run.errors;
    EXPECT_THAT(run.errors, testing::Not(testing::HasSubstr("Error: "))) << run.errors;
    if(std::size_t const at = run.out.rfind("durable "); at != std::string::npos)
    {
      durable_upto[round] = std::int32_t(std::atoi(run.out.c_str() + at + 8));
      ++kills_after_a_batch;
    }

    sent_uploads_t reopened(file);
    std::set<std::int32_t> const ids = reopened.ids();
    for(int earlier = 0; earlier <= round; ++earlier)
    {
      std::int32_t const first = 1'000'000 + earlier * 10'000;
      auto const durable = durable_upto.find(earlier);
      std::int32_t const reported = durable == durable_upto.end() ? first - 1 : durable->second;
      for(std::int32_t id = first; id <= reported; ++id)
      {
        bool settled_later = false;
        for(int later = earlier + 1; later <= round; ++later)
          settled_later = settled_later || id % 5 == later % 5;
        if(!settled_later && !ids.contains(id))
        {
          ADD_FAILURE() << "lost: " << id << " (round " << earlier << ")";
          return;
        }
      }
    }
    for(std::int32_t const id : ids)
    {
      int const of_round = (id - 1'000'000) / 10'000;
      auto const durable = durable_upto.find(of_round);
      std::int32_t const reported = durable == durable_upto.end() ? 1'000'000 + of_round * 10'000 - 1 : durable->second;
      // Past the last batch reported: the one whose report the kill cut
      // off and the one after it may have reached the file.
      bool const recorded = id >= 1'000'000 && of_round <= round && id - (1'000'000 + of_round * 10'000) < 10'000
        && id <= reported + 40;
      if(!recorded)
      {
        ADD_FAILURE() << "invented: " << id;
        return;
      }
    }
  }
  EXPECT_GE(round, 10) << "too few rounds in the time";
  EXPECT_GT(kills_after_a_batch, 0) << "no kill came after a batch was on the disk";
}

} // namespace
} // namespace ks
