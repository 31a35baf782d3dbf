/*
 * Runs private nginx and dnsmasq servers on loopback ports, as children of the test process, to
 * give mail discovery tests fixed HTTPS and DNS answers. A gtest environment obtains the one
 * shared instance before the tests and stops it afterwards. Startup creates a temporary directory,
 * then fills it with certificates and documents before either server is launched, since nginx
 * reads both. Each server gets a freshly picked port and is polled until it responds, with up to
 * three attempts. The directory and the two process ids are the shared state, and the destructor
 * cleans up both.
 */
#include "discovery_peers.h"

#include <test_support/certificates.h>
#include <test_support/dovecot.h>
#include <test_support/exec_strings.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {
namespace {

char const nginx_binary[] = "/usr/sbin/nginx";
char const dnsmasq_binary[] = "/usr/sbin/dnsmasq";
char const openssl_binary[] = "/usr/bin/openssl";

// The domains of the scenarios; each has its autoconfig and autodiscover
// hosts on the https server.
char const* const domains[] = { "alpha.test", "bravo.test", "charlie.test", "delta.test", "echo.test", "provider.co.uk" };
// These get exact certificate names only, without a wildcard. No nginx server block names
// ispdb.test, so a request for it falls to the default server and gets 404.
char const* const other_hosts[] = { "o365.test", "o365-denied.test", "ispdb.test" };

// The peers start before the first test, outside every test's temporary
// home, and stop after the last.
class environment_t : public testing::Environment {
public:
  void SetUp() override
  {
    discovery_peers_t::shared();
    dovecot_t::shared();
  }

