#pragma once
// The status text of one account setup discovery (wizard_state.h), as the
// setup view shows it under the address: what was found, the method that
// runs and the search log. Main thread.
#include <string>

namespace ks::wizard {

class state_t;

// How the interface should draw the text: the system's monospaced font at
// its default size and the secondary label colour.
enum class text_style_t { monospaced_secondary };

struct status_text_t {
  std::string text;
  text_style_t style = text_style_t::monospaced_secondary;
};

// With both servers found only the result, unless the current input event
// holds the Option key (<platform/input_event.h>).
status_text_t CurrentWizardStatus(state_t const& state);

} // namespace ks::wizard
