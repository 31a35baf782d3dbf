// What a second session with INBOX selected costs the first, on Dovecot as
// the account synchronisation benchmark runs it (Maildir, its default fsync
// and index settings), outside our code: plain IMAP over loopback.
//
// INBOX holds N messages (50,000 by default, the account benchmark's mail).
// Session A has INBOX selected (CONDSTORE) and is in IDLE, as the account's
// INBOX connection is. Another client (doveadm) adds a keyword to N/10
// messages, A hears them in IDLE; then doveadm expunges N/20. From doveadm's
// return, A ends IDLE (DONE) and the time to DONE's completion, which comes
// after every EXPUNGE, is A's answer. Dovecot's completion of DONE does not
// look at the mailbox: the EXPUNGEs come with A's next command, a NOOP sent
// once DONE is complete, and A's answer is to that NOOP's completion. Session B, the second connection, is in
// one of four states meanwhile:
//   none        logged in, nothing selected
//   unselected  INBOX selected, then UNSELECT
//   selected    INBOX selected and quiet; its NOOP goes after A's answer
//   concurrent  INBOX selected; its NOOP goes with A's DONE
// and its NOOP's time (to its completion, with its own EXPUNGEs) is B's.
// Processor time of both `imap` processes comes from /proc (ticks) over the
// round, from before the expunge to B's completion. Each round has a fresh
// pair of sessions; the expunged messages are delivered again afterwards
// (untimed), so every round sees N. The states rotate from pair to pair so
// that none always goes first.
//
//   selected_sessions_bench [--messages N] [--pairs P] [--fetched] [--overlap]
//
// --fetched: the messages' fields the account fetches (flags, internal date,
// size, Message-ID) are fetched once after loading and again after each
// delivery, so that Dovecot's cache holds them as it does for the account.
// --overlap: the expunge starts as soon as the keyword changes returned (as
// the account benchmark makes them) while A reads in IDLE; the EXPUNGEs A
// heard in IDLE and when the last came (from doveadm's return) are shown,
// and A's answer is then from the end of that reading.
//
// Run it on the cores kept for benchmarks (the server inherits them).
#include "maildir_delivery.h"
#include "peer_pairs.h"
#include "bench_dovecot.h"
#include <test_support/dovecot.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

std::string const user = "sessions";
std::string const password = "sessions-password";

double ms_since(clock_type::time_point start)
{
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// One IMAP session, line by line; responses without literals only (what
// SELECT, IDLE, NOOP and EXPUNGE give).
class session_t {
public:
  explicit session_t(std::uint16_t port)
  {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(_fd >= 0 && ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
      ::close(_fd);
      _fd = -1;
    }
  }
  ~session_t()
  {
    if(_fd >= 0)
      ::close(_fd);
  }
  session_t(session_t const&) = delete;
  session_t& operator=(session_t const&) = delete;

  bool connected() const { return _fd >= 0; }

  bool send(std::string const& line)
  {
    std::string const data = line + "\r\n";
    return ::send(_fd, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
  }

  // The next line, or nullopt when none came within `timeout_ms`.
  std::optional<std::string> read_line(int timeout_ms)
  {
    auto const deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while(true)
    {
      std::size_t const end = _buffer.find("\r\n");
      if(end != std::string::npos)
      {
        std::string line = _buffer.substr(0, end);
        _buffer.erase(0, end + 2);
        return line;
      }
      int const left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count());
      pollfd ready{ _fd, POLLIN, 0 };
      if(left <= 0 || ::poll(&ready, 1, left) <= 0)
        return std::nullopt;
      char chunk[65536];
      ssize_t const got = ::recv(_fd, chunk, sizeof chunk, 0);
      if(got <= 0)
        return std::nullopt;
      _buffer.append(chunk, std::size_t(got));
    }
  }

  // Sends a tagged command and reads to its completion: true on OK;
  // `expunges` counts the EXPUNGE responses on the way.
  bool command(std::string const& text, int& expunges, int timeout_ms = 60000)
  {
    std::string const tag = next_tag();
    return send(tag + " " + text) && completion(tag, expunges, timeout_ms);
  }
  bool command(std::string const& text)
  {
    int ignored = 0;
    return command(text, ignored);
  }

  // Skips `size` bytes of a literal.
  bool skip(std::size_t size)
  {
    while(_buffer.size() < size)
    {
      pollfd ready{ _fd, POLLIN, 0 };
      if(::poll(&ready, 1, 60000) <= 0)
        return false;
      char chunk[65536];
      ssize_t const got = ::recv(_fd, chunk, sizeof chunk, 0);
      if(got <= 0)
        return false;
      _buffer.append(chunk, std::size_t(got));
    }
    _buffer.erase(0, size);
    return true;
  }

  std::string next_tag() { return "t" + std::to_string(++_tags); }

  bool completion(std::string const& tag, int& expunges, int timeout_ms = 60000)
  {
    while(std::optional<std::string> const line = read_line(timeout_ms))
    {
      if(line->size() > 8 && line->compare(line->size() - 8, 8, " EXPUNGE") == 0)
        ++expunges;
      if(line->rfind(tag + " ", 0) == 0)
        return line->compare(tag.size() + 1, 2, "OK") == 0;
    }
    return false;
  }

  // Reads whatever the server writes until it has been quiet for `quiet_ms`
  // (at most `limit_ms` in all); the count of lines.
  int drain(int quiet_ms, int limit_ms)
  {
    auto const start = clock_type::now();
    int lines = 0;
    while(ms_since(start) < limit_ms && read_line(quiet_ms))
      ++lines;
    return lines;
  }

private:
  int _fd = -1;
  std::string _buffer;
  int _tags = 0;
};

// Field `number` (from 1, as proc(5) counts them) of /proc/PID/stat; -1
// when the process is gone.
long stat_field(pid_t pid, int number)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t const close = text.rfind(')');
  if(close == std::string::npos || close + 2 > text.size())
    return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for(int i = 3; fields >> field; ++i)
    if(i == number)
      return std::atol(field.c_str());
  return -1;
}

