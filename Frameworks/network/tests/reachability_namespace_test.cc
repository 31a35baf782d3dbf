// The reachability layer against the real kernel: in a private network
// namespace (the test binary runs itself again under `unshare --net`), an
// interface of its own comes up and goes down, and the watch must follow.
#include "reachability_support.h"

#include <network/reachability.h>
#include <network/watch.h>

#include <platform/main_loop.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace ks::test {
namespace {

char const inside_variable[] = "KS_REACHABILITY_NAMESPACE";

std::string run(std::string const& command)
{
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if(!pipe)
    return "popen failed";
  char buffer[4096];
  while(size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, n);
  int const status = ::pclose(pipe);
  return status == 0 ? std::string() : output.empty() ? "failed" : output;
}

std::string self_path()
{
  char path[4096] = {};
  ssize_t const n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

TEST(reachability_namespace, follows_an_interface_of_a_private_network_namespace)
{
  if(!run("command -v ip && command -v unshare").empty())
    GTEST_SKIP() << "ip or unshare is not installed: no private network namespace to test in";
  if(std::string const failure = run("unshare --net true"); !failure.empty())
    GTEST_SKIP() << "This machine does not let the test make a private network namespace (unshare --net: " << failure << ")";
  // The inner run is one named test: a shard's variables, inherited from a
  // whole-suite run, would leave it to another shard and run nothing.
  std::string const command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX " + std::string(inside_variable)
    + "=1 timeout 120 unshare --net -- " + self_path()
    + " --gtest_also_run_disabled_tests --gtest_filter=reachability_namespace.DISABLED_inside";
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while(size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, n);
  int const status = ::pclose(pipe);
  if(output.find("[  SKIPPED ] reachability_namespace.DISABLED_inside") != std::string::npos)
    GTEST_SKIP() << output;
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// Runs only inside the namespace the test above makes.
TEST(reachability_namespace, DISABLED_inside)
{
  ASSERT_NE(std::getenv(inside_variable), nullptr) << "runs only in its private network namespace";
  // The kernel of some machines has no dummy interfaces; a pair of virtual
  // Ethernet ends serves as well (the far end stays up).
  std::string link_up = "ip link set ks0 up";
  if(!run("ip link add ks0 type dummy").empty())
  {
    if(std::string const failure = run("ip link add ks0 type veth peer name ks1"); !failure.empty())
      GTEST_SKIP() << "Neither a dummy nor a veth interface can be made here: " << failure;
    std::printf("Note: no dummy interfaces in this kernel; using a veth pair\n");
    link_up += " && ip link set ks1 up";
  }
  ASSERT_EQ(run("ip addr add 192.0.2.1/24 dev ks0"), "");

  heard_t heard;
  connection::watch_t watch;
  watch.callback = &heard_t::record;
  watch.user_data = &heard;
  watch.set_hostname("192.0.2.7");
  ASSERT_TRUE(watch.is_watching());
  EXPECT_TRUE(heard.states.empty()) << "the interface is down: unreachable from the start";

  auto const wait_for = [&](size_t count) {
    vez::dispatch::main_loop::pump_until([&] { return heard.states.size() >= count; }, std::chrono::seconds(10));
    return heard.states.size();
  };
  ASSERT_EQ(run(link_up), "");
  ASSERT_EQ(wait_for(1), 1u);
  EXPECT_EQ(heard.states.back(), connection::reachable);

  ASSERT_EQ(run("ip link set ks0 down"), "");
  ASSERT_EQ(wait_for(2), 2u);
  EXPECT_EQ(heard.states.back(), connection::unreachable);
  EXPECT_TRUE(watch.is_polling());

  ASSERT_EQ(run("ip link set ks0 up"), "");
  ASSERT_EQ(wait_for(3), 3u);
  EXPECT_EQ(heard.states.back(), connection::reachable);

  // An address the namespace has no route to stays unreachable.
  connection::watch_t elsewhere;
  elsewhere.callback = &heard_t::record;
  elsewhere.user_data = &heard;
  elsewhere.set_hostname("198.51.100.1");
  EXPECT_EQ(elsewhere.state(), connection::unreachable);
  EXPECT_EQ(heard.states.size(), 3u);
}

} // namespace
} // namespace ks::test
