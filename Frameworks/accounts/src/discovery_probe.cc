/*
 * Finds out whether a host offers TLS on a port with a certificate that verifies. A probe runs on
 * the global queue: it resolves the name, tries the addresses in turn, asks for STARTTLS where the
 * port does not begin with TLS, and does the handshake. It posts its verdict to the main queue and
 * waits to be cancelled; cancelling writes to an eventfd that also interrupts the network waits. A
 * cancelled event is the last one posted.
 */
#include "discovery_probe.h"

#include "discovery_network.h"

#include <foundation/text.h>
#include <network/net_link.h>
#include <platform/dispatch_queue.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ks::wizard {
namespace {

using clock_t_ = std::chrono::steady_clock;
using net::milliseconds_t;

// A probe gives up after this long; a server that is there answers far sooner.
constexpr std::chrono::seconds probe_limit{20};
// After its verdict a probe waits for its owner to cancel it, at most this long.
constexpr std::chrono::seconds verdict_wait{60};
constexpr std::size_t max_line = 4096;
constexpr int max_lines = 100;

// The byte conversation before TLS, within the probe's time limit.
class dialog_t {
public:
  dialog_t(net::link_t& link, int wake_fd, clock_t_::time_point deadline)
    : _link(link), _wake_fd(wake_fd), _deadline(deadline) {}

  // Clamped at zero once the deadline has passed. The waits share that one deadline, so a slow
  // server does not get a fresh limit for each line.
  std::optional<milliseconds_t> remaining() const
  {
    auto const left = std::chrono::duration_cast<milliseconds_t>(_deadline - clock_t_::now());
    return left.count() > 0 ? left : milliseconds_t(0);
  }

  bool wait(short events, std::string& failure)
  {
    switch(net::wait_for(_link.fd(), events, remaining(), { _wake_fd }))
    {
      case net::wait_result_t::ready: return true;
      case net::wait_result_t::timeout: failure = "Timed out"; return false;
      case net::wait_result_t::woken: failure = "Cancelled"; return false;
      case net::wait_result_t::failed: failure = "Connection failed"; return false;
    }
    return false;
  }

  // Hands out the first buffered line without its line end and reads from the link only when no
  // newline is buffered. With "* OK\r\na1" pending, the line is "* OK" and "a1" stays for the next
  // call.
  bool read_line(std::string& line, std::string& failure)
  {
    for(;;)
    {
      if(std::size_t const end = _pending.find('\n'); end != std::string::npos)
      {
        line = _pending.substr(0, end);
        if(!line.empty() && line.back() == '\r')
          line.pop_back();
        _pending.erase(0, end + 1);
        return true;
      }
      // Tested before each read, so the buffer holds at most 4096 + 1024 = 5120 bytes.
      if(_pending.size() > max_line)
      {
        failure = "Line too long";
        return false;
      }
      char buffer[1024];
      std::size_t count = 0;
      switch(_link.read(buffer, sizeof buffer, count, failure))
      {
        case net::link_t::io_t::done: _pending.append(buffer, count); break;
        case net::link_t::io_t::want_read:
          if(!wait(POLLIN, failure))
            return false;
          break;
        case net::link_t::io_t::want_write:
          if(!wait(POLLOUT, failure))
            return false;
          break;
        case net::link_t::io_t::closed: failure = "Connection closed"; return false;
        case net::link_t::io_t::failed: return false;
      }
    }
  }

  bool write(std::string const& text, std::string& failure)
  {
    // The link may take only part of the text; the loop goes on from the first unsent byte.
    std::size_t sent = 0;
    while(sent < text.size())
    {
      std::size_t count = 0;
      switch(_link.write(text.data() + sent, text.size() - sent, count, failure))
      {
        case net::link_t::io_t::done: sent += count; break;
        case net::link_t::io_t::want_write:
        case net::link_t::io_t::want_read:
          if(!wait(POLLOUT, failure))
            return false;
          break;
        case net::link_t::io_t::closed: failure = "Connection closed"; return false;
        case net::link_t::io_t::failed: return false;
      }
    }
    return true;
  }

