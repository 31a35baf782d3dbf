#pragma once
// The batching of header-column notifications, one per store (a member of
// the oracle manager). While a coalescer is open (`depth` 1) a changed
// column only records its ids and lists itself here; the commit at the end
// of the outermost coalescing scope then runs the observers of every listed
// column once, with all the ids it collected.
#include <cstdint>
#include <vector>

class header_oracle_t;

class oracle_coalescion_t {
public:
  // 1 while a coalescer exists, 0 otherwise. Raised by create_coalescer and
  // lowered when that coalescer has committed (coalescer.h); nothing else
  // changes it.
  uint64_t depth = 0;

  // Records a column with uncommitted changes (each column once, in the
  // order of its first change).
  void note_changed_oracle(header_oracle_t* oracle);

  // Runs the coalesced observers: every listed column first moves its
  // changed ids aside, then each reports them. Columns changed by those
  // observers start a new list for the next commit of the same batch.
  // Aborts when no batch is open; does nothing while depth is above 1.
  void commit();

  bool has_changes() const { return !_changed_oracles.empty(); }
  std::vector<header_oracle_t*> const& changed_oracles() const { return _changed_oracles; }

private:
  std::vector<header_oracle_t*> _changed_oracles;
};
