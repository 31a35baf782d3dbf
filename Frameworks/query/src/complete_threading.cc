#include "complete_threading.h"

#include "thread_id_header_oracle.h"

#include <platform/main_thread.h>
#include <store/oracle_manager.h>

#include <foundation/profiling_timer.h>

#include <cstdio>
#include <cstdlib>

complete_threading_t::~complete_threading_t()
{
  // The column outlives us in the oracle manager.
  if(_column)
    _column->set_owner(nullptr);
}

void complete_threading_t::init(oracle_manager_t& manager)
{
  KS_MAIN_THREAD_ONLY();
  _initialised = true;
  _loaded = false;
  _pending.clear();
  _index.reset();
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
}

void complete_threading_t::add_msg_ids(id_set_t ids)
{
  KS_MAIN_THREAD_ONLY();
  if(ids.empty() || !_threading)
    return;
  // Thread ids were handed out from the index: the batch may change some,
  // and only the threading tells the column's watchers.
  if(_index)
    load();
  if(_loaded)
    _threading->add_msg_ids(ids);
  else
    _pending.push_back(std::move(ids));
}

void complete_threading_t::load()
{
  KS_MAIN_THREAD_ONLY();
  if(_loaded || !_threading)
    return;
  vez::timer_t const timer("Constructing complete threading");
  _loaded = true;
  std::vector<id_set_t> batches;
  batches.swap(_pending);
  _threading->set_thread_id_column(nullptr);
  for(id_set_t const& batch : batches)
    _threading->add_msg_ids(batch);
  _threading->set_thread_id_column(_column);
  _index.reset();
}

ks::thread_index_t* complete_threading_t::index()
{
  if(_loaded || !_threading)
    return nullptr;
  if(!_index)
  {
    id_set_t held;
    for(id_set_t const& batch : _pending)
      held.insert(ks::sorted_unique, batch.begin(), batch.end());
    _index = std::make_unique<ks::thread_index_t>(*_manager, std::move(held));
  }
  return _index.get();
}

int32_t complete_threading_t::thread_id(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(ks::thread_index_t* const index = this->index())
    return index->thread_id(id, ks::reference_threading_t::unassigned);
  return _threading ? _threading->thread_id(id) : ks::reference_threading_t::unassigned;
}

bool complete_threading_t::contains(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(ks::thread_index_t* const index = this->index())
    return index->contains(id);
  return _threading && _threading->contains(id);
}

id_set_t complete_threading_t::thread_of(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(ks::thread_index_t* const index = this->index())
    return index->thread_of(id);
  id_set_t thread;
  if(_threading && _threading->contains(id))
    _threading->messages_in_thread_of(id, thread, true);
  return thread;
}

ks::reference_threading_t* complete_threading_t::threading()
{
  KS_MAIN_THREAD_ONLY();
  load();
  return _threading.get();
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
