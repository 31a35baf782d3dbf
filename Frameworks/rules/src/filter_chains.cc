// Filter chains for the generators (scripts_manager.h).
#include "scripts_manager.h"

#include <bundles/bundle_command.h>
#include <bundles/command_runner.h>
#include <bundles/index.h>

#include <VezMIME/cityhash.h>
#include <foundation/application.h>
#include <foundation/format_string.h>
#include <foundation/no_header_value.h>
#include <foundation/process_environment.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace javascript {
// Defined at the end of the file and declared here because run_javascript calls it earlier.
runner_t& runner();
}

namespace scripts {

namespace {

// execute_filters starts no child for the command with this UUID; it calls html_fragment in the
// program instead.
char const* const fragment_filter = "5A46DAE9-65C6-466C-94DE-A2CD9F662E48";
// When a filter's UUID comes from this user default and equals embedding_old, handle_event uses
// embedding_new in its place. A UUID written directly in the filter entry is not replaced.
char const* const embedding_default = "KsBundleCommandForEmbeddingMethod";
char const* const embedding_old = "9846E526-1B45-42E8-8E75-F2B47AB5FF76";
char const* const embedding_new = "D854B95F-FF5B-4193-B5AA-8E0DF1CF9F43";

// Commands that take canonical text and give HTML, whatever they declare.
bool is_canonical_to_html(std::string const& uuid)
{
  // The comparison is by exact text, so these literals must be spelled the way vez::to_s writes a
  // UUID.
  return uuid == "E4464365-9FE3-487C-8B39-D3B0F632F1D8" || uuid == "A5574670-971A-47B4-86F8-A2901F252613"
    || uuid == "A23ECCED-ACB7-41A0-9FC3-6FC439BC817D" || uuid == "3A44100D-E3C7-4B5D-A768-F3145D7B29B3";
}

// Wall-clock time, so a clock change during a run distorts the difference. The values go into log
// lines and decide nothing.
int64_t now_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Seconds since start with six decimals, though the clock counts milliseconds: 1234 ms gives
// "1.234000".
std::string time_value(int64_t start)
{
  return text::format("%f", double(now_ms() - start) / 1000);
}

bool debug_commands()
{
  return vez::defaults::get_bool("KsDebugCommands");
}

// One filter of a chain. The texts are held by shared pointers so that a filter's input can be its
// predecessor's output itself, without a copy, and so that a runner delegate can keep the input
// while its child runs.
struct run_data_t {
  bundle_command_t definition;
  std::map<std::string, std::string> environment;
  std::vector<std::string> paths;
  std::shared_ptr<std::string> input = std::make_shared<std::string>();
  std::shared_ptr<std::string> output = std::make_shared<std::string>();
  std::shared_ptr<std::string> error = std::make_shared<std::string>();
};

using chain_t = std::shared_ptr<std::vector<run_data_t>>;
using chain_continuation_t = std::function<void(bool success, size_t index)>;
using waiting_t = std::function<void(bool success, std::string const& text)>;

// The process-wide cache; the main thread only.
struct cache_t {
  std::map<uint64_t, std::string> results; // the marker while the chain runs
  // Says whether the text in results is an error text. An entry is added and erased together with
  // the one in results.
  std::map<uint64_t, bool> failed;
  // Callbacks of the requests that arrived while the chain of this key was running, the starting
  // request's first.
  std::map<uint64_t, std::vector<waiting_t>> waiting;
  // Total size of the finished texts in results. Markers of running chains are not counted.
  size_t bytes = 0;
};

cache_t& cache()
{
  static cache_t the_cache;
  return the_cache;
}

// Set while handle_event is on the stack, where a nested call aborts the program. Completions
// therefore go through the main queue instead of being called directly.
bool in_handle_event = false;

// The runner delegate of one command filter.
class filter_delegate_t : public command::delegate_t, public std::enable_shared_from_this<filter_delegate_t> {
public:
  using continuation_t = std::function<void(bool success, std::string const& text)>;
  filter_delegate_t(std::shared_ptr<std::string> input, continuation_t continuation) :
    _input(std::move(input)), _continuation(std::move(continuation)), _start(now_ms())
  {
  }

