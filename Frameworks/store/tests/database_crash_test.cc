// A real process adding 10,000 messages, and removing every seventh again
// once its batch is saved, is killed (SIGKILL) at random points of its work;
// after every restart each message it reported as saved and not as removed
// is stored, byte for byte, none it reported as removed is (nor has a value
// left in any column), the store opens without any sign of damage (nor does
// the check before opening find any), the word index of body text holds
// every word of the stored paragraphs, and the thread ids kept on disk were
// committed with the messages they describe.
#include "database_fixture.h"

#include <store/header_file_name.h>
#include <store/store_check.h>
#include <query/reference_threading.h>
#include <store/word_index.h>

#include <foundation/process_spawn.h>
#include <test_support/killed_store.h>
#include <test_support/message_corpus.h>
#include <test_support/test_data.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <random>
#include <sstream>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint64_t seed = 19;
constexpr uint64_t total = 10000;
constexpr uint64_t batch = 200;
constexpr int kill_rounds = 3;
// Every message whose number leaves 3 divided by 7 is removed again.
constexpr uint64_t kept_total = total - (total + 3) / 7;

// Where a round is killed: the child stops adding once `at` messages are
// stored, hands the unsaved ones to a save and says so; `after` later it is
// killed, while that save (or one queued before it) may still be writing.
// A point in the work, not in time, so no build or load lets the round end
// before its kill.
struct kill_point_t {
  uint64_t at = 0;
  std::chrono::milliseconds after{ 0 };
  // Killed while the writer is held inside the save's appends, instead.
  bool in_append = false;
  // Killed at a step of a compaction instead ("<step>[!]:<nth>", as the
  // child takes it), `after` once the child reports it.
  std::string compaction;
};

// The share of dead records past which the child's columns compact when a
// round is about compactions: the removals (one in seven) bring them.
constexpr char const* compaction_share = "0.05";

struct run_t {
  std::map<int32_t, uint64_t> saved; // id to message number
  std::map<int32_t, uint64_t> removed;
  bool held = false; // reached its kill point
  bool appending = false; // its writer was held inside a save's appends
  bool compacting = false; // its writer reached the compaction's step
  bool done = false;
  std::string errors;
};

