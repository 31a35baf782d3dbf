#pragma once
// The IMAP account manager over scripted accounts (nothing reaches a
// server), with a record of the planning passes it was asked for.
#include "imap_account_test_support.h"

#include <accounts/imap_account_manager.h>

namespace ks::test {

// Two accounts of the manager tests.
inline constexpr char const* ann = "imap://ann@a.example";
inline constexpr char const* bob = "imap://bob@b.example";

class scripted_imap_manager_t : public imap_account_manager_t {
public:
  // What the planner was asked, pass by pass; it plans only with `plan`.
  struct planning_request_t {
    id_set_t message_ids;
    std::string label;
  };
  using imap_account_manager_t::synchronize;
  void synchronize(id_set_t message_ids, std::string const& label) override
  {
    planning_requests.push_back({ message_ids, label });
    if(plan)
      imap_account_manager_t::synchronize(std::move(message_ids), label);
  }
  std::vector<planning_request_t> planning_requests;
  bool plan = false;

  scripted_imap_account_t& account(std::string const& key)
  {
    return static_cast<scripted_imap_account_t&>(*accounts.at(key));
  }
  std::vector<std::string> labels() const
  {
    std::vector<std::string> result;
    for(auto const& request : planning_requests)
      result.push_back(request.label);
    return result;
  }

protected:
  std::shared_ptr<imap_account_t> create_imap_account(plist::dictionary_t const& settings) override
  {
    return std::make_shared<scripted_imap_account_t>(arbiter, database, tags_manager, settings);
  }
};

} // namespace ks::test
