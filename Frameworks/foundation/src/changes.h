#pragma once
// The base of every object that saves its files through crash-safe saving
// (the store, accounts, identities, tags, signatures, address lists...). An
// object reports that it has unsaved changes through its callback; the
// controller then asks it to add its files to the current save.
#include <cstdint>
#include <functional>
#include <string>

namespace atomic_saving {
class atomic_saving_t;
}

class changes_t;

struct changes_callback_info_t {
  std::function<void(changes_t*, void*)> callback;
  void* user_data = nullptr;
};

class changes_t {
public:
  explicit changes_t(std::string name) : name(std::move(name)) { }
  virtual ~changes_t() = default;

  // Adds the object's files to the save.
  virtual void save(atomic_saving::atomic_saving_t& saving) = 0;

  // A change made before the callback was given is reported to it at once,
  // so that it is not lost.
  virtual void set_changes_callback_info(changes_callback_info_t const& info);

  bool changed = false;
  // While non-zero, derived classes report no change.
  int32_t changes_suppressed = 0;
  // A short name for diagnostics ("tags", "identities").
  std::string name;
  changes_callback_info_t callback_info;

protected:
  // What derived classes call when their data changed: marks the object
  // changed and tells the callback, once until the next save.
  void report_change();
};
