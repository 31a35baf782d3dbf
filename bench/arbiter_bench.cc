// Decisions of the connection arbiter with 200 persistent keys over 8
// servers (25 mailboxes each, 5 connections per server, the default total of
// 45), as an IMAP account manager with many watched mailboxes keeps them.
// Measured, each as decisions per second:
//  - asking: allow_connection, allow_key and has_available_connection for
//    random server and key;
//  - work: one ordinary action starting and ending on a watched key (it
//    blocks and unblocks the key, which re-evaluates its server's quota);
//  - activity: server activity that moves a key through the ranking and
//    across the window's end;
//  - waiting: a server's first waiting key arriving and leaving (the budget
//    and the window shrink and grow by one).
// Decisions the arbiter posts for accounts are run between batches; the
// accounts do nothing with them.
#include <accounts/account.h>
#include <accounts/account_manager.h>
#include <accounts/limited_arbiter.h>

#include <VezMIME/field_parser_registry.h>
#include <platform/main_loop.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int server_count = 8;
constexpr int keys_per_server = 25;

class quiet_account_t : public ks::account_t {
public:
  using account_t::account_t;
  void get_hierarchy(plist::dictionary_t&) override {}
  bool delete_account(std::vector<std::string>&, bool) override { return true; }
  void hack_synchronize() override {}
  std::shared_ptr<ks::connection_t> create_connection_object() override { return nullptr; }
  void run_disconnect_action(std::shared_ptr<ks::connection_t>) override {}
  keychain::protocol_t get_protocol_type() const override { return keychain::protocol_imap; }
};

struct setup_t {
  std::shared_ptr<ks::account_manager_t> manager = std::make_shared<ks::account_manager_t>();
  std::shared_ptr<ks::limited_arbiter_t> arbiter;
  std::vector<std::string> servers;
  std::vector<std::string> keys;

  setup_t()
  {
    field_parsers_singleton.init();
    arbiter = std::make_shared<ks::limited_arbiter_t>(std::weak_ptr<ks::account_manager_t>(manager));
    manager->arbiter = arbiter;
    for(int s = 0; s < server_count; ++s)
    {
      std::string const url = "imap://user" + std::to_string(s) + "@mail" + std::to_string(s) + ".example.org";
      plist::dictionary_t settings;
      settings["serverURL"] = url;
      settings["maxNumberOfConnections"] = std::int32_t(5);
      manager->accounts[url.substr(7)] = std::make_shared<quiet_account_t>(arbiter, nullptr, settings);
      servers.push_back(url);
    }
    for(int k = 0; k < keys_per_server; ++k)
      keys.push_back("Folder " + std::to_string(k));
    // Every key asks for a persistent connection; the first ones by rank hold one.
    for(std::string const& server : servers)
    {
      for(std::string const& key : keys)
      {
        if(arbiter->allow_persistent_key(server, key))
        {
          arbiter->will_open(server);
          arbiter->did_become_active(server, key, "", true, true);
        }
      }
    }
    settle();
  }
  static void settle()
  {
    for(int i = 0; i < 100 && vez::dispatch::main_loop::run_ready() != 0; ++i)
    {
    }
  }
};

setup_t& shared_setup()
{
  static setup_t setup;
  return setup;
}

// Runs `step` (random server, random key) once per iteration; it makes
// `per_step` decisions. Posted decisions run every few hundred of them.
template <typename Step>
void measure(benchmark::State& state, unsigned seed, int per_step, Step step)
{
  setup_t& setup = shared_setup();
  std::mt19937 random(seed);
  std::int64_t decisions = 0;
  for(auto _ : state)
  {
    std::string const& server = setup.servers[random() % server_count];
    std::string const& key = setup.keys[random() % keys_per_server];
    step(*setup.arbiter, server, key, random);
    decisions += per_step;
    if(decisions % 512 < per_step)
      setup.settle();
  }
  setup.settle();
  state.SetItemsProcessed(decisions);
}

void asking(benchmark::State& state)
{
  measure(state, 1, 3, [](ks::limited_arbiter_t& arbiter, std::string const& server, std::string const& key, auto&) {
    benchmark::DoNotOptimize(arbiter.allow_connection(server, key, ""));
    benchmark::DoNotOptimize(arbiter.allow_key(server, "", ""));
    benchmark::DoNotOptimize(arbiter.has_available_connection(server));
  });
}
BENCHMARK(asking);

void work(benchmark::State& state)
{
  measure(state, 2, 2, [](ks::limited_arbiter_t& arbiter, std::string const& server, std::string const& key, auto&) {
    arbiter.did_become_active(server, key, "Archive", false, true);
    arbiter.did_become_inactive(server, key, "Archive", false, true);
  });
}
BENCHMARK(work);

void activity(benchmark::State& state)
{
  measure(state, 3, 1,
    [](ks::limited_arbiter_t& arbiter, std::string const& server, std::string const& key, std::mt19937& random) {
      arbiter.did_handle_server_activity(server, key, std::int64_t(random() % 5));
    });
}
BENCHMARK(activity);

void waiting(benchmark::State& state)
{
  measure(state, 4, 2, [](ks::limited_arbiter_t& arbiter, std::string const& server, std::string const&, auto&) {
    arbiter.did_add_waiting_key(server, "INBOX", false);
    arbiter.did_remove_waiting_key(server, "INBOX", false);
  });
}
BENCHMARK(waiting);

} // namespace

BENCHMARK_MAIN();
