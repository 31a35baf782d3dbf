// Searches answered after a kill must be the truth about what the store
// holds. A real process adds, deletes, moves, re-adds and flags test
// messages, saving as the application does, and is killed (SIGKILL) at
// random points: while a save writes (the word index's new segment, its
// merges, a fold of the removal log that drops removed ids from it), just
// after one, or between. After every kill the store is opened as the next
// start would open it, and a table of queries (a body word, a subject word,
// a sender, a date range, unread, a combination, and the naming word of
// messages added and removed) must answer exactly what a scan of the stored
// messages' own text (and their flags) finds; no message whose removal was
// committed may be found, and every message a committed save added and no
// deletion touched must be.
#include "message_store_fixture.h"

#include <query/query.h>
#include <query/query_manager.h>
#include <store/store_check.h>
#include <store/word_index.h>

#include <VezMIME/body_part.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/no_header_value.h>
#include <foundation/process_spawn.h>
#include <foundation/text.h>
#include <test_support/killed_store.h>
#include <test_support/run_seed.h>
#include <test_support/stderr_capture.h>
#include <test_support/test_data.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {
namespace {

using clock_type = std::chrono::steady_clock;

// Seeds of runs worth keeping, and one from the environment (or fresh).
constexpr unsigned fixed_seeds[] = { 1, 2, 3 };
constexpr int kills_per_seed = 6;
// Operations a child is asked for: more than any round does before its kill.
constexpr int operations = 400;
constexpr int final_operations = 60;

bool holds(std::string const& text, std::string const& part)
{
  return text.find(part) != std::string::npos;
}

// The naming word of test message `number` (search_kill_child.cc).
std::string ticket(uint64_t number)
{
  return "w" + std::to_string(number) + "q";
}

// Where a round's kill lands: `after` past the child's report that it handed
// its `save`-th save to the writer (0: no save reported, past its start).
struct kill_point_t {
  int save = 0;
  std::chrono::milliseconds after{ 0 };
};

struct run_t {
  std::map<int32_t, uint64_t> added; // committed
  std::set<int32_t> removed;         // committed
  std::set<int32_t> removing;        // begun, maybe never saved
  int handed = 0;    // the last save handed to the writer
  int committed = 0; // the last save reported committed
  bool killed = false;
  bool done = false;
  std::string errors;
};

// Starts the child and reads what it reports until it ends, or until it is
// killed at `kill` (at the latest at `give_up`).
run_t run_child(std::string const& support, unsigned seed, int count, std::optional<kill_point_t> kill,
  clock_type::time_point give_up)
{
  std::vector<std::string> const argv = { build_path("Frameworks/query/search_kill_child"), support, std::to_string(seed),
    std::to_string(count) };
  process::environment_t environment;
  // Folds every few deletions: kills land in them and in the index's
  // rewritten segments.
  environment["KS_TEST_REMOVAL_FOLD_BOUND"] = "12";
  for(char const* name : { "HOME", "TMPDIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS" })
  {
    if(char const* value = std::getenv(name))
      environment[name] = value;
  }
  process::child_t child = process::spawn(argv, environment);
  EXPECT_TRUE(child.started());
  ::close(child.in);

  run_t run;
  std::string out;
  std::optional<clock_type::time_point> kill_at;
  if(kill && kill->save == 0)
    kill_at = clock_type::now() + kill->after;
  size_t scanned = 0;
  bool out_open = true, err_open = true;
  while(out_open || err_open)
  {
    auto const now = clock_type::now();
    if(!run.killed && ((kill_at && now >= *kill_at) || now >= give_up))
    {
      ::kill(child.pid, SIGKILL);
      run.killed = true;
    }
    int wait_ms = run.killed ? 1000 : 20;
    if(!run.killed && kill_at)
      wait_ms = int(std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*kill_at - now).count(), 0, 20));
    pollfd fds[2] = { { out_open ? child.out : -1, POLLIN, 0 }, { err_open ? child.err : -1, POLLIN, 0 } };
    ::poll(fds, 2, wait_ms);
    char buffer[65536];
    if(fds[0].revents)
    {
      ssize_t const n = ::read(child.out, buffer, sizeof(buffer));
      if(n <= 0)
        out_open = false;
      else
        out.append(buffer, size_t(n));
    }
    if(fds[1].revents)
    {
      ssize_t const n = ::read(child.err, buffer, sizeof(buffer));
      if(n <= 0)
        err_open = false;
      else
        run.errors.append(buffer, size_t(n));
    }
    // The kill waits for the save it is about.
    for(size_t end; kill && !kill_at && (end = out.find('\n', scanned)) != std::string::npos; scanned = end + 1)
    {
      if(out.compare(scanned, 7, "handed ") == 0 && std::atoi(out.c_str() + scanned + 7) == kill->save)
        kill_at = clock_type::now() + kill->after;
    }
  }
  ::close(child.out);
  ::close(child.err);
  int status = 0;
  ::waitpid(child.pid, &status, 0);

  std::istringstream lines(out);
  for(std::string line; std::getline(lines, line);)
  {
    std::istringstream words(line);
    std::string word;
    int32_t id = 0;
    words >> word >> id;
    if(word == "added")
    {
      uint64_t number = 0;
      words >> number;
      run.added[id] = number;
    }
    else if(word == "removed")
      run.removed.insert(id);
    else if(word == "removing")
      run.removing.insert(id);
    else if(word == "handed")
      run.handed = id;
    else if(word == "committed")
      run.committed = id;
    else if(word == "done")
      run.done = !run.killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return run;
}

