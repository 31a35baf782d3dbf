#pragma once
// How generators run bundle commands: an event names a chain of filters that
// the user's bundles register; the scripts manager implements this interface
// and the controller hands it to every generator. A body part keeps the one
// its HTML generation uses (`body_part_t::event_callback`).
#include <foundation/command_types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace scripts {

enum options_t : unsigned {
  kNone = 0,
  kAsynchronousAllowed = 1,
};

} // namespace scripts


class event_callback_t {
public:
  using details_t = std::map<std::string, std::string>;
  using environment_t = std::map<std::string, std::string>;
  using completion_t = std::function<void(bool success, std::string const& output)>;

  // What `handle_event` answers.
  enum result_t : int {
    kFailed = 0,  // `details` say why
    kReady = 1,   // `output` holds the result (from the cache, or the input when no command is registered)
    kRunning = 2, // `completion` is called on the main thread when the chain ends
  };

  virtual ~event_callback_t() = default;

  // Runs the commands registered for `event` as a filter chain over `input`.
  // `environment` reaches every command; `part_id` only shows in debug output.
  virtual int handle_event(scripts::options_t options, int part_id, std::string const& event,
    std::string const& input, std::string& output, input::type input_type, output::type output_type,
    details_t& details, environment_t const& environment, completion_t const& completion) const = 0;
  // The same with an empty environment.
  virtual int handle_event(scripts::options_t options, int part_id, std::string const& event,
    std::string const& input, std::string& output, input::type input_type, output::type output_type,
    details_t& details, completion_t const& completion) const = 0;

  // Scripts still working for the part.
  virtual std::size_t number_of_asynchronous_scripts(int part_id) const = 0;
};
