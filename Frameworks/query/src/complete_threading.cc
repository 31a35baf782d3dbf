#include "complete_threading.h"

#include "stored_threads.h"
#include "thread_id_header_oracle.h"

#include <platform/dispatch_queue.h>
#include <platform/main_thread.h>
#include <store/oracle_manager.h>

#include <foundation/atomic_saving.h>
#include <foundation/file_mmap.h>
#include <foundation/profiling_timer.h>
#include <foundation/strict_io.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

namespace {

size_t& threshold()
{
  static size_t ids = 50000;
  return ids;
}

// Hashes read per column walk, and the main thread's time per slice.
constexpr size_t slice_ids = 8192;
constexpr double slice_budget_ms = 4;

} // namespace

// What a background load holds. Until it is handed to the worker (or
// claimed by the main thread) only the main thread touches it; from then
// on only the builder does, until `stage` says built.
struct complete_threading_t::background_t {
  enum class stage_t { reading, queued, building, built };

  // The batches kept when it started (copies), their hashes as read so far
  // (by batch), and where reading stands.
  std::vector<id_set_t> batches;
  size_t batch_count = 0;
  std::vector<ks::hashing_handler_t> hashes;
  size_t batch = 0;
  size_t offset = 0;
  std::unique_ptr<ks::reference_threading_t> threading;
  // Main thread: the owner, null once dropped.
  complete_threading_t* owner = nullptr;

  std::mutex mutex;
  std::condition_variable changed;
  stage_t stage = stage_t::reading; // under mutex
  bool dropped = false;              // under mutex

  // Threads the batches into `threading`; what it read is freed after.
  void build()
  {
    vez::timer_t const timer("Constructing complete threading in the background");
    for(size_t i = 0; i != batches.size(); ++i)
      threading->add_hashed_msg_ids(batches[i], hashes[i]);
    batches = {};
    hashes = {};
  }
};

complete_threading_t::~complete_threading_t()
{
  drop_background();
  // The column outlives us in the oracle manager.
  if(_column)
    _column->set_owner(nullptr);
}

size_t complete_threading_t::background_threshold()
{
  return threshold();
}

void complete_threading_t::set_background_threshold_for_testing(size_t ids)
{
  threshold() = ids;
}

void complete_threading_t::init(oracle_manager_t& manager)
{
  KS_MAIN_THREAD_ONLY();
  finish_readers();
  drop_background();
  _initialised = true;
  _loaded = false;
  _pending.clear();
  _deferred = nullptr;
  _deferred_in_place = nullptr;
  _index.reset();
  _index_from_disk = false;
  _answered = false;
  if(_threading)
    _retired_edits += _threading->edits() + 1;
  _threading = std::make_unique<ks::reference_threading_t>(manager);
  if(_column && _manager == &manager)
  {
    // Queries may hold the column: it stays and follows the new threading.
    _column->set_owner(this);
  }
  else
  {
    _manager = &manager;
    _column = new thread_id_header_oracle_t(manager.database_path(), this);
    manager.add_oracle(_column);
  }
  _threading->set_thread_id_column(_column);
  // Those waiting for a load ask the new threading.
  post_ready();
}

void complete_threading_t::add_msg_ids(id_set_t ids)
{
  KS_MAIN_THREAD_ONLY();
  if(ids.empty() || !_threading)
    return;
  ++_batches;
  // Thread ids were handed out from the index: the batch may change some,
  // and only the threading tells the column's watchers. An index nobody
  // asked (made for a save) takes new messages, or goes.
  if(_answered)
    load();
  else if(_index)
    _index_behind = true;
  if(_loaded)
  {
    finish_readers();
    _threading->add_msg_ids(ids);
  }
  else
    _pending.push_back(std::move(ids));
}

void complete_threading_t::add_msg_ids_when_needed(size_t count, std::function<id_set_t()> batch,
  std::function<std::span<int32_t const>()> in_place)
{
  KS_MAIN_THREAD_ONLY();
  if(count == 0 || !_threading)
    return;
  // Only a first batch waits: anything kept or threaded before it would
  // have to be threaded after it.
  if(_loaded || _answered || _background || _deferred || !_pending.empty())
  {
    add_msg_ids(batch());
    return;
  }
  ++_batches;
  _index.reset();
  _deferred = std::move(batch);
  _deferred_in_place = std::move(in_place);
}

