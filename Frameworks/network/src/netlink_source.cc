// The kernel's routing facts through rtnetlink: one short-lived socket per
// question (RTM_GETROUTE for an address, RTM_GETLINK for an interface), and
// one socket subscribed to the link, address and route groups while anything
// is watched.
#include "reachability.h"

#include <platform/dispatch_fd_source.h>
#include <platform/dispatch_queue.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ks::net {

namespace {

// resolve() below passes no wake-up descriptors, so a silent resolver can hold its caller this
// long.
constexpr milliseconds_t lookup_timeout { 30'000 };

// Owns one descriptor and closes it on every way out of ask_kernel. Copies are barred because two
// owners would close the same number twice. A negative value, as from a failed open, is left
// alone.
class socket_t {
public:
  explicit socket_t(int fd) : fd(fd) { }
  ~socket_t()
  {
    if(fd >= 0)
      ::close(fd);
  }
  socket_t(socket_t const&) = delete;
  socket_t& operator=(socket_t const&) = delete;
  int fd;
};

// Without groups the socket blocks and serves one question; with groups it receives the kernel's
// notices and does not block.
int open_route_socket(uint32_t groups)
{
  int const fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (groups ? SOCK_NONBLOCK : 0), NETLINK_ROUTE);
  if(fd < 0)
    return -1;
  // nl_pid stays 0, so the kernel gives each socket its own port number and several can be open at
  // once.
  sockaddr_nl local {};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
  {
    ::close(fd);
    return -1;
  }
  // A question is answered at once; a kernel that does not answer must not
  // hold the main thread.
  timeval const limit { 2, 0 };
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Appends at the next aligned offset; rta_len counts header and data but not the padding. An IPv4
// address (4 bytes) has rta_len 8 and takes the 28-byte route request to 36 bytes.
void add_attribute(std::vector<char>& message, uint16_t type, void const* data, size_t size)
{
  size_t const offset = NLMSG_ALIGN(message.size());
  rtattr attribute {};
  attribute.rta_type = type;
  attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  message.resize(offset + RTA_SPACE(size));
  std::memcpy(message.data() + offset, &attribute, sizeof attribute);
  std::memcpy(message.data() + offset + RTA_LENGTH(0), data, size);
  // The header is found through data() again because resize may have moved the buffer. The kernel
  // reads no further than nlmsg_len, so it must grow with each attribute.
  reinterpret_cast<nlmsghdr*>(message.data())->nlmsg_len = static_cast<uint32_t>(message.size());
}

// Header and payload in one buffer that starts zeroed, padding included. Without a dump flag the
// kernel answers for one object, not a whole table.
template <typename Payload>
std::vector<char> make_request(uint16_t type, Payload const& payload)
{
  std::vector<char> message(NLMSG_SPACE(sizeof(Payload)));
  nlmsghdr header {};
  header.nlmsg_len = static_cast<uint32_t>(message.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_REQUEST;
  // ask_kernel skips answers that carry another sequence number.
  header.nlmsg_seq = 1;
  std::memcpy(message.data(), &header, sizeof header);
  std::memcpy(message.data() + NLMSG_HDRLEN, &payload, sizeof payload);
  return message;
}

// The kernel's message macros compare its unsigned lengths with int counts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"

// Sends one request and hands each message of the answer to `visit` until it
// answers true. False when nothing usable came back; `error` gets the
// kernel's error number of an error answer.
template <typename Visit>
bool ask_kernel(std::vector<char> const& request, int& error, Visit&& visit)
{
  error = 0;
  socket_t socket(open_route_socket(0));
  if(socket.fd < 0)
    return false;
  sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  if(::sendto(socket.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return false;
  alignas(nlmsghdr) char buffer[16384];
  // The limit on reads keeps a run of unrelated messages from holding the caller without end.
  for(int reads = 0; reads < 16; ++reads)
  {
    ssize_t const length = ::recv(socket.fd, buffer, sizeof buffer, 0);
    // Also taken when the receive limit runs out; `error` is still 0 then, which route_to reports
    // as failed, not unreachable.
    if(length <= 0)
      return false;
    int remaining = static_cast<int>(length);
    // One datagram can hold several messages; NLMSG_NEXT steps to the next and lowers `remaining`.
    for(auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining))
    {
      if(header->nlmsg_seq != 1)
        continue;
      if(header->nlmsg_type == NLMSG_ERROR)
      {
        if(header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
          return false;
        // The kernel sends its error numbers negated: -ENETUNREACH arrives and ENETUNREACH is
        // stored.
        error = -static_cast<nlmsgerr*>(NLMSG_DATA(header))->error;
        return false;
      }
      if(header->nlmsg_type == NLMSG_DONE)
        return false;
      if(visit(header))
        return true;
    }
  }
  return false;
}

#pragma GCC diagnostic pop

// Each question opens its own socket and leaves nothing behind; the members belong to the watch
// alone.
class netlink_source_t : public network_source_t {
public:
  ~netlink_source_t() override { stop_watching(); }

  // `route` is overwritten only when the kernel sent a route, even one that turns out to be
  // unusable; otherwise it keeps its old content.
  route_lookup_t route_to(address_t const& address, route_t& route) override
  {
    int const family = address.storage.ss_family;
    void const* bytes = nullptr;
    size_t size = 0;
    if(family == AF_INET)
    {
      bytes = &reinterpret_cast<sockaddr_in const*>(&address.storage)->sin_addr;
      size = sizeof(in_addr);
    }
    else if(family == AF_INET6)
    {
      bytes = &reinterpret_cast<sockaddr_in6 const*>(&address.storage)->sin6_addr;
      size = sizeof(in6_addr);
    }
    else
    {
      return route_lookup_t::failed;
    }
    rtmsg query {};
    query.rtm_family = static_cast<unsigned char>(family);
    // The full prefix length, 32 or 128 bits, asks about this one address.
    query.rtm_dst_len = static_cast<unsigned char>(size * 8);
    std::vector<char> request = make_request(RTM_GETROUTE, query);
    add_attribute(request, RTA_DST, bytes, size);

    bool answered = false;
    bool usable = false;
    int error = 0;
    ask_kernel(request, error, [&](nlmsghdr* header) {
      // False makes ask_kernel go on to the next message.
      if(header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return false;
      auto* const answer = static_cast<rtmsg*>(NLMSG_DATA(header));
      answered = true;
      route = route_t();
      // Other types, such as blackhole or prohibit routes, are answers too, but nothing can be
      // sent over them.
      usable = answer->rtm_type == RTN_UNICAST || answer->rtm_type == RTN_LOCAL;
      route.local = answer->rtm_type == RTN_LOCAL;
      int length = static_cast<int>(RTM_PAYLOAD(header));
      for(rtattr* attribute = RTM_RTA(answer); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
      {
        // The interface index is copied out, while for the gateway its mere presence counts:
        // without one the address is reached directly.
        if(attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int))
          std::memcpy(&route.interface_index, RTA_DATA(attribute), sizeof(int));
        else if(attribute->rta_type == RTA_GATEWAY)
          route.gateway = true;
      }
      return true;
    });
    // An error answer ("network is unreachable") is an answer too; only
    // silence leaves the question open.
    if(answered)
      return usable && route.interface_index > 0 ? route_lookup_t::found : route_lookup_t::unreachable;
    return error != 0 ? route_lookup_t::unreachable : route_lookup_t::failed;
  }

  // An empty result means that the kernel gave no usable answer.
  std::optional<bool> link_is_running(int interface_index) override
  {
    ifinfomsg query {};
    query.ifi_family = AF_UNSPEC;
    query.ifi_index = interface_index;
    std::optional<bool> running;
    int error = 0;
    ask_kernel(make_request(RTM_GETLINK, query), error, [&](nlmsghdr* header) {
      if(header->nlmsg_type != RTM_NEWLINK || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return false;
      auto const* const link = static_cast<ifinfomsg const*>(NLMSG_DATA(header));
      // IFF_UP alone means switched on by the administrator; IFF_RUNNING adds that the link is
      // operational, so a port without its cable is not running.
      running = (link->ifi_flags & IFF_UP) && (link->ifi_flags & IFF_RUNNING);
      return true;
    });
    // An interface that is gone is a definite no, not an unknown.
    if(!running && error == ENODEV)
      return false;
    return running;
  }

  // A failed lookup and one that timed out both give an empty list.
  std::vector<address_t> resolve(std::string const& host) override
  {
    resolution_t const resolution = net::resolve(host, "", lookup_timeout, {});
    return resolution.outcome == resolution_t::outcome_t::resolved ? resolution.addresses : std::vector<address_t>();
  }

  // Replaces any earlier watch. `changed` runs on the main queue and learns only that something
  // changed, so it has to ask again for the facts.
  bool start_watching(std::function<void()> changed) override
  {
    stop_watching();
    int const fd = open_route_socket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
    if(fd < 0)
    {
      std::fprintf(stderr, "Warning: Cannot watch the network's changes: %s\n", std::strerror(errno));
      return false;
    }
    _events_fd = fd;
    _events = std::make_unique<vez::dispatch::fd_source_t>(fd, vez::dispatch::fd_source_t::kind_t::read,
      vez::dispatch::main_queue(), [fd, changed = std::move(changed)] {
        // A burst of events (or a lost one: the kernel's buffer ran over)
        // is one change.
        alignas(nlmsghdr) char buffer[16384];
        bool any = false;
        // The notices are drained, not parsed. The limit keeps a steady stream from holding the
        // main queue.
        for(int reads = 0; reads < 64; ++reads)
        {
          ssize_t const length = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if(length > 0 || (length < 0 && errno == ENOBUFS))
          {
            any = true;
            continue;
          }
          break;
        }
        if(any)
          changed();
      });
    return true;
  }

  // The source is cancelled before its descriptor is closed, so it does not go on watching a
  // number that may be reused. Does nothing when no watch is active, as on the first
  // start_watching.
  void stop_watching() override
  {
    if(_events)
    {
      _events->cancel();
      _events.reset();
    }
    if(_events_fd >= 0)
    {
      ::close(_events_fd);
      _events_fd = -1;
    }
  }

private:
  // Closed by stop_watching; -1 while nothing is watched.
  int _events_fd = -1;
  std::unique_ptr<vez::dispatch::fd_source_t> _events;
};

} // namespace

std::shared_ptr<network_source_t> make_netlink_source()
{
  return std::make_shared<netlink_source_t>();
}

} // namespace ks::net