// The processor ticks (user and system) of a process.
long ticks_of(pid_t pid)
{
  long const user = stat_field(pid, 14);
  long const system = stat_field(pid, 15);
  return user < 0 || system < 0 ? -1 : user + system;
}

pid_t parent_of(pid_t pid)
{
  return pid_t(stat_field(pid, 4));
}

// The `imap` processes of this program's own Dovecot (children of its
// master, which is a child of this process).
std::set<pid_t> our_imap_processes()
{
  std::set<pid_t> found;
  DIR* const proc = ::opendir("/proc");
  if(!proc)
    return found;
  while(dirent* const entry = ::readdir(proc))
  {
    pid_t const pid = std::atoi(entry->d_name);
    if(pid <= 0)
      continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if(!std::getline(comm, name) || name != "imap")
      continue;
    pid_t const master = parent_of(pid);
    if(master > 0 && parent_of(master) == ::getpid())
      found.insert(pid);
  }
  ::closedir(proc);
  return found;
}

// Logs a new session in; its `imap` process (or -1 when it was not found
// within a second).
pid_t log_in(session_t& session)
{
  std::set<pid_t> const before = our_imap_processes();
  if(!session.connected() || !session.read_line(10000) || !session.command("LOGIN " + user + " " + password))
    return -1;
  for(int i = 0; i != 50; ++i)
  {
    for(pid_t const pid : our_imap_processes())
      if(before.count(pid) == 0)
        return pid;
    ::usleep(20000);
  }
  return -1;
}

enum class state_t { none, unselected, selected, concurrent };
char const* const state_names[] = { "none", "unselected", "selected", "concurrent" };

struct round_t {
  state_t state = state_t::none;
  double a_ms = -1;   // doveadm's return to A's DONE completed
  double b_ms = -1;   // B's NOOP to its completion
  double end_ms = -1; // doveadm's return to both done
  double expunge_ms = -1; // doveadm's expunge itself
  int a_heard = 0;          // EXPUNGEs A heard in IDLE (overlap)
  double heard_ms = 0;      // the last of them, from doveadm's return
  int a_expunges = 0;
  int b_expunges = 0;
  long a_ticks = -1;
  long b_ticks = -1;
};

// "s1,s2,..." of every `step`th sequence number from `first`, `count` of them.
std::string sequence_set(std::uint64_t first, std::uint64_t step, std::uint64_t count)
{
  std::string set;
  for(std::uint64_t i = 0; i != count; ++i)
    set += (i ? "," : "") + std::to_string(first + i * step);
  return set;
}

// What the account fetches of every message (its first download and each
// new message), which Dovecot then keeps in its cache file.
std::string const fetched_items = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])";

// Reads a FETCH's responses with their literals to the tagged completion.
bool fetch_all(session_t& session, std::string const& set)
{
  std::string const tag = session.next_tag();
  if(!session.send(tag + " UID FETCH " + set + " " + fetched_items))
    return false;
  while(std::optional<std::string> const line = session.read_line(120000))
  {
    if(line->rfind(tag + " ", 0) == 0)
      return line->compare(tag.size() + 1, 2, "OK") == 0;
    // A literal: "{n}" at the end of the line, its bytes, then the rest.
    if(!line->empty() && line->back() == '}')
    {
      std::size_t const open = line->rfind('{');
      std::size_t size = std::strtoull(line->c_str() + open + 1, nullptr, 10);
      if(!session.skip(size))
        return false;
    }
  }
  return false;
}

