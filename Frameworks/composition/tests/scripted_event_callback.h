#pragma once
// A stand-in for the scripts manager in tests: every event is recorded, and
// answers as scripted. An event without a script behaves as one for which no
// bundle command is registered: the output is the input, the details say
// "#priority" "info", the result is "ready". A scripted "running" answer keeps
// the completion until `finish` delivers the command's result.
#include <VezMIME/event_callback.h>

#include <map>
#include <string>
#include <vector>

class scripted_event_callback_t : public event_callback_t {
public:
  struct answer_t {
    int result = kReady;
    std::string output;   // for kReady; for kFailed the details say why
    details_t details;
  };
  struct call_t {
    std::string event, input;
    input::type input_type;
    output::type output_type;
    environment_t environment;
  };

  void script(std::string const& event, answer_t const& answer) { _answers[event] = answer; }

  // Calls the completions kept for `event`, oldest first; how many there were.
  size_t finish(std::string const& event, bool success, std::string const& output)
  {
    auto waiting = std::move(_waiting[event]);
    _waiting.erase(event);
    for(auto const& completion : waiting)
      completion(success, output);
    return waiting.size();
  }

  std::vector<call_t> const& calls() const { return _calls; }

  int handle_event(scripts::options_t, int, std::string const& event, std::string const& input, std::string& output,
    input::type input_type, output::type output_type, details_t& details, environment_t const& environment,
    completion_t const& completion) const override
  {
    _calls.push_back({ event, input, input_type, output_type, environment });
    auto const it = _answers.find(event);
    if(it == _answers.end())
    {
      output = input;
      details["#priority"] = "info";
      return kReady;
    }
    for(auto const& [key, value] : it->second.details)
      details[key] = value;
    if(it->second.result == kRunning)
      _waiting[event].push_back(completion);
    else if(it->second.result == kReady)
      output = it->second.output;
    return it->second.result;
  }

  int handle_event(scripts::options_t options, int part_id, std::string const& event, std::string const& input,
    std::string& output, input::type input_type, output::type output_type, details_t& details,
    completion_t const& completion) const override
  {
    return handle_event(options, part_id, event, input, output, input_type, output_type, details, { }, completion);
  }

  size_t number_of_asynchronous_scripts(int) const override
  {
    size_t count = 0;
    for(auto const& [event, waiting] : _waiting)
      count += waiting.size();
    return count;
  }

private:
  std::map<std::string, answer_t> _answers;
  mutable std::vector<call_t> _calls;
  mutable std::map<std::string, std::vector<completion_t>> _waiting;
};
