#pragma once
// The UIDs of a selected mailbox's messages by sequence number (0 for a
// message whose UID is not known yet), as one IMAP connection tracks them.
//
// A server reports another client's expunge of many messages as a burst of
// EXPUNGE responses, each of which renumbers every message behind it.
// Erasing each from a plain array moves the array's tail every time, so k
// expunges in a mailbox of n messages cost k times n (5,000 of 100,000 is a
// gigabyte of moves). Here the erased entries collect in one gap that
// travels with the burst: an expunge moves only the entries between it and
// the one before, so a burst in ascending or descending order costs one
// pass over the table. Reading or writing an entry by number stays constant
// time; the gap closes when the table grows or is read as an array.
//
// Owned by its connection and used on that connection's thread only.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ks {

class sequence_table_t {
public:
  std::size_t size() const { return _values.size() - gap(); }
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
  std::size_t gap() const { return _gap_end - _gap_begin; }
  std::size_t physical(std::size_t index) const { return index < _gap_begin ? index : index + gap(); }
  // Moves the entries behind the gap onto it; the live entries stay as
  // they are, so a const read may do it.
  void close() const;

  // The live entries are [0, _gap_begin) and [_gap_end, end).
  mutable std::vector<std::uint32_t> _values;
  mutable std::size_t _gap_begin = 0;
  mutable std::size_t _gap_end = 0;
};

} // namespace ks