std::optional<round_t> run_round(ks::test::dovecot_t& server, state_t state, int number, std::uint64_t count,
  std::string const& inbox, bool fetched, bool overlap)
{
  std::uint16_t const port = server.imap_port();
  round_t result;
  result.state = state;
  session_t a(port);
  session_t b(port);
  pid_t const a_pid = log_in(a);
  pid_t const b_pid = log_in(b);
  if(a_pid < 0 || b_pid < 0 || !a.command("SELECT INBOX (CONDSTORE)"))
    return std::nullopt;
  if(state != state_t::none && !b.command("SELECT INBOX (CONDSTORE)"))
    return std::nullopt;
  if(state == state_t::unselected && !b.command("UNSELECT"))
    return std::nullopt;
  std::string const idle_tag = a.next_tag();
  if(!a.send(idle_tag + " IDLE"))
    return std::nullopt;
  std::optional<std::string> const idling = a.read_line(10000);
  if(!idling || idling->rfind("+", 0) != 0)
    return std::nullopt;

  // The keyword changes, heard in IDLE, as the account hears them before the
  // expunge; with `overlap` the expunge follows at once, as in the account
  // benchmark, and A reads in IDLE meanwhile.
  server.doveadm({ "flags", "add", "-u", user, "$Round" + std::to_string(number), "mailbox", "INBOX",
    sequence_set(10, 10, count / 10) });
  if(!overlap)
    a.drain(500, 20000);

  long const a_before = ticks_of(a_pid);
  long const b_before = ticks_of(b_pid);
  std::uint64_t const first = std::uint64_t(number % 20) + 1;
  std::string const expunged = sequence_set(first, 20, count / 20);
  auto const expunging = clock_type::now();
  std::atomic<bool> finished{ false };
  clock_type::time_point returned;
  std::thread expunge([&] {
    server.doveadm({ "expunge", "-u", user, "mailbox", "INBOX", expunged });
    returned = clock_type::now();
    finished = true;
  });
  clock_type::time_point last_heard = expunging;
  if(overlap)
  {
    // Until the expunge returned and every EXPUNGE came, or a second of
    // silence after it (bounded: a minute in all).
    clock_type::time_point quiet_since = clock_type::now();
    while(ms_since(expunging) < 60000)
    {
      if(std::optional<std::string> const line = a.read_line(50))
      {
        quiet_since = clock_type::now();
        if(line->size() > 8 && line->compare(line->size() - 8, 8, " EXPUNGE") == 0)
        {
          ++result.a_heard;
          last_heard = quiet_since;
        }
        continue;
      }
      if(finished && (result.a_heard >= int(count / 20) || ms_since(quiet_since) > 1000))
        break;
    }
  }
  expunge.join();
  result.expunge_ms = std::chrono::duration<double, std::milli>(returned - expunging).count();
  if(result.a_heard > 0)
    result.heard_ms = std::chrono::duration<double, std::milli>(last_heard - returned).count();
  // From here as the account takes IDLE back.
  returned = std::max(returned, clock_type::now());
  if(!a.send("DONE"))
    return std::nullopt;
  std::string const b_tag = b.next_tag();
  if(state == state_t::concurrent && !b.send(b_tag + " NOOP"))
    return std::nullopt;
  // Dovecot completes DONE without a look at the mailbox; the next command
  // brings its changes, as the account's next command does.
  if(!a.completion(idle_tag, result.a_expunges) || !a.command("NOOP", result.a_expunges))
    return std::nullopt;
  result.a_ms = ms_since(returned);
  auto const b_start = clock_type::now();
  if(state != state_t::concurrent && !b.send(b_tag + " NOOP"))
    return std::nullopt;
  if(!b.completion(b_tag, result.b_expunges))
    return std::nullopt;
  result.b_ms = state == state_t::concurrent ? ms_since(returned) : ms_since(b_start);
  result.end_ms = ms_since(returned);
  result.a_ticks = ticks_of(a_pid) - a_before;
  result.b_ticks = ticks_of(b_pid) - b_before;
  a.command("LOGOUT");
  b.command("LOGOUT");

  // The expunged messages come back (later UIDs), indexed before the next
  // round.
  std::uint64_t ignored = 0;
  for(std::uint64_t sequence = first; sequence <= count; sequence += 20)
    if(!ks::bench::deliver(inbox, sequence - 1, sequence, count, ignored, number + 1))
      return std::nullopt;
  server.doveadm({ "mailbox", "status", "-u", user, "messages", "INBOX" });
  session_t settle(port);
  if(log_in(settle) < 0 || !settle.command("SELECT INBOX (CONDSTORE)"))
    return std::nullopt;
  if(fetched && !fetch_all(settle, "1:*"))
    return std::nullopt;
  settle.command("LOGOUT");
  return result;
}

