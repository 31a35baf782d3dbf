#pragma once
// A controller with event scripts over accounts of the test Dovecot, as the
// application starts one, for the scripts tests against the real server.
// Main thread only; the stop puts back every process-wide setting the start
// made, so the next test in the binary starts clean.
#include <rules/scripts_manager.h>

#include <controller/controller.h>

#include <accounts/imap_account_manager.h>
#include <accounts/source_callback.h>
#include <network/credentials.h>
#include <network/net_link.h>

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>
#include <test_support/temp_home.h>

#include <memory>
#include <set>
#include <string>

namespace rules_test {

// The accounts that reported a synchronisation since `urls` was cleared.
struct synchronisations_t : ks::source_callback_base_t {
  void did_change(plist::dictionary_t const& account, int kind) override
  {
    std::string url;
    if(kind == ks::source_change::synchronized && plist::get_key_path(account, "uuid", url))
      urls.insert(url);
  }
  std::set<std::string> urls;
};

// Starts the controller on `support` (its settings files written already),
// trusting `ca_file` and answering every password request with `password`.
inline std::shared_ptr<ks::controller_t> start_scripts_controller(std::string const& support, std::string const& ca_file,
                                                                  std::string const& password)
{
  ks::net::set_extra_ca_file_for_testing(ca_file);
  ks::set_password_requester([password](ks::password_request_t const&, ks::password_reply_t reply) { reply(password, no_header_value); });
  rules::install_scripts_manager();
  auto controller = std::make_shared<ks::controller_t>();
  controller->init(support);
  controller->init_managers_1();
  controller->get_all_sources();
  controller->init_managers();
  controller->init_scripts_manager();
  return controller;
}

inline void stop_scripts_controller(std::shared_ptr<ks::controller_t>& controller, std::string const& support)
{
  controller->cleanup();
  controller.reset();
  ks::set_scripts_maker(nullptr);
  ks::set_password_requester(nullptr);
  ks::net::set_extra_ca_file_for_testing(std::nullopt);
  vez::defaults::reset();
  vez::application_t::reset();
  ks::test::remove_tree(support);
}

} // namespace rules_test
