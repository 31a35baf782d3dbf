// Randomized runs of two accounts on one arbiter: work queued and started,
// jobs that succeed, fail, are retried or stopped, connections broken, closed
// after their keep-alive time or all at once, persistent connections granted
// and withdrawn, servers disconnected, accounts replaced. After every step
// the arbiter's counts must match what the pools hold, and at the end every
// report must have its pair.
#include "account_test_support.h"

#include <foundation/dispatch_timer.h>
#include <foundation/user_defaults.h>
#include <test_support/fixed_clock.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace ks::test {
namespace {

// Keeps a persistent connection on every key the arbiter grants one, as the
// IMAP account does for the mailboxes it watches.
class watching_account_t : public scripted_account_t {
public:
  using scripted_account_t::scripted_account_t;

  // The base class looks first; after that an IDLE job is queued only when nothing waits or runs
  // under the key, the arbiter does not already count it as persistent, and the arbiter agrees to
  // the grant. The first three checks keep a key from being queued twice or granted twice, as this
  // may be called again for the same key.
  void check_for_persistent_connection(std::string const& key) override
  {
    scripted_account_t::check_for_persistent_connection(key);
    std::string const server = get_server_url();
    if(!watching || waiting_actions.count(key) || is_active(key) || arbiter->is_persistent(server, key))
      return;
    if(arbiter->allow_persistent_key(server, key))
      set_action(key, std::make_shared<imap_action_t>(action_kind::idle, key));
  }

  // Both drains turn this off before anything else. Left on, each IDLE job they end could be
  // queued again at the next check, and the accounts would not come to rest.
  bool watching = true;
};

// Two accounts share one arbiter, which is reached through a counting wrapper. The accounts report
// to the wrapper, while the tests compare the wrapper's tallies with the arbiter's own answers and
// with the accounts' pools. Slots 0 and 1 must both be filled by replace_account before
// check_counts or a drain runs, since these dereference every slot.
class account_pairs : public account_fixture_t {
protected:
  void SetUp() override
  {
    account_fixture_t::SetUp();
    // A total below the sum of the servers' limits, so that servers compete
    // for slots and idle connections are closed to free them.
    vez::defaults::set("KsIMAPTotalMaximumOfConnections", std::int32_t(4));
    arbiter = std::make_shared<limited_arbiter_t>(std::weak_ptr<account_manager_t>(manager));
    // The wrapper and the arbiter behind it stay the same for a whole test, over all its seeds, so
    // a count left over from one seed is still there in the next.
    counting = std::make_shared<counting_arbiter_t>(arbiter);
    manager->arbiter = counting;
  }
  void TearDown() override
  {
    vez::defaults::remove("KsIMAPTotalMaximumOfConnections");
    // The accounts were given the manager as a bare pointer, which does not keep it alive, so they
    // go before the base class tears down its part.
    accounts.clear();
    account_fixture_t::TearDown();
  }

  // Fills a slot, also on first use, when there is no old account to give up. Any reference to the
  // account that was in the slot is stale afterwards.
  std::shared_ptr<watching_account_t> replace_account(std::size_t index, bool background = false)
  {
    std::string const url = index == 0 ? "imap://ada@one.example.org" : "imap://bob@two.example.org";
    manager->accounts.erase(url.substr(7));
    accounts.resize(2);
    accounts[index].reset(); // the old one gives back what it held first
    // Three connections for each of the two servers make six, against the total of four set in
    // SetUp.
    auto account = std::make_shared<watching_account_t>(counting, database,
      settings_for(url, { { "maxNumberOfConnections", std::int32_t(3) }, { "keepAliveSeconds", std::int32_t(30) } }));
    account->callbacks = manager.get();
    // A job that is retried ends on its second run.
    account->retry = [](int code, connection_t& connection) {
      // The count is touched only on a timeout, because && stops at any other code. The first
      // timeout finds 0, leaves 1 and asks for a retry; a second one finds 1 and lets the job end.
      return code == result_code::timeout && connection.get_action()->retry_count++ == 0;
    };
    // Without this the test itself ends each job by calling complete on an entry of started. With
    // it background_job decides the result.
    if(background)
    {
      account->run_jobs = true;
      account->script = background_job;
    }
    manager->accounts[url.substr(7)] = account;
    accounts[index] = account;
    return account;
  }

