#pragma once
// The store's coalescing scope. Every change to the store is made inside
// one, written as a local object around the change:
//
//   database::coalesce_t const scope(database, "move_messages");
//
// Scopes nest freely. The first one opens a coalescer (coalescer.h) and
// every scope opened while it lives joins it. Each scope end, nested or not,
// runs the store's end-of-scope step (new messages go to threading); only
// the end of the scope that opened the coalescer commits the batch: column
// observers, query recomputation and query callbacks, in passes.
//
// Main thread only.
#include <store/coalescer.h>

#include <memory>
#include <string>

class oracle_manager_t;

namespace database {

// What a scope needs of the store; the store implements it.
class coalescing_host_t {
public:
  virtual ~coalescing_host_t() = default;
  virtual oracle_manager_t& get_oracle_manager() = 0;
  // The end-of-scope step, run at the end of every scope.
  virtual void did_complete_coalescing() = 0;
};

// The nesting depth of open scopes, for the trace of the user default
// "KsDebugNewMessageCrash" (read once per process).
extern unsigned level;

class coalesce_t {
public:
  // `name` labels the scope in diagnostics (may be null); `type` is recorded
  // on the coalescer when this scope opens it.
  explicit coalesce_t(coalescing_host_t& database, char const* name = nullptr, coalescing::coalescing_type_t type = 0);
  ~coalesce_t();
  coalesce_t(coalesce_t const&) = delete;
  coalesce_t& operator=(coalesce_t const&) = delete;

  // Whether this scope opened the batch (and so commits it at its end).
  bool is_outermost() const { return _coalescer != nullptr; }

private:
  coalescing_host_t& _database;
  std::shared_ptr<coalescing::coalescing_t> _coalescer;
  std::string _name;
};

} // namespace database
