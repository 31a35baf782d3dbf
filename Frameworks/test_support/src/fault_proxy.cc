/*
 * Relays one connection at a time between a client and a server on loopback, and damages the
 * traffic by the rules set. run() accepts a client and serve() copies both directions, all on one
 * thread. Each chunk first passes limit(), which may cut it; then the client's bytes go through
 * its rewrite and filter_client, the server's through rewrite_line and its rewrite. Tests change
 * the rules from their own threads under _mutex, and serve() reads them again for each chunk, so a
 * change also takes effect within a running connection.
 */
#include "fault_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <sstream>
#include <utility>

namespace ks::test {
namespace {

// A wait of the proxy's loop: short, so that a stop is seen quickly.
constexpr int poll_milliseconds = 100;

// False once the receiver is gone; MSG_NOSIGNAL makes that an error return instead of a SIGPIPE
// that would end the test binary.
bool send_all(int fd, std::string const& data)
{
  std::size_t done = 0;
  while(done < data.size())
  {
    ssize_t const n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if(n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The caller owns the descriptor returned; -1 when the server cannot be reached.
int connect_to(std::uint16_t port)
{
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if(fd < 0)
    return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
  {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

// What one direction carries over from chunk to chunk. serve() makes a fresh pair for each
// connection and the proxy's thread alone uses it, so it needs no lock.
struct fault_proxy_t::side_t {
  direction_t direction;
  std::string seen;         // what the side sent on this connection while a cut was armed
  std::string pending_line; // the line not complete yet, while names are hidden or commands refused
  std::string rewrite_pending; // the client's line not complete yet, while its lines are rewritten
  // The client's side while commands are refused: the line not complete yet,
  // the bytes of a literal still to come, whether the next line begins a
  // command, and whether the command at hand was refused.
  std::size_t literal_left = 0;
  bool at_command = true;
  bool dropping = false;
};

fault_proxy_t::fault_proxy_t(std::uint16_t server_port, std::uint16_t listen_port) : _server_port(server_port)
{
  _listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int const reuse = 1;
  if(_listener >= 0)
    ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // With 0 the kernel picks a free port, which getsockname reads back below.
  address.sin_port = htons(listen_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if(_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
    || ::listen(_listener, 4) != 0 || ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
  {
    ADD_FAILURE() << "The proxy cannot listen: " << std::strerror(errno);
    return;
  }
  _port = ntohs(address.sin_port);
  _thread = std::thread([this] { run(); });
}

// The thread is joined first because run() uses both _listener and _silenced. The silenced clients
// stay open until here: closing one earlier would show it an end of the connection instead of
// silence.
fault_proxy_t::~fault_proxy_t()
{
  _stop = true;
  if(_thread.joinable())
    _thread.join();
  if(_listener >= 0)
    ::close(_listener);
  for(int const fd : _silenced)
    ::close(fd);
}

// Replaces the rule set before. It fires once, as limit() disarms it, and occurrences count from
// 1.
void fault_proxy_t::cut(direction_t direction, std::string trigger, int occurrence, std::size_t offset, fault_t fault)
{
  std::lock_guard<std::mutex> lock(_mutex);
  _rule = { true, direction, std::move(trigger), occurrence, offset, fault };
}

void fault_proxy_t::hide(std::vector<std::string> capabilities, std::vector<std::string> response_codes)
{
  std::lock_guard<std::mutex> lock(_mutex);
  _hidden_capabilities = std::move(capabilities);
  _hidden_codes = std::move(response_codes);
}

void fault_proxy_t::hide_attributes(std::vector<std::string> attributes)
{
  std::lock_guard<std::mutex> lock(_mutex);
  _hidden_attributes = std::move(attributes);
}

void fault_proxy_t::rewrite_server(rewrite_t rewrite)
{
  std::lock_guard<std::mutex> lock(_mutex);
  // Held by a shared pointer so that serve() can copy it under the lock and call it without: the
  // function may then use the proxy's setters, and replacing it does not destroy one that is
  // running. An empty function turns rewriting off.
  _rewrite = rewrite ? std::make_shared<rewrite_t>(std::move(rewrite)) : nullptr;
}

void fault_proxy_t::rewrite_client(rewrite_t rewrite)
{
  std::lock_guard<std::mutex> lock(_mutex);
  _rewrite_client = rewrite ? std::make_shared<rewrite_t>(std::move(rewrite)) : nullptr;
}

void fault_proxy_t::refuse(std::vector<std::string> commands, std::vector<std::string> arguments, refusal_t refusal)
{
  std::lock_guard<std::mutex> lock(_mutex);
  // Upper-cased here because is_refused() compares with an upper-cased line.
  for(auto* list : { &commands, &arguments })
    for(std::string& text : *list)
      for(char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
  _refused_commands = std::move(commands);
  _refused_arguments = std::move(arguments);
  _refusal = refusal;
}

std::vector<std::string> fault_proxy_t::refused() const
{
  std::lock_guard<std::mutex> lock(_mutex);
  return _refused;
}

void fault_proxy_t::run()
{
  while(!_stop)
  {
    pollfd listening{ _listener, POLLIN, 0 };
    if(::poll(&listening, 1, poll_milliseconds) <= 0)
      continue;
    int const client = ::accept(_listener, nullptr, nullptr);
    if(client < 0)
      continue;
    if(serve(client))
      _silenced.push_back(client);
    else
      ::close(client);
  }
}

// Relays until either side ends, a rule cuts or the proxy stops. True tells run() to keep the
// client's socket open and unanswered; otherwise run() closes it.
bool fault_proxy_t::serve(int client)
{
  int const server = connect_to(_server_port);
  if(server < 0)
    return false;
  bool silenced = false;
  side_t sides[2] = { { direction_t::from_client, {}, {} }, { direction_t::from_server, {}, {} } };
  int const fds[2] = { client, server };
  char buffer[16384];
  while(!_stop)
  {
    pollfd polled[2] = { { client, POLLIN, 0 }, { server, POLLIN, 0 } };
    int const ready = ::poll(polled, 2, poll_milliseconds);
    if(ready < 0)
      break;
    bool closed = false;
    for(int i = 0; i < 2 && !closed; ++i)
    {
      // A hang-up or error is passed to recv as well, whose result of 0 or less then ends the
      // connection.
      if((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        continue;
      ssize_t const n = ::recv(fds[i], buffer, sizeof(buffer), 0);
      if(n <= 0)
      {
        closed = true;
        break;
      }
      std::string const data(buffer, static_cast<std::size_t>(n));
      std::size_t allowed = data.size();
      fault_t fault = fault_t::close;
      // Looks at the bytes as they came, before any rewriting, so trigger and offset refer to what
      // the side really sent. Where lines are being held back, a cut within a line delivers just
      // the whole lines before it.
      bool const cut_here = limit(sides[i], data, allowed, fault);
      std::string out = data.substr(0, allowed);
      bool hiding = false;
      bool refusing = false;
      std::shared_ptr<rewrite_t> rewrite;
      std::shared_ptr<rewrite_t> rewrite_client;
      {
        // One look at all the rules for this chunk; the lock is released before the steps below,
        // which take it themselves.
        std::lock_guard<std::mutex> lock(_mutex);
        hiding = !_hidden_capabilities.empty() || !_hidden_codes.empty() || !_hidden_attributes.empty();
        refusing = !_refused_commands.empty() || !_refused_arguments.empty();
        rewrite = _rewrite;
        rewrite_client = _rewrite_client;
      }
      // A rewrite stopped in the middle of a line hands on what it held.
      if(i == 0 && !rewrite_client && !sides[i].rewrite_pending.empty())
        out = std::exchange(sides[i].rewrite_pending, std::string()) + out;
      if(i == 1 && !hiding && !rewrite && !sides[i].pending_line.empty())
        out = std::exchange(sides[i].pending_line, std::string()) + out;
      // Hands on whole lines and keeps the rest: with "a1 NO" pending, "OP\r\na2" sends "a1
      // NOOP\r\n" and keeps "a2". This comes before filter_client, so refusals are decided on the
      // rewritten line.
      if(i == 0 && rewrite_client)
      {
        std::string& pending = sides[i].rewrite_pending;
        pending += out;
        out.clear();
        for(std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n'))
        {
          out += (*rewrite_client)(pending.substr(0, end + 1));
          pending.erase(0, end + 1);
        }
      }
      bool refused_by_closing = false;
      // False means that the answers could not be sent to the client.
      if(i == 0 && refusing && !filter_client(sides[i], out, out, client, refused_by_closing))
      {
        closed = true;
        break;
      }
      if(i == 1 && (hiding || rewrite))
      {
        std::string& pending = sides[i].pending_line;
        pending += out;
        out.clear();
        for(std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n'))
        {
          std::string line = pending.substr(0, end + 1);
          pending.erase(0, end + 1);
          // Names are hidden first, so the server's rewrite gets the line without them.
          if(hiding)
            line = rewrite_line(std::move(line));
          out += rewrite ? (*rewrite)(line) : line;
        }
      }
      // Sent before the connection ends, so what preceded a cut or a refused command still reaches
      // the other side.
      if(!send_all(fds[1 - i], out) || cut_here || refused_by_closing)
      {
        if(cut_here)
        {
          ++_cuts;
          silenced = fault == fault_t::silence;
        }
        closed = true;
      }
    }
    if(closed)
      break;
  }
  ::shutdown(server, SHUT_RDWR);
  ::close(server);
  // A shutdown would tell the client that the connection is over, which silence must not do. The
  // server's side is ended in both cases.
  if(!silenced)
    ::shutdown(client, SHUT_RDWR);
  return silenced;
}

// Splits the client's bytes into commands and leaves the refused ones out, answering each with BAD
// under its own tag or asking for a close. A command may span several lines joined by literals;
// the verdict on its first line, kept in side.dropping, holds for all of it.
bool fault_proxy_t::filter_client(side_t& side, std::string const& data, std::string& out, int client, bool& close)
{
  // serve() passes the same string as data and out, so the input is copied before out is cleared.
  std::string const input = data;
  out.clear();
  close = false;
  std::string answers;
  for(std::size_t at = 0; at < input.size();)
  {
    // Literal bytes are counted, not searched, since they may hold line ends. What this chunk
    // lacks stays in literal_left for the next one.
    if(side.literal_left != 0)
    {
      std::size_t const take = std::min(side.literal_left, input.size() - at);
      if(!side.dropping)
        out.append(input, at, take);
      side.literal_left -= take;
      at += take;
      continue;
    }
    std::size_t const end = input.find('\n', at);
    if(end == std::string::npos)
    {
      side.pending_line.append(input, at, std::string::npos);
      break;
    }
    std::string line = side.pending_line + input.substr(at, end + 1 - at);
    side.pending_line.clear();
    at = end + 1;
    // A line after a literal continues the command at hand and is not tested, so its text cannot
    // be taken for a new command.
    if(side.at_command)
    {
      side.dropping = is_refused(line);
      if(side.dropping)
      {
        std::lock_guard<std::mutex> lock(_mutex);
        _refused.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
        if(_refusal == refusal_t::close)
        {
          close = true;
          break;
        }
        // For "a7 IDLE" the tag is "a7". is_refused() accepts no line without a blank, so there is
        // one to find.
        std::string const tag = line.substr(0, line.find(' '));
        answers += tag + " BAD Error in IMAP command: Unknown command.\r\n";
      }
    }
    if(!side.dropping)
      out += line;
    // A literal announced at the end of the line: its bytes are no line.
    std::size_t const close = line.rfind('}');
    std::size_t const open = close == std::string::npos ? close : line.rfind('{', close);
    bool literal = open != std::string::npos && line.find_first_not_of("\r\n", close + 1) == std::string::npos;
    std::size_t length = 0;
    // Reads the length: "{12}" and "{12+}" both give 12, the plus being allowed just before the
    // closing brace. Without braces open + 1 wraps to 0, but literal is already false and the loop
    // does not run.
    for(std::size_t k = open + 1; literal && k < close; ++k)
    {
      if(std::isdigit(static_cast<unsigned char>(line[k])))
        length = length * 10 + std::size_t(line[k] - '0');
      else if(!(line[k] == '+' && k + 1 == close))
        literal = false;
    }
    side.literal_left = literal ? length : 0;
    // Set apart from literal_left because a literal of length 0 leaves no bytes to skip, yet the
    // next line still continues the command.
    side.at_command = !literal;
  }
  // Goes out before serve() forwards the rest of the chunk, so a BAD can overtake the answers to
  // commands sent ahead of it.
  return answers.empty() || send_all(client, answers);
}

// Commands match as a prefix of what follows the tag, so "ID" also refuses "a1 IDLE", while
// "FETCH" does not refuse "a1 UID FETCH". Arguments match anywhere after the tag. The lock ends
// with this call; filter_client takes it again to record the line.
bool fault_proxy_t::is_refused(std::string const& line) const
{
  std::size_t const space = line.find(' ');
  if(space == std::string::npos)
    return false;
  std::string rest = line.substr(space + 1);
  for(char& c : rest)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  std::lock_guard<std::mutex> lock(_mutex);
  for(std::string const& command : _refused_commands)
    if(rest.rfind(command, 0) == 0)
      return true;
  for(std::string const& argument : _refused_arguments)
    if(rest.find(argument) != std::string::npos)
      return true;
  return false;
}

// Finds the cut in all the side sent while a rule was armed, so a trigger split over chunks is
// seen. With trigger "EXISTS", occurrence 1 and offset 6, "* 3 EXI" passes; on "STS\r\n" base is
// 7, the trigger is at 4 and the cut at 10, so allowed is 3 and "STS" still goes out.
bool fault_proxy_t::limit(side_t& side, std::string const& data, std::size_t& allowed, fault_t& fault)
{
  std::lock_guard<std::mutex> lock(_mutex);
  if(!_rule.armed || _rule.direction != side.direction)
    return false;
  std::size_t const base = side.seen.size();
  side.seen += data;
  std::size_t at = std::string::npos;
  int count = 0;
  // Moves on by one byte after a match, so overlapping occurrences count separately.
  for(std::size_t from = 0;; ++from)
  {
    from = side.seen.find(_rule.trigger, from);
    if(from == std::string::npos)
      break;
    if(++count == _rule.occurrence)
    {
      at = from;
      break;
    }
  }
  // The cut waits for the byte it falls on: if the position is just past this chunk, the chunk
  // passes whole and the next one is stopped.
  if(at == std::string::npos || at + _rule.offset >= base + data.size())
    return false;
  std::size_t const cut_at = at + _rule.offset;
  // A position that has already been forwarded cannot be taken back; then nothing of this chunk
  // passes.
  allowed = cut_at > base ? cut_at - base : 0;
  _rule.armed = false;
  fault = _rule.fault;
  return true;
}

// Reads _hidden_attributes without locking: rewrite_line() calls it with _mutex held. Names are
// compared without regard to case.
std::string fault_proxy_t::strip_attributes(std::string line) const
{
  if(line.rfind("* LIST (", 0) != 0 && line.rfind("* LSUB (", 0) != 0)
    return line;
  // The index of the opening parenthesis, the same in "* LIST (" and "* LSUB (".
  std::size_t const open = 7;
  std::size_t const close = line.find(')', open);
  if(close == std::string::npos)
    return line;
  std::vector<std::string> kept;
  std::istringstream words(line.substr(open + 1, close - open - 1));
  for(std::string word; words >> word;)
  {
    bool hidden = false;
    for(std::string const& name : _hidden_attributes)
      hidden = hidden || strcasecmp(word.c_str(), name.c_str()) == 0;
    if(!hidden)
      kept.push_back(word);
  }
  std::string attributes;
  for(std::string const& word : kept)
    attributes += (attributes.empty() ? "" : " ") + word;
  return line.substr(0, open + 1) + attributes + line.substr(close);
}

std::string fault_proxy_t::rewrite_line(std::string line) const
{
  std::lock_guard<std::mutex> lock(_mutex);
  line = strip_attributes(std::move(line));
  for(std::string const& code : _hidden_codes)
  {
    std::size_t const start = line.find("[" + code + " ");
    std::size_t const end = start == std::string::npos ? start : line.find(']', start);
    // Takes one blank after the bracket along: hiding HIGHESTMODSEQ turns "* OK [HIGHESTMODSEQ 5]
    // Highest" into "* OK Highest". The search includes a blank after the name, so a code without
    // an argument stays.
    if(end != std::string::npos)
      line.erase(start, end + 1 - start + (end + 1 < line.size() && line[end + 1] == ' ' ? 1 : 0));
  }
  if(line.find("CAPABILITY") == std::string::npos)
    return line;
  std::vector<std::string> kept;
  std::istringstream words(line);
  std::string word;
  while(words >> word)
  {
    // The last capability in a response code carries the bracket. Hiding IDLE in "[CAPABILITY
    // IMAP4rev1 IDLE] Ready" compares "IDLE" and moves the "]" to the word before, giving
    // "[CAPABILITY IMAP4rev1] Ready".
    std::string bare = word;
    while(!bare.empty() && bare.back() == ']')
      bare.pop_back();
    bool hidden = false;
    for(std::string const& name : _hidden_capabilities)
      hidden = hidden || bare == name;
    if(!hidden)
      kept.push_back(word);
    else if(word.size() > bare.size() && !kept.empty())
      kept.back() += word.substr(bare.size()); // the bracket that ended the list
  }
  std::string rewritten;
  for(std::string const& kept_word : kept)
    rewritten += (rewritten.empty() ? "" : " ") + kept_word;
  // Splitting into words removed the line end, so it is put back; runs of blanks have become
  // single ones.
  return rewritten + "\r\n";
}

} // namespace ks::test
