// The scripts manager's two hot paths:
//   - a repeated filter-chain request (one /bin/sh filter, canonical to
//     HTML, over a 64 KiB input): the first request runs the child, every
//     later one is answered from the cache. Its peer is the hash of the
//     input alone (CityHash64), the least a cached answer can cost: the
//     ratio says what the rest of the request adds.
//   - an event script whose select query meets N newly stored messages
//     (default 10,000) in one "account.synchronized" event: the script's
//     selection ("$Events" filtered by subject, half of them match) plus its
//     action (a flag on the selected messages). Its peer is the action alone
//     on the same messages (change_flags), so the ratio is what choosing the
//     messages adds to acting on them.
//
//   rules_bench [--messages N] [--requests R]
//
// Runs against a controller over a scratch store whose account never
// connects; the scratch folder is removed.
#include <rules/scripts_manager.h>

#include <controller/controller.h>

#include <network/reachability.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/body_part.h>
#include <VezMIME/cityhash.h>
#include <foundation/application.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <platform/main_loop.h>
#include <test_support/bundle_items.h>
#include <test_support/temp_home.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

char const* const account_url = "imap://anna%40example.com@mail.example.com";
char const* const filter_uuid = "5E1F0000-0000-4000-8000-00000000BE01";

struct no_network_t : ks::net::network_source_t {
  ks::net::route_lookup_t route_to(ks::net::address_t const&, ks::net::route_t&) override { return ks::net::route_lookup_t::unreachable; }
  std::optional<bool> link_is_running(int) override { return false; }
  std::vector<ks::net::address_t> resolve(std::string const&) override { return { }; }
  bool start_watching(std::function<void()>) override { return true; }
  void stop_watching() override { }
};

} // namespace

int main(int argc, char** argv)
{
  int messages = 10000;
  int requests = 100000;
  for(int i = 1; i + 1 < argc; i += 2)
  {
    if(std::strcmp(argv[i], "--messages") == 0)
      messages = std::atoi(argv[i + 1]);
    else if(std::strcmp(argv[i], "--requests") == 0)
      requests = std::atoi(argv[i + 1]);
  }

  ks::test::temp_home_t const home;
  std::string const support = home.path() + "/support/";
  std::filesystem::create_directories(support + "Resources");
  vez::application_t::set_support_path(support);
  ks::net::set_reachability_source(std::make_shared<no_network_t>());
  plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{
    plist::dictionary_t{ { "serverURL", account_url }, { "name", "Anna" } } } } }, plist::plist_format_xml);
  plist::save(support + "Resources/eventFilters.plist", plist::dictionary_t{ { "events", plist::dictionary_t{
    { "bench", plist::dictionary_t{ { "filters", plist::array_t{ plist::dictionary_t{ { "uuid", filter_uuid } } } } } } } } },
    plist::plist_format_xml);
  ks::test::installed_items_t const items({ { filter_uuid, bundles::kItemTypeCommand, { { "uuid", filter_uuid },
    { "name", "Wrap" }, { "input", "canonical" }, { "output", "html" }, { "command", "#!/bin/sh\nprintf '<pre>'; cat; printf '</pre>'\n" } } } });

  auto controller = std::make_shared<ks::controller_t>();
  controller->init(support);
  controller->init_managers_1();
  controller->init_managers();
  auto const manager = std::make_shared<scripts::manager_t>();
  manager->init(controller.get(), controller->database, support + "Scripts");

  // --- the repeated chain request --------------------------------------
  std::string input(64 * 1024, 'x');
  for(size_t i = 0; i < input.size(); i += 61)
    input[i] = '\n';
  std::string output;
  event_callback_t::details_t details;
  bool done = false;
  auto const first_start = clock_type::now();
  manager->handle_event(scripts::kAsynchronousAllowed, -1, "bench", input, output, input::canonical, output::html, details,
    [&](bool, std::string const&) { done = true; });
  vez::dispatch::main_loop::pump_until([&] { return done; }, std::chrono::seconds(30));
  double const first = seconds_since(first_start);

  size_t ready = 0;
  auto const cached_start = clock_type::now();
  for(int i = 0; i < requests; ++i)
  {
    details.clear();
    ready += manager->handle_event(scripts::kAsynchronousAllowed, -1, "bench", input, output, input::canonical, output::html,
      details, [](bool, std::string const&) { }) == event_callback_t::kReady;
  }
  double const cached = seconds_since(cached_start) / requests;
  uint64_t sink = 0;
  auto const hash_start = clock_type::now();
  for(int i = 0; i < requests; ++i)
    sink += CityHash64(input.data(), input.size());
  double const hashed = seconds_since(hash_start) / requests;
  std::printf("chain request, 64 KiB input: first (child) %.1f ms; cached %.2f µs (%zu of %d from the cache); "
              "hash of the input alone %.2f µs; ratio %.2f  [%llu]\n",
    first * 1e3, cached * 1e6, ready, requests, hashed * 1e6, cached / hashed, static_cast<unsigned long long>(sink % 10));

  // --- the event script over newly stored messages ---------------------
  database_t& store = *controller->database;
  id_set_t added;
  {
    database::coalesce_t const scope(store, "bench messages");
    for(int n = 0; n < messages; ++n)
    {
      std::string const text = "From: Bob <bob@example.org>\nSubject: " + std::string(n % 2 ? "odd" : "even")
        + "\nMessage-ID: <m" + std::to_string(n) + "@example.org>\n\nHello.\n";
      std::vector<char> bytes(text.begin(), text.end());
      std::shared_ptr<body_part_t> message = copy_body_part(bytes);
      message->set_header("#source", std::string(account_url) + "/INBOX");
      message->set_header("#flags", "");
      if(int32_t const id = store.coalesced_add_message(message, database::add_none))
        added.insert(id);
    }
  }
  // The selection alone: a script without actions.
  vez::uuid_t const choosing = manager->add_script(plist::dictionary_t{ { "events", plist::array_t{ "account.synchronized" } },
    { "select", "subject = 'odd'" } });
  auto const choose_start = clock_type::now();
  manager->old_handle_event(added, "account.synchronized", choosing);
  double const choosing_only = seconds_since(choose_start);

  // The peer, on the same messages the script will choose.
  id_set_t odd;
  for(int32_t const id : added)
  {
    if(store.get_header_string(id, "subject") == "odd")
      odd.insert(id);
  }
  auto const action_start = clock_type::now();
  controller->change_flags(odd, { "$Alone" }, { });
  double const alone = seconds_since(action_start);

  vez::uuid_t const script = manager->add_script(plist::dictionary_t{ { "events", plist::array_t{ "account.synchronized" } },
    { "select", "subject = 'odd'" },
    { "actions", plist::array_t{ plist::dictionary_t{ { "type", "changeFlags" }, { "enable", plist::array_t{ "$Counted" } } } } } });
  auto const event_start = clock_type::now();
  manager->old_handle_event(added, "account.synchronized", script);
  double const event = seconds_since(event_start);
  size_t selected = 0;
  for(int32_t const id : added)
    selected += controller->get_flag_state(id, "$Counted");
  std::printf("event script over %zu new messages: %zu selected; the selection alone %.1f ms; the script (selection and "
              "action) %.1f ms; the action alone %.1f ms; ratio script / action %.2f\n",
    added.size(), selected, choosing_only * 1e3, event * 1e3, alone * 1e3, event / alone);

  controller->cleanup();
  controller.reset();
  ks::net::set_reachability_source(nullptr);
  return 0;
}