std::string stats(std::vector<double> values)
{
  if(values.empty())
    return "-";
  return text::format("%.1f ms (%.1f-%.1f)", bench::pairs_t::median(values),
    *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
}

} // namespace

int main(int argc, char** argv)
{
  std::uint64_t count = 50000;
  int pairs = 5;
  bool fetched = false;
  bool overlap = false;
  for(int i = 1; i < argc; ++i)
  {
    if(std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc)
      count = std::strtoull(argv[++i], nullptr, 10);
    else if(std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc)
      pairs = std::atoi(argv[++i]);
    else if(std::strcmp(argv[i], "--fetched") == 0)
      fetched = true;
    else if(std::strcmp(argv[i], "--overlap") == 0)
      overlap = true;
    else
    {
      std::fprintf(stderr, "usage: %s [--messages N] [--pairs P] [--fetched] [--overlap]\n", argv[0]);
      return 2;
    }
  }
  if(count < 400 || pairs < 1)
  {
    std::fputs("Error: --messages must be at least 400 and --pairs at least 1\n", stderr);
    return 2;
  }
  ks::test::dovecot_t* const server = ks::bench::started_dovecot();
  if(!server)
    return 1;
  server->add_user(user, password);
  server->doveadm({ "mailbox", "status", "-u", user, "messages", "INBOX" });
  std::string const inbox = server->mailbox_path(user, "INBOX");
  if(!ks::bench::deliver_in_parallel(inbox, count))
  {
    std::fprintf(stderr, "Error: could not write the messages into %s\n", inbox.c_str());
    return 1;
  }
  server->doveadm({ "fetch", "-u", user, "uid", "mailbox", "INBOX", "all" });
  if(fetched)
  {
    session_t first(server->imap_port());
    if(log_in(first) < 0 || !first.command("SELECT INBOX (CONDSTORE)") || !fetch_all(first, "1:*"))
    {
      std::fputs("Error: the first fetch failed\n", stderr);
      return 1;
    }
  }
  std::printf("INBOX: %llu messages; per round %llu keyword changes, then %llu expunges\n",
    static_cast<unsigned long long>(count), static_cast<unsigned long long>(count / 10),
    static_cast<unsigned long long>(count / 20));
  std::printf("ticks: %ld a second\n", ::sysconf(_SC_CLK_TCK));

  std::map<state_t, std::vector<round_t>> rounds;
  int number = 0;
  state_t const states[] = { state_t::none, state_t::unselected, state_t::selected, state_t::concurrent };
  for(int pair = 0; pair != pairs; ++pair)
  {
    for(int k = 0; k != 4; ++k)
    {
      state_t const state = states[(k + pair) % 4];
      std::optional<round_t> const round = run_round(*server, state, number++, count, inbox, fetched, overlap);
      if(!round)
      {
        std::fprintf(stderr, "Error: round %d (%s) failed\n", number, state_names[int(state)]);
        return 1;
      }
      std::printf("pair %d %-10s expunge %6.0f ms  heard %4d, last %+7.1f ms  A %7.1f ms (%d EXPUNGE, %ld ticks)  B %7.1f ms (%d EXPUNGE, %ld ticks)  both %7.1f ms\n",
        pair + 1, state_names[int(state)], round->expunge_ms, round->a_heard, round->heard_ms, round->a_ms, round->a_expunges, round->a_ticks, round->b_ms,
        round->b_expunges, round->b_ticks, round->end_ms);
      std::fflush(stdout);
      rounds[state].push_back(*round);
    }
  }
  std::printf("\nmedian (range) over %d rounds each, from doveadm's return:\n", pairs);
  for(state_t const state : states)
  {
    std::vector<double> a;
    std::vector<double> b;
    std::vector<double> end;
    std::vector<double> a_ticks;
    std::vector<double> b_ticks;
    for(round_t const& round : rounds[state])
    {
      a.push_back(round.a_ms);
      b.push_back(round.b_ms);
      end.push_back(round.end_ms);
      a_ticks.push_back(double(round.a_ticks));
      b_ticks.push_back(double(round.b_ticks));
    }
    std::printf("%-10s A's answer %s; B's NOOP %s; both done %s; ticks A %.0f, B %.0f\n", state_names[int(state)],
      stats(a).c_str(), stats(b).c_str(), stats(end).c_str(), bench::pairs_t::median(a_ticks),
      bench::pairs_t::median(b_ticks));
  }
  return 0;
}
