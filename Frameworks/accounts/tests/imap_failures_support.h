#pragma once
// Failed runs of IMAP actions, fed to the account as the connection layer
// reports them, with a scripted alert service: each question is recorded and
// answered from a list; when the list is empty, the question gets its
// unattended answer, as in a program nobody watches.
#include "imap_account_test_support.h"

#include <network/imap.h>
#include <platform/alert.h>
#include <platform/input_event.h>

#include <deque>

namespace ks::test {

class imap_failure_fixture_t : public imap_fixture_t {
protected:
  void SetUp() override
  {
    imap_fixture_t::SetUp();
    imap_account_t::forget_retry_limit_for_testing();
    _previous_service = vez::alert::set_service([this](vez::alert::request_t const& request) {
      asked.push_back(request);
      if(answers.empty())
        return request.headless_response;
      int const answer = answers.front();
      answers.pop_front();
      return answer;
    });
    _previous_source = vez::alert::set_modifier_source([this] { return held_keys; });
  }
  void TearDown() override
  {
    vez::alert::set_modifier_source(_previous_source);
    vez::alert::set_service(_previous_service);
    imap_account_t::forget_retry_limit_for_testing();
    imap_fixture_t::TearDown();
  }

  // Fails the connection's run; true when the same action runs again on it.
  bool fail(std::shared_ptr<connection_t> const& connection, int code,
    std::shared_ptr<imap_result_t> result = std::make_shared<imap_result_t>())
  {
    std::shared_ptr<action_t> const action = connection->get_action();
    std::erase(account->started, connection);
    account->did_fail(code, connection, std::move(result));
    return runs(connection, action);
  }
  bool runs(std::shared_ptr<connection_t> const& connection, std::shared_ptr<action_t> const& action) const
  {
    return std::count(account->started.begin(), account->started.end(), connection) == 1
      && connection->get_action() == action;
  }
  // The failed action was finished: its connection went back to the account
  // (and may run the mailbox's next work).
  bool released(std::shared_ptr<connection_t> const& connection, std::shared_ptr<action_t> const& action) const
  {
    return !runs(connection, action)
      && (connection->get_action() != action || !account->active_connections.contains(connection));
  }
  std::string mailbox_state(std::string const& name) const
  {
    plist::dictionary_t const* entry = account->find_mailbox_dict(name);
    return entry ? string_entry(*entry, "mailbox_state") : std::string();
  }
  std::string account_state() const { return string_entry(account->state, "account_state"); }
  // A stored message lying in a mailbox of the account.
  std::int32_t add(std::string const& name, std::map<std::string, std::string> fields)
  {
    fields.emplace("#source", std::string(account_url) + "/" + name);
    database::coalesce_t const scope(*database, "test");
    return stored_message(fields);
  }
  std::string header(std::int32_t id, std::string const& field) { return database->get_header_string(id, field); }

  std::shared_ptr<scripted_imap_account_t> account;
  std::vector<vez::alert::request_t> asked;
  std::deque<int> answers;
  std::uint64_t held_keys = 0;

private:
  vez::alert::service_t _previous_service;
  vez::alert::modifier_source_t _previous_source;
};

} // namespace ks::test
