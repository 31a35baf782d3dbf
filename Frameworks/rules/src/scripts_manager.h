#pragma once
// The scripts manager: the one object through which bundle scripts run that
// no menu command started.
//
// Event scripts. The Dock counters and the sounds register small
// definitions (`add_script`): the events that trigger them, an optional
// "select" query choosing the messages they care about, and actions. When
// an event happens for a set of messages ("account.synchronized" from the
// controller when an account has synchronised, "selection.added" from a
// script's own select query), each matching script performs its actions on
// the selected messages. A "select" that does not compile is reported and
// the script keeps going without it (its actions then apply to every
// message of the event); it never ends the process.
//
// Filter chains. As the generators' `event_callback_t`, the manager runs the
// chain of filter commands "eventFilters.plist" names for an event, each on
// the previous one's output, always asynchronously, and keeps the results
// in a process-wide cache keyed by a hash of the input, the filters'
// environments and their scripts, so the same request later is answered at
// once. Every chain completes: a filter that fails, prints nothing, exits
// with 200, discards its output or is still running after the runner's
// time limit (then ended) fails the chain, and a final result equal
// to the missing-value marker is recorded as a failure. Waiting callbacks
// are always called on a later turn of the main queue, never inside
// `handle_event`. The cache is bounded: a result above `cache_entry_limit`
// is delivered but not kept, and the whole cache is emptied when its texts
// pass `cache_total_limit` bytes or `cache_count_limit` entries, or when
// the installed bundles change.
//
// Script filters (a command whose script starts with "#!/javascript_runner ")
// run in the interface's hidden script runner (`javascript::set_runner`);
// without one they fail.
//
// Main thread only; only the children and the writing of their input run
// elsewhere.
#include <controller/neighbour_services.h>

#include <VezMIME/event_callback.h>
#include <foundation/flat_set.h>
#include <foundation/plist.h>
#include <foundation/uuid.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace scripts {

inline constexpr size_t cache_entry_limit = 0x100000;
inline constexpr size_t cache_total_limit = 0x500000;
inline constexpr size_t cache_count_limit = 1000;

class manager_implementation_t;

class manager_t : public ks::scripts_service_t {
public:
  manager_t();
  ~manager_t() override;

  // Keeps the controller and the store and reads the event-filter table
  // (the shipped "eventFilters.plist", then the support folder's entries
  // per event). The folder is not used.
  void init(ks::controller_t* controller, std::shared_ptr<database_t> const& database, std::string const& folder) override;

  // Registers an event script; its UUID, or the null UUID when nothing was
  // registered (no "events", "disabled", a UUID registered before).
  vez::uuid_t add_script(plist::any_t const& script);
  void remove_script(vez::uuid_t const& uuid);

  // Raises an event for the messages: every script of the event, or only
  // the one with `uuid` when it is not null.
  void old_handle_event(id_set_t const& ids, std::string const& event, vez::uuid_t const& uuid) const;
  void old_handle_event(ks::flat_set<int32_t> const& ids, std::string const& event) override;

  // Filter chains (see above).
  int handle_event(options_t options, int part_id, std::string const& event, std::string const& input, std::string& output,
    input::type input_type, output::type output_type, details_t& details, environment_t const& environment,
    completion_t const& completion) const override;
  int handle_event(options_t options, int part_id, std::string const& event, std::string const& input, std::string& output,
    input::type input_type, output::type output_type, details_t& details, completion_t const& completion) const override;
  std::size_t number_of_asynchronous_scripts(int part_id) const override { return 0; }

  plist::dictionary_t const& event_filters() const { return _event_filters; }

private:
  std::shared_ptr<database_t> _database;
  ks::controller_t* _controller = nullptr;
  std::shared_ptr<manager_implementation_t> _implementation;
  plist::dictionary_t _event_filters;
};

// Empties the filter-result cache (chains still running still call back).
void clear_event_cache();
// The texts the cache holds and their bytes; for tests and benchmarks.
size_t cached_result_count();
size_t cached_result_bytes();

// The built-in filter that turns an HTML document into a fragment that can
// be embedded (no doctype, head or html element; a body with attributes
// becomes a div).
std::string html_fragment(std::string const& document);

} // namespace scripts

namespace javascript {

// Runs one script filter: the script file, the filter argument and the
// input (a text, or a dictionary {"env": {"CODE_LANGUAGE": ...}, "input": ...}).
// The runner loads the script file and nothing else; the completion is
// called on the main thread.
using runner_t = std::function<void(std::string const& identifier, std::string const& script_path,
  std::string const& argument, plist::any_t const& input, std::function<void(bool success, std::string const& text)> completion)>;
// Installed by the interface; returns the previous runner.
runner_t set_runner(runner_t runner);

} // namespace javascript

namespace rules {

// Makes the controller's scripts manager a `scripts::manager_t`.
void install_scripts_manager();

} // namespace rules
