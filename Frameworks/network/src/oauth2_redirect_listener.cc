#include "oauth2_redirect_listener.h"

#include <foundation/url.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ks::oauth2 {
namespace {

constexpr std::size_t max_request = 16384;
constexpr int max_connections = 100;
constexpr auto request_time = std::chrono::seconds(5);

void send_all(int fd, std::string const& text)
{
  std::size_t done = 0;
  while(done < text.size())
  {
    ssize_t const sent = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if(sent <= 0)
      return;
    done += static_cast<std::size_t>(sent);
  }
}

// The request head, within a few seconds and a few kilobytes.
std::string read_head(int fd)
{
  std::string head;
  auto const deadline = std::chrono::steady_clock::now() + request_time;
  while(head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos && head.size() < max_request)
  {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if(left.count() <= 0)
      break;
    pollfd wait{ fd, POLLIN, 0 };
    if(::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
      break;
    char buffer[2048];
    ssize_t const count = ::recv(fd, buffer, sizeof buffer, 0);
    if(count <= 0)
      break;
    head.append(buffer, static_cast<std::size_t>(count));
  }
  return head;
}

std::string page(char const* status, std::string const& text)
{
  std::string const body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Kestrion</title></head><body><p>" + text +
    "</p></body></html>";
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
    std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

redirect_listener_t::~redirect_listener_t()
{
  if(_fd != -1)
    ::close(_fd);
}

bool redirect_listener_t::start(std::string& error)
{
  _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if(_fd == -1)
  {
    error = std::strerror(errno);
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if(::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(_fd, 8) != 0 ||
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
  {
    error = std::strerror(errno);
    ::close(_fd);
    _fd = -1;
    return false;
  }
  _port = ntohs(address.sin_port);
  return true;
}

std::string redirect_listener_t::redirect_url() const
{
  return "http://127.0.0.1:" + std::to_string(_port) + "/";
}

bool redirect_listener_t::wait(std::string const& state, std::chrono::seconds limit, std::string const& success_page,
  redirect_t& out, std::function<bool()> const& stopped)
{
  if(_fd == -1)
    return false;
  auto const deadline = std::chrono::steady_clock::now() + limit;
  for(int connections = 0; connections < max_connections && std::chrono::steady_clock::now() < deadline;)
  {
    if(stopped && stopped())
      break;
    pollfd wait{ _fd, POLLIN, 0 };
    if(::poll(&wait, 1, 200) <= 0)
      continue;
    int const client = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if(client == -1)
      continue;
    ++connections;
    std::string const head = read_head(client);
    std::string const request_line = head.substr(0, head.find_first_of("\r\n"));
    std::string target;
    if(request_line.rfind("GET ", 0) == 0)
      target = request_line.substr(4, request_line.rfind(' ') > 4 ? request_line.rfind(' ') - 4 : std::string::npos);
    std::map<std::string, std::string> const query = url::url_to_query_map(target);
    auto const value = [&](char const* key) {
      auto const found = query.find(key);
      return found == query.end() ? std::string() : found->second;
    };
    if(target.empty() || value("state") != state)
    {
      // Not the answer to this sign-in: another page of the browser, or
      // someone else's request.
      send_all(client, page("400 Bad Request", "This is not the sign-in that Kestrion is waiting for."));
      ::close(client);
      continue;
    }
    out = { value("state"), value("code"), value("error"), value("error_description") };
    if(out.error.empty() && !success_page.empty())
      send_all(client, "HTTP/1.1 302 Found\r\nLocation: " + success_page +
        "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
    else
      send_all(client, page("200 OK", out.error.empty() ? "You are signed in. You can close this window."
                                                        : "The sign-in was not completed. You can close this window."));
    ::close(client);
    ::close(_fd);
    _fd = -1;
    return true;
  }
  return false;
}

} // namespace ks::oauth2