  // An SMTP reply: its code and the text of its lines.
  bool read_reply(int& code, std::vector<std::string>& lines, std::string& failure)
  {
    lines.clear();
    for(int i = 0; i < max_lines; ++i)
    {
      std::string line;
      if(!read_line(line, failure))
        return false;
      if(line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])))
      {
        failure = "Not an SMTP reply";
        return false;
      }
      // The digit checked above guarantees stoi a number. "2x0" gives 2, which matches no code the
      // callers expect.
      code = std::stoi(line.substr(0, 3));
      // The text begins after the code and its separator: "250-STARTTLS" gives "STARTTLS".
      lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      // A hyphen after the code announces another line; "250 OK" or a bare "250" ends the reply.
      if(line.size() == 3 || line[3] != '-')
        return true;
    }
    failure = "Reply too long";
    return false;
  }

  // Bytes that came before TLS and were not asked for would be read as if
  // they came through TLS: a server (or someone between) must not send them.
  bool has_pending() const { return !_pending.empty(); }

private:
  net::link_t& _link;
  int _wake_fd;
  clock_t_::time_point _deadline;
  std::string _pending;
};

bool imap_starttls(dialog_t& dialog, std::string& failure)
{
  std::string line;
  if(!dialog.read_line(line, failure))
    return false;
  // A PREAUTH greeting is turned down as well: such a session is already authenticated, and IMAP
  // allows STARTTLS only before that.
  if(!line.starts_with("* OK"))
  {
    failure = "Not an IMAP greeting that allows STARTTLS";
    return false;
  }
  if(!dialog.write("a1 STARTTLS\r\n", failure))
    return false;
  // Untagged lines before the answer are skipped, up to the line limit; the one with our tag
  // decides.
  for(int i = 0; i < max_lines; ++i)
  {
    if(!dialog.read_line(line, failure))
      return false;
    if(line.starts_with("a1 "))
    {
      if(line.starts_with("a1 OK"))
        return true;
      failure = "STARTTLS refused";
      return false;
    }
  }
  failure = "No answer to STARTTLS";
  return false;
}

bool smtp_starttls(dialog_t& dialog, std::string& failure)
{
  int code = 0;
  std::vector<std::string> lines;
  if(!dialog.read_reply(code, lines, failure))
    return false;
  if(code != 220)
  {
    failure = "Not an SMTP greeting";
    return false;
  }
  if(!dialog.write("EHLO localhost\r\n", failure) || !dialog.read_reply(code, lines, failure))
    return false;
  bool offered = false;
  // Starts at 1 because the first line of an EHLO reply carries the server's name, not an
  // extension.
  for(std::size_t i = 1; i < lines.size(); ++i)
    offered = offered || text::ascii_uppercase(lines[i]) == "STARTTLS";
  if(code != 250 || !offered)
  {
    failure = "STARTTLS not offered";
    return false;
  }
  if(!dialog.write("STARTTLS\r\n", failure) || !dialog.read_reply(code, lines, failure))
    return false;
  if(code != 220)
  {
    failure = "STARTTLS refused";
    return false;
  }
  return true;
}

} // namespace

// If eventfd fails, the descriptor stays -1 and run() reports failed without connecting.
probe_t::probe_t(std::string host, std::uint16_t port, std::string protocol)
  : _host(std::move(host)), _port(port), _protocol(std::move(protocol)), _wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

probe_t::~probe_t()
{
  if(_wake_fd != -1)
    ::close(_wake_fd);
}

std::shared_ptr<probe_t> probe_t::start(std::string const& host, std::uint16_t port, std::string const& protocol,
  handler_t on_main)
{
  std::shared_ptr<probe_t> probe(new probe_t(host, port, protocol));
  // The block holds the probe, so it lives on while run() works, even if the caller lets go of it.
  vez::dispatch::global_queue().async([probe, on_main = std::move(on_main)] { probe->run(probe, on_main); });
  return probe;
}

void probe_t::cancel()
{
  // Only the first call writes. The flag is set before the write, so a worker woken by it already
  // sees the probe as cancelled.
  if(!_cancelled.exchange(true))
  {
    std::uint64_t const one = 1;
    [[maybe_unused]] ssize_t const written = ::write(_wake_fd, &one, sizeof one);
  }
}

