#include "persistent_set_query.h"

#include <foundation/atomic_saving.h>
#include <foundation/corruption.h>
#include <foundation/file_mmap.h>
#include <foundation/fresh_pages.h>
#include <foundation/strict_io.h>
#include <foundation/text.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace query {

namespace {

// Whether the ids ascend strictly. Without an early exit the compiler
// turns the pass into vector compares: the open checks every set's file,
// hundreds of thousands of ids, for a question that may read none of them.
bool strictly_ascending(int32_t const* first, int32_t const* last)
{
  size_t const count = size_t(last - first);
  unsigned out_of_order = 0;
  for(size_t i = 1; i < count; ++i)
    out_of_order |= unsigned(first[i - 1] >= first[i]);
  return out_of_order == 0;
}

} // namespace

static_assert(std::endian::native == std::endian::little, "set files hold little-endian ids");

persistent_set_query_t::persistent_set_query_t(oracle_manager_t* manager, std::string name, changes_callback_info_t const& info)
  : set_query_t(manager, name), changes_t("set: " + name)
{
  callback_info = info;
}

std::string persistent_set_query_t::relative_path(std::string const& name)
{
  return "Database.noindex/Sets/" + name + ".ids";
}

void persistent_set_query_t::load(std::string const& folder)
{
  if(!own_result().empty() || _file)
  {
    std::fputs("Fatal: Trying to load an already non-empty persistent set\n", stderr);
    std::abort();
  }
  std::string const path = folder + relative_path(set_query_t::name());
  if(!vez::strict_io::exists(path))
    return;
  uint64_t size = 0;
  FILE* file = vez::strict_io::open(path, "r", &size);
  if(!file)
    return;
  std::fclose(file);
  if(size % 4 != 0)
    corruption::handle(text::format("File size is incorrect (%s, %lld)", path.c_str(), static_cast<long long>(size)));
  if(size == 0)
    return;
  // Read in place: a copy through a buffer cost more than the ids' own pass
  // when a store opens.
  auto mapped = std::make_unique<vez::strict_io::file_mmap_t const>(path);
  if(!mapped->data() || mapped->size() < size)
    corruption::handle(text::format("Unable to read %s (%llu bytes)", path.c_str(), static_cast<unsigned long long>(size)));
  // The file's little-endian ids are the machine's own, in place.
  int32_t const* const first = reinterpret_cast<int32_t const*>(mapped->data());
  int32_t const* const last = first + size / 4;
  // A saved set is written in order, so opening a store takes its ids as
  // they are, when first read; only a file out of order (damage the store
  // check reports) pays for the sort, at once, so that the open's checks
  // see the set as every reader will.
  if(!strictly_ascending(first, last))
  {
    own_result() = id_set_t(first, last);
    return;
  }
  _file = std::move(mapped);
  defer_result();
}

std::span<int32_t const> persistent_set_query_t::ids_at_load() const
{
  if(result_deferred())
    return deferred_ids();
  id_set_t const& ids = own_result();
  return { ids.data(), ids.size() };
}

std::span<int32_t const> persistent_set_query_t::deferred_ids() const
{
  if(!_file)
    return set_query_t::deferred_ids();
  return { reinterpret_cast<int32_t const*>(_file->data()), size_t(_file->size() / 4) };
}

void persistent_set_query_t::load_deferred_result()
{
  if(!_file)
    return;
  // One copy from the mapping (page-aligned) into pages populated at once
  // (a cold search's time in the sets was mostly their page faults).
  int32_t const* const first = reinterpret_cast<int32_t const*>(_file->data());
  own_result() = id_set_t(ks::sorted_unique, vez::copy_to_fresh_pages(first, first + _file->size() / 4));
  _file.reset();
  if(_read_in)
    _read_in();
}

void persistent_set_query_t::save(atomic_saving::atomic_saving_t& saving)
{
  if(!is_live())
  {
    std::fputs("Fatal: Trying to save non-live set\n", stderr);
    std::abort();
  }
  std::string const path = relative_path(set_query_t::name());
  id_set_t const& ids = own_result();
  if(ids.empty())
  {
    std::vector<char> none;
    saving.add_file(path, none); // an empty set is no file
    return;
  }
  // The ids in memory are already the file's bytes (ascending, the
  // machine's little-endian order): the save takes one copy of the array,
  // which later changes of the set leave alone, and the writer writes it.
  char const* const first = reinterpret_cast<char const*>(ids.data());
  size_t const size = ids.size() * sizeof(int32_t);
  std::vector<char>* const buffer = _buffers->take(size);
  buffer->assign(first, first + size);
  atomic_saving::data_t content;
  content.bytes = std::shared_ptr<std::vector<char>>(buffer, [buffers = _buffers](std::vector<char>* used) { buffers->give_back(used); });
  content.begin = buffer->data();
  content.end = content.begin + size;
  content.size = size;
  saving.add_file(path, content);
}

std::vector<char>* persistent_set_query_t::save_buffers_t::take(size_t size)
{
  std::unique_ptr<std::vector<char>> buffer;
  {
    std::lock_guard<std::mutex> const lock(_mutex);
    if(!_free.empty())
    {
      auto roomiest = std::max_element(_free.begin(), _free.end(), [](auto const& a, auto const& b) { return a->capacity() < b->capacity(); });
      buffer = std::move(*roomiest);
      _free.erase(roomiest);
    }
  }
  if(!buffer)
    buffer = std::make_unique<std::vector<char>>();
  // Room to grow: a set that gains ids between saves (an import adds some
  // thousands a save) would otherwise need a new buffer at nearly every
  // save, and a new buffer's first touch of each page costs several times
  // the copy.
  if(buffer->capacity() < size)
  {
    buffer->clear();
    buffer->shrink_to_fit();
    buffer->reserve(size + size / 2);
  }
  return buffer.release();
}

void persistent_set_query_t::save_buffers_t::give_back(std::vector<char>* used)
{
  std::unique_ptr<std::vector<char>> buffer(used);
  std::lock_guard<std::mutex> const lock(_mutex);
  if(_free.size() < kept)
    _free.push_back(std::move(buffer));
}

void persistent_set_query_t::did_dispatch_changed_msg_ids(query_coalescing_t* coalescer)
{
  bool const changed_ids = (added_set() && !added_set()->empty()) || (removed_set() && !removed_set()->empty());
  if(changed_ids)
    report_change();
  set_query_t::did_dispatch_changed_msg_ids(coalescer);
}

} // namespace query
