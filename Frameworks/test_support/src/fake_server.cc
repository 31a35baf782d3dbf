/*
 * Plays scripted peers on loopback sockets, in clear or through OpenSSL. The server's thread
 * accepts connections and gives each a thread that wraps the socket in a fake_peer_t and runs the
 * script on it. Reads collect in _pending through fill(), and read_line and read_bytes take their
 * share from there; a set _ssl sends reads and writes through TLS. Destroying the server ends the
 * accepting, then waits for the running scripts.
 */
#include "fake_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ks::test {
namespace {

constexpr int wait_ms = 5000;

SSL* ssl_of(void* pointer)
{
  return static_cast<SSL*>(pointer);
}

int listen_on_loopback(std::uint16_t& port)
{
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int const one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so bind picks a free one and getsockname reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 8);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

} // namespace

fake_peer_t::~fake_peer_t()
{
  close();
}

// Resets both members, so a second call, such as the destructor's after cut(), does nothing.
// SSL_free neither sends close_notify nor closes the descriptor, which is why cut() does the first
// itself and the socket is closed here.
void fake_peer_t::close()
{
  if(_ssl)
  {
    SSL_free(ssl_of(_ssl));
    _ssl = nullptr;
  }
  if(_fd != -1)
    ::close(_fd);
  _fd = -1;
}

void fake_peer_t::cut(cut_t how)
{
  if(_fd == -1)
    return;
  switch(how)
  {
    case cut_t::close:
      if(_ssl)
        SSL_shutdown(ssl_of(_ssl));
      break;
    case cut_t::drop: break;
    case cut_t::reset:
    {
      // Lingering for 0 seconds makes the close in close() send a reset instead of an orderly end.
      linger const abort_on_close{ 1, 0 };
      ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      break;
    }
    // Goes straight to the socket, past OpenSSL. The header's length 0x0020 matches the 32 bytes
    // of text after it; the literal's terminator is left out.
    case cut_t::garbage:
    {
      // The header of an application-data record whose body cannot decrypt.
      static char const record[] = "\x17\x03\x03\x00\x20not a record of this session!!!!";
      ::send(_fd, record, sizeof record - 1, MSG_NOSIGNAL);
      break;
    }
  }
  close();
}

// Goes on after partial writes and returns quietly on an error, so a script also runs on when its
// client has hung up.
void fake_peer_t::send(std::string const& bytes)
{
  std::size_t done = 0;
  while(_fd != -1 && done < bytes.size())
  {
    int const n = _ssl ? SSL_write(ssl_of(_ssl), bytes.data() + done, static_cast<int>(bytes.size() - done))
                       : static_cast<int>(::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
    if(n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

bool fake_peer_t::fill()
{
  if(_fd == -1)
    return false;
  // Bytes OpenSSL has already decrypted no longer make the socket readable; polling for them would
  // wait the full wait_ms.
  if(!(_ssl && SSL_pending(ssl_of(_ssl)) > 0))
  {
    pollfd p{ _fd, POLLIN, 0 };
    if(::poll(&p, 1, wait_ms) <= 0)
      return false;
  }
  char buffer[16384];
  int const n = _ssl ? SSL_read(ssl_of(_ssl), buffer, sizeof buffer) : static_cast<int>(::recv(_fd, buffer, sizeof buffer, 0));
  if(n <= 0)
    return false;
  _pending.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool fake_peer_t::input_waiting()
{
  if(!_pending.empty() || (_ssl && SSL_pending(ssl_of(_ssl)) > 0))
    return true;
  pollfd p{ _fd, POLLIN, 0 };
  return _fd != -1 && ::poll(&p, 1, 0) > 0;
}

// Bytes after the line stay in _pending for the next read: "a\r\nb" returns "a" and keeps "b". An
// unfinished line stays there too when fill() fails.
std::string fake_peer_t::read_line()
{
  for(;;)
  {
    std::size_t const end = _pending.find("\r\n");
    if(end != std::string::npos)
    {
      std::string line = _pending.substr(0, end);
      _pending.erase(0, end + 2);
      return line;
    }
    if(!fill())
      return {};
  }
}

std::string fake_peer_t::read_bytes(std::size_t limit)
{
  while(_pending.size() < limit && fill())
    ;
  std::string bytes = _pending.substr(0, std::min(limit, _pending.size()));
  _pending.erase(0, bytes.size());
  return bytes;
}

// On failure _ssl stays null and the socket open, so the peer is still in clear text.
bool fake_peer_t::start_tls(std::string const& certificate, std::string const& key, int newest_version)
{
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if(context && newest_version)
  {
    // Old versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_cipher_list(context, "DEFAULT@SECLEVEL=0");
    // 0 means the lowest version the library has; newest_version itself is still offered.
    SSL_CTX_set_min_proto_version(context, 0);
    SSL_CTX_set_max_proto_version(context, newest_version);
  }
  if(!context || SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1
    || SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1)
  {
    SSL_CTX_free(context);
    return false;
  }
  SSL* ssl = SSL_new(context);
  SSL_CTX_free(context); // the connection keeps its own reference
  SSL_set_fd(ssl, _fd);
  // Bounds the blocking reads of the handshake and of later SSL_read calls, where poll may have
  // seen only part of a record.
  timeval timeout{ wait_ms / 1000, 0 };
  ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if(SSL_accept(ssl) != 1)
  {
    ERR_clear_error();
    SSL_free(ssl);
    return false;
  }
  _ssl = ssl;
  return true;
}

fake_server_t::fake_server_t(script_t script, int connections)
{
  // The server side writes through OpenSSL's own socket layer, which would
  // raise SIGPIPE when a client hangs up during a handshake.
  ::signal(SIGPIPE, SIG_IGN);
  // Listens before the thread starts, so port() is valid and clients can connect as soon as the
  // constructor returns.
  _listener = listen_on_loopback(_port);
  _thread = std::thread([this, script = std::move(script), connections] {
    std::vector<std::thread> peers;
    for(int i = 0; i < connections && !_stop; ++i)
    {
      pollfd p{ _listener, POLLIN, 0 };
      int ready = 0;
      // Waits in slices of 100 ms to notice _stop, and gives up after 300 of them, 30 s, without a
      // client. The count starts anew for each connection.
      for(int waited = 0; waited < 30000 && !_stop && ready == 0; waited += 100)
        ready = ::poll(&p, 1, 100);
      if(ready <= 0)
        break;
      int const fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if(fd == -1)
        break;
      ++_accepted;
      // Each peer runs its own copy of the script, but what the script captured by reference is
      // shared between these threads.
      peers.emplace_back([fd, script] {
        fake_peer_t peer(fd);
        script(peer);
      });
    }
    for(std::thread& peer : peers)
      peer.join();
  });
}

fake_server_t::~fake_server_t()
{
  _stop = true;
  // The thread polls the listener, so it must end before the descriptor is closed.
  _thread.join();
  ::close(_listener);
}

std::uint16_t closed_port()
{
  std::uint16_t port = 0;
  ::close(listen_on_loopback(port));
  return port;
}

} // namespace ks::test
