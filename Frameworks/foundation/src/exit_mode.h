#pragma once
// Whether the application is on its way out. Work that would only pay off
// later (a delayed release, a timer that tidies up) is skipped once the
// application shell has said so: nothing would be there to see it.
//
// Any thread may ask; the flag is only ever raised by the shell, once.
namespace exit_mode {

bool is_exiting();

// Raised by the application shell when it starts to quit; tests lower it again.
void set_exiting(bool exiting);

} // namespace exit_mode
