#include "alert.h"

#include "dispatch_queue.h"
#include "main_loop.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace vez::alert {

std::string const serving_mode = "com.zorvath.alert-serving-mode";

namespace {

std::mutex& service_mutex()
{
  static std::mutex mutex;
  return mutex;
}

service_t& current_service()
{
  static service_t service;
  return service;
}

modifier_source_t& current_modifier_source()
{
  static modifier_source_t source;
  return source;
}

char const* severity(level_t level)
{
  switch(level)
  {
    case level_t::plain:
    case level_t::note:    return "Note";
    case level_t::caution: return "Warning";
    case level_t::stop:    return "Error";
  }
  return "Note";
}

int headless(request_t const& request)
{
  size_t const index = request.headless_response - first_button;
  std::string const answer = index < request.buttons.size() ? request.buttons[index] : std::string("OK");
  std::fprintf(stderr, "%s: %s: %s (no one to ask; answering \"%s\")\n", severity(request.level),
    request.header.c_str(), request.message.c_str(), answer.c_str());
  return request.headless_response;
}

// One request handed to the main thread. It is offered both to the main
// queue and to the serving mode; whichever turn comes first answers it.
struct pending_t {
  explicit pending_t(request_t request_) :
    request(std::move(request_)), ask([this] { return show(request); }), unanswered(request.headless_response) { }
  pending_t(std::function<int()> ask_, int unanswered_) : ask(std::move(ask_)), unanswered(unanswered_) { }

  void answer()
  {
    if(claimed.exchange(true))
      return;
    int const result = ask();
    std::lock_guard<std::mutex> lock(mutex);
    response = result;
    done = true;
    done_cv.notify_all();
  }

  // The answer; after `timeout` (when set) the unattended one, unless the
  // main thread has already taken the request up.
  int wait(std::chrono::seconds timeout)
  {
    std::unique_lock<std::mutex> lock(mutex);
    if(timeout.count() > 0 && !done_cv.wait_for(lock, timeout, [this]{ return done; }))
    {
      if(!claimed.exchange(true))
        return unanswered;
    }
    done_cv.wait(lock, [this]{ return done; });
    return response;
  }

  request_t const request;
  std::function<int()> const ask;
  int const unanswered;
  std::atomic<bool> claimed{false};
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int response = 0;
};

} // namespace

service_t set_service(service_t service)
{
  std::lock_guard<std::mutex> lock(service_mutex());
  service_t previous = std::move(current_service());
  current_service() = std::move(service);
  return previous;
}

int show(request_t const& request)
{
  service_t service;
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    service = current_service();
  }
  return service ? service(request) : headless(request);
}

modifier_source_t set_modifier_source(modifier_source_t source)
{
  std::lock_guard<std::mutex> lock(service_mutex());
  modifier_source_t previous = std::move(current_modifier_source());
  current_modifier_source() = std::move(source);
  return previous;
}

void ask_later(request_t request, std::function<void(answer_t)> completion)
{
  auto const shared = std::make_shared<std::function<void(answer_t)>>(std::move(completion));
  request.answer_later = [shared](answer_t answer) { (*shared)(answer); };
  answer_t const answer = ask(request);
  if(answer.response != pending)
    (*shared)(answer);
}

answer_t ask(request_t const& request)
{
  answer_t answer;
  answer.response = show(request);
  modifier_source_t source;
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    source = current_modifier_source();
  }
  answer.modifier_flags = source ? source() : 0;
  return answer;
}

int show_on_main_thread(request_t const& request)
{
  if(dispatch::is_main_thread())
    return show(request);

  auto pending = std::make_shared<pending_t>(request);
  dispatch::main_queue().async([pending]{ pending->answer(); });
  dispatch::main_loop::perform(serving_mode, [pending]{ pending->answer(); });
  return pending->wait(request.timeout);
}

int ask_on_main_thread(std::function<int()> const& ask, std::chrono::seconds timeout, int unanswered)
{
  if(dispatch::is_main_thread())
    return ask();

  auto pending = std::make_shared<pending_t>(ask, unanswered);
  dispatch::main_queue().async([pending]{ pending->answer(); });
  dispatch::main_loop::perform(serving_mode, [pending]{ pending->answer(); });
  return pending->wait(timeout);
}

void serve_until(std::function<bool()> const& done, std::chrono::milliseconds poll)
{
  if(!dispatch::is_main_thread())
  {
    while(!done())
      std::this_thread::sleep_for(poll);
    return;
  }
  while(!done())
    dispatch::main_loop::run_once(poll, serving_mode);
}

} // namespace vez::alert
