#include "background_runner.h"

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <platform/dispatch_queue.h>
#include <platform/main_thread.h>

#include <cstdio>
#include <cstdlib>

namespace ks {

connection_callbacks_t::~connection_callbacks_t() = default;
void connection_callbacks_t::did_change_connection_state(std::shared_ptr<connection_t>) {}
void connection_callbacks_t::did_authenticate(std::shared_ptr<connection_t>) {}
void connection_callbacks_t::handle_data(std::shared_ptr<connection_t>, std::shared_ptr<connection_result_t>) {}
void connection_callbacks_t::did_fail(int, std::shared_ptr<connection_t>, std::shared_ptr<connection_result_t>) {}
void connection_callbacks_t::did_finish(std::shared_ptr<connection_t>) {}

namespace connection {
namespace {

// Every failure must come with words for the user; one without is a fault of
// the protocol code, caught while invariant checks are on.
void check_explained_failure(connection_t& connection, int code)
{
  if(!vez::invariant_mode_enabled() || code == result_code::success || code == result_code::timeout
    || code == result_code::terminated || !connection.get_error_string().empty())
    return;
  std::string const path = connection.failure_log_path();
  if(has_header_value(path))
    connection.dump_log_to_file(path, false);
  std::int32_t const kind = connection.get_action() ? connection.get_action()->kind : -1;
  std::fprintf(stderr,
    "Warning: An error was reported by the IMAP code (%d) without an explanation for action (%d). This should never "
    "happen.\n",
    code, kind);
  std::abort();
}

// From this many records on, a result is freed off the main thread.
constexpr std::size_t release_elsewhere_from = 1024;

// A result's records were made on the connection's thread, tens of
// thousands of small blocks for another client's churn: freeing them here
// would be the main thread's time (and the interface's), each block going
// back to the arena of the thread that made it. A result the receiver kept
// is its to free.
void release_elsewhere(std::shared_ptr<connection_result_t> result)
{
  if(!result || result.use_count() != 1 || result->records() < release_elsewhere_from)
    return;
  // The action is the account's: it goes here, on the main thread.
  std::shared_ptr<action_t> const action = std::move(result->action);
  vez::dispatch::global_queue(vez::dispatch::qos_default).async([result = std::move(result)]() mutable { result.reset(); });
}

void deliver(std::shared_ptr<callback_data_t> const& data)
{
  auto& pending = pending_callbacks();
  auto const found = pending.find(data);
  if(found == pending.end())
  {
    std::fputs("Fatal: Sanity check failed on callbacks from server code.\n", stderr);
    std::abort();
  }
  pending.erase(found);

  std::shared_ptr<connection_t> const connection = data->connection;
  connection->log_line("Handling reply");
  connection->finish_run();
  if(!data->callbacks)
    return; // its receiver is gone
  if(data->was_connected != connection->is_connected())
    data->callbacks->did_change_connection_state(connection);
  if(connection->is_authenticated())
    data->callbacks->did_authenticate(connection);
  std::shared_ptr<connection_result_t> result = std::move(data->result);
  if(data->result_code != result_code::success)
    data->callbacks->did_fail(data->result_code, connection, result);
  else
    data->callbacks->handle_data(connection, result);
  release_elsewhere(std::move(result));
}

} // namespace

vez::dispatch::group_t const& server_background_group()
{
  static vez::dispatch::group_t const group;
  return group;
}

std::set<std::shared_ptr<callback_data_t>>& pending_callbacks()
{
  static std::set<std::shared_ptr<callback_data_t>> pending;
  return pending;
}

void run_in_background(std::shared_ptr<connection_t> connection, connection_callbacks_t* callbacks)
{
  connection->start_run();
  auto data = std::make_shared<callback_data_t>();
  // Set here, on the main thread, where forget_callbacks may clear it.
  data->callbacks = callbacks;
  data->started = connection;
  pending_callbacks().insert(data);
  server_background_queue().async(server_background_group(), [connection, data] {
    connection->log_line("Handling request");
    data->was_connected = connection->is_connected();
    data->result_code = connection->run();
    check_explained_failure(*connection, data->result_code);
    data->result = connection->retrieve_and_reset_data();
    data->connection = connection;
    vez::dispatch::main_queue().async([data] { deliver(data); });
  });
}

void forget_callbacks(connection_callbacks_t* callbacks)
{
  for(std::shared_ptr<callback_data_t> const& data : pending_callbacks())
  {
    if(data->callbacks == callbacks)
      data->callbacks = nullptr;
  }
}

bool stop_jobs(std::chrono::nanoseconds bound)
{
  KS_MAIN_THREAD_ONLY();
  // A job whose reply waits on the main queue has ended: asking it to stop
  // is a no-op.
  for(std::shared_ptr<callback_data_t> const& data : pending_callbacks())
  {
    if(data->started)
      data->started->set_terminating(true);
  }
  return server_background_group().wait(bound);
}

} // namespace connection
} // namespace ks