// What a scan of one stored message finds, from its own text.
struct scanned_t {
  std::string subject;  // lower-cased
  std::string from;     // lower-cased
  std::string body;     // every text part, lower-cased
  std::string date_utc; // "YYYY-MM-DD HH:MM:SS"
  std::string flags;    // lower-cased, as stored
};

// "Thu, 02 Jan 2025 13:45:12 +0100" in UTC, as the store writes dates.
std::string utc_of(std::string const& date)
{
  static char const* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
  char weekday[8] = {}, month[8] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
  if(std::sscanf(date.c_str(), "%3s, %d %3s %d %d:%d:%d %d", weekday, &day, month, &year, &hour, &minute, &second, &zone) != 8)
    return std::string();
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = int(std::find_if(std::begin(months), std::end(months), [&](char const* m) { return std::strcmp(m, month) == 0; }) - std::begin(months));
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  int const sign = zone < 0 ? -1 : 1;
  time_t const utc = ::timegm(&parts) - sign * ((sign * zone) / 100 * 3600 + (sign * zone) % 100 * 60);
  std::tm out{};
  ::gmtime_r(&utc, &out);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &out);
  return text;
}

struct query_case_t {
  std::string text;
  std::function<bool(scanned_t const&)> matches;
};

class SearchAfterKill : public message_store_test_t {
protected:
  void SetUp() override
  {
    message_store_test_t::SetUp();
    release_store();
  }

  // Closes the store and lets the lock go, for the next child.
  void release_store()
  {
    if(store)
      close_store();
    ::close(atomic_saving::lock_fd);
    atomic_saving::lock_fd = -1;
  }

  scanned_t scan(int32_t id)
  {
    size_t size = 0;
    char const* const bytes = store->raw_body_for_msg(id, size, false);
    EXPECT_TRUE(bytes) << "message " << id << " has no text";
    std::vector<char> text(bytes, bytes + (bytes ? size : 0));
    std::shared_ptr<body_part_t> const tree = copy_body_part(text);
    scanned_t found;
    found.subject = text::ascii_lowercase(tree->get_header("subject", ""));
    found.from = text::ascii_lowercase(tree->get_header("from", ""));
    found.date_utc = utc_of(tree->get_header("date", ""));
    EXPECT_FALSE(found.date_utc.empty()) << "message " << id << " has no date the scan reads";
    tree->foreach_part([&](body_part_t& part) {
      if(!part.is_text())
        return;
      if(!part.decoded_body.empty())
        found.body += text::ascii_lowercase(std::string(part.decoded_body.begin(), part.decoded_body.end()));
      else if(part.body_begin && part.body_end)
        found.body += text::ascii_lowercase(std::string(part.body_begin, part.body_end));
      found.body += '\n';
    });
    std::string const flags = store->get_header_string(id, "#flags");
    found.flags = has_header_value(flags) ? text::ascii_lowercase(flags) : std::string();
    return found;
  }

