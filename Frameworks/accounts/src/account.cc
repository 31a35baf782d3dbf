#include "account.h"

#include <network/connection.h>

#include <foundation/exit_mode.h>
#include <foundation/no_header_value.h>

namespace ks {

account_t::~account_t() = default;

std::string account_t::progress_for_message(int32_t message_id)
{
  for(auto const& [key, connection] : connections)
  {
    std::string progress = connection->progress_for_message(message_id);
    if(has_header_value(progress))
      return progress;
  }
  return "-";
}

void account_t::setup_watch_callback()
{
  if(use_nw_connection())
    return;
  watch.callback = [](connection::state_t state, void* user_data) {
    if(!exit_mode::is_exiting())
      static_cast<account_t*>(user_data)->did_change_state(state);
  };
  watch.user_data = this;
  watch.set_hostname(server_hostname);
}

void account_t::did_change_state(connection::state_t)
{
}

} // namespace ks