// Starts the child and reads what it reports until it ends, or is killed at
// `kill` (or at `give_up`); then reads what it wrote before it died.
// With `compactions`, the child's columns compact often (and a kill at a
// compaction's step waits for it).
run_t run_child(std::string const& support, std::optional<kill_point_t> kill, clock_type::time_point give_up,
  bool compactions = false)
{
  bool const at_compaction = kill && !kill->compaction.empty();
  std::vector<std::string> argv = { build_path("Frameworks/store/store_add_child"), support, std::to_string(seed),
    std::to_string(total), std::to_string(batch) };
  if(kill && !at_compaction)
    argv.push_back(std::to_string(kill->at));
  if(kill && kill->in_append)
    argv.push_back("append");
  process::environment_t environment;
  // Folds of the removal log every few hundred messages: kills land in them.
  environment["KS_TEST_REMOVAL_FOLD_BOUND"] = "60";
  if(compactions || at_compaction)
    environment["KS_TEST_COMPACTION"] = std::string(compaction_share) + ":" + (at_compaction ? kill->compaction : "none:0");
  for(char const* name : { "HOME", "TMPDIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS" })
  {
    if(char const* value = std::getenv(name))
      environment[name] = value;
  }
  process::child_t child = process::spawn(argv, environment);
  EXPECT_TRUE(child.started());
  ::close(child.in);

  std::string out;
  run_t run;
  std::optional<clock_type::time_point> kill_at;
  bool killed = false;
  auto read_some = [&](int fd, std::string& into) {
    char buffer[65536];
    ssize_t const n = ::read(fd, buffer, sizeof(buffer));
    if(n > 0)
      into.append(buffer, static_cast<size_t>(n));
    return n;
  };
  bool out_open = true, err_open = true;
  while(out_open || err_open)
  {
    auto const now = clock_type::now();
    if(!killed && ((kill_at && now >= *kill_at) || now >= give_up))
    {
      ::kill(child.pid, SIGKILL);
      killed = true;
    }
    int wait_ms = killed ? 1000 : 20;
    if(!killed && kill_at)
      wait_ms = static_cast<int>(std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*kill_at - now).count(), 0, 20));
    pollfd fds[2] = { { out_open ? child.out : -1, POLLIN, 0 }, { err_open ? child.err : -1, POLLIN, 0 } };
    ::poll(fds, 2, wait_ms);
    if(fds[0].revents && read_some(child.out, out) <= 0)
      out_open = false;
    if(fds[1].revents && read_some(child.err, run.errors) <= 0)
      err_open = false;
    char const* const signal = at_compaction ? "compacting " : kill && kill->in_append ? "appending " : "holding ";
    if(kill && !kill_at && out.find(signal) != std::string::npos)
      kill_at = clock_type::now() + kill->after;
  }
  ::close(child.out);
  ::close(child.err);
  int status = 0;
  ::waitpid(child.pid, &status, 0);

  std::istringstream lines(out);
  for(std::string word; lines >> word;)
  {
    if(word == "saved")
    {
      int32_t id = 0;
      uint64_t number = 0;
      lines >> id >> number;
      run.saved[id] = number;
    }
    else if(word == "removed")
    {
      int32_t id = 0;
      uint64_t number = 0;
      lines >> id >> number;
      run.removed[id] = number;
    }
    else if(word == "holding")
    {
      uint64_t at = 0;
      lines >> at;
      run.held = kill && at == kill->at;
    }
    else if(word == "compacting")
    {
      std::string field;
      std::string step;
      lines >> field >> step;
      run.compacting = at_compaction;
    }
    else if(word == "appending")
    {
      uint64_t at = 0;
      std::string field;
      lines >> at >> field;
      run.appending = kill && at == kill->at;
    }
    else if(word == "done")
    {
      uint64_t count = 0;
      lines >> count;
      run.done = count == kept_total && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  return run;
}

// The message number of a stored text: its Message-ID is
// "<seed in hex>.<number>@mail.example.com".
std::optional<uint64_t> number_of(std::string const& text)
{
  std::string const marker = "Message-ID: <13.";
  static_assert(seed == 0x13);
  size_t const at = text.find(marker);
  if(at == std::string::npos)
    return std::nullopt;
  return std::strtoull(text.c_str() + at + marker.size(), nullptr, 10);
}

class database_crash_test : public database_test_t {
protected:
  // The text of message `number`, made once.
  std::string const& expected(uint64_t number)
  {
    auto found = _expected.find(number);
    if(found == _expected.end())
      found = _expected.emplace(number, corpus_message(seed, number, { .small = true }).text).first;
    return found->second;
  }

  // Opens the store as the next start would and checks it; returns how many
  // messages it holds. With `every_message`, each stored message must be
  // one of the test messages and all of them must be there. Leaves the
  // store closed, unsaved and unlocked for the next child.
  size_t verify(std::map<int32_t, uint64_t> const& saved, std::map<int32_t, uint64_t> const& removed, bool every_message)
  {
    removed_unreported = 0;
    expect_the_kill_left_no_damage(support, [this] { open(); });
    EXPECT_TRUE(store->word_index->built());
    std::optional<std::pair<int32_t, std::string>> const missing =
      store->word_index->find_missing_word(store->oracle_manager.word_index_columns());
    EXPECT_FALSE(missing) << "the index lacks \"" << missing->second << "\" of part " << missing->first;
    // So were the parents it keeps for the climb to the messages.
    std::optional<int32_t> const wrong =
      store->word_index->find_wrong_parent(store->oracle_manager.parent_oracle(), store->parts->current_result());
    EXPECT_FALSE(wrong) << "the index gives part " << *wrong << " another parent than the column";
    {
      // The thread ids on disk: sound for what the store holds (any store
      // that ever saved a message) and the threading's own.
      id_set_t const parts = store->parts->current_result();
      std::optional<std::vector<int32_t>> const stored = store->threading.read_stored();
      EXPECT_TRUE(stored || parts.empty());
      ks::reference_threading_t& threading = *store->threading.threading();
      if(stored && stored->size() == parts.size())
      {
        for(size_t at = 0; at != parts.size(); ++at)
          EXPECT_EQ((*stored)[at], threading.thread_id(parts[at])) << "part " << parts[at];
      }
    }
    for(auto const& [id, number] : saved)
    {
      if(removed.count(id))
        continue;
      // A removal committed just before the kill may not have been reported:
      // such a message is either stored whole or removed whole.
      if(number % 7 == 3 && !store->is_part_of_msgs(id))
      {
        ++removed_unreported;
        for(char const* field : { "#source", "subject", "message-id", "#root-body-part" })
          EXPECT_FALSE(has_header_value(store->get_header_string(id, field))) << field << " of removed message " << number;
        continue;
      }
      EXPECT_TRUE(store->is_part_of_msgs(id)) << id;
      EXPECT_EQ(raw_text(id), expected(number)) << "message " << number << " (id " << id << ")";
    }
    for(auto const& [id, number] : removed)
    {
      EXPECT_FALSE(store->is_part_of_msgs(id)) << "removed message " << number << " (id " << id << ")";
      for(char const* field : { "#source", "subject", "message-id", "#root-body-part" })
        EXPECT_FALSE(has_header_value(store->get_header_string(id, field))) << field << " of removed message " << number;
    }
    size_t const count = store->msgs->current_result().size();
    // Where the child goes on: behind the greatest message stored, the one
    // of the greatest id (ids and numbers grow together).
    next_number = 0;
    if(count != 0)
    {
      std::optional<uint64_t> const greatest = number_of(raw_text(*std::prev(store->msgs->current_result().end())));
      EXPECT_TRUE(greatest);
      next_number = greatest.value_or(0) + 1;
    }
    if(every_message)
    {
      std::set<uint64_t> numbers;
      for(int32_t id : store->msgs->current_result())
      {
        std::string const text = raw_text(id);
        std::optional<uint64_t> const number = number_of(text);
        if(!number)
        {
          ADD_FAILURE() << "id " << id << " holds no test message";
          continue;
        }
        numbers.insert(*number);
        EXPECT_EQ(text, expected(*number)) << "message " << *number;
        EXPECT_NE(*number % 7, 3u) << "message " << *number << " was to be removed";
      }
      EXPECT_EQ(numbers.size(), count);
      EXPECT_EQ(numbers.size(), kept_total);
    }
    collector.reset();
    store.reset();
    ::close(atomic_saving::lock_fd);
    atomic_saving::lock_fd = -1;
    return count;
  }

  // The columns whose compaction a kill stopped before its commit keep the
  // old files aside until they open (the open puts them back): each opens
  // without a sign of damage, reads its values in, and leaves none aside.
  void open_columns_left_compacting()
  {
    auto const left_aside = [&] {
      std::set<std::string> fields;
      for(auto const& entry : std::filesystem::recursive_directory_iterator(support))
      {
        std::string const name = entry.path().filename().string();
        for(std::string const suffix : { ".cache_temp", ".offsets_temp" })
        {
          if(!name.ends_with(suffix))
            continue;
          std::optional<std::string> const field = header_files::decode_field_name(name.substr(0, name.size() - suffix.size()));
          EXPECT_TRUE(field) << name;
          if(field)
            fields.insert(*field);
        }
      }
      return fields;
    };
    std::set<std::string> const fields = left_aside();
    if(fields.empty())
      return;
    ::close(atomic_saving::lock_fd);
    atomic_saving::lock_fd = -1;
    {
      stderr_capture_t capture;
      open();
      for(std::string const& field : fields)
        EXPECT_GE(store->oracle_manager.oracle_for_persistent_header(field)->entries().size(), 1u) << field;
      std::string const text = capture.text();
      EXPECT_THAT(text, testing::Not(testing::HasSubstr("corruption"))) << text;
      EXPECT_THAT(text, testing::Not(testing::HasSubstr("Fatal"))) << text;
    }
    collector.reset();
    store.reset();
    ::close(atomic_saving::lock_fd);
    atomic_saving::lock_fd = -1;
    EXPECT_THAT(left_aside(), testing::IsEmpty());
  }

  // The number the child adds next, as of the last verify.
  uint64_t next_number = 0;
  // Messages reported saved whose removal the last verify found committed
  // but never reported (the kill cut the report off).
  size_t removed_unreported = 0;

private:
  std::map<uint64_t, std::string> _expected;
};

TEST_F(database_crash_test, every_message_reported_saved_survives_a_kill)
{
  std::random_device device;
  unsigned const run_seed = device();
  SCOPED_TRACE("kill moments from seed " + std::to_string(run_seed));
  std::mt19937 random(run_seed);
  auto const give_up = clock_type::now() + std::chrono::seconds(540);

  std::map<int32_t, uint64_t> saved;
  std::map<int32_t, uint64_t> removed;
  uint64_t added = 0;
  for(int round = 0; round != kill_rounds && !HasFailure(); ++round)
  {
    // Anywhere in the first half of what is left, so every round leaves
    // work to the next. The save handed over at that point commits some
    // ten to a hundred milliseconds later, optimised or not, so the kill
    // lands inside it or just after it.
    uint64_t const left = total - added;
    kill_point_t const kill{ added + std::uniform_int_distribution<uint64_t>(1, left / 2)(random),
      std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(random)), false, {} };
    SCOPED_TRACE("round " + std::to_string(round) + " killed " + std::to_string(kill.after.count()) + " ms after " +
      std::to_string(kill.at) + " messages");
    run_t const run = run_child(support, kill, give_up);
    EXPECT_TRUE(run.held) << "round " << round << " never reached its kill point";
    EXPECT_FALSE(run.done) << "round " << round << " finished before its kill";
    EXPECT_THAT(run.errors, testing::Not(testing::HasSubstr("Error:"))) << run.errors;
    saved.insert(run.saved.begin(), run.saved.end());
    removed.insert(run.removed.begin(), run.removed.end());
    size_t const now_stored = verify(saved, removed, false);
    EXPECT_GE(now_stored + removed_unreported, saved.size() - removed.size());
    EXPECT_GE(next_number, added);
    added = next_number;
  }
  run_t const last = run_child(support, std::nullopt, give_up);
  EXPECT_TRUE(last.done) << last.errors;
  saved.insert(last.saved.begin(), last.saved.end());
  removed.insert(last.removed.begin(), last.removed.end());
  EXPECT_EQ(verify(saved, removed, true), kept_total);
  EXPECT_GE(removed.size(), (total - 1000) / 7) << "the removals were not reported";
}