// Posts at most one verdict and then cancelled, even if nobody cancels. Each posted block holds
// `self`, which keeps the probe alive until its handler has run.
void probe_t::run(std::shared_ptr<probe_t> const& self, handler_t const& on_main)
{
  auto post = [&](event_t event) {
    vez::dispatch::main_queue().async([self, on_main, event] { on_main(self, event); });
  };
  std::string failure; // why not, for a debugger
  bool const ready = _wake_fd != -1 && connect_and_secure(failure);
  // A probe cancelled while it was still connecting posts no verdict, only the final event.
  if(!_cancelled)
  {
    post(ready ? event_t::ready : event_t::failed);
    if(_wake_fd != -1)
      net::wait_for(_wake_fd, POLLIN, std::chrono::duration_cast<milliseconds_t>(verdict_wait), {});
  }
  post(event_t::cancelled);
}

bool probe_t::connect_and_secure(std::string& failure)
{
  auto const target = connection_target(_host, _port);
  if(!target)
  {
    failure = "Unknown host";
    return false;
  }
  // Fixed before the lookup: one that takes 15 of the 20 seconds leaves 5 for connecting, STARTTLS
  // and the handshake together.
  auto const deadline = clock_t_::now() + probe_limit;
  net::resolution_t const resolution = net::resolve(target->first, std::to_string(target->second),
    std::chrono::duration_cast<milliseconds_t>(probe_limit), { _wake_fd });
  if(resolution.outcome != net::resolution_t::outcome_t::resolved || resolution.addresses.empty())
  {
    failure = resolution.error.empty() ? "Unknown host" : resolution.error;
    return false;
  }
  net::link_t link;
  dialog_t dialog(link, _wake_fd, deadline);
  bool connected = false;
  for(net::address_t const& address : resolution.addresses)
  {
    if(_cancelled)
      return false;
    // Drops the previous attempt, so that the link, and the dialog that refers to it, can serve
    // the next address.
    link.close();
    bool in_progress = false;
    if(!link.start_connect(address, in_progress, failure))
      continue;
    // The wait draws on the shared deadline, so time spent on one address is gone for the next.
    if(in_progress && !dialog.wait(POLLOUT, failure))
      continue;
    // A writable socket only says that the attempt has ended; this tells whether it succeeded.
    if(link.finish_connect(failure))
    {
      connected = true;
      break;
    }
  }
  if(!connected)
    return false;

  // Decided by the port the caller named, not the mapped one: an override that sends 993 elsewhere
  // must not turn the probe to STARTTLS.
  bool const tls_at_once = _port == 993 || _port == 465;
  if(!tls_at_once)
  {
    // Any protocol other than "imap" is spoken to as SMTP.
    bool const upgraded = _protocol == "imap" ? imap_starttls(dialog, failure) : smtp_starttls(dialog, failure);
    if(!upgraded)
      return false;
    // Has to come before start_tls: bytes that arrived in one read with the "a1 OK" line are still
    // in the dialog's buffer.
    if(dialog.has_pending())
    {
      failure = "Unexpected data before TLS";
      return false;
    }
  }
  // Takes the host asked for, not the target, which under test overrides is a numeric address.
  if(!link.start_tls(_host, failure))
    return false;
  for(;;)
  {
    switch(link.handshake(failure))
    {
      case net::link_t::io_t::done:
      {
        // A completed handshake is not enough: the probe is ready only if the server's certificate
        // verified.
        net::trust_t const trust = link.peer_trust();
        failure = trust.failure;
        return trust.verified();
      }
      case net::link_t::io_t::want_read:
        if(!dialog.wait(POLLIN, failure))
          return false;
        break;
      case net::link_t::io_t::want_write:
        if(!dialog.wait(POLLOUT, failure))
          return false;
        break;
      case net::link_t::io_t::closed:
        // Keeps a more precise reason if the handshake gave one.
        if(failure.empty())
          failure = "Connection closed";
        return false;
      case net::link_t::io_t::failed: return false;
    }
  }
}

} // namespace ks::wizard