void complete_threading_t::take_deferred_batch()
{
  KS_MAIN_THREAD_ONLY();
  if(!_deferred)
    return;
  // Moved out first: making the batch may read what calls back here.
  std::function<id_set_t()> const batch = std::move(_deferred);
  _deferred = nullptr;
  _deferred_in_place = nullptr;
  id_set_t ids = batch();
  if(!ids.empty())
    _pending.insert(_pending.begin(), std::move(ids));
}

void complete_threading_t::load()
{
  KS_MAIN_THREAD_ONLY();
  if(_loaded || !_threading)
    return;
  if(_background)
  {
    finish_background();
    return;
  }
  vez::timer_t const timer("Constructing complete threading");
  take_deferred_batch();
  _loaded = true;
  std::vector<id_set_t> batches;
  batches.swap(_pending);
  thread_batches(batches);
  _index.reset();
  post_ready();
}

void complete_threading_t::thread_batches(std::vector<id_set_t> const& batches)
{
  _threading->set_thread_id_column(nullptr);
  for(id_set_t const& batch : batches)
    _threading->add_msg_ids(batch);
  _threading->set_thread_id_column(_column);
}

bool complete_threading_t::load_in_background(std::function<void()> ready)
{
  KS_MAIN_THREAD_ONLY();
  if(_loaded || !_threading)
    return false;
  if(!_background)
  {
    take_deferred_batch();
    size_t kept = 0;
    for(id_set_t const& batch : _pending)
      kept += batch.size();
    if(kept < threshold())
      return false;
    auto state = std::make_shared<background_t>();
    state->batches = _pending;
    state->batch_count = _pending.size();
    state->hashes.resize(_pending.size());
    state->threading = std::make_unique<ks::reference_threading_t>(*_manager);
    state->owner = this;
    _background = state;
    vez::dispatch::main_queue().async([state] {
      if(state->owner)
        state->owner->read_slice(state);
    });
  }
  _ready.push_back(std::move(ready));
  return true;
}

bool complete_threading_t::read_hashes(background_t& state, double budget_ms)
{
  auto const start = std::chrono::steady_clock::now();
  while(state.batch != state.batches.size())
  {
    id_set_t const& batch = state.batches[state.batch];
    size_t const end = std::min(batch.size(), state.offset + slice_ids);
    if(state.offset == 0 && end == batch.size())
    {
      state.hashes[state.batch] = ks::hashing_handler_t(*_manager, batch);
    }
    else
    {
      id_set_t const slice(ks::sorted_unique, std::vector<int32_t>(batch.begin() + ptrdiff_t(state.offset), batch.begin() + ptrdiff_t(end)));
      state.hashes[state.batch].append(ks::hashing_handler_t(*_manager, slice));
    }
    state.offset = end;
    if(end == batch.size())
    {
      ++state.batch;
      state.offset = 0;
    }
    if(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() >= budget_ms)
      break;
  }
  return state.batch == state.batches.size();
}

void complete_threading_t::read_slice(std::shared_ptr<background_t> const& state)
{
  if(_background != state)
    return;
  if(!read_hashes(*state, slice_budget_ms))
  {
    // The next slice after the events that came meanwhile.
    vez::dispatch::main_queue().async([state] {
      if(state->owner)
        state->owner->read_slice(state);
    });
    return;
  }
  {
    std::lock_guard const lock(state->mutex);
    state->stage = background_t::stage_t::queued;
  }
  vez::dispatch::global_queue().async([state] {
    {
      std::lock_guard const lock(state->mutex);
      // Dropped, or claimed by the main thread meanwhile.
      if(state->dropped || state->stage != background_t::stage_t::queued)
        return;
      state->stage = background_t::stage_t::building;
    }
    state->build();
    {
      std::lock_guard const lock(state->mutex);
      state->stage = background_t::stage_t::built;
    }
    state->changed.notify_all();
    vez::dispatch::main_queue().async([state] {
      if(state->owner)
        state->owner->finish_background();
    });
  });
}

void complete_threading_t::finish_background()
{
  std::shared_ptr<background_t> const state = _background;
  if(!state)
    return;
  bool here = false;
  {
    std::unique_lock lock(state->mutex);
    if(state->stage == background_t::stage_t::reading || state->stage == background_t::stage_t::queued)
    {
      // Not started: threaded here from what was read, the rest read now.
      state->stage = background_t::stage_t::building;
      here = true;
    }
    else
    {
      state->changed.wait(lock, [&] { return state->stage == background_t::stage_t::built; });
    }
  }
  if(here)
  {
    read_hashes(*state, std::numeric_limits<double>::infinity());
    state->build();
  }
  _background.reset();
  state->owner = nullptr;
  _loaded = true;
  _retired_edits += _threading->edits();
  _threading = std::move(state->threading);
  std::vector<id_set_t> later(std::make_move_iterator(_pending.begin() + ptrdiff_t(state->batch_count)), std::make_move_iterator(_pending.end()));
  _pending.clear();
  thread_batches(later);
  _index.reset();
  post_ready();
}