  ng::ranges_t write_unit_to_fd(int fd, input::type unit, input::type, input_format::type format,
    scope::selector_t const&, process::environment_t&, bool*) override
  {
    // Only text input can be served. Otherwise the descriptor is closed here, because write_input,
    // which would take it over, is not reached.
    if(format != input_format::text)
    {
      ::close(fd);
      std::fprintf(stderr, "*** write unit to fd: unhandled unit/format: %d/%d\n", int(unit), int(format));
      return { };
    }
    command::write_input(fd, *_input);
    return { };
  }
  void accept_result(std::string const& output, output::type, output_format::type, output_caret::type,
    ng::ranges_t const&, process::environment_t const&) override
  {
    if(debug_commands())
      std::fprintf(stderr, " Time elapsed: %s\n", time_value(_start).c_str());
    // Empty output is passed on as a success too; the continuation made in execute_filters turns
    // it into a failure.
    finish(true, output);
  }
  void show_document(std::string const& text) override { std::fprintf(stderr, "Warning: Unexpected show_document: %s\n", text.c_str()); }
  void show_tool_tip(std::string const& text) override { std::fprintf(stderr, "Warning: Unexpected show_tool_tip: %s\n", text.c_str()); }
  // The child's error text becomes the result of the failed filter. Its standard output is
  // dropped, apart from the log line under KsDebugCommands.
  void show_error(bundle_command_t const& definition, int code, std::string const& output, std::string const& error) override
  {
    std::fprintf(stderr, "Warning: Failed to run command (%d, %s, %s):\n Script: %s\n", code, definition.name.c_str(),
      error.c_str(), definition.command.c_str());
    if(debug_commands() && !output.empty())
      std::fprintf(stderr, " Result: %s\n", output.c_str());
    finish(false, error);
  }
  // A run that delivered nothing (discarded output, exit code 200) still
  // ends its chain: as a failure with nothing to show.
  void done() override { finish(false, std::string()); }

private:
  void finish(bool success, std::string const& text)
  {
    if(!_continuation)
      return;
    // The first of accept_result, show_error and done decides the outcome; a done that follows
    // finds no continuation and does nothing. The member is emptied before the call, so a second
    // report arriving during the call is ignored as well, and it is set to null explicitly because
    // a moved-from std::function has no specified state.
    auto continuation = std::move(_continuation);
    _continuation = nullptr;
    continuation(success, text);
  }

