// The client-to-server planner, in its first form: a recording stub. It
// records every pass it is asked for (the ids and the label) and plans
// nothing; no candidate reaches a server through it yet. The planner that
// classifies candidates into uploads, copies, flag changes, deletions and
// verifications and hands them to the accounts replaces this file.
#include <accounts/imap_account_manager.h>

namespace ks {

void imap_account_manager_t::synchronize(id_set_t message_ids, std::string const& label)
{
  planning_requests.push_back({ std::move(message_ids), label });
}

} // namespace ks
