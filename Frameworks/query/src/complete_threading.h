#pragma once
// The store's global threading of every stored message: the store hands it
// the body-part ids added in each coalescing scope when the scope ends, the
// ids of deleted messages when they are removed, and a changed Message-ID
// when a stored message is written again.
//
// This first version keeps only which ids have been handed over; the
// reference threading (parents and children from Message-ID, In-Reply-To
// and References, thread ids and the "##thread-id" column) builds on these
// same calls.
//
// Main thread only, like the store.
#include <store/flat_set.h>

#include <cstdint>
#include <memory>
#include <string>

class oracle_manager_t;

namespace ks {

class reference_threading_t {
public:
  explicit reference_threading_t(oracle_manager_t& manager) : _manager(manager) { }

  // Both answer false (nothing for the store to do).
  bool add_msg_ids(id_set_t const& ids);
  bool remove_msg_ids(id_set_t const& ids);
  void set_message_id_string(int32_t id, std::string const& text);

  bool contains(int32_t id) const { return _ids.contains(id); }
  oracle_manager_t& oracle_manager() const { return _manager; }
  id_set_t const& msg_ids() const { return _ids; }

private:
  oracle_manager_t& _manager;
  id_set_t _ids;
};

} // namespace ks

class complete_threading_t {
public:
  // Makes a new, empty threading over the store's columns (replacing any
  // earlier one).
  void init(oracle_manager_t& manager);
  // Records the first use.
  void load();
  // A stored message's Message-ID changed; an id the threading does not
  // hold is a broken invariant ("Fatal: ").
  void set_message_id_string(int32_t id, std::string const& text);

  bool initialised() const { return _initialised; }
  bool loaded() const { return _loaded; }
  // Null before init.
  ks::reference_threading_t* threading() const { return _threading.get(); }

private:
  bool _initialised = false;
  bool _loaded = false;
  std::unique_ptr<ks::reference_threading_t> _threading;
};
