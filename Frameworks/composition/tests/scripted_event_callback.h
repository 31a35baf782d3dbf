#pragma once
// A stand-in for the scripts manager in tests: every event is recorded, and
// answers as scripted. An event without a script behaves as one for which no
// bundle command is registered: the output is the input, the details say
// "#priority" "info", the result is "ready".
//
// A scripted command may answer at once (ready or failed) or run: a running
// one keeps its completion until `finish` delivers it, or, with a delay, is
// delivered through the main queue by the main loop. Like the scripts
// manager, the double remembers what a finished command produced: raising
// the same event with the same input and environment again answers from that
// cache at once.
#include <VezMIME/event_callback.h>
#include <platform/dispatch_queue.h>
#include <platform/dispatch_time.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class scripted_event_callback_t : public event_callback_t {
public:
  struct answer_t {
    int result = kReady;
    // What the command writes: for kReady at once, for kRunning when it
    // finishes; `make_output`, when set, computes it from the input instead.
    std::string output;
    std::function<std::string(std::string const& input)> make_output;
    bool success = true; // for kRunning: how the command ends
    details_t details;
    // For kRunning: delivered by the main loop after this delay; otherwise by `finish`.
    std::optional<std::chrono::milliseconds> later;
  };
  struct call_t {
    std::string event, input;
    input::type input_type;
    output::type output_type;
    environment_t environment;
  };

  scripted_event_callback_t() = default;
  scripted_event_callback_t(scripted_event_callback_t const&) = delete;
  scripted_event_callback_t& operator=(scripted_event_callback_t const&) = delete;
  ~scripted_event_callback_t() override { *_alive = false; }

  void script(std::string const& event, answer_t const& answer) { _answers[event] = answer; }

  // Finishes the commands kept for `event`, oldest first, with the scripted
  // outcome; how many there were.
  size_t finish(std::string const& event)
  {
    auto waiting = std::move(_waiting[event]);
    _waiting.erase(event);
    for(auto const& command : waiting)
      deliver(command);
    return waiting.size();
  }

  std::vector<call_t> const& calls() const { return _calls; }
  size_t calls_of(std::string const& event) const
  {
    size_t count = 0;
    for(auto const& call : _calls)
      count += call.event == event;
    return count;
  }

  int handle_event(scripts::options_t, int, std::string const& event, std::string const& input, std::string& output,
    input::type input_type, output::type output_type, details_t& details, environment_t const& environment,
    completion_t const& completion) const override
  {
    _calls.push_back({ event, input, input_type, output_type, environment });
    key_t const key{ event, input, environment };
    if(auto const cached = _cache.find(key); cached != _cache.end())
    {
      output = cached->second.second;
      if(cached->second.first)
        return kReady;
      details["#priority"] = "low";
      details["error output"] = cached->second.second;
      return kFailed;
    }

    auto const it = _answers.find(event);
    if(it == _answers.end())
    {
      output = input;
      details["#priority"] = "info";
      return kReady;
    }
    answer_t const& answer = it->second;
    for(auto const& [name, value] : answer.details)
      details[name] = value;
    std::string const produced = answer.make_output ? answer.make_output(input) : answer.output;
    if(answer.result == kRunning)
    {
      running_t command{ key, answer.success, produced, completion };
      if(answer.later)
      {
        // A double gone before the loop delivers (a test that failed early)
        // delivers nothing.
        vez::dispatch::main_queue().after(vez::dispatch::deadline_t::after(*answer.later),
          [this, alive = _alive, command] {
            if(*alive)
              deliver(command);
          });
      }
      else
        _waiting[event].push_back(command);
      details["status"] = "Waiting for result";
    }
    else if(answer.result == kReady)
    {
      output = produced;
    }
    else if(answer.result == kFailed)
    {
      output = produced;
    }
    return answer.result;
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
  using key_t = std::tuple<std::string, std::string, environment_t>;
  struct running_t {
    key_t key;
    bool success;
    std::string output;
    completion_t completion;
  };

  void deliver(running_t const& command) const
  {
    _cache[command.key] = { command.success, command.output };
    command.completion(command.success, command.output);
  }

  std::map<std::string, answer_t> _answers;
  mutable std::vector<call_t> _calls;
  mutable std::map<std::string, std::vector<running_t>> _waiting;
  mutable std::map<key_t, std::pair<bool, std::string>> _cache;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
