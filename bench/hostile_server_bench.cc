// The client's peak memory while a hostile server floods one command, to
// hold beside the bounds of network/imap.h (imap_limit): FETCH data for
// messages the server never announced is dropped unread, and the literals
// of one command stop at 128 MiB.
//
//   hostile_server_bench fetch|literals|huge-literal [--count N]
//
// One scripted server on 127.0.0.1 (test_support's fake_server_t), plain
// IMAP, one connection, the stream transport; the flood is made as it is
// sent, about a megabyte at a time, so what the process holds is the
// client's. The command is the body fetch of a synchronisation
// ("UID FETCH 1:* (UID BODY.PEEK[])"):
//  - fetch: after "* 5 EXISTS", N FETCH responses (20,000,000 by default,
//    about 1 GB) with a UID and flags for sequence numbers never announced;
//  - literals: "* N EXISTS", then N FETCH responses (64 by default), one for
//    each message, each with a 16 MiB BODY[] literal: the command must fail
//    at its budget;
//  - huge-literal: one BODY[] literal announced at 16 GiB, then a stream of
//    N MiB (1024 by default) of its bytes: refused before it is read.
// The literals scenario's server holds one 16 MiB body of its own.
// Prints the outcome, the wall-clock seconds, the bytes the server offered and
// the process's peak resident memory (getrusage) before and after the flood;
// run each scenario in a process of its own (or under /usr/bin/time -v).
#include <network/action.h>
#include <network/imap.h>

#include <foundation/user_defaults.h>
#include <test_support/fake_server.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/resource.h>

namespace {

long peak_kib()
{
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string tag_of(std::string const& line)
{
  return line.substr(0, line.find(' '));
}

// Sends what `next` makes until it returns an empty piece; counts the bytes.
template<typename next_t>
void stream(ks::test::fake_peer_t& peer, std::atomic<std::uint64_t>& sent, next_t next)
{
  for(std::string piece = next(); !piece.empty(); piece = next())
  {
    peer.send(piece);
    sent += piece.size();
  }
}

} // namespace

int main(int argc, char const* argv[])
{
  std::string const scenario = argc > 1 ? argv[1] : "";
  if(scenario != "fetch" && scenario != "literals" && scenario != "huge-literal")
  {
    std::fputs("usage: hostile_server_bench fetch|literals|huge-literal [--count N]\n", stderr);
    return 2;
  }
  std::uint64_t count = scenario == "fetch" ? 20'000'000 : scenario == "literals" ? 64 : 1024;
  for(int i = 2; i + 1 < argc; i += 2)
  {
    if(std::strcmp(argv[i], "--count") == 0)
      count = std::strtoull(argv[i + 1], nullptr, 10);
  }
  vez::defaults::set_arguments(argc, argv);

  std::atomic<std::uint64_t> sent{ 0 };
  ks::test::fake_server_t server([&](ks::test::fake_peer_t& peer) {
    peer.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
    std::string const tag = tag_of(peer.read_line());
    std::size_t const piece_size = std::size_t(1) << 20;
    if(scenario == "fetch")
    {
      peer.send("* 5 EXISTS\r\n");
      std::uint64_t n = 6;
      stream(peer, sent, [&] {
        std::string piece;
        while(n < 6 + count && piece.size() < piece_size)
        {
          piece += "* " + std::to_string(n) + " FETCH (UID " + std::to_string(n) + " FLAGS (\\Seen))\r\n";
          ++n;
        }
        return piece;
      });
    }
    else if(scenario == "literals")
    {
      std::size_t const literal = std::size_t(16) << 20;
      std::string body = "Subject: big\r\n\r\n";
      body.append(literal - body.size(), 'x');
      // Every literal for a message of its own: none replaces another.
      peer.send("* " + std::to_string(count) + " EXISTS\r\n");
      for(std::uint64_t i = 1; i <= count; ++i)
      {
        std::uint64_t const number = i;
        std::string const head = "* " + std::to_string(number) + " FETCH (UID " + std::to_string(number) + " BODY[] {"
          + std::to_string(literal) + "}\r\n";
        peer.send(head);
        peer.send(body);
        peer.send(")\r\n");
        sent += head.size() + body.size() + 3;
      }
    }
    else
    {
      peer.send("* 1 FETCH (UID 1 BODY[] {17179869184}\r\n");
      std::uint64_t left = count;
      std::string const piece(piece_size, 'x');
      stream(peer, sent, [&] { return left-- > 0 ? piece : std::string(); });
    }
    peer.send(tag + " OK done\r\n");
    peer.read_line();
  });

  auto client = ks::imap_t::create();
  client->set_hostname("127.0.0.1");
  client->set_port(server.port_text());
  client->username = "ada";
  client->tls_required = false;
  client->logging_enabled = false; // a protocol log would hold the flood
  client->set_action(std::make_shared<ks::imap_action_t>(ks::action_kind::synchronize_mailbox, "INBOX"));
  if(int const code = client->connect(); code != 0)
  {
    std::fprintf(stderr, "Error: could not connect (%d): %s\n", code, client->get_error_string().c_str());
    return 1;
  }
  long const before = peak_kib();
  auto const start = std::chrono::steady_clock::now();
  int const code = client->write_command_and_read_responses("UID FETCH 1:* (UID BODY.PEEK[])");
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t const updates = client->result().message_updates.size();
  std::string const error = client->get_error_string();
  client->disconnect();
  long const after = peak_kib();
  std::printf("%s: code %d%s%s, %zu message records, %.1f s, server offered %.1f MiB; peak resident %.1f MiB before the "
    "command, %.1f MiB after\n", scenario.c_str(), code, error.empty() ? "" : ": ", error.c_str(), updates, seconds,
    double(sent.load()) / (1 << 20), double(before) / 1024, double(after) / 1024);
  std::fflush(stdout);
  std::_Exit(0);
}