// The kill lands while the writer appends a save's columns: some columns
// are longer than committed, the others and the message files untouched.
// The next start cuts the tails off and finds exactly what the saves before
// it committed.
TEST_F(database_crash_test, a_kill_while_the_writer_appends_leaves_the_last_committed_save)
{
  auto const give_up = clock_type::now() + std::chrono::seconds(240);
  kill_point_t const kill{ 3 * batch + 37, std::chrono::milliseconds(0), true, {} };
  run_t const run = run_child(support, kill, give_up);
  EXPECT_TRUE(run.appending) << "the writer was never held inside the save";
  EXPECT_FALSE(run.done);
  EXPECT_THAT(run.errors, testing::Not(testing::HasSubstr("Error:"))) << run.errors;
  EXPECT_EQ(run.saved.size(), 3 * batch);
  // The removals of the first two batches were committed; the third's went
  // with the save the kill stopped.
  EXPECT_EQ(run.removed.size(), (2 * batch + 3) / 7);
  EXPECT_EQ(verify(run.saved, run.removed, false), 3 * batch - run.removed.size());

  // The cut columns take the next saves' appends as before.
  run_t const last = run_child(support, kill_point_t{ 5 * batch, std::chrono::milliseconds(0), false, {} }, give_up);
  EXPECT_TRUE(last.held);
  std::map<int32_t, uint64_t> saved = run.saved;
  saved.insert(last.saved.begin(), last.saved.end());
  std::map<int32_t, uint64_t> removed = run.removed;
  removed.insert(last.removed.begin(), last.removed.end());
  EXPECT_GE(verify(saved, removed, false), saved.size() - removed.size());
}

