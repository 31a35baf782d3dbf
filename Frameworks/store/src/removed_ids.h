#pragma once
// The store's log of removed body-part ids, "Database.noindex/Removed.ids".
//
// Removing a message used to append a clear record to every column that held
// a value of it (about 30), so every save that held a removal wrote, synced
// and committed every column. Instead the removed ids go into this log, which
// the same crash-safe save commits as the rest of the removal (the message
// file deleted, the sets changed): a column's values of an id in the log are
// dead whatever its own files say. A column leaves them out when it reads its
// slots in and when it appends its changes, and the store check leaves them
// out too; the removal itself only forgets the values of the columns whose
// slots are in memory, and writes no column.
//
// Ids are never handed out twice, so an id in the log does not get a value
// again. A value stored under one all the same takes the id out of the log
// (`revive`): the store has every column append a clear record of the id
// first, as a removal did before, so its old values stay dead.
//
// Folding: once the log passes its bound (`fold_bound`), the store has every
// column append a clear record for each logged id it may hold (`begin_fold`
// hands out those ids); once every column has written them (a later save:
// `finish_fold`), the folded ids leave the log. So every column is written
// once for thousands of removals rather than once per save, and the log stays
// small: the open reads it whole and keeps one bit per id.
//
// File: the ids as 32-bit little-endian numbers, strictly ascending, all above
// 0, nothing else. Missing (a store written before the log existed, or one
// with nothing logged): no id is removed. Written whole, through the save,
// by every save that changed it. A file that is not such a list is damage
// (store_check.h).
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace atomic_saving {
class atomic_saving_t;
}

class removed_ids_t {
public:
  // The log's path relative to the support folder.
  static constexpr char relative_path[] = "Database.noindex/Removed.ids";

  // Reads the committed log of the store in `database_path` ("…/Database.noindex/");
  // a damaged log goes to the corruption handling.
  explicit removed_ids_t(std::string const& database_path);

  // Reads a log file: the ids, or the damage found (one line, naming
  // "Removed.ids"). A missing file holds no ids.
  static bool read(std::string const& path, std::vector<int32_t>& ids, std::string& damage);

  bool contains(int32_t id) const
  {
    return id > 0 && size_t(id) < _bits.size() * 64 && (_bits[size_t(id) / 64] >> (size_t(id) % 64) & 1) != 0;
  }
  size_t size() const { return _count; }
  bool empty() const { return _count == 0; }

  // Logs a removed id (again: no change).
  void add(int32_t id);
  // Takes an id out of the log because a value is stored under it: `revived`
  // runs first, while the id still counts as removed.
  void revive(int32_t id);

  // The ids logged beyond which the store folds the log into the columns.
  static size_t fold_bound(int32_t largest_used_id);
  // Lowers the bound so that tests reach it; 0 restores it.
  static void set_fold_bound_for_testing(size_t bound);
  // Starts a fold: every id now logged, to be cleared in every column.
  // Nothing while a fold is in progress.
  std::vector<int32_t> begin_fold();
  bool folding() const { return !_folding.empty(); }
  // The columns have written the fold's clear records: its ids leave the log.
  void finish_fold();

  // Adds the log to the save when it changed since the last one.
  void save(atomic_saving::atomic_saving_t& saving);

  // Told of every change (the store reports it to its save cycle).
  std::function<void()> changed;
  // Runs when an id is revived (see above).
  std::function<void(int32_t id)> revived;

private:
  void set_bit(int32_t id, bool on);
  void note_change();

  std::vector<uint64_t> _bits;
  size_t _count = 0;
  // Ids added since the log was read or last sorted; the sorted list is
  // made for each save.
  std::vector<int32_t> _ids;
  std::vector<int32_t> _folding;
  bool _dirty = false;
};