void complete_threading_t::drop_background()
{
  if(!_background)
    return;
  std::shared_ptr<background_t> const state = std::move(_background);
  state->owner = nullptr;
  std::unique_lock lock(state->mutex);
  state->dropped = true;
  // No worker outlives what it was building for.
  if(state->stage == background_t::stage_t::building)
    state->changed.wait(lock, [&] { return state->stage == background_t::stage_t::built; });
}

void complete_threading_t::post_ready()
{
  std::vector<std::function<void()>> ready;
  ready.swap(_ready);
  for(std::function<void()>& block : ready)
    vez::dispatch::main_queue().async(std::move(block));
}

id_set_t complete_threading_t::kept_ids()
{
  take_deferred_batch();
  id_set_t held;
  for(id_set_t const& batch : _pending)
    held.insert(ks::sorted_unique, batch.begin(), batch.end());
  return held;
}

uint64_t complete_threading_t::state() const
{
  return _batches + _retired_edits + (_threading ? _threading->edits() : 0);
}

ks::thread_index_t* complete_threading_t::index()
{
  if(_loaded || !_threading)
    return nullptr;
  if(_index && std::exchange(_index_behind, false))
  {
    id_set_t const held = kept_ids();
    id_set_t const& indexed = _index->ids();
    auto const later = indexed.empty() ? held.begin() : std::upper_bound(held.begin(), held.end(), indexed.back());
    id_set_t const added(ks::sorted_unique, std::vector<int32_t>(later, held.end()));
    bool const prefix = held.size() == indexed.size() + added.size() && std::equal(indexed.begin(), indexed.end(), held.begin());
    if(prefix && _index->extend(*_manager, added))
      ++_index_extensions;
    else
      _index.reset();
  }
  if(!_index)
  {
    _index_behind = false;
    id_set_t held = kept_ids();
    std::optional<std::vector<int32_t>> stored = read_stored_for(held);
    _index_from_disk = stored.has_value();
    if(stored)
      _index = std::make_unique<ks::thread_index_t>(std::move(held), std::move(*stored));
    else
      _index = std::make_unique<ks::thread_index_t>(*_manager, std::move(held));
  }
  return _index.get();
}

ks::thread_index_t* complete_threading_t::answering_index()
{
  ks::thread_index_t* const index = this->index();
  if(index)
    note_answered();
  return index;
}

void complete_threading_t::note_answered()
{
  if(std::exchange(_answered, true) || _loaded || _background)
    return;
  // The next batch would thread every kept message in its own add (a
  // large store's first new message after a thread id was shown, or a
  // rule read one, held the main thread for the whole load): loaded
  // between events instead, from the next turn, so that a program that
  // answers once and ends never starts it.
  vez::dispatch::main_queue().async([this, alive = std::weak_ptr<int>(_alive)] {
    if(alive.lock() && _answered && !_loaded && !_background)
      load_in_background([] { });
  });
}

void complete_threading_t::open_stored(std::string const& database_path, std::string const& saved_prefix)
{
  KS_MAIN_THREAD_ONLY();
  _stored_path = database_path + ks::stored_threads::file_name;
  _stored_saved_path = saved_prefix + ks::stored_threads::file_name;
  _stored_state = state();
  _stored_checked = false;
  _stored_sound = false;
}

std::optional<std::vector<int32_t>> complete_threading_t::read_stored()
{
  KS_MAIN_THREAD_ONLY();
  if(_loaded)
    return std::nullopt;
  return read_stored_for(kept_ids());
}

std::optional<std::vector<int32_t>> complete_threading_t::read_stored_for(id_set_t const& held)
{
  if(_stored_path.empty() || _stored_state != state() || (_stored_checked && !_stored_sound))
    return std::nullopt;
  std::optional<std::vector<int32_t>> decoded;
  bool const exists = vez::strict_io::exists(_stored_path);
  if(exists)
  {
    vez::strict_io::file_mmap_t const mapping(_stored_path);
    if(mapping.data())
      decoded = ks::stored_threads::decode(std::string_view(mapping.data(), mapping.size()), held);
  }
  if(!decoded && exists && !_stored_checked)
    std::fputs("Note: The thread ids kept with the store are out of date; they are worked out again.\n", stderr);
  _stored_checked = true;
  _stored_sound = decoded.has_value();
  return decoded;
}

