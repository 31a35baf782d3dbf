#pragma once
// Observers of a header column. A column reports the ids whose values
// changed once per batch (at the end of the outermost coalescing scope, or
// at once outside any scope); every observer of one report receives the same
// id set object.
#include <foundation/flat_set.h>

#include <memory>
#include <utility>

enum headers_change_t : int32_t {
  headers_changed = 0, // the values of the ids passed changed
  headers_reset = 1,   // the column forgot all values; the id set is empty
};

class oracle_callback_base_t {
public:
  virtual ~oracle_callback_base_t() = default;
  virtual void did_change_headers(headers_change_t change, std::shared_ptr<id_set_t const> const& ids) = 0;
};

// Wraps any callable (or object with a did_change_headers member of the same
// signature) as an observer.
template <typename T>
class oracle_callback_t : public oracle_callback_base_t {
public:
  explicit oracle_callback_t(T callback) : _callback(std::move(callback)) { }

  void did_change_headers(headers_change_t change, std::shared_ptr<id_set_t const> const& ids) override
  {
    if constexpr(requires { _callback.did_change_headers(change, ids); })
      _callback.did_change_headers(change, ids);
    else
      _callback(change, ids);
  }

  T& callback() { return _callback; }

private:
  T _callback;
};
