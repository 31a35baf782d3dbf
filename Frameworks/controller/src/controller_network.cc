// The accounts and the network: changes of the network reach every account,
// and every connection can be closed with progress before the program quits.
#include <controller/controller.h>

#include <platform/main_thread.h>

#include <accounts/account.h>
#include <accounts/account_manager.h>
#include <accounts/arbiter.h>

#include <foundation/text.h>

#include <vector>

namespace ks {

namespace {

// A manager without an arbiter never opened a connection.
bool manager_is_disconnected(account_manager_t* manager)
{
  // The null test comes before the arbiter is looked at, so a missing manager counts as
  // disconnected. A false result therefore proves that manager and arbiter both exist, which
  // disconnect() relies on when it dereferences them.
  return !manager || !manager->arbiter || manager->is_disconnected();
}

std::string connections_line(uint64_t count, char const* protocol)
{
  // A count of 1 gives "• 1 active IMAP connection", a count of 3 gives "• 3 active IMAP
  // connections". The cast makes the argument fit %zu.
  return text::format("• %zu active %s connection%s", static_cast<size_t>(count), protocol, count == 1 ? "" : "s");
}

} // namespace

void controller_t::network_change_detected(std::string const& status)
{
  KS_MAIN_THREAD_ONLY();
  for(account_manager_t* manager : { imap_account_manager.get(), smtp_account_manager.get() })
  {
    if(!manager)
      continue;
    manager->network_change_detected(status);
  }
}

bool controller_t::is_disconnected() const
{
  KS_MAIN_THREAD_ONLY();
  return manager_is_disconnected(imap_account_manager.get()) && manager_is_disconnected(smtp_account_manager.get());
}

void controller_t::disconnect(std::function<void(bool all_closed, std::string const& description)> callback)
{
  KS_MAIN_THREAD_ONLY();
  // Shared by both progress blocks, alive as long as either is.
  struct state_t {
    bool imap_closed = true;
    bool smtp_closed = true;
    uint64_t imap_count = 0;
    uint64_t smtp_count = 0;
    std::function<void(bool, std::string const&)> callback;

    void report() const
    {
      std::vector<std::string> lines;
      if(imap_count != 0)
        lines.push_back(connections_line(imap_count, "IMAP"));
      if(smtp_count != 0)
        lines.push_back(connections_line(smtp_count, "SMTP"));
      // The first argument turns true only when both sides are closed. With two IMAP connections
      // and one SMTP connection left, the description has two lines, IMAP first; a side with a
      // count of zero gets no line.
      callback(imap_closed && smtp_closed, text::join(lines, "\n"));
    }
  };
  auto const state = std::make_shared<state_t>();
  // Both flags are settled before either arbiter is asked. Otherwise a report from the SMTP side
  // could still see the default true for IMAP and announce that everything is closed.
  state->imap_closed = manager_is_disconnected(imap_account_manager.get());
  state->smtp_closed = manager_is_disconnected(smtp_account_manager.get());
  state->callback = std::move(callback);

  if(!state->smtp_closed)
  {
    smtp_account_manager->arbiter->disconnect([state](bool closed, uint64_t count) {
      state->smtp_closed = closed;
      state->smtp_count = count;
      state->report();
    });
  }
  if(!state->imap_closed)
  {
    imap_account_manager->arbiter->disconnect([state](bool closed, uint64_t count) {
      state->imap_closed = closed;
      state->imap_count = count;
      state->report();
    });
  }
}

} // namespace ks
