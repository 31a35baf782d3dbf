/*
 * Runs a Python SMTP server as a child process and exchanges files with it in a folder under /tmp.
 * start() makes the folder, hands over certificates, users and tokens as arguments, then waits for
 * a line with three ports. From then on messages, AUTH log and held commands are read afresh from
 * the folder at each call, and refused mechanisms are written into it. The server lives until its
 * standard input is closed, which the test environment registered here brings about after the last
 * test.
 */
#include "smtp_peer.h"

#include <test_support/certificates.h>
#include <test_support/dovecot.h>
#include <test_support/exec_strings.h>
#include <test_support/test_data.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {
namespace {

char const* const python = "/usr/bin/python3";

class environment_t : public testing::Environment {
public:
  // Does nothing when no test asked for the peer. The shared state still counts as attempted
  // afterwards, so a later get() returns null instead of starting a second server.
  void TearDown() override
  {
    shared_peer_t<smtp_peer_t>::stop();
  }
};

// Registered during static initialisation, before the tests run; GoogleTest owns the object and
// deletes it.
[[maybe_unused]] testing::Environment* const registered = testing::AddGlobalTestEnvironment(new environment_t);

// A last line without a newline still counts, and empty text gives no lines.
std::vector<std::string> lines_of(std::string const& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for(std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

void remove_peer_folder(std::string const& path)
{
  run_program({ "/bin/rm", "-rf", path });
}

} // namespace

// start() passes this same map to the server, so an entry added here needs no second change there.
std::map<std::string, std::string> const& smtp_peer_t::users()
{
  // Beside the two plain ones, users whose names and passwords hold what
  // people type: quotes, backslashes, blanks, literal-looking and format
  // text, 8-bit UTF-8 and great length.
  static std::map<std::string, std::string> const list = {
    { "alice", "secret" },
    { "bob", "pass word" },
    { "quote\"user", "say \"hello\" \\ now" },
    { "at@example.org", "a {5}" },
    { "plus+tag", "100%s%n%d" },
    { "blank user", " padded " },
    { "jürgen", "pässwörd" },
    { "nihon", "日本語のパスワード" },
    { "emoji", "🔑 key 🗝️" },
    { "long", std::string(1000, 'p') },
    { "longer", std::string(10000, 'q') },
  };
  return list;
}

std::map<std::string, std::string> const& smtp_peer_t::tokens()
{
  static std::map<std::string, std::string> const list = { { "carol@example.org", "ya29.token-for-carol" } };
  return list;
}

smtp_peer_t* smtp_peer_t::shared()
{
  return shared_peer_t<smtp_peer_t>::get();
}

std::string const& smtp_peer_t::start_failure()
{
  return shared_peer_t<smtp_peer_t>::failure();
}

bool smtp_peer_t::start(std::string& failure)
{
  if(::access(python, X_OK) != 0 || !run_program({ python, "-c", "import aiosmtpd" }))
  {
    failure = "python3-aiosmtpd is not installed";
    return false;
  }
  test_certificates_t const* certificates = test_certificates(&failure);
  if(!certificates)
    return false;
  _ca_file = certificates->ca_file;

  std::string pattern = "/tmp/ks-smtp-peer-XXXXXX";
  if(!::mkdtemp(pattern.data()))
  {
    failure = "mkdtemp failed";
    return false;
  }
  // Set only once the folder exists: the destructor removes whatever is named here, and nothing
  // while it is empty.
  _root = pattern;

  std::vector<std::string> args = { python, source_path("Frameworks/test_support/peers/smtp_peer.py"), "--cert",
    certificates->localhost_certificate, "--key", certificates->localhost_key, "--spool", _root };
  // Each pair is one argument and no shell sees it, so quotes, blanks and percent signs arrive
  // unchanged.
  for(auto const& [name, password] : users())
    args.insert(args.end(), { "--user", name + ":" + password });
  for(auto const& [name, token] : tokens())
    args.insert(args.end(), { "--token", name + ":" + token });

  int in[2], out[2];
  // Close-on-exec keeps the server from inheriting the write end of its own input, which would
  // hide the end of file it waits for. The copies dup2 makes as 0 and 1 lack the flag and survive
  // the exec.
  if(::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
  {
    failure = "pipe failed";
    return false;
  }
  // Built before the fork, so that the child only makes system calls: another thread may have held
  // the allocator's lock at that moment.
  exec_strings_t const argv(std::move(args));
  _pid = ::fork();
  if(_pid == -1)
  {
    failure = "fork failed";
    return false;
  }
  if(_pid == 0)
  {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(python, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  _stdin = in[1];

  std::string line;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The line may come in pieces, so they are gathered up to the newline. Polling for 100 ms at a
  // time lets the deadline be checked while the server is silent.
  while(line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
  {
    pollfd wait{ out[0], POLLIN, 0 };
    if(::poll(&wait, 1, 100) <= 0)
      continue;
    char buffer[256];
    ssize_t const count = ::read(out[0], buffer, sizeof buffer);
    // End of file: the server, or a child whose exec failed, is gone, so the rest of the 20
    // seconds is not waited out.
    if(count <= 0)
      break;
    line.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(out[0]);
  unsigned ports[3] = {};
  // "READY 4001 4002 4003" gives submission 4001, SMTPS 4002 and plain 4003.
  if(std::sscanf(line.c_str(), "READY %u %u %u", &ports[0], &ports[1], &ports[2]) != 3)
  {
    failure = "the SMTP peer did not start: '" + line + "'";
    return false;
  }
  for(int i = 0; i < 3; ++i)
    _ports[i] = static_cast<std::uint16_t>(ports[i]);
  return true;
}

// Also runs after a start() that failed half way; the defaults of -1 and the empty folder name
// mark what was never made.
smtp_peer_t::~smtp_peer_t()
{
  if(_stdin != -1)
    ::close(_stdin);
  if(_pid > 0)
  {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // The server gets five seconds to end by itself, looked at every 20 ms, and is then killed. It
    // is reaped before its folder goes, so it cannot write there during the removal.
    while(::waitpid(_pid, &status, WNOHANG) == 0)
    {
      if(std::chrono::steady_clock::now() > deadline)
      {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
        break;
      }
      ::usleep(20000);
    }
  }
  if(!_root.empty())
    remove_peer_folder(_root);
}

std::vector<received_message_t> smtp_peer_t::messages_from(std::string const& sender) const
{
  std::vector<std::string> names;
  if(DIR* folder = ::opendir(_root.c_str()))
  {
    while(dirent* entry = ::readdir(folder))
    {
      std::string const name = entry->d_name;
      // "812-3.meta" is kept as "812-3", the stem its .eml file shares.
      if(name.size() > 5 && name.compare(name.size() - 5, 5, ".meta") == 0)
        names.push_back(name.substr(0, name.size() - 5));
    }
    ::closedir(folder);
  }
  // "<pid>-<n>": in the order received.
  std::sort(names.begin(), names.end(), [](std::string const& a, std::string const& b) {
    // Compared as numbers, since as text "812-10" would come before "812-9".
    return std::atoi(a.c_str() + a.find('-') + 1) < std::atoi(b.c_str() + b.find('-') + 1);
  });

  std::vector<received_message_t> messages;
  for(std::string const& name : names)
  {
    received_message_t message;
    for(std::string const& line : lines_of(read_text_file(_root + "/" + name + ".meta")))
    {
      std::size_t const space = line.find(' ');
      std::string const key = line.substr(0, space);
      std::string const value = space == std::string::npos ? "" : line.substr(space + 1);
      if(key == "mail_from")
        message.mail_from = value;
      else if(key == "mail_options")
        message.mail_options = value;
      else if(key == "rcpt")
        message.recipients.push_back(value);
      else if(key == "auth")
        message.auth = value;
      else if(key == "tls")
        message.tls = value == "1";
    }
    // One server serves the whole binary, so the sender tells the tests' messages apart; bodies of
    // others are not read.
    if(message.mail_from != sender)
      continue;
    message.data = read_text_file(_root + "/" + name + ".eml");
    messages.push_back(std::move(message));
  }
  return messages;
}

std::vector<std::string> smtp_peer_t::auth_log(std::size_t from) const
{
  std::vector<std::string> lines = lines_of(read_text_file(_root + "/auth.log"));
  // Clamped, so a `from` of 5 with 3 lines gives an empty list.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())));
  return lines;
}

std::vector<std::string> smtp_peer_t::held_commands() const
{
  return lines_of(read_text_file(_root + "/held.log"));
}

bool smtp_peer_t::refuse_mechanisms(std::vector<std::string> const& mechanisms) const
{
  std::string const path = _root + "/refused-mechanisms";
  std::string const temporary = path + ".new";
  {
    // The block ends before the rename so that the stream is flushed and closed by then.
    std::ofstream out(temporary, std::ios::trunc);
    for(std::string const& mechanism : mechanisms)
      out << mechanism << "\n";
    if(!out)
      return false;
  }
  // Whole at once: the server reads it at every AUTH command.
  return ::rename(temporary.c_str(), path.c_str()) == 0;
}

} // namespace ks::test
