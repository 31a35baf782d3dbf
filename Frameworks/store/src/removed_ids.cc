/*
 * Keeps the ids of removed body parts twice, as a bit set for quick lookup and as a list for
 * writing, and loads and saves the list as a flat file of 32-bit numbers. Adding or reviving an id
 * changes both together, so they have to stay in step. Changes set a dirty flag, and a save
 * without it writes nothing. A fold may have additions and revivals between its start and its
 * finish; only the ids it started with and that were not revived since leave the log then.
 */
#include "removed_ids.h"

#include <foundation/atomic_saving.h>
#include <foundation/corruption.h>
#include <foundation/text.h>
#include <platform/read_all.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Ids are read and written as raw memory, with no byte swapping.
static_assert(std::endian::native == std::endian::little, "the removal log is little-endian");

bool removed_ids_t::read(std::string const& path, std::vector<int32_t>& ids, std::string& damage)
{
  ids.clear();
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if(fd == -1)
  {
    if(errno == ENOENT)
      return true;
    damage = text::format("Removed.ids cannot be read (%s)", std::strerror(errno));
    return false;
  }
  struct stat st;
  if(::fstat(fd, &st) != 0)
  {
    ::close(fd);
    damage = "Removed.ids cannot be read";
    return false;
  }
  uint64_t const size = uint64_t(st.st_size);
  if(size % 4 != 0)
  {
    ::close(fd);
    damage = text::format("Removed.ids ends inside an id (%llu bytes)", static_cast<unsigned long long>(size));
    return false;
  }
  ids.resize(size / 4);
  char* into = reinterpret_cast<char*>(ids.data());
  size_t const got = vez::file::read_all(fd, into, size);
  ::close(fd);
  if(got != size)
  {
    damage = "Removed.ids cannot be read";
    return false;
  }
  for(size_t i = 0; i != ids.size(); ++i)
  {
    // Strict ascent also rules out duplicates and makes the last id the largest, which the
    // constructor uses to size the bits.
    if(ids[i] <= 0 || (i != 0 && ids[i] <= ids[i - 1]))
    {
      damage = text::format("Removed.ids holds an impossible id at index %zu (%d)", i, ids[i]);
      return false;
    }
  }
  return true;
}

removed_ids_t::removed_ids_t(std::string const& database_path)
{
  std::string damage;
  if(!read(database_path + "Removed.ids", _ids, damage))
    corruption::handle(damage);
  // A largest id of 130 needs 130 / 64 + 1 = 3 words; its own bit is bit 2 of word 2.
  if(!_ids.empty())
    _bits.assign(size_t(_ids.back()) / 64 + 1, 0);
  for(int32_t id : _ids)
    _bits[size_t(id) / 64] |= uint64_t(1) << (size_t(id) % 64);
  _count = _ids.size();
}

void removed_ids_t::set_bit(int32_t id, bool on)
{
  size_t const word = size_t(id) / 64;
  if(word >= _bits.size())
  {
    // A bit beyond the end already reads as off, so clearing it needs no growth.
    if(!on)
      return;
    // Ids grow: room for a good many more before the next resize.
    _bits.resize(std::max(word + 1, _bits.size() + _bits.size() / 2), 0);
  }
  uint64_t const bit = uint64_t(1) << (size_t(id) % 64);
  if(on)
    _bits[word] |= bit;
  else
    _bits[word] &= ~bit;
}

void removed_ids_t::note_change()
{
  // The callback runs once for the first change after a save; later ones are covered by the same
  // report.
  if(_dirty)
    return;
  _dirty = true;
  if(changed)
    changed();
}

void removed_ids_t::add(int32_t id)
{
  if(id <= 0 || contains(id))
    return;
  set_bit(id, true);
  // Appended out of order, since save sorts. The contains check above keeps duplicates out, which
  // read would reject as damage.
  _ids.push_back(id);
  ++_count;
  note_change();
}

void removed_ids_t::revive(int32_t id)
{
  if(!contains(id))
    return;
  if(revived)
    revived(id);
  set_bit(id, false);
  std::erase(_ids, id);
  // If the id stayed here and were removed again before the fold ended, finish_fold would drop
  // that newer removal from the log too.
  std::erase(_folding, id);
  --_count;
  note_change();
}

namespace {
size_t test_fold_bound = 0;
} // namespace

void removed_ids_t::set_fold_bound_for_testing(size_t bound)
{
  test_fold_bound = bound;
}

size_t removed_ids_t::fold_bound(int32_t largest_used_id)
{
  if(test_fold_bound != 0)
    return test_fold_bound;
  // The log is written whole by every save that adds to it: at the bound it
  // is 64 KB, or a quarter of the store's ids at 4 bytes each.
  return std::max<size_t>(16384, size_t(std::max(largest_used_id, 0)) / 4);
}

std::vector<int32_t> removed_ids_t::begin_fold()
{
  if(folding())
    return {};
  _folding = _ids;
  std::sort(_folding.begin(), _folding.end());
  return _folding;
}

void removed_ids_t::finish_fold()
{
  if(!folding())
    return;
  // Clearing the bits first lets one pass over the list drop the folded ids, while ids added
  // during the fold keep their bits and stay.
  for(int32_t id : _folding)
    set_bit(id, false);
  std::erase_if(_ids, [this](int32_t id) { return !contains(id); });
  _count = _ids.size();
  _folding.clear();
  note_change();
}

void removed_ids_t::save(atomic_saving::atomic_saving_t& saving)
{
  if(!_dirty)
    return;
  // Reset so that the next change is reported again.
  _dirty = false;
  std::sort(_ids.begin(), _ids.end());
  std::vector<char> bytes(_ids.size() * 4);
  if(!bytes.empty())
    std::memcpy(bytes.data(), _ids.data(), bytes.size());
  // Empty content deletes the file: a log with nothing in it is no file.
  saving.set_file(relative_path, bytes);
}
