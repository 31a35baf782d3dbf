/*
 * Runs a private Dovecot IMAP server on loopback ports for tests, with its configuration, users,
 * mail and log under one folder in /tmp. start() prepares the folder and certificates,
 * write_configuration() turns the object's settings into dovecot.conf, and launch() forks the
 * server and waits until both ports answer. Changing the layout, capabilities or plugins means
 * writing the file again and restarting on the same ports. Users and messages are put in place as
 * plain files, while doveadm() asks Dovecot's own tool about the same configuration. The two guard
 * types at the server's side change a setting for one test and give it back in their destructors.
 */
#include "dovecot.h"

#include "certificates.h"
#include "loopback.h"
#include "temp_home.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {
namespace {

char const* const dovecot_binary = "/usr/sbin/dovecot";

bool write_file(std::string const& path, std::string const& text, bool append = false)
{
  std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
  out << text;
  return bool(out);
}

std::string user_name(uid_t uid)
{
  // An id without an account entry is written as its number.
  passwd* entry = ::getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid)
{
  group* entry = ::getgrgid(gid);
  return entry ? entry->gr_name : std::to_string(gid);
}

class dovecot_environment_t : public testing::Environment {
public:
  void TearDown() override
  {
    // Runs after the last test, so the shared server does not have to wait for static destruction
    // to be stopped.
    shared_peer_t<dovecot_t>::stop();
  }
};

[[maybe_unused]] testing::Environment* const dovecot_environment_registered = testing::AddGlobalTestEnvironment(new dovecot_environment_t);

} // namespace

namespace {
// These two flags belong to the process, not to one server. They take effect when a configuration
// is next written, so setting them does not change a server that is already running.
bool quota_and_acl = false;
bool unsynced_mail = false;
}

void dovecot_t::enable_quota_and_acl() { quota_and_acl = true; }
void dovecot_t::store_mail_unsynced() { unsynced_mail = true; }

dovecot_t* dovecot_t::shared()
{
  return shared_peer_t<dovecot_t>::get();
}

std::string const& dovecot_t::start_failure()
{
  return shared_peer_t<dovecot_t>::failure();
}

dovecot_t::~dovecot_t()
{
  // The server goes first, as it still writes its log and state into the folder. An empty _root
  // means that start() never got as far as making one.
  stop();
  if(!_root.empty())
    remove_tree(_root);
}

bool dovecot_t::start(std::string& failure)
{
  // Checked before anything is created, so a machine without Dovecot gets a clear reason and
  // leaves no folder behind.
  if(::access(dovecot_binary, X_OK) != 0)
  {
    failure = std::string(dovecot_binary) + " is not installed";
    return false;
  }
  // Outside the test home: Dovecot's own users must be able to enter it.
  std::string pattern = "/tmp/ks-dovecot-XXXXXX";
  if(!::mkdtemp(pattern.data()))
  {
    failure = "mkdtemp failed";
    return false;
  }
  // From here the destructor removes the folder, also when a later step of start() fails.
  _root = pattern;
  ::chmod(_root.c_str(), 0755);
  // Modes are set outright: the test binary's umask may be stricter (the
  // store sets 077), and Dovecot's users must read these.
  for(char const* folder : { "/base", "/state", "/mail" })
  {
    ::mkdir((_root + folder).c_str(), 0755);
    ::chmod((_root + folder).c_str(), 0755);
  }

  // As root, the mail processes get an unprivileged account, because Dovecot refuses to open mail
  // as root; the mail folder is handed to it. Otherwise everything runs as the current user, who
  // could not switch to another. The same uid becomes first_valid_uid, so that an account below
  // Dovecot's default limit is accepted.
  if(::geteuid() == 0)
  {
    passwd* nobody = ::getpwnam("nobody");
    _mail_uid = nobody ? nobody->pw_uid : 65534;
    _mail_gid = nobody ? nobody->pw_gid : 65534;
    [[maybe_unused]] int const ignored = ::chown((_root + "/mail").c_str(), _mail_uid, _mail_gid);
  }
  else
  {
    _mail_uid = ::geteuid();
    _mail_gid = ::getegid();
  }

  test_certificates_t const* certificates = test_certificates(&failure);
  if(!certificates)
    return false;
  _ca_file = certificates->ca_file;
  _fingerprint = certificates->localhost_fingerprint;
  _certificate = certificates->localhost_certificate;
  _key = certificates->localhost_key;
  ::mkdir((_root + "/users").c_str(), 0755);
  ::chmod((_root + "/users").c_str(), 0755);

  // Another process may take a free port before Dovecot binds it: try again.
  for(int attempt = 0; attempt < 3; ++attempt)
  {
    // The ports are part of the configuration, so each attempt writes the file anew.
    _imap_port = free_loopback_port();
    _imaps_port = free_loopback_port();
    if(!write_configuration(failure))
      return false;
    bool exited = false;
    if(launch(failure, exited))
      return true;
    // Other ports help only when Dovecot ended by itself, as it does when it cannot bind. A failed
    // fork or a server that hangs for 15 seconds is final.
    if(!exited)
      return false;
  }
  return false;
}

