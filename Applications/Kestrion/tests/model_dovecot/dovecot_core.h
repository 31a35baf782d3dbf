#pragma once
// The core controller of a model test against the shared Dovecot: a support
// folder in memory whose "Sources.plist" names one IMAP account of `user`
// on the server's loopback port, the server's CA and the account's password
// answered, and the controller started in its order over that folder. When
// the object goes, every connection is closed and everything saved, also
// after a failed assertion, and the CA and password answer are taken back.
// Main thread only; one per test.

#include <model/core_facade.h>

#include <controller/controller.h>
#include <network/credentials.h>
#include <network/net_link.h>

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/plist_writer.h>
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <string>

namespace ks::test {

class dovecot_core_t {
public:
  dovecot_core_t(dovecot_t& server, std::string const& user, std::string const& password, std::string const& prefix)
    : support(make_memory_temp_dir(prefix) + "/"), account_url("imap://" + user + "@127.0.0.1")
  {
    vez::application_t::set_support_path(support);
    net::set_extra_ca_file_for_testing(server.ca_file());
    set_password_requester([password](password_request_t const&, password_reply_t reply) { reply(password, no_header_value); });
    plist::dictionary_t const account{ { "serverURL", account_url }, { "name", "Dovecot" }, { "portSelection", "manual" },
      { "port", std::to_string(server.imap_port()) } };
    _written = plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } },
      plist::plist_format_xml);
    core = KsController::controller();
    core->init(support);
    core->init_managers_1();
    core->init_managers();
  }
  ~dovecot_core_t()
  {
    EXPECT_TRUE(core->cleanup());
    set_password_requester(nullptr);
    net::set_extra_ca_file_for_testing(std::nullopt);
  }
  dovecot_core_t(dovecot_core_t const&) = delete;
  dovecot_core_t& operator=(dovecot_core_t const&) = delete;

  // Whether the account's settings were written before the core started.
  bool started() const { return _written && core->imap_manager(); }

  std::string const support;
  std::string const account_url;
  ks::controller_t* core = nullptr;

private:
  bool _written = false;
};

} // namespace ks::test
