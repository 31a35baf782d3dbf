#pragma once
// Running a connection's job off the main thread and reporting its outcome on
// it. `connection::run_in_background` takes a connection that already holds
// its action and the object that wants to hear about the outcome; the job
// (connect, authenticate, run the action) runs on the server background queue,
// and the callbacks below are called on the main queue, in this order:
// `did_change_connection_state` (when the connected state changed),
// `did_authenticate` (when the connection ends the job authenticated), then
// exactly one of `handle_data` (success) or `did_fail` (any other code, with
// whatever the action collected).
#include <network/connection.h>
#include <network/connection_result.h>

#include <platform/dispatch_group.h>

#include <chrono>
#include <memory>
#include <set>

namespace ks {

class connection_callbacks_t {
public:
  virtual ~connection_callbacks_t();
  virtual void did_change_connection_state(std::shared_ptr<connection_t> connection);
  virtual void did_authenticate(std::shared_ptr<connection_t> connection);
  virtual void handle_data(std::shared_ptr<connection_t> connection, std::shared_ptr<connection_result_t> result);
  virtual void did_fail(int code, std::shared_ptr<connection_t> connection, std::shared_ptr<connection_result_t> result);
  // Not called by the runner: owners call it on themselves when they are done
  // with a connection's outcome.
  virtual void did_finish(std::shared_ptr<connection_t> connection);
};

namespace connection {

// The record of one job, from its start until its reply is delivered.
struct callback_data_t {
  std::shared_ptr<connection_t> connection;
  // The job's connection as the main thread handed it over (the worker only
  // fills `connection`, at the job's end): what stop_jobs asks to stop.
  std::shared_ptr<connection_t> started;
  bool was_connected = false;
  connection_callbacks_t* callbacks = nullptr; // kept alive by the caller until the reply, or forgotten
  std::shared_ptr<connection_result_t> result;
  int result_code = 0;
};

// Every job joins this group.
vez::dispatch::group_t const& server_background_group();
// The jobs whose reply has not been delivered yet; main thread only.
std::set<std::shared_ptr<callback_data_t>>& pending_callbacks();

// Main thread, after the connection's action was set. Starting a second job
// on a connection whose first reply has not been delivered stops the program.
void run_in_background(std::shared_ptr<connection_t> connection, connection_callbacks_t* callbacks);
// Main thread, from a receiver that goes away: the replies of its jobs still
// running are dropped instead of reaching it.
void forget_callbacks(connection_callbacks_t* callbacks);
// Main thread, at quit: asks every job still running to stop and waits until
// none runs, at most `bound`; false when one still ran then. What the
// process tears down at exit (OpenSSL's global state, the registries the
// connections use) must not go while a job is still inside it. The replies
// of the stopped jobs are not delivered (the main loop does not turn).
bool stop_jobs(std::chrono::nanoseconds bound);

} // namespace connection
} // namespace ks