  // What the scan found of the messages one answer and not the other holds.
  std::string differences(id_set_t const& answer, id_set_t const& expected, std::map<int32_t, scanned_t> const& scanned)
  {
    std::string out;
    for(auto const& [id, message] : scanned)
    {
      if(answer.contains(id) == expected.contains(id))
        continue;
      out += "\nid " + std::to_string(id) + (answer.contains(id) ? " answered" : " missing") + ": subject \"" + message.subject
        + "\", from \"" + message.from + "\", date " + message.date_utc + ", flags \"" + message.flags + "\"\n" + message.body;
    }
    return out;
  }

  // Opens the store as the next start would; every query of the table and
  // the naming words of `numbers` answer what a scan of the stored messages
  // finds. `added`, `removed` and `removing` are what the children reported
  // (run_t). Returns how many messages the store holds; leaves it closed.
  size_t verify(std::map<int32_t, uint64_t> const& added, std::set<int32_t> const& removed, std::set<int32_t> const& removing,
    std::set<uint64_t> const& numbers)
  {
    expect_the_kill_left_no_damage(support, [this] { open_store(); });
    id_set_t const messages = store->msgs->current_result();
    for(auto const& [id, number] : added)
    {
      if(!removed.count(id) && !removing.count(id))
        EXPECT_TRUE(messages.contains(id)) << "message " << number << " (id " << id << ") of a committed save is lost";
    }
    for(int32_t id : removed)
      EXPECT_FALSE(messages.contains(id)) << "id " << id << " is stored after its removal was committed";

    std::map<int32_t, scanned_t> scanned;
    std::vector<std::string> dates;
    for(int32_t id : messages)
    {
      scanned.emplace(id, scan(id));
      dates.push_back(scanned[id].date_utc);
    }
    std::sort(dates.begin(), dates.end());
    // A range over the middle third of the stored messages, to the hour.
    std::string const from_hour = dates.empty() ? "2025-01-01 00" : dates[dates.size() / 3].substr(0, 13);
    std::string const to_hour = dates.empty() ? "2025-01-02 00" : dates[dates.size() * 2 / 3].substr(0, 13);

    std::vector<query_case_t> cases = {
      { "#unquoted ~[a] budget or #quoted ~[a] budget", [](scanned_t const& m) { return holds(m.body, "budget"); } },
      { "subject ~ budget", [](scanned_t const& m) { return holds(m.subject, "budget"); } },
      { "from ~ '@example.net'", [](scanned_t const& m) { return holds(m.from, "@example.net"); } },
      { "from ~ jonas", [](scanned_t const& m) { return holds(m.from, "jonas"); } },
      { "#date-sent > '" + from_hour + "' and #date-sent < '" + to_hour + "'",
        [&](scanned_t const& m) { return m.date_utc > from_hour && m.date_utc < to_hour; } },
      { "#flags !~ '\\seen'", [](scanned_t const& m) { return !holds(m.flags, "\\seen"); } },
      { "(#unquoted ~[a] check or #quoted ~[a] check) and #flags ~ '\\seen' and from !~ '@example.com'",
        [](scanned_t const& m) { return holds(m.body, "check") && holds(m.flags, "\\seen") && !holds(m.from, "@example.com"); } },
      { "(subject ~ review and #flags !~ '\\seen') or #unquoted ~[a] deadline or #quoted ~[a] deadline",
        [](scanned_t const& m) { return (holds(m.subject, "review") && !holds(m.flags, "\\seen")) || holds(m.body, "deadline"); } },
    };
    size_t const table = cases.size();
    for(uint64_t number : numbers)
    {
      std::string const word = ticket(number);
      cases.push_back({ "#unquoted ~[a] " + word, [word](scanned_t const& m) { return holds(m.body, word + "."); } });
    }
    size_t telling = 0;
    for(query_case_t const& query : cases)
    {
      id_set_t expected;
      for(auto const& [id, message] : scanned)
      {
        if(query.matches(message))
          expected.insert(id);
      }
      query::query_t* const live = store->query_manager.query_for_query_string(query.text);
      EXPECT_TRUE(live) << query.text;
      if(!live)
        continue;
      id_set_t const answer = live->current_set();
      EXPECT_EQ(answer, expected) << query.text << differences(answer, expected, scanned);
      for(int32_t id : answer)
        EXPECT_FALSE(removed.count(id)) << query.text << " finds id " << id << ", whose removal was committed";
      telling += &query - cases.data() < ptrdiff_t(table) && !expected.empty() && expected.size() != messages.size();
    }
    // A scan that finds nothing, or everything, tells nothing.
    if(messages.size() >= 20)
      EXPECT_GE(telling, table / 2) << messages.size() << " messages";
    for(auto const& [id, message] : scanned)
      EXPECT_TRUE(holds(message.body, "ticket w")) << "the scan misses the naming paragraph of id " << id;

    size_t const count = messages.size();
    release_store();
    return count;
  }