void complete_threading_t::save(atomic_saving::atomic_saving_t& saving)
{
  KS_MAIN_THREAD_ONLY();
  if(_stored_saved_path.empty() || !_threading)
    return;
  uint64_t const now = state();
  if(now == _stored_state && (_stored_sound || (!_stored_checked && read_stored())))
    return;
  vez::timer_t const timer("Saving the thread ids");
  id_set_t held;
  std::vector<int32_t> threads;
  if(!_loaded)
  {
    ks::thread_index_t const* const index = this->index();
    held = index->ids();
    threads = index->thread_ids();
  }
  else
  {
    std::vector<int32_t> ids;
    _threading->foreach_message_node([&](ks::threading_node_t* node) { ids.push_back(node->msg_id); });
    std::sort(ids.begin(), ids.end());
    held = id_set_t(ks::sorted_unique, std::move(ids));
    threads.reserve(held.size());
    for(int32_t id : held)
      threads.push_back(_threading->thread_id(id));
    // After a rewrite the loaded links may not be those the next open
    // makes; a thread id not yet assigned is no answer either.
    bool const unassigned = std::find(threads.begin(), threads.end(), ks::reference_threading_t::unassigned) != threads.end();
    if(_threading->rewrites() != 0 || unassigned)
      threads = ks::thread_index_t(*_manager, held).thread_ids();
  }
  saving.add_file(_stored_saved_path, ks::stored_threads::encode(held, threads));
  saving.set_file_mode(_stored_saved_path, 0600);
  _stored_state = now;
  _stored_checked = true;
  _stored_sound = true;
}

int32_t complete_threading_t::thread_id(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(ks::thread_index_t* const index = answering_index())
    return index->thread_id(id, ks::reference_threading_t::unassigned);
  return _threading ? _threading->thread_id(id) : ks::reference_threading_t::unassigned;
}

bool complete_threading_t::contains(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(ks::thread_index_t* const index = answering_index())
    return index->contains(id);
  return _threading && _threading->contains(id);
}

id_set_t complete_threading_t::thread_of(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(ks::thread_index_t* const index = answering_index())
    return index->thread_of(id);
  id_set_t thread;
  if(_threading && _threading->contains(id))
    _threading->messages_in_thread_of(id, thread, true);
  return thread;
}

id_set_t complete_threading_t::thread_with_first(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(std::optional<id_set_t> stored = stored_thread_with_first(id))
  {
    // Handed out as the index's answers are (see add_msg_ids).
    note_answered();
    return std::move(*stored);
  }
  if(thread_id(id) != id)
    return {};
  return thread_of(id);
}

std::optional<id_set_t> complete_threading_t::stored_thread_with_first(int32_t id)
{
  // Only the opening batch, not made yet, and nothing changed since the
  // open: the file describes those ids if it describes any. Otherwise, or
  // when it does not, the index reads (and reports) the file as before.
  if(_loaded || _index || !_threading || !_deferred || !_deferred_in_place || !_pending.empty() || _stored_path.empty()
    || _stored_state != state() || (_stored_checked && !_stored_sound) || !vez::strict_io::exists(_stored_path))
    return std::nullopt;
  vez::strict_io::file_mmap_t const mapping(_stored_path);
  if(!mapping.data())
    return std::nullopt;
  std::optional<id_set_t> thread
    = ks::stored_threads::thread_with_first(std::string_view(mapping.data(), mapping.size()), _deferred_in_place(), id);
  if(thread)
  {
    // Every pair was checked as the index's reading checks them.
    _stored_checked = true;
    _stored_sound = true;
  }
  return thread;
}

ks::reference_threading_t* complete_threading_t::threading()
{
  KS_MAIN_THREAD_ONLY();
  load();
  finish_readers();
  return _threading.get();
}

void complete_threading_t::before_next_change(std::function<void()> finish)
{
  KS_MAIN_THREAD_ONLY();
  _finish_before_change.push_back(std::move(finish));
}

void complete_threading_t::finish_readers()
{
  // Taken first: a block may register again.
  std::vector<std::function<void()>> finish;
  finish.swap(_finish_before_change);
  for(std::function<void()>& block : finish)
    block();
}

void complete_threading_t::set_message_id_string(int32_t id, std::string const& text)
{
  KS_MAIN_THREAD_ONLY();
  if(!threading() || !_threading->contains(id))
  {
    std::fprintf(stderr, "Fatal: New message-id provided for unknown message: %d\n", id);
    std::abort();
  }
  _threading->set_message_id_string(id, text);
}
