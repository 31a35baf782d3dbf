#pragma once
// The scripts manager when no bundle registers a command: every filter chain
// gives its input back at once. Header only: it is used by targets that link
// the MIME framework, which the test support library does not.
#include <VezMIME/event_callback.h>

namespace ks::test {

class no_scripts_t : public event_callback_t {
public:
  int handle_event(scripts::options_t, int, std::string const&, std::string const& input, std::string& output,
    input::type, output::type, details_t&, environment_t const&, completion_t const&) const override
  {
    output = input;
    return kReady;
  }
  int handle_event(scripts::options_t, int, std::string const&, std::string const& input, std::string& output,
    input::type, output::type, details_t&, completion_t const&) const override
  {
    output = input;
    return kReady;
  }
  std::size_t number_of_asynchronous_scripts(int) const override { return 0; }
};

} // namespace ks::test
