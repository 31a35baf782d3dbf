#include "reachability_support.h"

#include <network/reachability.h>
#include <network/watch.h>

#include <platform/dispatch_queue.h>
#include <platform/main_loop.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

namespace ks::test {
namespace {

using net::reachability_flag::connection_required;
using net::reachability_flag::reachable;

std::string address_text(net::address_t const& address)
{
  char text[INET6_ADDRSTRLEN] = {};
  if(address.storage.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in const*>(&address.storage)->sin_addr, text, sizeof text);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 const*>(&address.storage)->sin6_addr, text, sizeof text);
  return text;
}

net::address_t make_address(std::string const& text)
{
  net::address_t address;
  if(text.find(':') == std::string::npos)
  {
    auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, text.c_str(), &in->sin_addr);
    address.length = sizeof(sockaddr_in);
  }
  else
  {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
    address.length = sizeof(sockaddr_in6);
  }
  return address;
}

// The kernel as the test describes it: routes by address text (interface
// index, or -1 for "the kernel did not answer"), links by index, names by
// host; `emit` is a burst of netlink events.
struct fake_source_t : net::network_source_t {
  std::map<std::string, int> routes;
  std::map<int, bool> links;
  std::map<std::string, std::vector<std::string>> names;
  std::mutex names_mutex;
  std::vector<std::string> asked;
  std::atomic<int> lookups { 0 };
  std::function<void()> changed;
  bool can_watch = true;

  net::route_lookup_t route_to(net::address_t const& address, net::route_t& route) override
  {
    std::string const text = address_text(address);
    asked.push_back(text);
    auto const found = routes.find(text);
    if(found == routes.end())
      return net::route_lookup_t::unreachable;
    if(found->second < 0)
      return net::route_lookup_t::failed;
    route.interface_index = found->second;
    return net::route_lookup_t::found;
  }
  std::optional<bool> link_is_running(int index) override
  {
    auto const found = links.find(index);
    return found == links.end() ? std::optional<bool>() : found->second;
  }
  std::vector<net::address_t> resolve(std::string const& host) override
  {
    ++lookups;
    std::lock_guard<std::mutex> const lock(names_mutex);
    std::vector<net::address_t> addresses;
    for(std::string const& text : names[host])
      addresses.push_back(make_address(text));
    return addresses;
  }
  bool start_watching(std::function<void()> callback) override
  {
    if(!can_watch)
      return false;
    changed = std::move(callback);
    return true;
  }
  void stop_watching() override { changed = nullptr; }

  void emit()
  {
    if(changed)
      changed();
  }
};

class reachability_test : public testing::Test {
protected:
  void SetUp() override
  {
    source = std::make_shared<fake_source_t>();
    net::set_reachability_source(source);
    watch.callback = &heard_t::record;
    watch.user_data = &heard;
  }
  void TearDown() override
  {
    watch.set_hostname("");
    net::set_reachability_source(nullptr);
  }
  // Lets the clock pass and turns the main loop until the due timers ran.
  void pass(double seconds)
  {
    clock.advance(seconds);
    for(int i = 0; i < 3; ++i)
      vez::dispatch::main_loop::run_once(std::chrono::milliseconds(5));
  }
  void up(std::string const& address, int link = 2)
  {
    source->routes[address] = link;
    source->links[link] = true;
  }
  // Waits for the lookups started on workers to answer on the main queue.
  void settle(int lookups)
  {
    vez::dispatch::main_loop::pump_until([&] { return source->lookups.load() >= lookups; }, std::chrono::seconds(5));
    for(int i = 0; i < 5; ++i)
      vez::dispatch::main_loop::run_once(std::chrono::milliseconds(5));
  }