  // A seed's run: kills, then a run to the end, each verified.
  void run_seed_rounds(unsigned seed)
  {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto const give_up = clock_type::now() + std::chrono::seconds(120);
    std::map<int32_t, uint64_t> added;
    std::set<int32_t> removed, removing;
    for(int round = 0; round != kills_per_seed + 1 && !HasFailure(); ++round)
    {
      bool const last = round == kills_per_seed;
      std::optional<kill_point_t> kill;
      if(!last)
      {
        kill = kill_point_t{ std::uniform_int_distribution<int>(0, 40)(random),
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)) };
      }
      SCOPED_TRACE(last ? std::string("last round")
                        : "round " + std::to_string(round) + " killed " + std::to_string(kill->after.count()) + " ms after save "
                          + std::to_string(kill->save));
      run_t const run = run_child(support, seed * 100 + unsigned(round), last ? final_operations : operations, kill,
        std::min(give_up, clock_type::now() + std::chrono::seconds(30)));
      EXPECT_THAT(run.errors, testing::Not(testing::HasSubstr("Error:"))) << run.errors;
      if(last)
        EXPECT_TRUE(run.done) << run.errors;
      else
        EXPECT_TRUE(run.killed && !run.done) << "round " << round << " ended before its kill";
      killed_in_saves += !last && run.handed > run.committed;
      added.insert(run.added.begin(), run.added.end());
      removed.insert(run.removed.begin(), run.removed.end());
      removing.insert(run.removing.begin(), run.removing.end());
      // The naming words of the last messages a committed save added, and
      // of those whose deletion began (committed or not).
      std::set<uint64_t> numbers;
      for(auto it = run.added.rbegin(); it != run.added.rend() && numbers.size() < 8; ++it)
        numbers.insert(it->second);
      for(int32_t id : run.removing)
      {
        if(auto const found = added.find(id); found != added.end() && numbers.size() < 20)
          numbers.insert(found->second);
      }
      verify(added, removed, removing, numbers);
    }
  }

  // Rounds killed while a save they handed over was not reported committed.
  int killed_in_saves = 0;
};

TEST_F(SearchAfterKill, AnswersAreTheStoredMessagesAfterEveryKill)
{
  std::vector<unsigned> seeds(std::begin(fixed_seeds), std::end(fixed_seeds));
  seeds.push_back(run_seed("KS_SEARCH_KILL_SEED", "kill moments and operations"));
  for(unsigned seed : seeds)
  {
    if(HasFailure())
      break;
    remove_tree(support);
    support = make_memory_temp_dir("ks-search-kill") + "/";
    vez::application_t::set_support_path(support);
    run_seed_rounds(seed);
  }
  // Most kills land inside a save; none would leave the saves' writes untried.
  EXPECT_GT(killed_in_saves, 0);
}

} // namespace
} // namespace ks::test