// Starts the master process and waits for it to listen. `exited` becomes true only when the server
// ended by itself, which tells start() and restart() that another try makes sense. A failed fork
// leaves it as the caller set it, so callers pass it in as false.
bool dovecot_t::launch(std::string& failure, bool& exited)
{
  std::string const configuration = _root + "/dovecot.conf";
  _master = ::fork();
  if(_master == -1)
  {
    failure = "fork failed";
    return false;
  }
  // The kernel sends the child SIGTERM when the thread that forked it ends, so a crashed test run
  // does not leave a server behind. -F keeps Dovecot in the foreground: the forked pid stays the
  // master's, which waitpid() and stop() rely on.
  if(_master == 0)
  {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int const null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execl(dovecot_binary, dovecot_binary, "-F", "-c", configuration.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  exited = false;
  while(std::chrono::steady_clock::now() < deadline)
  {
    int status = 0;
    if(::waitpid(_master, &status, WNOHANG) == _master)
    {
      exited = true;
      // The process has been reaped and its pid may be used again, so stop() must not signal it.
      _master = -1;
      failure = "Dovecot stopped at once: " + log();
      return false;
    }
    // Both listeners are tried, since one may answer before the other is open.
    if(accepts_connections(_imap_port) && accepts_connections(_imaps_port))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stopped before the log is read, so the message also holds what the server wrote on its way
  // out.
  stop();
  failure = "Dovecot did not start listening within 15 seconds: " + log();
  return false;
}

// Starts the server again with the ports it had, so that clients set up with them still find it. A
// start that ends at once is tried up to 20 times, 100 ms apart; a hanging one is not repeated.
bool dovecot_t::restart(std::string& failure)
{
  stop();
  // The old master's listeners may linger a moment after it has gone.
  for(int attempt = 0; attempt < 20; ++attempt)
  {
    bool exited = false;
    if(launch(failure, exited))
      return true;
    if(!exited)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Writes dovecot.conf from the current layout, capabilities, ports and flags. A running server
// keeps its old settings until restart(). The order of the lines counts: $mail_plugins stands for
// the value set further up.
bool dovecot_t::write_configuration(std::string& failure)
{
  bool const root = ::geteuid() == 0;
  // The server marks special mailboxes in its lists whatever it offers.
  bool const special_use_offered = !_capabilities || (" " + *_capabilities + " ").find(" SPECIAL-USE ") != std::string::npos;
  // The blanks around the list make the search match whole words: "IDLE SPECIAL-USE" counts,
  // "CREATE-SPECIAL-USE" alone does not. Without the attribute the mailboxes are still created,
  // just unmarked.
  auto const special_use = [&](char const* attribute) {
    return special_use_offered ? std::string("    special_use = ") + attribute + "\n" : std::string();
  };
  std::ostringstream conf;
  conf << "base_dir = " << _root << "/base\n"
       << "state_dir = " << _root << "/state\n"
       << "instance_name = ks-test-" << ::getpid() << "\n"
       << "protocols = imap\n"
       << "listen = 127.0.0.1\n"
       << "log_path = " << _root << "/dovecot.log\n"
       << "ssl = yes\n"
       << "ssl_cert = <" << _certificate << "\n"
       << "ssl_key = <" << _key << "\n"
       << "ssl_min_protocol = TLSv1.2\n"
       << "auth_mechanisms = plain login cram-md5\n"
       << "auth_failure_delay = 0\n"
       << "auth_username_format = %u\n"
       // Any user name a person may type ("+", blanks, quotes, 8-bit): the
       // default set would refuse them before the password is looked at.
       << "auth_username_chars =\n"
       << "auth_verbose = yes\n"
       << "disable_plaintext_auth = no\n"
       << "mail_location = maildir:~/Maildir" << (_layout == layout_t::fs ? ":LAYOUT=fs" : "") << "\n"
       // Special-use mailboxes for the clients' LIST tests; IDLE, CONDSTORE,
       // QRESYNC, UIDPLUS and MOVE are on by default.
       << "namespace inbox {\n  inbox = yes\n  separator = " << (_layout == layout_t::fs ? "/" : ".") << "\n"
       // The special mailboxes are named without the prefix.
       << (_layout == layout_t::inbox_prefix ? "  prefix = INBOX.\n" : "")
       << "  mailbox Drafts {\n" << special_use("\\Drafts") << "    auto = subscribe\n  }\n"
       << "  mailbox Sent {\n" << special_use("\\Sent") << "    auto = subscribe\n  }\n"
       << "  mailbox Trash {\n" << special_use("\\Trash") << "    auto = create\n  }\n"
       << "  mailbox Junk {\n" << special_use("\\Junk") << "    auto = create\n  }\n"
       << "}\n"
       << (_layout == layout_t::virtual_all ? virtual_namespace() : std::string())
       // IDLE reports changes at once, not after the default half minute.
       << "mailbox_idle_check_interval = 1 secs\n"
       << "first_valid_uid = " << _mail_uid << "\n";
  if(unsynced_mail)
    conf << "mail_fsync = never\n";
  // This setting replaces Dovecot's whole list, so _capabilities has to hold every word to be
  // offered, not just a change.
  if(_capabilities)
    conf << "imap_capability = " << *_capabilities << "\n";
  // The virtual layout names its plugins in one line here, and the quota block below then leaves
  // its own mail_plugins line out.
  if(_layout == layout_t::virtual_all)
    conf << "mail_plugins = $mail_plugins virtual" << (quota_and_acl ? " quota acl" : "") << "\n";
  // The shared layout needs acl in any case. With quota_and_acl on, the block further down loads
  // it, so this one stays out to avoid setting it twice.
  if(_layout == layout_t::shared && !quota_and_acl)
  {
    conf << "mail_plugins = $mail_plugins acl\n"
         << "protocol imap {\n  mail_plugins = $mail_plugins imap_acl\n}\n"
         << "plugin {\n  acl = vfile:cache_secs=0\n}\n";
  }
  if(_layout == layout_t::shared)
  {
    // Every user's mail is in one folder, all of it in the mail processes'
    // hands: another user's is reached by the owner's name.
    conf << "namespace shared {\n  type = shared\n  separator = .\n  prefix = shared.%%u.\n"
         << "  location = maildir:" << _root << "/mail/%%u/Maildir:INDEX=~/shared/%%u\n"
         << "  subscriptions = no\n  list = children\n}\n"
         << "plugin {\n  acl_shared_dict = file:" << _root << "/mail/shared-mailboxes.db\n}\n";
  }
  if(quota_and_acl)
  {
    if(_layout != layout_t::virtual_all)
      conf << "mail_plugins = $mail_plugins quota acl\n";
    conf
         << "protocol imap {\n  mail_plugins = $mail_plugins imap_quota imap_acl\n}\n"
         << "plugin {\n  quota = count:User quota\n  quota_vsizes = yes\n  acl = vfile:cache_secs=0\n}\n";
  }
  // Without root, Dovecot can neither change to its own accounts nor chroot: its internal and
  // login users become the current one, and the chroot settings are emptied.
  if(!root)
  {
    conf << "default_internal_user = " << user_name(::geteuid()) << "\n"
         << "default_internal_group = " << group_name(::getegid()) << "\n"
         << "default_login_user = " << user_name(::geteuid()) << "\n";
  }
  // One file per user: a file that changes within a second of its last
  // reading would not be read again.
  conf << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << _root << "/users/%u\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << _mail_uid << " gid=" << _mail_gid << " home=" << _root
       << "/mail/%u\n}\n"
       << "service imap-login {\n"
       << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << _imap_port << "\n  }\n"
       << "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " << _imaps_port << "\n    ssl = yes\n  }\n";
  if(!root)
    conf << "  chroot =\n";
  conf << "}\n"
       << "service anvil {\n  chroot =\n"
       // Failed logins of one test must not slow down the next.
       << "  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n"
       << "service stats {\n  unix_listener stats-reader {\n    mode = 0666\n  }\n"
       << "  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n";
  if(!write_file(_root + "/dovecot.conf", conf.str()))
  {
    failure = "cannot write the Dovecot configuration";
    return false;
  }
  return true;
}

// Asks the master to end and reaps it, with SIGKILL after 10 seconds. Calling it twice, or with
// nothing started, does nothing.
void dovecot_t::stop()
{
  // More than a shortcut: kill() with -1, the value after a failed fork or an earlier stop, would
  // signal every process this user may signal.
  if(_master <= 0)
    return;
  ::kill(_master, SIGTERM);
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // 0 means still running. The pid, or -1 when there is nothing to wait for, ends the loop.
  while(::waitpid(_master, &status, WNOHANG) == 0)
  {
    if(std::chrono::steady_clock::now() > deadline)
    {
      ::kill(_master, SIGKILL);
      ::waitpid(_master, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  _master = -1;
}

// Sets the exact list the server offers, or gives Dovecot's own back for nullopt. When the file
// cannot be written, the running server is left alone; otherwise it restarts, which ends its open
// connections.
bool dovecot_t::offer_capabilities(std::optional<std::string> capabilities, std::string& failure)
{
  _capabilities = std::move(capabilities);
  return write_configuration(failure) && restart(failure);
}

std::string dovecot_t::virtual_namespace() const
{
  // Every user's "All" has the same rule: one file, read by the mail
  // processes, which run as another user when the tests run as root.
  std::string const folder = _root + "/virtual/All";
  // The parent comes first, as mkdir makes one level. This runs again with each configuration of
  // this layout; folders that are already there make mkdir fail harmlessly.
  for(std::string const& path : { _root + "/virtual", folder })
  {
    ::mkdir(path.c_str(), 0755);
    ::chmod(path.c_str(), 0755);
  }
  // Mailbox patterns first, then the indented search rule: messages from all mailboxes but Trash
  // and the virtual ones, which would otherwise include this folder itself.
  write_file(folder + "/dovecot-virtual", "*\n-Trash\n-Virtual.*\n  all\n");
  ::chmod((folder + "/dovecot-virtual").c_str(), 0644);
  // Its subscriptions go with the inbox's: the rule's folder is not the user's to write.
  return "namespace virtual {\n  prefix = Virtual.\n  separator = .\n  subscriptions = no\n  location = virtual:" + _root
    + "/virtual:INDEX=~/virtual\n}\n";
}

bool dovecot_t::use_quota_and_acl(bool on, std::string& failure)
{
  // The flag is shared by the process, so it also holds for any configuration written later by
  // another server object.
  quota_and_acl = on;
  return write_configuration(failure) && restart(failure);
}

// Mail already on disk is not moved. From this call on, server_name() and mailbox_path() follow
// the new layout, so names worked out earlier may no longer fit.
bool dovecot_t::use_layout(layout_t layout, std::string& failure)
{
  _layout = layout;
  return write_configuration(failure) && restart(failure);
}

// Turns a "/" path into the name the server uses: "Work/Old" stays as it is with the fs layout,
// becomes "INBOX.Work.Old" with inbox_prefix and "Work.Old" with the others. INBOX has no prefix
// in any of them.
std::string dovecot_t::server_name(std::string const& mailbox) const
{
  if(mailbox == "INBOX" || _layout == layout_t::fs)
    return mailbox;
  std::string name = mailbox;
  std::replace(name.begin(), name.end(), '/', '.');
  return _layout == layout_t::inbox_prefix ? "INBOX." + name : name;
}

other_layout_t::other_layout_t(dovecot_t& server, dovecot_t::layout_t layout)
  : _server(server)
{
  _server.use_layout(layout, _failure);
}

other_layout_t::~other_layout_t()
{
  std::string failure;
  // Goes back to plain, not to the layout found by the constructor, so these objects must not be
  // nested. A destructor cannot return an error; ADD_FAILURE marks the running test instead.
  if(_server.layout() != dovecot_t::layout_t::plain && !_server.use_layout(dovecot_t::layout_t::plain, failure))
    ADD_FAILURE() << "the server's own layout could not be given back: " << failure;
}

namespace {

// One line from the socket within the deadline, without its line end; false
// when the peer closed or the time passed.
bool read_line(int socket, std::string& buffer, std::string& line, std::chrono::steady_clock::time_point deadline)
{
  for(int reads = 0; reads < 10000; ++reads)
  {
    // One recv may bring several lines or part of one. What follows the first line end stays in
    // `buffer` for the next call, so the caller must pass the same buffer each time: "a OK\r\nb"
    // gives "a OK" and keeps "b".
    if(std::size_t const end = buffer.find("\r\n"); end != std::string::npos)
    {
      line = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      return true;
    }
    // Looked at between reads only; a read that blocks is ended by the socket's own timeout, which
    // offered() sets.
    if(std::chrono::steady_clock::now() > deadline)
      return false;
    char chunk[4096];
    ssize_t const got = ::recv(socket, chunk, sizeof chunk, 0);
    if(got <= 0)
      return false;
    buffer.append(chunk, std::size_t(got));
  }
  return false;
}

// The words after "CAPABILITY" in a line, upper-cased, up to a "]".
std::vector<std::string> capability_words(std::string const& line)
{
  std::vector<std::string> words;
  std::size_t at = line.find("CAPABILITY ");
  if(at == std::string::npos)
    return words;
  // In "* OK [CAPABILITY IMAP4rev1 IDLE] ready" the word is found at 6, the list starts at 17 and
  // the "]" is at 31, which leaves 14 characters. Without a "]" the list runs to the end of the
  // line.
  std::istringstream rest(line.substr(at + 11, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - at - 11));
  for(std::string word; rest >> word;)
  {
    // Upper case throughout, so names compared with these words must be upper case too. toupper
    // takes an unsigned char because a negative value would be undefined.
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    words.push_back(word);
  }
  return words;
}

} // namespace

// Speaks IMAP over a bare socket and notes the capabilities in the greeting and after login. When
// any step fails, both lists come back empty, never half filled.
dovecot_t::offered_t dovecot_t::offered(std::string const& user, std::string const& password) const
{
  offered_t offered;
  int const socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if(socket < 0)
    return offered;
  timeval const timeout{ 10, 0 };
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(_imap_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string buffer;
  std::string line;
  offered_t seen;
  auto const send = [&](std::string const& command) {
    return ::send(socket, command.data(), command.size(), MSG_NOSIGNAL) == ssize_t(command.size());
  };
  // Reads up to the tagged answer; the capabilities of an untagged line.
  auto const answer = [&](std::string const& tag, std::vector<std::string>& capabilities) {
    for(int lines = 0; lines < 100; ++lines)
    {
      if(!read_line(socket, buffer, line, deadline))
        return false;
      if(line.rfind("* CAPABILITY ", 0) == 0)
        capabilities = capability_words(line);
      // The blank belongs to the tag. For tag "a", "a OK Logged in" gives true and "a NO" false;
      // untagged lines are read past.
      if(line.rfind(tag + " ", 0) == 0)
        return line.rfind(tag + " OK", 0) == 0;
    }
    return false;
  };
  std::vector<std::string> ignored;
  // Each step runs only when the one before it worked. The comma expression makes the assignment
  // count as true, and the list from the login itself is dropped in favour of the explicit
  // CAPABILITY command.
  bool const asked = ::connect(socket, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0
    && read_line(socket, buffer, line, deadline) && line.rfind("* OK", 0) == 0
    && (seen.before_login = capability_words(line), true)
    && send("a LOGIN \"" + user + "\" \"" + password + "\"\r\n") && answer("a", ignored)
    && send("b CAPABILITY\r\n") && answer("b", seen.after_login) && send("c LOGOUT\r\n");
  ::close(socket);
  if(asked)
    offered = std::move(seen);
  return offered;
}

fewer_capabilities_t::fewer_capabilities_t(dovecot_t& server, std::string const& user, std::string const& password,
  std::vector<std::string> const& missing)
  : _server(server)
{
  // The list after login is the base, since that is what imap_capability replaces.
  std::vector<std::string> offered = server.offered(user, password).after_login;
  if(offered.empty())
  {
    _failure = "the server could not be asked what it offers";
    return;
  }
  std::string list;
  for(std::string const& name : missing)
  {
    // A word the server does not offer would make the test prove nothing. This is found before the
    // server is touched, so _changed stays false and the destructor has nothing to undo.
    if(std::find(offered.begin(), offered.end(), name) == offered.end())
    {
      _failure = "the server never offered " + name;
      return;
    }
    std::erase(offered, name);
  }
  for(std::string const& name : offered)
    list += (list.empty() ? "" : " ") + name;
  // Set before the call: even one that fails has already replaced the stored list, and the
  // destructor must put it back.
  _changed = true;
  if(!server.offer_capabilities(list, _failure))
    return;
  // Asks the restarted server again. The comparison includes the order, which the joined list
  // kept.
  if(server.offered(user, password).after_login != offered)
    _failure = "the server still offers more than " + list;
}

fewer_capabilities_t::~fewer_capabilities_t()
{
  std::string failure;
  if(_changed && !_server.offer_capabilities(std::nullopt, failure))
    ADD_FAILURE() << "the server's own capabilities could not be given back: " << failure;
}

void dovecot_t::add_user(std::string const& name, std::string const& password)
{
  add_user(name, password, std::string());
}

// Writes the user's own passwd-file, which Dovecot looks up by login name, so no restart is
// needed. The six colons after the password leave uid, gid, gecos, home and shell empty, and
// `fields` lands in the extra fields. A second call for the same name replaces the file.
void dovecot_t::add_user(std::string const& name, std::string const& password, std::string const& fields)
{
  std::string const path = _root + "/users/" + name;
  write_file(path, name + ":{PLAIN}" + password + "::::::" + fields + "\n");
  ::chmod(path.c_str(), 0644);
}

// Gives the owner's rights on one mailbox, or removes the file for empty rights; a file that was
// not there counts as removed. The mailbox folder must exist, and the file matters only while the
// acl plugin is loaded. cache_secs=0 lets a change count without a restart.
bool dovecot_t::set_rights(std::string const& user, std::string const& mailbox, std::string const& rights)
{
  std::string const folder = mailbox_path(user, mailbox);
  std::string const file = folder + "/dovecot-acl";
  if(rights.empty())
    return ::unlink(file.c_str()) == 0 || errno == ENOENT;
  if(!write_file(file, "owner " + rights + "\n"))
    return false;
  ::chmod(file.c_str(), 0666);
  return true;
}

// Expects the server's name for the mailbox, as server_name() returns it. "Work.Old" lies in
// "Maildir/.Work.Old", "INBOX.Work" with inbox_prefix in "Maildir/.Work", and "Work/Old" with fs
// in "Maildir/Work/Old". INBOX is the Maildir itself.
std::string dovecot_t::mailbox_path(std::string const& user, std::string const& mailbox) const
{
  std::string folder = _root + "/mail/" + user + "/Maildir";
  if(mailbox == "INBOX")
    return folder;
  if(_layout == layout_t::fs)
    return folder + "/" + mailbox;
  // Maildir++ folders leave the inbox's prefix out.
  std::string_view name = mailbox;
  if(_layout == layout_t::inbox_prefix && name.starts_with("INBOX."))
    name.remove_prefix(6);
  return folder + "/." + std::string(name);
}

// Delivers a message by writing into the maildir, without a login, and makes missing folders on
// the way. They are handed to the mail user, who could not enter them with mode 0700 otherwise.
void dovecot_t::add_message(std::string const& user, std::string const& mailbox, std::string const& raw,
  std::string const& flags)
{
  std::string const home = _root + "/mail/" + user;
  std::string const maildir = home + "/Maildir";
  std::string const folder = mailbox_path(user, mailbox);
  std::vector<std::string> paths = { home, maildir };
  // One folder per level: the levels above are folders of their own.
  for(std::size_t slash = folder.find('/', maildir.size() + 1); slash != std::string::npos;
      slash = folder.find('/', slash + 1))
    paths.push_back(folder.substr(0, slash));
  for(std::string const& path : { folder, folder + "/cur", folder + "/new", folder + "/tmp" })
    paths.push_back(path);
  for(std::string const& path : paths)
  {
    ::mkdir(path.c_str(), 0700);
    [[maybe_unused]] int const ignored = ::chown(path.c_str(), _mail_uid, _mail_gid);
  }
  // Dovecot numbers new files in the order of their names: the counter is
  // padded, so that message 10 is never numbered before message 9.
  std::string counter = std::to_string(++_message_counter);
  // 7 becomes "0000000007"; a counter of ten digits or more is left as it is.
  counter.insert(0, counter.size() < 10 ? 10 - counter.size() : 0, '0');
  std::string const name = std::to_string(std::time(nullptr)) + ".ks" + std::to_string(::getpid()) + "_" + counter + ".localhost";
  std::string const temporary = folder + "/tmp/" + name;
  // Written under tmp and then renamed into cur, so the server never meets half a message. The
  // flags are maildir letters after ":2,", such as "S" for seen, and have to be in ASCII order.
  write_file(temporary, raw);
  [[maybe_unused]] int const ignored = ::chown(temporary.c_str(), _mail_uid, _mail_gid);
  ::rename(temporary.c_str(), (folder + "/cur/" + name + ":2," + flags).c_str());
}

// Returns what doveadm printed, which may be empty, or nullopt when it did not exit with 0. Its
// configuration is this server's, so it works on the same users and mail.
std::optional<std::string> dovecot_t::doveadm(std::vector<std::string> const& arguments) const
{
  std::vector<std::string> command = { "/usr/bin/doveadm", "-c", _root + "/dovecot.conf" };
  command.insert(command.end(), arguments.begin(), arguments.end());
  // Numbers the output files, so that calls from several threads do not write into the same one.
  // The counter is shared by all server objects.
  static std::atomic<unsigned> counter{ 0 };
  std::string const output = _root + "/doveadm-" + std::to_string(++counter) + ".out";
  // Takes the four characters of ".out" off: "doveadm-3.out" goes with "doveadm-3.err".
  std::string const errors = output.substr(0, output.size() - 4) + ".err";
  std::string failure;
  bool const ran = run_program(command, output, errors, &failure);
  std::string text = read_text_file(output);
  std::string const error_text = read_text_file(errors);
  ::unlink(output.c_str());
  ::unlink(errors.c_str());
  if(!ran)
  {
    // The test that asked says only that it failed: how doveadm ended and
    // what it said go with it (nothing at all, when it never ran).
    std::string line;
    for(std::string const& argument : arguments)
      line += " " + argument;
    std::fprintf(stderr, "Warning: doveadm%s failed: %s\n%s%s", line.c_str(), failure.c_str(), error_text.c_str(), text.c_str());
    return std::nullopt;
  }
  return text;
}

bool dovecot_t::create_mailbox(std::string const& user, std::string const& name) const
{
  // -s subscribes the new mailbox as well. A failure is not final: the mailbox may exist by now,
  // which the listing below finds out.
  if(doveadm({ "mailbox", "create", "-s", "-u", user, name }))
    return true;
  std::optional<std::string> const listed = doveadm({ "mailbox", "list", "-u", user, name });
  // The listing has to begin with the full name and a line end, so "Work" is not taken as found
  // when "Work2" is listed.
  if(!listed || listed->find(name + "\n") != 0)
    return false;
  std::fprintf(stderr, "Note: doveadm's mailbox '%s' is there all the same; subscribing it.\n", name.c_str());
  return doveadm({ "mailbox", "subscribe", "-u", user, name }).has_value();
}

std::string dovecot_t::log() const
{
  return read_text_file(_root + "/dovecot.log");
}

// Lists the UID and Message-ID of each message as Dovecot itself sees them. nullopt means that
// doveadm failed, an empty vector that the mailbox has no messages.
std::optional<std::vector<server_message_t>> server_messages(dovecot_t const& server, std::string const& user,
  std::string const& mailbox)
{
  std::optional<std::string> const text =
    server.doveadm({ "-f", "tab", "fetch", "-u", user, "uid hdr.message-id", "mailbox", mailbox, "all" });
  if(!text)
    return std::nullopt;
  std::vector<server_message_t> messages;
  std::istringstream lines(*text);
  std::string line;
  std::getline(lines, line); // the titles
  while(std::getline(lines, line))
  {
    std::size_t const tab = line.find('\t');
    if(tab == std::string::npos)
      continue;
    server_message_t message;
    // strtoul stops at the tab, so the line needs no cutting first.
    message.uid = std::uint32_t(std::strtoul(line.c_str(), nullptr, 10));
    std::string_view id = std::string_view(line).substr(tab + 1);
    // find_first_not_of gives npos for a blank or missing id, and min() turns that into the whole
    // length, as removing more than the view holds is undefined.
    id.remove_prefix(std::min(id.find_first_not_of(" \t\r"), id.size()));
    // For "<a@b> " the last character kept is at 4, so 6 - 5 = 1 is cut. On an empty view npos + 1
    // wraps to 0 and nothing is left to cut.
    id.remove_suffix(id.size() - (id.find_last_not_of(" \t\r") + 1));
    message.message_id = std::string(id);
    messages.push_back(std::move(message));
  }
  return messages;
}

} // namespace ks::test
