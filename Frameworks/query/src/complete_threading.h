#pragma once
// The store's global threading of every stored message (the store owns
// one): the store creates it empty, calls `init` while it opens, hands it
// the ids added in each coalescing scope when the scope ends, the ids of
// deleted messages when their delayed deletion removes them, and a changed
// Message-ID (or In-Reply-To and References) when a stored message is
// written again. View threadings of message lists call `load` and read
// `threading`.
//
// Main thread only, like the store.
#include <query/reference_threading.h>

#include <cstdint>
#include <memory>
#include <string>

class oracle_manager_t;
class thread_id_header_oracle_t;

class complete_threading_t {
public:
  complete_threading_t() = default;
  ~complete_threading_t();
  complete_threading_t(complete_threading_t const&) = delete;
  complete_threading_t& operator=(complete_threading_t const&) = delete;

  // Makes a new, empty threading over the store's columns (replacing any
  // earlier one) and the "##thread-id" column over it, which the oracle
  // manager owns from then on (the same column object on a repeated init).
  void init(oracle_manager_t& manager);
  // Records the first use; the threading is always kept current.
  void load();
  // A stored message's Message-ID changed; an id the threading does not
  // hold is a broken invariant ("Fatal: ").
  void set_message_id_string(int32_t id, std::string const& text);

  bool initialised() const { return _initialised; }
  bool loaded() const { return _loaded; }
  // Null before init.
  ks::reference_threading_t* threading() const { return _threading.get(); }
  thread_id_header_oracle_t* thread_id_column() const { return _column; }

private:
  bool _initialised = false;
  bool _loaded = false;
  std::unique_ptr<ks::reference_threading_t> _threading;
  oracle_manager_t* _manager = nullptr;
  thread_id_header_oracle_t* _column = nullptr;
};