// The kill lands at each step of a column's compaction on the writer, at a
// compaction picked at random: before anything, with the old files moved
// aside, with the new ones written but not synced, and with everything
// handed to the save but not committed (held there, or a moment later, in
// or after the commit). The next start finds the old column or the new one,
// never a mix and no leftover of the compaction, and the store goes on
// compacting to the end.
TEST_F(database_crash_test, a_kill_at_any_step_of_a_compaction_leaves_the_old_or_the_new_column)
{
  std::random_device device;
  unsigned const run_seed = device();
  SCOPED_TRACE("compactions picked from seed " + std::to_string(run_seed));
  std::mt19937 random(run_seed);
  auto const give_up = clock_type::now() + std::chrono::seconds(540);

  struct step_t {
    char const* step;
    bool held;
  } const steps[] = { { "started", false }, { "aside", true }, { "written", true }, { "prepared", true }, { "prepared", false } };
  std::map<int32_t, uint64_t> saved;
  std::map<int32_t, uint64_t> removed;
  for(step_t const& step : steps)
  {
    if(HasFailure())
      break;
    int const nth = std::uniform_int_distribution<int>(1, 12)(random);
    kill_point_t kill;
    kill.compaction = std::string(step.step) + (step.held ? "!" : "") + ":" + std::to_string(nth);
    if(!step.held)
      kill.after = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random));
    SCOPED_TRACE("killed at " + kill.compaction + " after " + std::to_string(kill.after.count()) + " ms");
    run_t const run = run_child(support, kill, give_up);
    EXPECT_TRUE(run.compacting) << "no compaction reached " << kill.compaction;
    EXPECT_FALSE(run.done);
    EXPECT_THAT(run.errors, testing::Not(testing::HasSubstr("Error:"))) << run.errors;
    saved.insert(run.saved.begin(), run.saved.end());
    removed.insert(run.removed.begin(), run.removed.end());
    EXPECT_GE(verify(saved, removed, false), saved.size() - removed.size());
    open_columns_left_compacting();
  }
  run_t const last = run_child(support, std::nullopt, give_up, true);
  EXPECT_TRUE(last.done) << last.errors;
  saved.insert(last.saved.begin(), last.saved.end());
  removed.insert(last.removed.begin(), last.removed.end());
  EXPECT_EQ(verify(saved, removed, true), kept_total);
}

} // namespace
} // namespace ks::test