  // What the arbiter was told must be what the pools hold.
  void check_counts(std::string const& when)
  {
    // The message is built only on failure, so front() is not reached while the list is empty. An
    // ASSERT leaves just this function, which is why the callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(counting->problems.empty()) << when << ": " << counting->problems.front();
    for(auto const& account : accounts)
    {
      std::string const server = account->get_server_url();
      // An active connection counts as open whether or not it is connected yet, an inactive one
      // only while connected. Two active and three inactive ones, of which one is connected, make
      // three.
      int open = int(account->active_connections.size());
      for(auto const& connection : account->inactive_connections)
      {
        open += connection->is_connected() ? 1 : 0;
        ASSERT_EQ(account->active_connections.count(connection), 0u) << when;
      }
      ASSERT_EQ(counting->open[server], open) << when << " " << server;
      int active = 0;
      // The server is the first part of each entry's key; the sum runs over whatever the other
      // parts tell apart.
      for(auto const& [entry, count] : counting->active)
        active += std::get<0>(entry) == server ? count : 0;
      ASSERT_EQ(active, int(account->active_connections.size())) << when << " " << server;
      int waiting = 0;
      for(auto const& [entry, count] : counting->waiting)
        waiting += std::get<0>(entry) == server ? count : 0;
      ASSERT_EQ(waiting, int(account->waiting_actions.size())) << when << " " << server;
      ASSERT_EQ(arbiter->get_number_of_active_connections(server, true), account->active_connections.size()) << when;
    }
  }

  // Ends every job, drops what still waits and closes every connection.
  void drain()
  {
    for(auto const& account : accounts)
      account->watching = false;
    // A random step may have started a disconnection that no later step cancelled.
    if(counting->is_disconnecting(""))
      counting->cancel_disconnection();
    // The limit turns accounts that keep making work for each other into a failure instead of a
    // hang. The loop ends early only after a round in which neither account had anything left to
    // do.
    for(int round = 0; round < 2000; ++round)
    {
      settle();
      bool busy = false;
      for(auto const& account : accounts)
      {
        // A retry timer may be set an hour ahead and the clock stands still here, so waiting work
        // is started by hand below instead.
        account->retry_timer.reset();
        // One kind of work per account and round, in this order: end what runs, then start what
        // waits, then close what is idle. Ending a job can make room for a waiting one, so idle
        // connections come last.
        if(!account->started.empty())
        {
          auto const connection = account->started.front();
          account->complete(connection, connection->is_terminating() ? result_code::terminated : 0, false);
          busy = true;
        }
        else if(!account->waiting_actions.empty())
        {
          account->check_waiting_actions();
          // If nothing could be started even now, the waiting actions are dropped, or the loop
          // would see them again in every round.
          if(account->started.empty())
            account->clear_waiting_actions();
          busy = true;
        }
        else if(account->disconnect_old_inactive_connections(true) != 0)
        {
          busy = true;
        }
      }
      if(!busy)
        return;
    }
    FAIL() << "the accounts never came to rest";
  }

  // A job on the server background queue: IDLE until it is stopped, a
  // disconnect that closes, other work that takes a moment and then succeeds
  // or fails in one of the ways a server makes it fail.
  static int background_job(scripted_connection_t& connection)
  {
    // One generator per thread needs no lock. Its seed comes from the thread's id, so the results
    // of the jobs are not fixed by the test's seed.
    thread_local std::minstd_rand random(unsigned(std::hash<std::thread::id>()(std::this_thread::get_id())));
    std::int32_t const kind = connection.get_action()->kind;
    if(kind == action_kind::idle)
      return connection.wait_until_stopped(std::chrono::milliseconds(300));
    if(kind == action_kind::disconnect)
    {
      connection.close();
      return result_code::success;
    }
    // At most 1999 microseconds, long enough for a break to arrive while the job runs. The check
    // that follows lets such a stop win over the random result.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    if(connection.is_terminating())
      return result_code::terminated;
    // Seven in ten succeed. Only the failed connection is closed; the other failures leave it
    // open, so both kinds reach the pools.
    switch(random() % 10)
    {
    case 0: connection.close(); return result_code::connection_failed;
    case 1: connection.open(); return result_code::timeout;
    case 2: connection.open(); return 1001;
    default: connection.open(); return result_code::success;
    }
  }

  // Ends every job on the background queue, drops what still waits and
  // closes every connection.
  void drain_background()
  {
    for(auto const& account : accounts)
      account->watching = false;
    if(counting->is_disconnecting(""))
      counting->cancel_disconnection();
    for(int round = 0; round < 200; ++round)
    {
      // Jobs end by themselves here, so each round first waits for their replies, for at most 20
      // seconds.
      ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
        [] { return connection::pending_callbacks().empty(); }, std::chrono::seconds(20)));
      settle();
      // Asked again after settling, which may have started new jobs.
      bool busy = !connection::pending_callbacks().empty();
      for(auto const& account : accounts)
      {
        account->retry_timer.reset();
        if(!account->active_connections.empty())
        {
          // Running jobs cannot be completed by hand as in drain; they are told to stop, and their
          // replies are awaited in the next round.
          account->break_connections();
          busy = true;
        }
        else if(!account->waiting_actions.empty())
        {
          account->check_waiting_actions();
          if(account->active_connections.empty())
            account->clear_waiting_actions();
          busy = true;
        }
        else if(account->disconnect_old_inactive_connections(true) != 0)
        {
          busy = true;
        }
      }
      if(!busy)
        return;
    }
    FAIL() << "the accounts never came to rest";
  }

  std::vector<std::shared_ptr<watching_account_t>> accounts;
};

