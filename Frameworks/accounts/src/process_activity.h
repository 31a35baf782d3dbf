#pragma once
// The process activities that keep the system from throttling the process
// while an account holds a server connection. This platform has no such
// throttling, so an activity has no effect here: only the table of tokens is
// kept, so that an end without a begin is still reported.
namespace ks::process_activity {

// Begins an activity (reason "Server connection") remembered under the token.
void begin(void const* token);
// Ends the activity of the token; a "Warning: " line when there is none.
void end(void const* token);
// Whether an activity is remembered under the token.
bool is_active(void const* token);

} // namespace ks::process_activity
