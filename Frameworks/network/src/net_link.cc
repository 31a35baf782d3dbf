/*
 * Moves bytes over a non-blocking TCP socket, either in the clear or through an OpenSSL client
 * session on the same descriptor, and supplies the host lookup and the poll wait used around it. A
 * connection goes through start_connect, finish_connect if the connect was still in progress, and
 * for TLS start_tls, repeated handshake calls and peer_trust before data flows through read and
 * write. On want_read or want_write the caller waits for that event and calls again. TLS sessions
 * take their settings from one shared SSL_CTX, built on first use under context_mutex. A bad
 * certificate does not fail the handshake; it shows only in peer_trust.
 */
#include "net_link.h"

#include <platform/dispatch_queue.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks::net {
namespace {

// Takes the oldest queued error and then empties this thread's queue, so that leftovers are not
// blamed on a later call.
std::string openssl_error_text()
{
  unsigned long const code = ERR_get_error();
  ERR_clear_error();
  if(code == 0)
    return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// --- a BIO over our socket that never raises SIGPIPE ---------------------------

int bio_write(BIO* bio, char const* data, int length)
{
  // A retry flag left from an earlier call would make a hard error look like one worth retrying.
  BIO_clear_retry_flags(bio);
  ssize_t const n = ::send(BIO_get_fd(bio, nullptr), data, length, MSG_NOSIGNAL);
  // The retry flag is what lets SSL_get_error answer WANT_WRITE; without it a full socket buffer
  // would look like a broken connection.
  if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// Hands back what recv returned: 0 at the peer's end of stream, -1 with the retry flag set when
// nothing has arrived yet.
int bio_read(BIO* bio, char* data, int length)
{
  BIO_clear_retry_flags(bio);
  ssize_t const n = ::recv(BIO_get_fd(bio, nullptr), data, length, 0);
  if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// The descriptor is kept in the BIO's data pointer itself, so there is nothing to allocate or
// free. No command closes it: freeing the SSL leaves the socket open, and link_t::close closes it.
long bio_ctrl(BIO* bio, int command, long number, void* pointer)
{
  switch(command)
  {
    case BIO_C_SET_FD:
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(pointer))));
      // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
    {
      int const fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
      if(pointer)
        *static_cast<int*>(pointer) = fd;
      return fd;
    }
    // Nothing is buffered here, so a flush has already succeeded; answering 0 would stop the
    // handshake at its first flush.
    case BIO_CTRL_FLUSH:
      return 1;
  }
  (void)number;
  return 0;
}

// Built once, on first use, which the language makes thread-safe for a local static. It is not
// freed, because live BIOs point to it.
BIO_METHOD* socket_method()
{
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kestrion socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    return m;
  }();
  return method;
}

// --- the client context --------------------------------------------------------

std::mutex context_mutex;
// Null until the first client_context call and again after the extra CA file changes. Sessions
// hold their own reference, so a reset does not take the context away from them.
std::shared_ptr<SSL_CTX> shared_context;
std::optional<std::string> extra_ca_file;