TEST_F(account_pairs, every_report_has_its_pair_after_randomized_runs)
{
  // Time moves only where the keep-alive step advances it.
  fixed_clock_t clock(1'700'000'000);
  std::vector<std::string> const keys = { "", "INBOX", "Sent", "Archive", "Junk" };

  for(unsigned seed = 1; seed <= 40; ++seed)
  {
    SCOPED_TRACE(seed);
    replace_account(0);
    replace_account(1);
    // Every choice in a run is drawn from this one generator, so the seed and step in a failure
    // message lead back to the same sequence. Adding or removing a draw changes all that follow.
    std::mt19937 random(seed);
    auto chance = [&](int percent) { return int(random() % 100) < percent; };
    auto pick_key = [&] { return keys[random() % keys.size()]; };

    for(int step = 0; step < 300; ++step)
    {
      std::size_t const index = random() % 2;
      watching_account_t& account = *accounts[index];
      std::string const server = account.get_server_url();
      std::string const key = pick_key();
      std::string what;
      switch(random() % 12)
      {
      case 0:
      case 1:
      case 2: {
        if(account.waiting_actions.count(key))
          break; // callers never queue a key twice
        what = "queue " + key;
        int const roll = int(random() % 10);
        // A roll of 0 or 1 that may not become an IDLE job falls through to the next branch and
        // queues a copy instead.
        if(roll < 2 && !key.empty() && counting->allow_persistent_key(server, key) && !counting->is_persistent(server, key))
        {
          account.set_action(key, action(action_kind::idle, key));
        }
        else if(roll < 5)
        {
          auto copy = action(action_kind::copy_messages, key);
          copy->destination_mailbox = pick_key();
          // "Trash" is not among the keys, so the destination is never empty and never the source.
          if(copy->destination_mailbox.empty() || copy->destination_mailbox == key)
            copy->destination_mailbox = "Trash";
          account.set_action(key, copy);
        }
        else
        {
          account.set_action(key, action(action_kind::synchronize_mailbox, key));
        }
        break;
      }
      case 3:
      case 4:
      case 5: {
        if(account.started.empty())
          break;
        // A copy of the entry, not a reference into started, which may change while the job is
        // completed.
        auto const connection = account.started[random() % account.started.size()];
        int const codes[] = { 0, 0, 0, result_code::connection_failed, result_code::timeout, 1001 };
        // A connection told to stop can only report that it was terminated. Otherwise half of the
        // draws are successes.
        int const code = connection->is_terminating() ? result_code::terminated : codes[random() % 6];
        bool const connected = code != result_code::connection_failed && chance(70);
        what = "complete " + connection->get_key() + " with " + std::to_string(code);
        account.complete(connection, code, connected);
        break;
      }
      case 6:
        what = "break";
        switch(random() % 5)
        {
        case 0: account.break_connection(key); break;
        case 1: account.break_connections(); break;
        case 2: account.break_server_to_client_connections(); break;
        case 3: account.break_all_idle_connections(); break;
        default: account.disconnect_persistent_connection(key); break;
        }
        break;
      case 7:
        what = "keep-alive";
        if(chance(30))
        {
          account.disconnect_old_inactive_connections(chance(50));
        }
        else
        {
          // A jump of 0 to 39 seconds can pass the 30 second keep-alive alone, and shorter ones
          // add up. The timers then due run at once.
          clock.advance(double(random() % 40));
          vez::dispatch::main_loop::run_ready();
        }
        break;
      case 8:
        what = "drop waiting";
        if(chance(80))
          account.clear_waiting_action(key);
        else
          account.clear_waiting_actions();
        break;
      case 9:
        what = "persistent keys";
        switch(random() % 5)
        {
        case 0: counting->remove_persistent_key(server, key); break;
        case 1: counting->did_go_offline(server, chance(50) ? "" : key); break;
        case 2: counting->did_go_online(server, chance(50) ? "" : key); break;
        // The cast comes before the subtraction, so the value runs from -2 to 4 instead of
        // wrapping around as unsigned.
        case 3: counting->did_handle_server_activity(server, key, std::int64_t(random() % 7) - 2); break;
        default: counting->decrease_number_of_connections(server); break;
        }
        break;
      case 10:
        what = "retry timer";
        // A set timer is treated as if it had fired. Otherwise one with an empty handler is
        // sometimes planted, so that later steps meet an account that seems to be waiting for a
        // retry.
        if(account.retry_timer)
        {
          account.retry_timer.reset();
          account.check_waiting_actions();
        }
        else if(chance(30))
        {
          account.retry_timer =
            std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, 3600, vez::dispatch::qos_default, [] {});
        }
        break;
      default:
        what = "servers";
        if(chance(10))
        {
          what = "replace account";
          // The reference taken at the top of the step is stale from here on; check_counts goes
          // through the accounts vector instead.
          replace_account(index);
        }
        else if(counting->is_disconnecting(""))
        {
          if(chance(40))
            counting->cancel_disconnection();
        }
        else if(chance(30) && !counting->is_disconnected(""))
        {
          counting->disconnect([](bool, std::uint64_t) {});
        }
        else if(chance(30))
        {
          counting->disable_identifier(server, [](bool, std::uint64_t) {});
        }
        else
        {
          counting->remove_identifier(server);
        }
        break;
      }
      // Settling only half the time means the counts must also match while work is still pending.
      if(chance(50))
        settle();
      ASSERT_NO_FATAL_FAILURE(check_counts("step " + std::to_string(step) + " " + what));
    }

    ASSERT_NO_FATAL_FAILURE(drain());
    ASSERT_NO_FATAL_FAILURE(check_counts("drained"));
    EXPECT_TRUE(counting->balanced());
    EXPECT_EQ(arbiter->get_open_connections(""), 0u);
    EXPECT_EQ(arbiter->get_total_number_of_non_persistent_active_connections(), 0u);
    for(auto const& account : accounts)
    {
      // The next seed meets the same arbiter and the same servers, so what this run left recorded
      // for them is removed.
      counting->remove_identifier(account->get_server_url());
      for(auto const& connection : account->inactive_connections)
        EXPECT_FALSE(connection->is_connected());
    }
  }
}