  std::shared_ptr<std::string> _input;
  continuation_t _continuation;
  int64_t _start;
};

// Needed ahead of its definition because run_javascript and execute_filters call each other.
void execute_filters(chain_t const& chain, size_t index, chain_continuation_t const& continuation);

// Ends the chain at this filter: the text is stored first, since the final continuation reads the
// error of the element whose index it gets, and no later filter is started.
void fail_element(chain_t const& chain, size_t index, std::string const& text, chain_continuation_t const& continuation)
{
  *(*chain)[index].error = text;
  continuation(false, index);
}

// Runs a filter through the installed JavaScript runner instead of a child process, then continues
// the chain from the runner's callback.
void run_javascript(chain_t const& chain, size_t index, chain_continuation_t const& continuation)
{
  run_data_t& element = (*chain)[index];
  // Splitting at the quotes puts the quoted parts at odd positions: #!/javascript_runner "a.js"
  // "x" gives a.js as piece 1 and x as piece 3. There is no escape for a quote inside a part.
  std::vector<std::string> const pieces = text::split(element.definition.command, "\"");
  if(pieces.size() < 2)
  {
    fail_element(chain, index, "Warning: Cannot parse argument to javascript_runner", continuation);
    return;
  }
  // Variables are expanded in the script part only; the argument is passed as written.
  std::string const script = format_string::expand(pieces[1], element.environment);
  std::string const argument = pieces.size() >= 4 ? pieces[3] : std::string();
  std::string const language = element.environment.contains("CODE_LANGUAGE") ? element.environment.at("CODE_LANGUAGE") : std::string();
  std::string const identifier = vez::to_s(element.definition.uuid);
  plist::any_t input = *element.input;
  // The script normally gets the plain text. With a CODE_LANGUAGE such as "python" it gets a
  // dictionary holding the language under "env" and the text under "input", except for "mermaid",
  // "diagram" and the new embedding command.
  if(!language.empty() && language != "mermaid" && language != "diagram" && identifier != embedding_new)
    input = plist::dictionary_t{ { "env", plist::dictionary_t{ { "CODE_LANGUAGE", language } } }, { "input", *element.input } };
  javascript::runner_t const& runner = javascript::runner();
  // The slot stays empty until set_runner fills it, and calling an empty std::function would
  // throw.
  if(!runner)
  {
    fail_element(chain, index, "Warning: JavaScript execution unexpectedly failed", continuation);
    return;
  }
  // The callback holds the chain itself, which keeps the elements alive until the runner answers.
  // Unlike the output of a child process, an empty text is accepted here as a success.
  runner(identifier, script, argument, input, [chain, index, continuation](bool success, std::string const& text) {
    if(success)
    {
      *(*chain)[index].output = text;
      execute_filters(chain, index + 1, continuation);
    }
    else
    {
      // The missing-value marker is no message to show, so a general text replaces it.
      fail_element(chain, index, is_no_header_value(text) ? "Warning: JavaScript execution unexpectedly failed" : text,
        continuation);
    }
  });
}

// Runs the filter at index and returns; whatever ends that filter calls this again with index + 1.
// The continuation gets the index of the element whose output or error is the chain's result.
void execute_filters(chain_t const& chain, size_t index, chain_continuation_t const& continuation)
{
  // The chain must not be empty, or size() - 1 would wrap around. handle_event answers an empty
  // chain before coming here.
  if(index == chain->size())
  {
    continuation(true, chain->size() - 1);
    return;
  }
  run_data_t& element = (*chain)[index];
  // Must happen before any branch below reads the input. The first element's input is filled by
  // handle_event.
  if(index > 0)
    element.input = (*chain)[index - 1].output;

  // The command text is tested before the UUID, so a command with this first line goes to the
  // JavaScript runner whatever its UUID is.
  if(element.definition.command.starts_with("#!/javascript_runner "))
  {
    run_javascript(chain, index, continuation);
    return;
  }
  if(vez::to_s(element.definition.uuid) == fragment_filter)
  {
    // Queued rather than done at once, so the rest of the chain runs from the main loop and not
    // inside the current call.
    vez::dispatch::main_queue().async([chain, index, continuation] {
      *(*chain)[index].output = html_fragment(*(*chain)[index].input);
      execute_filters(chain, index + 1, continuation);
    });
    return;
  }
  auto const delegate = std::make_shared<filter_delegate_t>(element.input,
    [chain, index, continuation](bool success, std::string const& text) {
      // Looked up again through the chain, because the reference in the enclosing function is gone
      // by the time the child answers.
      run_data_t& element = (*chain)[index];
      // A child that exits well but prints nothing has failed as a filter: the next one would have
      // nothing to work on.
      if(success && !text.empty())
      {
        *element.output = text;
        execute_filters(chain, index + 1, continuation);
        return;
      }
      std::string error = "Bundle command: " + element.definition.name + "\nUUID: " + vez::to_s(element.definition.uuid)
        + "\nPath: " + text::join(element.paths, "\n ") + "\n" + text;
      // Covers both a success without output and a failure that left no error text, such as a run
      // that ended through done alone.
      if(text.empty())
        error += "Error: Output unexpectedly empty\n";
      fail_element(chain, index, error, continuation);
    });
  auto const runner = command::runner_t::create(element.definition, element.environment, no_header_value, delegate);
  // A filter that never finishes would leave its chain, and whoever waits
  // on it, unanswered for good.
  if(runner->launch(false))
    runner->end_after(command::default_wait_limit);
}

uint64_t hash(std::string const& text)
{
  return CityHash64(text.data(), text.size());
}

// Drops all finished results at once when either limit is exceeded, not just the oldest; a cache
// exactly at a limit is kept. Markers of running chains count towards the number of items.
void trim_cache(cache_t& the_cache, bool debug)
{
  if(the_cache.bytes <= cache_total_limit && the_cache.results.size() <= cache_count_limit)
    return;
  if(debug)
    std::fprintf(stderr, " Clearing cache (#items: %zu, output size: %zu)\n", the_cache.results.size(), the_cache.bytes);
  clear_event_cache();
}

} // namespace

void clear_event_cache()
{
  cache_t& the_cache = cache();
  // Chains still running keep their marker, so their waiting callbacks are
  // still called and nobody starts the same chain twice.
  for(auto entry = the_cache.results.begin(); entry != the_cache.results.end();)
  {
    if(is_no_header_value(entry->second))
    {
      ++entry;
      continue;
    }
    the_cache.failed.erase(entry->first);
    entry = the_cache.results.erase(entry);
  }
  // What is left are markers, and their size was never added.
  the_cache.bytes = 0;
}

// Counts finished chains, failed ones included, and leaves out those still running.
size_t cached_result_count()
{
  size_t count = 0;
  for(auto const& [key, text] : cache().results)
    count += is_no_header_value(text) ? 0 : 1;
  return count;
}

size_t cached_result_bytes()
{
  return cache().bytes;
}

// The same request without extra variables for the commands.
int manager_t::handle_event(options_t options, int part_id, std::string const& event, std::string const& input,
  std::string& output, input::type input_type, output::type output_type, details_t& details, completion_t const& completion) const
{
  return handle_event(options, part_id, event, input, output, input_type, output_type, details, environment_t(), completion);
}

// Builds the filter chain of the event and answers from the cache or starts it. kReady means
// output holds the result, and kFailed that details tell why; the completion is not called for
// either. With kRunning the completion gets the result later, from the main queue.
int manager_t::handle_event(options_t options, int part_id, std::string const& event, std::string const& input,
  std::string& output, input::type input_type, output::type output_type, details_t& details, environment_t const& variables,
  completion_t const& completion) const
{
  if(in_handle_event)
  {
    std::fprintf(stderr, "Fatal: Unexpected recursion\n");
    std::abort();
  }
  // Refused before the recursion flag is set and before a chain is built; output is left
  // untouched.
  if(event == "canonical_to_html_alternative.markdown")
  {
    std::fprintf(stderr, "Warning: No filter chain for the event %s\n", event.c_str());
    details["description"] = text::format("Bundle command failed (event: %s)", event.c_str());
    details["#priority"] = "medium";
    return kFailed;
  }
  in_handle_event = true;
  // Clears the flag on every way out, the early returns and exceptions included.
  struct guard_t {
    ~guard_t() { in_handle_event = false; }
  } const guard;

  int64_t const start = now_ms();
  bool const debug = debug_commands();

  // The chain of the event, checked to lead from the input type to the output.
  auto const chain = std::make_shared<std::vector<run_data_t>>();
  // These two follow the type of the text through the chain. Canonical input starts as
  // canonical/discard, and a filter giving HTML turns the pair into html/html. HTML input counts
  // as HTML output from the start, so an HTML request with no filters can succeed.
  input::type current_input = input_type;
  output::type current_output = input_type == input::html ? output::html : output::discard;
  plist::dictionary_t const* const entry = plist::get_dictionary(_event_filters, event);
  plist::array_t const* const filters = entry ? plist::get_array(*entry, "filters") : nullptr;
  for(plist::any_t const& value : filters ? *filters : plist::array_t())
  {
    auto const* const filter = std::get_if<plist::dictionary_t>(&value);
    if(!filter)
      continue;
    std::string uuid, defaults_name;
    // A filter names its command directly or names a user default that holds the UUID. With
    // neither, or with the default unset, the filter is left out.
    if(!plist::get_key_path(*filter, "uuid", uuid))
    {
      if(!plist::get_key_path(*filter, "defaultsVariableUUID", defaults_name))
        continue;
      std::optional<std::string> const from_defaults = vez::defaults::get_string(defaults_name);
      if(!from_defaults)
        continue;
      uuid = *from_defaults;
    }
    std::string enabled_name;
    // A filter with such a switch is left out while the switch is off; one without it is always
    // used.
    if(plist::get_key_path(*filter, "defaultsVariableEnabled", enabled_name) && !vez::defaults::get_bool(enabled_name))
      continue;
    bundles::item_ptr item;
    if(defaults_name == embedding_default && uuid == embedding_old)
      uuid = embedding_new;
    item = bundles::lookup(vez::uuid_t(uuid));
    // A command that is not installed is skipped and the chain goes on without it. If its
    // conversion was needed, the type checks below notice.
    if(!item)
    {
      std::fprintf(stderr, "Warning: Unable to locate command with UUID '%s'\n", uuid.c_str());
      continue;
    }
    run_data_t element;
    element.definition = parse_command(item->plist());
    element.paths = item->paths();
    // Must come before the type check, which relies on these two fields.
    if(is_canonical_to_html(vez::to_s(element.definition.uuid)))
    {
      element.definition.input = input::canonical;
      element.definition.output = output::html;
    }
    if(element.definition.input != current_input)
    {
      std::fprintf(stderr, "Warning: Input type mismatch (%s, %s, %s).\n", uuid.c_str(), input::name(element.definition.input),
        input::name(current_input));
    }
    else
    {
      // Later assignments win: the bundle's variables come first, then the shared support path,
      // then the caller's variables, which can replace either.
      element.environment = item->bundle_variables(vez::rw_environment());
      element.environment["KS_SHARED_SUPPORT"] = vez::application_t::path("Contents/SharedSupport");
      for(auto const& [name, value] : variables)
        element.environment[name] = value;
      // The output type of this filter is the input type the next one must declare.
      if(element.definition.output == output::canonical)
      {
        current_input = input::canonical;
        current_output = output::canonical;
      }
      else if(element.definition.output == output::html)
      {
        current_input = input::html;
        current_output = output::html;
      }
      else
      {
        std::fprintf(stderr, "Warning: Cannot handle output type (%s).\n", uuid.c_str());
      }
    }
    chain->push_back(std::move(element));
  }

  // The option changes nothing but this warning and the debug line; the chain runs asynchronously
  // either way.
  if(!(options & kAsynchronousAllowed))
    std::fprintf(stderr, "Warning: Asked to do synchronous script (%s). Forcing it to be asynchronous.\n", event.c_str());
  if(debug)
  {
    std::fprintf(stderr, "Triggered event %s with %zu bundle commands (part: %d, input size: %zu, opts: %s)\n", event.c_str(),
      chain->size(), part_id, input.size(), (options & kAsynchronousAllowed) ? "kAsynchronousAllowed" : "kNone");
  }

  // The cache key is made from the input and, for each filter, its environment and its command
  // text. The event name and part id are left out, so two events with the same chain and input
  // share one result.
  std::vector<uint64_t> parts{ hash(input) };
  for(run_data_t const& element : *chain)
  {
    std::string joined;
    for(auto const& [name, value] : element.environment)
      joined += name + value;
    parts.push_back(hash(joined));
    parts.push_back(hash(element.definition.command));
  }
  // A chain of two filters gives five hashes, one for the input and two per filter, so 40 bytes
  // are hashed here.
  uint64_t const key = CityHash64(reinterpret_cast<char const*>(parts.data()), parts.size() * sizeof(uint64_t));

  // Filled in before the outcome is known, so it is also present after kReady and kRunning; the
  // return value tells whether anything failed.
  details["description"] = text::format("Bundle command failed (event: %s)", event.c_str());
  // Checked before the cache and before anything is started, so a chain that ends in the wrong
  // type is never run.
  if(output_type != current_output)
  {
    std::string const explanation = text::format("Unable to reach output format type (%s != %s).\n", output::name(current_output),
      output::name(output_type));
    std::fprintf(stderr, "Warning: %s", explanation.c_str());
    details["#priority"] = "medium";
    details["explanation"] = explanation;
    return kFailed;
  }
  details["#priority"] = "info";
  // Without filters the types already agree, as for HTML asked for as HTML, and the input is the
  // answer.
  if(chain->empty())
  {
    output = input;
    return kReady;
  }

  cache_t& the_cache = cache();
  auto const cached = the_cache.results.find(key);
  if(cached != the_cache.results.end())
  {
    // The same chain is already running for an earlier request. This one joins its waiting list,
    // so the commands run once and all callers get the same text.
    if(is_no_header_value(cached->second))
    {
      output = no_header_value;
      details["status"] = "Waiting for result";
      if(debug)
        std::fprintf(stderr, " Still waiting for asynchronous result\n");
      the_cache.waiting[key].push_back(completion);
      return kRunning;
    }
    output = cached->second;
    details["status"] = "Cache";
    // Failures are cached like results: the same request is not run again until the cache is
    // cleared, and output holds the stored error text.
    if(the_cache.failed[key])
    {
      if(debug)
        std::fprintf(stderr, " Cached failure found (time: %s, output size: %zu)\n", time_value(start).c_str(), output.size());
      details["error output"] = output;
      details["#priority"] = "low";
      return kFailed;
    }
    if(debug)
      std::fprintf(stderr, " Cached result found (time: %s, output size: %zu)\n", time_value(start).c_str(), output.size());
    return kReady;
  }

  the_cache.waiting[key].push_back(completion);
  details["status"] = "Running command";
  *chain->front().input = input;
  // The marker and the waiting callback must be in place before the chain starts, because a chain
  // can end inside execute_filters, for example when no JavaScript runner is set. Set afterwards,
  // the marker would overwrite the finished result and the key would count as running for good.
  the_cache.results[key] = no_header_value;
  the_cache.failed[key] = false;
  // Called once the chain has ended. On success index is the last filter and its output is the
  // result; otherwise it is the filter that failed, and its error is taken.
  execute_filters(chain, 0, [chain, key, start, debug](bool success, size_t index) {
    std::string text = success ? *(*chain)[index].output : *(*chain)[index].error;
    // The marker stands for a running chain: a chain that ends in it failed.
    if(success && is_no_header_value(text))
    {
      success = false;
      text = "Error: The filter chain produced no usable result\n";
    }
    if(debug)
      std::fprintf(stderr, " Async final result (time: %s, valid: %d, output size: %zu)\n", time_value(start).c_str(),
        success ? 1 : 0, text.size());
    cache_t& the_cache = cache();
    // A text above the entry limit is still delivered to those waiting but not kept. Its marker
    // has to go, or later requests would wait for a chain that has already ended.
    if(text.size() <= cache_entry_limit)
    {
      the_cache.results[key] = text;
      the_cache.failed[key] = !success;
      the_cache.bytes += text.size();
    }
    else
    {
      the_cache.results.erase(key);
      the_cache.failed.erase(key);
    }
    // The list is taken out before the callbacks run, so a callback asking for the same key finds
    // a stored result or starts a new run.
    std::vector<waiting_t> waiting = std::move(the_cache.waiting[key]);
    the_cache.waiting.erase(key);
    // Never inside the request that started the chain: callers may ask
    // for another chain from their callback.
    vez::dispatch::main_queue().async([waiting = std::move(waiting), success, text] {
      for(waiting_t const& callback : waiting)
      {
        if(callback)
          callback(success, text);
      }
    });
    // May drop the result just stored; the queued callbacks have their own copy of the text.
    trim_cache(the_cache, debug);
  });
  // Returned even if the chain has already ended above, since its result still arrives through the
  // queue.
  return kRunning;
}

// Reduces a whole HTML document to what can be placed inside another one: it removes comments
// ahead of the body, then the head, then the body element itself, then the closing html tag.
std::string html_fragment(std::string const& document)
{
  std::string text = document;
  static regexp::pattern_t const body("(?im:<body( [^>]+)?>)");
  static regexp::pattern_t const comment("(?m:<!--.*?-->)");
  // Comments are removed first because the head pattern allows nothing but white space between
  // doctype, html and head; a comment there would end its match early. Comments inside the body
  // are kept.
  if(regexp::match_t const first = regexp::search(body, text.data(), text.data() + text.size()))
  {
    size_t start = size_t(first.begin());
    // The first body tag may itself stand in a comment. Cutting there would split that comment and
    // leave it in place, so the part to clean reaches up to the second tag when there is one.
    if(regexp::match_t const second = regexp::search(body, text.data(), text.data() + text.size(), text.data() + first.end()))
      start = second.begin();
    std::string const before = text.substr(0, start);
    std::string const cleaned = format_string::replace(before, comment, format_string::format_string_t(""), true, { });
    if(cleaned != before)
      text = cleaned + text.substr(start);
  }
  static regexp::pattern_t const head(
    "(?im:\\s*(<!doctype[^>]*>)?\\s*(<html[^>]*>)?\\s*(<head(?:\\s[^>]*)?>.*?</head(?:\\s[^>]*)?>)?)");
  // Every piece of the pattern is optional, so it matches at the very start of the text, possibly
  // with nothing, and only a prefix is erased.
  if(regexp::match_t const match = regexp::search(head, text.data(), text.data() + text.size()))
    text.erase(0, size_t(match.end()));
  static regexp::pattern_t const body_element("(?im:<body([^>]+)?>(.*)</body[^>]*>)");
  // A body with attributes becomes a div that keeps them, so its styling still applies: class="a"
  // around Hi gives a div with class="a" around Hi. A plain body leaves just its content, Hi.
  static format_string::format_string_t const as_div("${1:?<div$1>$2</div>:$2}");
  text = format_string::replace(text, body_element, as_div, false, { });
  static regexp::pattern_t const tail("(?i:\\s*(</html[^>]*>)?)\\Z");
  // Erases from the match to the end, including the white space before the closing tag and a final
  // line break after it.
  if(regexp::match_t const match = regexp::search(tail, text.data(), text.data() + text.size()))
    text.erase(size_t(match.begin()));
  return text;
}

} // namespace scripts

namespace javascript {

// A static inside the function is constructed at first use, so set_runner may be called during
// start-up in any order.
runner_t& runner()
{
  static runner_t slot;
  return slot;
}

// Installs the replacement and returns the runner that was set before, so that a caller can put it
// back later. An empty one makes JavaScript filters fail.
runner_t set_runner(runner_t replacement)
{
  std::swap(runner(), replacement);
  return replacement;
}

} // namespace javascript
