/*
 * Ties the `changed` flag to the callback: setting the flag notifies at once, and a first callback
 * set later catches up.
 */
#include "changes.h"

void changes_t::set_changes_callback_info(changes_callback_info_t const& info)
{
  bool const report = !callback_info.callback && info.callback && changed;
  callback_info = info;
  if(report)
    info.callback(this, info.user_data);
}

void changes_t::report_change()
{
  if(changes_suppressed != 0 || changed)
    return;
  changed = true;
  if(callback_info.callback)
    callback_info.callback(this, callback_info.user_data);
}