  fixed_clock_t clock { 1'700'000'000 };
  std::shared_ptr<fake_source_t> source;
  heard_t heard;
  connection::watch_t watch;
};

TEST(reachability_flags, only_reachable_without_connection_required_counts)
{
  struct case_t { uint32_t flags; connection::state_t state; };
  case_t const cases[] = {
    { 0, connection::unreachable },
    { reachable, connection::reachable },
    { reachable | connection_required, connection::unreachable },
    { connection_required, connection::unreachable },
    { reachable | 1u | net::reachability_flag::is_direct | (1u << 18), connection::reachable },
  };
  for(case_t const& c : cases)
    EXPECT_EQ(connection::state_for_flags(c.flags), c.state) << c.flags;
}

TEST_F(reachability_test, literal_addresses_are_watched_without_lookup)
{
  up("192.0.2.7");
  up("2001:db8::1", 3);
  for(char const* host : { "192.0.2.7", "2001:db8::1" })
  {
    connection::watch_t one;
    one.callback = &heard_t::record;
    one.user_data = &heard;
    one.set_hostname(host);
    EXPECT_TRUE(one.is_watching());
    EXPECT_FALSE(one.is_polling());
  }
  EXPECT_EQ(heard.states, (std::vector<connection::state_t> { connection::reachable, connection::reachable }));
  EXPECT_EQ(std::set<std::string>(source->asked.begin(), source->asked.end()), (std::set<std::string> { "192.0.2.7", "2001:db8::1" }));
  EXPECT_EQ(source->lookups, 0);
  EXPECT_FALSE(source->changed) << "watching stops with the last watch";
}

TEST_F(reachability_test, transitions_are_reported_once_and_polled_while_unreachable)
{
  // Unreachable at once: nothing said, nothing polled.
  watch.set_hostname("192.0.2.7");
  EXPECT_TRUE(heard.states.empty());
  EXPECT_FALSE(watch.is_polling());

  up("192.0.2.7");
  source->emit();
  source->links[2] = false; // up without carrier
  source->emit();
  source->emit();
  EXPECT_EQ(heard.states, (std::vector<connection::state_t> { connection::reachable, connection::unreachable }));
  EXPECT_TRUE(watch.is_polling());
  EXPECT_EQ(watch.delay(), 5);

  // Back before the first look: told, and the look is cancelled.
  source->links[2] = true;
  source->emit();
  EXPECT_EQ(heard.states.back(), connection::reachable);
  EXPECT_FALSE(watch.is_polling());
  pass(10);
  EXPECT_EQ(heard.states.size(), 3u);
}

TEST_F(reachability_test, polls_grow_to_5120_seconds)
{
  up("192.0.2.7");
  watch.set_hostname("192.0.2.7");
  source->routes.clear();
  source->emit();
  ASSERT_EQ(heard.states.back(), connection::unreachable);

  std::vector<double> delays { watch.delay() };
  for(int i = 0; i < 12; ++i)
  {
    pass(watch.delay());
    delays.push_back(watch.delay());
    ASSERT_TRUE(watch.is_polling());
  }
  EXPECT_EQ(delays, (std::vector<double> { 5, 10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 5120, 5120 }));
  pass(1000);
  EXPECT_EQ(watch.delay(), 5120) << "no look before its time";
  EXPECT_EQ(heard.states.size(), 2u);
}

TEST_F(reachability_test, a_poll_that_finds_the_host_back_says_so_and_stops)
{
  up("192.0.2.7");
  watch.set_hostname("192.0.2.7");
  source->links[2] = false;
  source->emit();
  pass(5);
  EXPECT_EQ(watch.delay(), 10);

  up("192.0.2.7"); // no event: only the poll sees it
  stderr_capture_t capture;
  pass(10);
  EXPECT_EQ(capture.text(), "Unexpected reachable server after 10 seconds delay: 192.0.2.7\n");
  EXPECT_EQ(watch.state(), connection::reachable);
  EXPECT_FALSE(watch.is_polling());
  // The state is already reachable: the event that follows tells nobody.
  source->emit();
  EXPECT_EQ(heard.states, (std::vector<connection::state_t> { connection::reachable, connection::unreachable }));
}

TEST_F(reachability_test, a_clock_set_back_does_not_hold_the_next_look)
{
  // A laptop that woke with its clock years ahead is corrected while the host
  // is away: the look due in 5 s still comes 5 s later, not years later.
  up("192.0.2.7");
  watch.set_hostname("192.0.2.7");
  source->links[2] = false;
  source->emit();
  ASSERT_TRUE(watch.is_polling());
  clock.set(clock.seconds() - 11 * 365 * 86400.0);
  pass(0);
  up("192.0.2.7");
  stderr_capture_t capture;
  pass(5);
  EXPECT_EQ(capture.text(), "Unexpected reachable server after 5 seconds delay: 192.0.2.7\n");
  EXPECT_EQ(watch.state(), connection::reachable);
}

TEST_F(reachability_test, unreadable_flags)
{
  source->routes["192.0.2.7"] = -1;
  watch.set_hostname("192.0.2.7");
  EXPECT_TRUE(heard.states.empty());
  EXPECT_TRUE(watch.is_watching());

  // Unreadable during polls while unreachable: polling goes on.
  up("192.0.2.7");
  source->emit();
  source->routes.clear();
  source->emit();
  source->routes["192.0.2.7"] = -1;
  pass(5);
  EXPECT_TRUE(watch.is_polling());
  EXPECT_EQ(watch.delay(), 10);
}

TEST_F(reachability_test, names_are_looked_up_on_a_worker_after_watching_starts)
{
  {
    std::lock_guard<std::mutex> const lock(source->names_mutex);
    source->names["mail.example.net"] = { "2001:db8::9", "192.0.2.9" };
  }
  up("192.0.2.9", 4);
  watch.set_hostname("mail.example.net");
  EXPECT_TRUE(heard.states.empty()) << "no answer before the lookup";
  settle(1);
  EXPECT_EQ(heard.states, std::vector<connection::state_t> { connection::reachable });
  // Every address is tried, in order.
  EXPECT_EQ(source->asked.back(), "192.0.2.9");

  // A change looks the name up again; the addresses it had answer at once.
  source->links[4] = false;
  source->emit();
  EXPECT_EQ(heard.states.back(), connection::unreachable);
  {
    std::lock_guard<std::mutex> const lock(source->names_mutex);
    source->names["mail.example.net"] = {};
  }
  source->links[4] = true;
  source->emit();
  EXPECT_EQ(heard.states.back(), connection::reachable);
  settle(3);
  EXPECT_EQ(heard.states.back(), connection::unreachable) << "a name that no longer resolves is unreachable";
  EXPECT_EQ(heard.states.size(), 4u);
}

// The way back is not always reported: after a change of network the
// resolver may not answer yet, and its return (a new resolver from DHCP or a
// VPN) is no route or link event. Each poll therefore looks the name up again.
TEST_F(reachability_test, a_poll_looks_a_name_up_again)
{
  auto const resolves_to = [&](std::vector<std::string> addresses) {
    std::lock_guard<std::mutex> const lock(source->names_mutex);
    source->names["mail.example.net"] = std::move(addresses);
  };
  resolves_to({ "192.0.2.9" });
  up("192.0.2.9", 4);
  watch.set_hostname("mail.example.net");
  settle(1);
  ASSERT_EQ(heard.states, std::vector<connection::state_t> { connection::reachable });

  resolves_to({});
  source->emit();
  settle(2);
  ASSERT_EQ(heard.states.back(), connection::unreachable);
  ASSERT_TRUE(watch.is_polling());

  resolves_to({ "192.0.2.9" });
  pass(5);
  settle(3);
  EXPECT_EQ(heard.states, (std::vector<connection::state_t> { connection::reachable, connection::unreachable,
                            connection::reachable }))
    << "the account hears that its server is back";
  EXPECT_FALSE(watch.is_polling());
}

// Started before the resolver answers (a laptop that wakes or boots into a
// network still coming up): nothing is reported or polled at first, and the
// resolver's return is no route or link event. The name is tried again at
// growing pauses, and the account hears when it resolves.
TEST_F(reachability_test, a_name_that_did_not_resolve_is_tried_again)
{
  up("192.0.2.9", 4);
  watch.set_hostname("mail.example.net");
  settle(1);
  EXPECT_TRUE(heard.states.empty());
  EXPECT_FALSE(watch.is_polling());

  pass(4);
  EXPECT_EQ(source->lookups.load(), 1) << "no lookup before its time";
  pass(1);
  settle(2);
  pass(9);
  EXPECT_EQ(source->lookups.load(), 2) << "the pause doubles";
  {
    std::lock_guard<std::mutex> const lock(source->names_mutex);
    source->names["mail.example.net"] = { "192.0.2.9" };
  }
  pass(1);
  settle(3);
  EXPECT_EQ(heard.states, std::vector<connection::state_t> { connection::reachable });
  pass(600);
  settle(3);
  EXPECT_EQ(source->lookups.load(), 3) << "a name that resolves is not looked up again without a change";
}

TEST_F(reachability_test, stopping_and_failing_to_watch)
{
  up("192.0.2.7");
  watch.set_hostname("192.0.2.7");
  source->routes.clear();
  source->emit();
  ASSERT_TRUE(watch.is_polling());

  // Stopped while a look is pending: the look finds nothing to read and
  // tells nobody.
  watch.set_hostname("");
  EXPECT_FALSE(watch.is_watching());
  EXPECT_FALSE(source->changed);
  pass(5);
  EXPECT_EQ(heard.states.size(), 2u);
  EXPECT_FALSE(watch.is_polling());

  source->can_watch = false;
  stderr_capture_t capture;
  watch.set_hostname("mail.example.net");
  EXPECT_TRUE(capture.text().starts_with("Failed to watch connection (mail.example.net). Error: ")) << capture.text();
  EXPECT_FALSE(watch.is_watching());
  EXPECT_EQ(watch.hostname(), "mail.example.net");
  EXPECT_EQ(source->lookups, 0);
}

} // namespace
} // namespace ks::test
