#pragma once
// The UIDs of a selected mailbox's messages by sequence number (0 for a
// message whose UID is not known yet), as one IMAP connection tracks them.
//
// A server reports another client's expunge of many messages as a burst of
// EXPUNGE responses, each of which renumbers every message behind it, in an
// order the server chooses. Erasing each from a plain array moves the
// array's tail every time, so k expunges in a mailbox of n messages cost k
// times n (5,000 of 100,000 is a gigabyte of moves), and a gap kept where
// the last one was only helps a burst that goes one way: one naming the
// first and the last message by turns moved the whole table each time.
// Here an erased entry stays where it is, marked gone: a bit per entry and,
// per 64 entries, a count of those left in a Fenwick tree, so an erase and
// the read of an entry by number take a logarithmic number of steps
// whatever the order, and a table with nothing erased reads directly. The
// gone entries are dropped when the table grows or is read as an array, at
// the cost of the entries behind the first of them; an entry near the end,
// gone while nothing else is (a new message moved away at once), is erased
// from the array, which moves fewer entries than there are words to mark.
//
// Owned by its connection and used on that connection's thread only.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ks {

class sequence_table_t {
public:
  std::size_t size() const { return _values.size() - _erased; }
  bool empty() const { return size() == 0; }
  // `index` is the sequence number minus one, below size().
  std::uint32_t operator[](std::size_t index) const { return _values[physical(index)]; }
  std::uint32_t& operator[](std::size_t index) { return _values[physical(index)]; }
  std::uint32_t back() const { return (*this)[size() - 1]; }

  // Removes the entry at `index` (below size()); the entries behind it move
  // up by one number.
  void erase(std::size_t index);
  void push_back(std::uint32_t uid);
  void resize(std::size_t count, std::uint32_t uid);
  void assign(std::vector<std::uint32_t> uids);
  // Empty, with its memory given back.
  void clear();

  // The whole table as one array, valid until the next change.
  std::vector<std::uint32_t> const& values() const;

private:
  // Where the entry of `index` lies in `_values`.
  std::size_t physical(std::size_t index) const { return _erased == 0 ? index : find(index); }
  std::size_t find(std::size_t index) const;
  void mark_all_present() const;
  // Drops the erased entries; the live ones keep their order, so a const
  // read may do it.
  void close() const;

  mutable std::vector<std::uint32_t> _values;
  // While some are erased: bit i % 64 of word i / 64 is set while entry i
  // of `_values` is present, and `_counts` is the Fenwick tree (1-based) of
  // the number of set bits per word.
  mutable std::vector<std::uint64_t> _present;
  mutable std::vector<std::uint32_t> _counts;
  mutable std::size_t _erased = 0;
  // The lowest place of an erased entry, while some are erased.
  mutable std::size_t _first_erased = 0;
};

} // namespace ks
