#include "oracle_coalescion.h"
#include "header_oracle.h"

#include <algorithm>
#include <cstdlib>

void oracle_coalescion_t::note_changed_oracle(header_oracle_t* oracle)
{
  if(std::find(_changed_oracles.begin(), _changed_oracles.end(), oracle) == _changed_oracles.end())
    _changed_oracles.push_back(oracle);
}

void oracle_coalescion_t::commit()
{
  if(depth == 0)
    std::abort();
  if(depth > 1)
    return;

  std::vector<header_oracle_t*> oracles;
  oracles.swap(_changed_oracles);
  // Every column moves its ids aside before any observer runs, so ids that
  // observers change go into the next pass instead of this one.
  for(header_oracle_t* oracle : oracles)
    oracle->swap_pending_ids();
  for(header_oracle_t* oracle : oracles)
    oracle->perform_coalesced_callbacks();
}
