#include <query/complete_threading.h>

#include <foundation/profiling_timer.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ks {

bool reference_threading_t::add_msg_ids(id_set_t const& ids)
{
  vez::timer_t const timer("Performing threading");
  _ids.insert(ids.begin(), ids.end());
  return false;
}

bool reference_threading_t::remove_msg_ids(id_set_t const& ids)
{
  std::vector<int32_t> kept;
  kept.reserve(_ids.size());
  std::set_difference(_ids.begin(), _ids.end(), ids.begin(), ids.end(), std::back_inserter(kept));
  _ids.replace(std::move(kept));
  return false;
}

void reference_threading_t::set_message_id_string(int32_t, std::string const&)
{
  // Links follow from the Message-ID hashes once the reference threading
  // keeps them; the id set does not change.
}

} // namespace ks

void complete_threading_t::init(oracle_manager_t& manager)
{
  _initialised = true;
  _threading = std::make_unique<ks::reference_threading_t>(manager);
}

void complete_threading_t::load()
{
  if(_loaded)
    return;
  vez::timer_t const timer("Constructing complete threading");
  _loaded = true;
}

void complete_threading_t::set_message_id_string(int32_t id, std::string const& text)
{
  if(!_threading || !_threading->contains(id))
  {
    std::fprintf(stderr, "Fatal: New message-id provided for unknown message: %d\n", id);
    std::abort();
  }
  _threading->set_message_id_string(id, text);
}