  void TearDown() override
  {
    shared_peer_t<discovery_peers_t>::stop();
  }
};

// Registration has to happen before RUN_ALL_TESTS, so it is done by this static initializer. gtest
// takes ownership of the object; the variable exists only to make the call run.
[[maybe_unused]] testing::Environment* const registered = testing::AddGlobalTestEnvironment(new environment_t);

bool write_file(std::string const& path, std::string const& content)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// free again once the socket closes, so another process can take it before the server binds it;
// the start methods therefore retry with a new port. TCP and UDP ports are separate, hence the
// type parameter.
std::uint16_t free_port(int type)
{
  int const fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port)
{
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed TCP handshake is enough here; no TLS is attempted, so this does not test the
  // certificate.
  bool const connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// One question for "alpha.test" MX over UDP; true when any answer came.
bool answers_dns(std::uint16_t port)
{
  static unsigned char const question[] = { 0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
    5, 'a', 'l', 'p', 'h', 'a', 4, 't', 'e', 's', 't', 0, 0, 15, 0, 1 };
  int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, question, sizeof question, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  pollfd p{ fd, POLLIN, 0 };
  // UDP has no handshake and sendto can succeed with nobody listening, so a reply is the only sign
  // of life. The 200 ms limit hands control back to wait_until_ready, which can then notice that
  // the child has exited.
  bool const answered = ::poll(&p, 1, 200) == 1;
  ::close(fd);
  return answered;
}

int spawn(std::vector<std::string> const& args)
{
  // Built before the fork, so that the child has no memory to allocate between fork and exec.
  exec_strings_t const argv(args);
  pid_t const pid = ::fork();
  // The death signal survives execv, so a server does not outlive a test process that crashes
  // before its destructors run. If execv fails, _exit ends the child without running the exit
  // handlers inherited from the parent, and wait_until_ready sees an early exit.
  if(pid == 0)
  {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int const null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv.front(), argv.data());
    ::_exit(127);
  }
  return pid;
}

void stop_process(int& pid)
{
  // The guard matters because kill treats 0 as the caller's whole process group and -1 as every
  // process it may signal. Resetting pid to -1 at the end makes a second call harmless.
  if(pid <= 0)
    return;
  ::kill(pid, SIGTERM);
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // Zero means the child is still running. Its pid means it has been reaped, and an error also
  // ends the loop. After 10 seconds SIGKILL is sent, and the blocking waitpid collects the child
  // so that no zombie remains.
  while(::waitpid(pid, &status, WNOHANG) == 0)
  {
    if(std::chrono::steady_clock::now() > deadline)
    {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid = -1;
}

// Waits up to 15 s for `ready`; false when the process ended or time ran out.
template <typename ready_t>
bool wait_until_ready(int& pid, ready_t ready)
{
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while(std::chrono::steady_clock::now() < deadline)
  {
    int status = 0;
    // Checked before the probe, so that a child already gone is not reported ready because some
    // other process answers on its port. This waitpid reaps the child, so the pid must be
    // forgotten: the kernel may reuse it.
    if(::waitpid(pid, &status, WNOHANG) == pid)
    {
      pid = -1;
      return false;
    }
    if(ready())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child that is alive but never became ready is stopped, so the next attempt does not run
  // beside it.
  stop_process(pid);
  return false;
}

// Has no outgoing server on purpose of the data set: for alpha.test, SMTP is described only by the
// _submission._tcp SRV record in the dnsmasq configuration.
std::string const imap_only_document = R"(<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1">
  <emailProvider id="alpha.test">
    <domain>alpha.test</domain>
    <displayName>Alpha Mail</displayName>
    <incomingServer type="imap">
      <hostname>imap.alpha.test</hostname>
      <port>993</port>
      <socketType>SSL</socketType>
      <username>%EMAILADDRESS%</username>
      <authentication>password-cleartext</authentication>
    </incomingServer>
  </emailProvider>
</clientConfig>
)";

std::string const provider_document = R"(<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1">
  <emailProvider id="provider.co.uk">
    <incomingServer type="imap">
      <hostname>mail.%EMAILDOMAIN%</hostname>
      <port>993</port>
      <username>%EMAILLOCALPART%</username>
    </incomingServer>
    <outgoingServer type="smtp">
      <hostname>smtp.provider.co.uk</hostname>
      <port>465</port>
    </outgoingServer>
  </emailProvider>
</clientConfig>
)";

} // namespace

discovery_peers_t* discovery_peers_t::shared()
{
  return shared_peer_t<discovery_peers_t>::get();
}

std::string const& discovery_peers_t::start_failure()
{
  return shared_peer_t<discovery_peers_t>::failure();
}

discovery_peers_t::~discovery_peers_t()
{
  // Both servers are stopped before the tree is removed, because their configuration and logs live
  // in it. _root is empty when start() gave up before creating the directory.
  stop_process(_nginx);
  stop_process(_dnsmasq);
  if(!_root.empty())
    remove_tree(_root);
}

std::string discovery_peers_t::access_log() const
{
  // One line per request in the form "$request $host", such as "GET /mail/config-v1.1.xml HTTP/1.1
  // autoconfig.alpha.test". nginx logs a request after answering it, so a line can appear slightly
  // later than the response.
  return read_text_file(_root + "/access.log");
}

bool discovery_peers_t::start(std::string& failure)
{
  if(::access(nginx_binary, X_OK) != 0 || ::access(dnsmasq_binary, X_OK) != 0)
  {
    failure = "nginx or dnsmasq is not installed";
    return false;
  }
  _root = make_temp_dir("ks-discovery");
  // The order is needed: nginx loads the certificate at startup and uses directories made by
  // write_documents. The chain stops at the first step that fails, which leaves its reason in
  // failure.
  return make_certificate(failure) && write_documents(failure) && start_nginx(failure) && start_dnsmasq(failure);
}

bool discovery_peers_t::make_certificate(std::string& failure)
{
  // Grows to "subjectAltName=DNS:alpha.test,DNS:*.alpha.test,DNS:bravo.test," and so on; the first
  // entry gets no comma because the string still ends in '='. Both forms are needed, since a
  // wildcard covers autoconfig.alpha.test but not alpha.test itself.
  std::string san = "subjectAltName=";
  for(char const* domain : domains)
    san += std::string(san.back() == '=' ? "" : ",") + "DNS:" + domain + ",DNS:*." + domain;
  for(char const* host : other_hosts)
    san += std::string(",DNS:") + host;
  _ca_file = _root + "/ca.pem";
  // Makes a self-signed CA, then a server key and request, then signs the request with the CA. The
  // alternative names are added at signing through san.cnf, as the request carries none. Clients
  // have to trust _ca_file for the server certificate to verify.
  bool const made = write_file(_root + "/san.cnf", san + "\n")
    && run_program({ openssl_binary, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", _root + "/ca.key", "-out", _ca_file, "-days", "2", "-subj", "/CN=Discovery Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign" })
    && run_program({ openssl_binary, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", _root + "/server.key", "-out", _root + "/server.csr", "-subj", "/CN=discovery.test" })
    && run_program({ openssl_binary, "x509", "-req", "-in", _root + "/server.csr", "-CA", _ca_file, "-CAkey",
         _root + "/ca.key", "-CAcreateserial", "-out", _root + "/server.pem", "-days", "2", "-extfile",
         _root + "/san.cnf" });
  if(!made)
    failure = "openssl could not make the certificates";
  return made;
}

bool discovery_peers_t::write_documents(std::string& failure)
{
  ::mkdir((_root + "/www").c_str(), 0755);
  ::mkdir((_root + "/tmp").c_str(), 0755);
  if(!write_file(_root + "/www/alpha.xml", imap_only_document) || !write_file(_root + "/www/provider.xml", provider_document))
  {
    failure = "cannot write the documents";
    return false;
  }
  return true;
}

bool discovery_peers_t::start_nginx(std::string& failure)
{
  // Each attempt takes a new port. A failed attempt leaves its text in failure even if a later one
  // succeeds, so callers must go by the return value.
  for(int attempt = 0; attempt < 3; ++attempt)
  {
    _https_port = free_port(SOCK_STREAM);
    std::string const listen = "listen 127.0.0.1:" + std::to_string(_https_port) + " ssl";
    std::string const& r = _root;
    std::ostringstream conf;
    // With daemon and master mode off, the spawned pid is the server itself, so waitpid and
    // signals reach it directly. All blocks share one port and server_name selects among them;
    // unlisted hosts get 404. Redirect targets name no port, so a client arrives here only if it
    // maps those hosts to _https_port. Log and temporary paths stay under the root, away from the
    // system's own nginx directories.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << r << "/nginx.pid;\n"
         << "error_log " << r << "/nginx-error.log;\nevents { worker_connections 64; }\n"
         << "http {\n  log_format line '$request $host';\n  access_log " << r << "/access.log line;\n"
         << "  client_body_temp_path " << r << "/tmp/body;\n  proxy_temp_path " << r << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << r << "/tmp/fastcgi;\n  uwsgi_temp_path " << r << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << r << "/tmp/scgi;\n  default_type application/xml;\n"
         << "  ssl_certificate " << r << "/server.pem;\n  ssl_certificate_key " << r << "/server.key;\n"
         << "  server { " << listen << " default_server; server_name _; return 404; }\n"
         << "  server { " << listen << "; server_name autoconfig.alpha.test;\n"
         << "    location = /mail/config-v1.1.xml { alias " << r << "/www/alpha.xml; } }\n"
         << "  server { " << listen << "; server_name autoconfig.provider.co.uk;\n"
         << "    location = /mail/config-v1.1.xml { alias " << r << "/www/provider.xml; } }\n"
         << "  server { " << listen << "; server_name autoconfig.charlie.test;\n"
         << "    return 301 http://autoconfig.charlie.test/mail/config-v1.1.xml; }\n"
         // A redirect to itself, without end.
         << "  server { " << listen << "; server_name charlie.test;\n"
         << "    location /.well-known/ { return 302 https://charlie.test/.well-known/autoconfig/mail/config-v1.1.xml; } }\n"
         << "  server { " << listen << "; server_name autodiscover.bravo.test;\n"
         << "    location = /autodiscover/autodiscover.xml { return 302 https://o365.test/autodiscover/autodiscover.xml; } }\n"
         << "  server { " << listen << "; server_name autodiscover.charlie.test;\n"
         << "    location = /autodiscover/autodiscover.xml { return 302 https://o365-denied.test/autodiscover/autodiscover.xml; } }\n"
         << "  server { " << listen << "; server_name o365.test;\n"
         << "    location = /autodiscover/autodiscover.xml { return 200 '<Autodiscover/>'; } }\n"
         << "  server { " << listen << "; server_name o365-denied.test; return 401; }\n"
         << "}\n";
    if(!write_file(r + "/nginx.conf", conf.str()))
    {
      failure = "cannot write the nginx configuration";
      return false;
    }
    _nginx = spawn({ nginx_binary, "-p", r, "-e", r + "/nginx-error.log", "-c", r + "/nginx.conf" });
    std::uint16_t const port = _https_port;
    if(wait_until_ready(_nginx, [port] { return accepts_connections(port); }))
      return true;
    // spawn discards the child's output, so the error log is where the cause can be found.
    failure = "nginx did not start: " + read_text_file(r + "/nginx-error.log");
  }
  return false;
}

bool discovery_peers_t::start_dnsmasq(std::string& failure)
{
  for(int attempt = 0; attempt < 3; ++attempt)
  {
    _dns_port = free_port(SOCK_DGRAM);
    std::ostringstream conf;
    // bind-interfaces keeps the server off the wildcard address, and no-resolv and no-hosts keep
    // the machine's own settings out of the answers. SRV values are target, port, priority and
    // weight: alpha.test offers smtp.alpha.test on 587 with priority 0 and weight 1. The target
    // "." for charlie.test says that the service is not offered, and delta.test has a record with
    // port 0.
    conf << "port=" << _dns_port << "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\n"
         << "pid-file=\n"
         // Names of these domains that are not listed are answered "no such
         // name" here, not refused.
         << "local=/test/\nlocal=/co.uk/\nlocal=/localhost/\n"
         << "srv-host=_submission._tcp.alpha.test,smtp.alpha.test,587,0,1\n"
         << "srv-host=_imaps._tcp.charlie.test,.\n"
         << "srv-host=_imaps._tcp.delta.test,imap.delta.test,0\n"
         << "cname=_submission._tcp.charlie.test,smtp.charlie.test\n"
         << "mx-host=charlie.test,mail.charlie.test,10\n"
         << "mx-host=echo.test,mx1.provider.co.uk,10\n";
    if(!write_file(_root + "/dnsmasq.conf", conf.str()))
    {
      failure = "cannot write the dnsmasq configuration";
      return false;
    }
    // Staying in the foreground keeps the spawned pid valid; a daemon's parent would exit at once
    // and look like a failed start.
    _dnsmasq = spawn({ dnsmasq_binary, "--keep-in-foreground", "--conf-file=" + _root + "/dnsmasq.conf" });
    std::uint16_t const port = _dns_port;
    // alpha.test has no MX record here, so even a negative answer to the probe counts as ready.
    if(wait_until_ready(_dnsmasq, [port] { return answers_dns(port); }))
      return true;
    failure = "dnsmasq did not start";
  }
  return false;
}

} // namespace ks::test