// The same with the jobs on the server background queue: replies arrive in
// whatever order the jobs end, breaks reach jobs while they run, and an
// account replaced meanwhile never hears from its jobs again.
TEST_F(account_pairs, every_report_has_its_pair_with_jobs_on_the_background_queue)
{
  std::vector<std::string> const keys = { "", "INBOX", "Sent", "Archive", "Junk" };
  for(unsigned seed = 1; seed <= 6; ++seed)
  {
    SCOPED_TRACE(seed);
    replace_account(0, true);
    replace_account(1, true);
    std::mt19937 random(seed);
    // The seed fixes the order of these steps, but not when the jobs end between them.
    for(int step = 0; step < 150; ++step)
    {
      std::size_t const index = random() % 2;
      watching_account_t& account = *accounts[index];
      std::string const server = account.get_server_url();
      std::string const key = keys[random() % keys.size()];
      std::string what;
      switch(random() % 8)
      {
      case 0:
      case 1:
      case 2:
        if(account.waiting_actions.count(key))
          break;
        what = "queue " + key;
        if(random() % 5 == 0 && !key.empty() && counting->allow_persistent_key(server, key)
          && !counting->is_persistent(server, key))
          account.set_action(key, action(action_kind::idle, key));
        else
          account.set_action(key, action(action_kind::synchronize_mailbox, key));
        break;
      case 3:
        what = "break";
        if(random() % 2)
          account.break_connection(key);
        else
          account.break_connections();
        break;
      case 4:
        what = "withdraw";
        counting->remove_persistent_key(server, key);
        break;
      case 5:
        what = "close idle connections";
        account.disconnect_old_inactive_connections(true);
        break;
      case 6:
        // One step in 64 replaces an account, about twice in a run of 150; the other draws of this
        // case do nothing.
        if(random() % 8 == 0)
        {
          what = "replace account";
          replace_account(index, true);
        }
        break;
      default:
        what = "let jobs report";
        // Gives the main loop up to a millisecond to deliver replies while other jobs still run.
        vez::dispatch::main_loop::run_once(std::chrono::milliseconds(1));
        break;
      }
      settle();
      ASSERT_NO_FATAL_FAILURE(check_counts("step " + std::to_string(step) + " " + what));
    }
    ASSERT_NO_FATAL_FAILURE(drain_background());
    ASSERT_NO_FATAL_FAILURE(check_counts("drained"));
    EXPECT_TRUE(counting->balanced());
    EXPECT_EQ(arbiter->get_open_connections(""), 0u);
  }
}

} // namespace
} // namespace ks::test
