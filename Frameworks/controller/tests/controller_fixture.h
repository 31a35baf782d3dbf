#pragma once
// A controller started in a support folder of its own, with the network
// events of a test double instead of the kernel's.
#include <controller/controller.h>

#include <network/reachability.h>
#include <store/database.h>

#include <foundation/application.h>
#include <foundation/user_defaults.h>
#include <platform/main_loop.h>
#include <test_support/fixed_clock.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ks::test {

// Network facts nobody asks for; `changed` fires the events.
struct quiet_network_t : ks::net::network_source_t {
  ks::net::route_lookup_t route_to(ks::net::address_t const&, ks::net::route_t&) override { return ks::net::route_lookup_t::unreachable; }
  std::optional<bool> link_is_running(int) override { return false; }
  std::vector<ks::net::address_t> resolve(std::string const&) override { return { }; }
  bool start_watching(std::function<void()> callback) override
  {
    changed = std::move(callback);
    return true;
  }
  void stop_watching() override { changed = nullptr; }
  std::function<void()> changed;
};

class controller_test_t : public testing::Test {
protected:
  controller_test_t()
  {
    support = make_memory_temp_dir("ks-controller") + "/";
    vez::application_t::set_support_path(support);
    ks::net::set_reachability_source(network);
  }
  ~controller_test_t() override
  {
    stop();
    ks::net::set_reachability_source(nullptr);
    vez::defaults::reset();
    vez::application_t::reset();
    remove_tree(support);
  }

  void start()
  {
    controller = std::make_shared<ks::controller_t>();
    controller->init(support);
    controller->init_managers_1();
    controller->init_managers();
    controller->init_scripts_manager();
  }
  void stop()
  {
    if(!controller)
      return;
    controller->cleanup();
    controller.reset();
  }
  // Turns the main loop until nothing is due.
  static void pump()
  {
    vez::dispatch::main_loop::pump_until([] { return false; }, std::chrono::milliseconds(50));
  }

  temp_home_t home;
  std::string support;
  std::shared_ptr<quiet_network_t> network = std::make_shared<quiet_network_t>();
  std::shared_ptr<ks::controller_t> controller;
};

} // namespace ks::test
