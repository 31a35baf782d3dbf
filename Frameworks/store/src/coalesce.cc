/*
 * Ties a batch of store changes to the lifetime of a local object: the constructor opens a
 * coalescer if the manager has none alive, and the destructor runs the end-of-scope step and then
 * ends the coalescer this scope opened.
 */
#include "coalesce.h"
#include "oracle_manager.h"

#include <platform/main_thread.h>
#include <foundation/user_defaults.h>

#include <cstdio>

namespace database {
namespace {

bool debug_new_messages()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugNewMessageCrash");
  return enabled;
}

} // namespace

unsigned level = 0;

coalesce_t::coalesce_t(coalescing_host_t& database, char const* name, coalescing::coalescing_type_t type)
  : _database(database), _name(name ? name : "")
{
  KS_MAIN_THREAD_ONLY();
  if(debug_new_messages())
  {
    std::fprintf(stderr, "%*sEnable coalescing (%s)\n", int(level), "", _name.c_str());
    ++level;
  }
  oracle_manager_t& manager = _database.get_oracle_manager();
  if(manager.coalescer.expired())
  {
    _coalescer = query::create_coalescer(&manager, name);
    _coalescer->type = type;
  }
}

coalesce_t::~coalesce_t()
{
  if(debug_new_messages())
  {
    --level;
    std::fprintf(stderr, "%*sDisable coalescing (%s)\n", int(level), "", _name.c_str());
    std::fputs(" Calling did_complete_coalescing()\n", stderr);
  }
  // Runs before the coalescer is ended, so that changes made by this step still belong to the open
  // batch.
  _database.did_complete_coalescing();
  if(_coalescer)
  {
    // The scope's own reference must still be held here, because destroy_coalescer aborts when no
    // coalescer is alive.
    query::destroy_coalescer(&_database.get_oracle_manager());
    _coalescer.reset();
  }
}

} // namespace database