// A folder of certificates named by their subject's hash ("5ad8a5d6.0"), as
// c_rehash and the systems' certificate updates make them.
bool holds_hashed_names(std::string const& folder)
{
  DIR* const dir = ::opendir(folder.c_str());
  if(!dir)
    return false;
  bool found = false;
  while(dirent const* entry = ::readdir(dir))
  {
    char const* name = entry->d_name;
    std::size_t hex = 0;
    // The scan stops at the first character that is not a hex digit, the closing NUL included, so
    // name[8] and name[9] are read only when the characters before them exist. "5ad8a5d6.0" counts
    // to 8 and passes; "ca-certs.pem" stops at 2.
    while(hex < 8 && std::isxdigit(static_cast<unsigned char>(name[hex])))
      ++hex;
    if(hex == 8 && name[8] == '.' && std::isdigit(static_cast<unsigned char>(name[9])))
    {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Compares device and inode, so two paths that reach one file through a symbolic link are equal.
// When either cannot be examined the answer is false, and load_system_trust then loads the named
// file.
bool same_file(char const* first, char const* second)
{
  struct stat a{}, b{};
  return ::stat(first, &a) == 0 && ::stat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The system's trusted certificates, as OpenSSL's default paths name them
// (SSL_CERT_FILE and SSL_CERT_DIR override them as they do there). Where the
// folder holds them under hashed names, the handshake's verification reads
// only the issuers a chain asks for; the system's bundle file holds the same
// certificates, and parsing all of it (about 150) costs a new process 40 ms
// of processor time before its first handshake can be verified. Without such
// a folder the bundle is read, as before. A bundle named in the environment
// is read all the same (someone chose it), unless it is the system's own.
void load_system_trust(SSL_CTX* ctx)
{
  char const* const dir_variable = std::getenv(X509_get_default_cert_dir_env());
  std::string const dirs = dir_variable ? dir_variable : X509_get_default_cert_dir();
  bool hashed = false;
  // Goes through the colon-separated folders until one has hashed names. For "/a:/b" the passes
  // cover [0,2) and [3,5), then start is 6, past the size of 5, and the loop ends. An empty item,
  // as in "/a::/b", is skipped by end > start.
  for(std::size_t start = 0; start <= dirs.size() && !hashed;)
  {
    std::size_t end = dirs.find(':', start);
    if(end == std::string::npos)
      end = dirs.size();
    hashed = end > start && holds_hashed_names(dirs.substr(start, end - start));
    start = end + 1;
  }
  if(!hashed)
  {
    SSL_CTX_set_default_verify_paths(ctx);
    return;
  }
  // Passes on the whole list, not only the folder that matched; OpenSSL splits it at the colons.
  SSL_CTX_load_verify_dir(ctx, dirs.c_str());
  char const* const file = std::getenv(X509_get_default_cert_file_env());
  if(file && !same_file(file, X509_get_default_cert_file()))
    SSL_CTX_load_verify_file(ctx, file);
}

// The lock is held during the whole build, so a connection that arrives meanwhile waits and then
// shares the finished context instead of building a second one. On failure nothing is stored, and
// the next call tries again.
std::shared_ptr<SSL_CTX> client_context()
{
  std::lock_guard<std::mutex> lock(context_mutex);
  if(shared_context)
    return shared_context;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if(!ctx)
    return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The chain and the host name are checked after the handshake (see
  // peer_trust), before anything is sent, so that a failure can be shown to
  // the user; OpenSSL verifies during the handshake either way.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  load_system_trust(ctx);
  if(extra_ca_file)
    SSL_CTX_load_verify_locations(ctx, extra_ca_file->c_str(), nullptr);
  // With partial writes, a write may succeed after a part of the data, so link_t::write can count
  // fewer bytes than it was given. The second mode lets a retried write come from another address,
  // say after the caller's buffer was reallocated; the bytes must still be the same.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  shared_context.reset(ctx, SSL_CTX_free);
  return shared_context;
}

bool is_ip_literal(std::string const& host)
{
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Gives an empty string when the certificate cannot be written.
std::string pem_of(X509* certificate)
{
  BIO* bio = BIO_new(BIO_s_mem());
  std::string text;
  if(bio && PEM_write_bio_X509(bio, certificate))
  {
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the text has to be copied before BIO_free.
    long const length = BIO_get_mem_data(bio, &data);
    text.assign(data, length);
  }
  BIO_free(bio);
  return text;
}

std::string name_of(X509_NAME* name)
{
  if(!name)
    return {};
  // Without a buffer, OpenSSL allocates the text, and it must go back through OPENSSL_free.
  char* text = X509_NAME_oneline(name, nullptr, 0);
  std::string result = text ? text : "";
  OPENSSL_free(text);
  return result;
}

// Each byte becomes two digits, high half first: 0x3F gives "3F". The 32 bytes of SHA-256 make 95
// characters with their 31 colons. Empty when the digest fails.
std::string fingerprint_of(X509* certificate)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if(!X509_digest(certificate, EVP_sha256(), digest, &length))
    return {};
  std::string text;
  for(unsigned int i = 0; i < length; ++i)
  {
    if(i)
      text += ':';
    text += "0123456789ABCDEF"[digest[i] >> 4];
    text += "0123456789ABCDEF"[digest[i] & 0xF];
  }
  return text;
}

} // namespace

void set_extra_ca_file_for_testing(std::optional<std::string> path)
{
  std::lock_guard<std::mutex> lock(context_mutex);
  extra_ca_file = std::move(path);
  // The next start_tls builds a context with the new setting; links already using TLS keep the old
  // one.
  shared_context.reset();
}

// The returned pointer is dropped, since the call is made to fill shared_context.
void prepare_tls_in_background()
{
  vez::dispatch::global_queue(vez::dispatch::priority_t::normal).async([] { client_context(); });
}

// --- waits and resolution ----------------------------------------------------------

wait_result_t wait_for(int fd, short events, std::optional<milliseconds_t> timeout, std::vector<int> const& wake_fds)
{
  std::vector<pollfd> fds;
  // The socket is entry 0 and the wake-up descriptors follow; the checks after poll rely on this
  // order.
  fds.push_back({ fd, events, 0 });
  for(int const wake : wake_fds)
    fds.push_back({ wake, POLLIN, 0 });

  // Fixed once, so that restarts after a signal do not lengthen the wait.
  auto const deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  for(;;)
  {
    int wait_ms = -1;
    if(deadline)
    {
      auto const left = std::chrono::duration_cast<milliseconds_t>(*deadline - std::chrono::steady_clock::now());
      // A negative value would make poll wait without limit, so a deadline that has passed becomes
      // 0. The upper bound keeps a long timeout within poll's int.
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
    }
    int const n = ::poll(fds.data(), fds.size(), wait_ms);
    if(n < 0)
    {
      if(errno == EINTR)
        continue;
      return wait_result_t::failed;
    }
    // Wake-ups are looked at first and win when the socket is ready as well. Nothing is read from
    // them here, so a descriptor stays readable until its owner drains it.
    for(std::size_t i = 1; i < fds.size(); ++i)
    {
      if(fds[i].revents)
        return wait_result_t::woken;
    }
    if(n > 0 && fds[0].revents)
      return wait_result_t::ready; // errors and hang-ups show in the next read or write
    if(n == 0)
      return wait_result_t::timeout;
  }
}

// The cast keeps bytes of UTF-8 names, which are negative where char is signed, from counting as
// below 0x20. An empty host passes.
bool is_host_name_text(std::string_view host)
{
  return std::none_of(host.begin(), host.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '\x7F';
  });
}

resolution_t resolve(std::string const& host, std::string const& port, milliseconds_t timeout,
  std::vector<int> const& wake_fds)
{
  if(!is_host_name_text(host))
    return { resolution_t::outcome_t::failed, {}, "the name holds a control character; it is not looked up" };
  // Shared by the caller and the worker, and whichever lets go last closes the eventfd. A worker
  // that finishes after the caller gave up therefore still writes to its own descriptor, not to a
  // reused number.
  struct state_t {
    std::mutex mutex;
    int done_fd = -1;
    bool finished = false;
    resolution_t answer;
    ~state_t()
    {
      if(done_fd != -1)
        ::close(done_fd);
    }
  };
  auto state = std::make_shared<state_t>();
  state->done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if(state->done_fd == -1)
    return { resolution_t::outcome_t::failed, {}, std::strerror(errno) };

  vez::dispatch::global_queue(vez::dispatch::priority_t::normal).async([state, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    int const status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    resolution_t answer;
    if(status != 0)
    {
      answer.outcome = resolution_t::outcome_t::failed;
      // EAI_SYSTEM means that the actual reason is in errno.
      answer.error = status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
    }
    else
    {
      answer.outcome = resolution_t::outcome_t::resolved;
      for(addrinfo* entry = list; entry; entry = entry->ai_next)
      {
        address_t address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        answer.addresses.push_back(address);
      }
      ::freeaddrinfo(list);
    }
    // The answer is stored and the eventfd signalled under one lock, so a caller woken by the
    // write finds `finished` set once it gets the mutex.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->answer = std::move(answer);
    state->finished = true;
    std::uint64_t const one = 1;
    [[maybe_unused]] ssize_t const n = ::write(state->done_fd, &one, sizeof one);
  });

  wait_result_t const waited = wait_for(state->done_fd, POLLIN, timeout, wake_fds);
  std::lock_guard<std::mutex> lock(state->mutex);
  // Checked before the outcome of the wait, so an answer that came in just as the time ran out is
  // still used.
  if(state->finished)
    return state->answer;
  resolution_t result;
  result.outcome = waited == wait_result_t::woken ? resolution_t::outcome_t::woken : resolution_t::outcome_t::timeout;
  return result;
}

// --- the link ----------------------------------------------------------------------

struct link_t::tls_t {
  std::shared_ptr<SSL_CTX> context;
  SSL* ssl = nullptr;
  std::string hostname;
  bool handshake_done = false;

  // Also releases the BIO, which SSL_set_bio handed over to the session.
  ~tls_t()
  {
    if(ssl)
      SSL_free(ssl);
  }
};

link_t::link_t() = default;

link_t::~link_t()
{
  close();
}

// Drops any earlier connection first, so one link can try a list of addresses in turn. True with
// `in_progress` false means already connected; false leaves the link closed.
bool link_t::start_connect(address_t const& address, bool& in_progress, std::string& error)
{
  close();
  in_progress = false;
  _fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if(_fd == -1)
  {
    error = std::strerror(errno);
    return false;
  }
  int const one = 1;
  ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if(::connect(_fd, reinterpret_cast<sockaddr const*>(&address.storage), address.length) == 0)
    return true;
  if(errno == EINPROGRESS)
  {
    in_progress = true;
    return true;
  }
  // errno is turned into text before close(), which may change it.
  error = std::strerror(errno);
  close();
  return false;
}

// The kernel keeps the outcome of a non-blocking connect in SO_ERROR, and reading it clears it, so
// call this once, after the socket turned writable. On failure the link is closed.
bool link_t::finish_connect(std::string& error)
{
  int status = 0;
  socklen_t length = sizeof status;
  if(::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &status, &length) != 0)
    status = errno;
  if(status == 0)
    return true;
  error = std::strerror(status);
  close();
  return false;
}

// The session goes before the descriptor its BIO refers to. No TLS goodbye is sent. A second call
// finds -1 and does nothing.
void link_t::close()
{
  _tls.reset();
  if(_fd != -1)
    ::close(_fd);
  _fd = -1;
}

// Leaves _fd and the session in place: closing here would free the number for reuse while the
// owning thread may still be polling it.
void link_t::shut_down()
{
  if(_fd != -1)
    ::shutdown(_fd, SHUT_RDWR);
}

// `count` is above 0 only with io_t::done. Under TLS a read can also answer want_write, as the
// protocol may have to send first.
link_t::io_t link_t::read(char* buffer, std::size_t capacity, std::size_t& count, std::string& error)
{
  count = 0;
  if(_fd == -1)
    return io_t::closed;
  if(_tls)
  {
    // SSL_get_error also looks at this thread's error queue, where a leftover would turn a plain
    // retry into a failure.
    ERR_clear_error();
    std::size_t got = 0;
    if(SSL_read_ex(_tls->ssl, buffer, capacity, &got) == 1)
    {
      count = got;
      return io_t::done;
    }
    switch(SSL_get_error(_tls->ssl, 0))
    {
      case SSL_ERROR_WANT_READ: return io_t::want_read;
      case SSL_ERROR_WANT_WRITE: return io_t::want_write;
      case SSL_ERROR_ZERO_RETURN: return io_t::closed;
      case SSL_ERROR_SYSCALL:
        if(errno == 0 || ERR_peek_error() == 0)
          return io_t::closed; // the peer closed without a TLS goodbye
        [[fallthrough]];
      default:
        error = openssl_error_text();
        return io_t::failed;
    }
  }
  for(;;)
  {
    ssize_t const n = ::recv(_fd, buffer, capacity, 0);
    if(n > 0)
    {
      count = static_cast<std::size_t>(n);
      return io_t::done;
    }
    if(n == 0)
      return io_t::closed;
    if(errno == EINTR)
      continue;
    if(errno == EAGAIN || errno == EWOULDBLOCK)
      return io_t::want_read;
    // A lost connection counts as closed, not failed, and leaves `error` as it was.
    if(errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE)
      return io_t::closed;
    error = std::strerror(errno);
    return io_t::failed;
  }
}

// May take only a part of the bytes; the caller goes on from `count`.
link_t::io_t link_t::write(char const* bytes, std::size_t length, std::size_t& count, std::string& error)
{
  count = 0;
  if(_fd == -1)
    return io_t::closed;
  if(_tls)
  {
    ERR_clear_error();
    std::size_t sent = 0;
    if(SSL_write_ex(_tls->ssl, bytes, length, &sent) == 1)
    {
      count = sent;
      return io_t::done;
    }
    switch(SSL_get_error(_tls->ssl, 0))
    {
      case SSL_ERROR_WANT_READ: return io_t::want_read;
      case SSL_ERROR_WANT_WRITE: return io_t::want_write;
      case SSL_ERROR_ZERO_RETURN: return io_t::closed;
      default:
        if(errno == EPIPE || errno == ECONNRESET)
          return io_t::closed;
        error = openssl_error_text();
        return io_t::failed;
    }
  }
  for(;;)
  {
    // Without MSG_NOSIGNAL, sending to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t const n = ::send(_fd, bytes, length, MSG_NOSIGNAL);
    if(n >= 0)
    {
      count = static_cast<std::size_t>(n);
      return io_t::done;
    }
    if(errno == EINTR)
      continue;
    if(errno == EAGAIN || errno == EWOULDBLOCK)
      return io_t::want_write;
    if(errno == EPIPE || errno == ECONNRESET)
      return io_t::closed;
    error = std::strerror(errno);
    return io_t::failed;
  }
}

// Decrypted bytes no longer show in poll. After a 100-byte record is read with a 40-byte buffer,
// 60 bytes wait here while the socket may stay silent, so ask this before waiting.
bool link_t::has_pending_input() const
{
  return _tls && SSL_pending(_tls->ssl) > 0;
}

// Prepares the session but sends nothing; the first handshake call does. _tls is set only at the
// end, so a failure leaves the link open and in plain mode.
bool link_t::start_tls(std::string const& hostname, std::string& error)
{
  if(_fd == -1)
  {
    error = "No connection to secure";
    return false;
  }
  auto tls = std::make_unique<tls_t>();
  tls->context = client_context();
  tls->hostname = hostname;
  if(!tls->context || !(tls->ssl = SSL_new(tls->context.get())))
  {
    error = openssl_error_text();
    return false;
  }
  BIO* bio = BIO_new(socket_method());
  if(!bio)
  {
    error = openssl_error_text();
    return false;
  }
  int fd = _fd;
  BIO_ctrl(bio, BIO_C_SET_FD, 0, &fd);
  // With one BIO for both directions the session takes over the single reference from BIO_new.
  SSL_set_bio(tls->ssl, bio, bio);

  // Verification of the host name becomes part of the chain verification.
  X509_VERIFY_PARAM* param = SSL_get0_param(tls->ssl);
  // "*.example.org" still matches a host, "mail*.example.org" does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is matched against the certificate's IP entries and is not sent as the server name,
  // an extension that carries only DNS names.
  if(is_ip_literal(hostname))
    X509_VERIFY_PARAM_set1_ip_asc(param, hostname.c_str());
  else
  {
    X509_VERIFY_PARAM_set1_host(param, hostname.c_str(), hostname.size());
    SSL_set_tlsext_host_name(tls->ssl, hostname.c_str());
  }
  SSL_set_connect_state(tls->ssl);
  _tls = std::move(tls);
  return true;
}

// Call again after each want_read or want_write. `done` says nothing about the certificate; it
// only lets peer_trust answer.
link_t::io_t link_t::handshake(std::string& error)
{
  if(!_tls)
    return io_t::failed;
  ERR_clear_error();
  int const status = SSL_do_handshake(_tls->ssl);
  if(status == 1)
  {
    _tls->handshake_done = true;
    return io_t::done;
  }
  switch(SSL_get_error(_tls->ssl, status))
  {
    case SSL_ERROR_WANT_READ: return io_t::want_read;
    case SSL_ERROR_WANT_WRITE: return io_t::want_write;
    case SSL_ERROR_ZERO_RETURN: return io_t::closed;
    case SSL_ERROR_SYSCALL:
      if(ERR_peek_error() == 0)
      {
        error = errno ? std::strerror(errno) : "Connection closed during the TLS handshake";
        return io_t::closed;
      }
      [[fallthrough]];
    default:
      error = openssl_error_text();
      return io_t::failed;
  }
}

bool link_t::tls_started() const
{
  return _tls != nullptr;
}

// Subject, fingerprint and chain are filled in even when verification failed, so that they can be
// shown with the reason.
trust_t link_t::peer_trust() const
{
  trust_t trust;
  if(!_tls || !_tls->handshake_done)
  {
    trust.failure = "The TLS handshake did not complete";
    return trust;
  }
  trust.hostname = _tls->hostname;
  // Borrowed from the session, so it is not freed here.
  X509* leaf = SSL_get0_peer_certificate(_tls->ssl);
  if(!leaf)
  {
    trust.failure = "The server presented no certificate";
    return trust;
  }
  trust.subject = name_of(X509_get_subject_name(leaf));
  trust.issuer = name_of(X509_get_issuer_name(leaf));
  trust.sha256_fingerprint = fingerprint_of(leaf);
  if(STACK_OF(X509)* chain = SSL_get_peer_cert_chain(_tls->ssl))
  {
    for(int i = 0; i < sk_X509_num(chain); ++i)
      trust.chain_pem.push_back(pem_of(sk_X509_value(chain, i)));
  }
  else
    trust.chain_pem.push_back(pem_of(leaf));

  // OpenSSL also reports X509_V_OK when there was no certificate at all, which is why a missing
  // leaf is turned away above.
  long const result = SSL_get_verify_result(_tls->ssl);
  if(result != X509_V_OK)
    trust.failure = X509_verify_cert_error_string(result);
  else
  {
    // Checked once more on the leaf itself, so that a verification without
    // the host parameter can never pass for a matching name.
    std::string const& host = _tls->hostname;
    bool const matches = is_ip_literal(host) ? X509_check_ip_asc(leaf, host.c_str(), 0) == 1
                                             : X509_check_host(leaf, host.data(), host.size(),
                                                 X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
    if(!matches)
      trust.failure = "The certificate does not name the host " + host;
  }
  return trust;
}

std::string link_t::protocol_name() const
{
  if(!_tls)
    return "Unknown (0)";
  switch(SSL_version(_tls->ssl))
  {
    case TLS1_VERSION: return "TLSv10";
    case TLS1_1_VERSION: return "TLSv11";
    case TLS1_2_VERSION: return "TLSv12";
    case TLS1_3_VERSION: return "TLSv13";
  }
  return "Unknown (" + std::to_string(SSL_version(_tls->ssl)) + ")";
}

// "TLS_AES_128_GCM_SHA256" becomes "AES_128_GCM_SHA256". A cipher without a standard name is given
// by its protocol number.
std::string link_t::cipher_suite_name() const
{
  SSL_CIPHER const* cipher = _tls ? SSL_get_current_cipher(_tls->ssl) : nullptr;
  if(!cipher)
    return "Unknown (0)";
  std::string name = SSL_CIPHER_standard_name(cipher) ? SSL_CIPHER_standard_name(cipher) : "";
  if(name.rfind("TLS_", 0) == 0)
    return name.substr(4);
  return name.empty() ? "Unknown (" + std::to_string(SSL_CIPHER_get_protocol_id(cipher)) + ")" : name;
}

} // namespace ks::net
