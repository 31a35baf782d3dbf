#pragma once
// Alerts raised by the core: a question with up to three buttons that waits
// for its answer. The core never draws them itself; it hands them to the
// installed service: the application installs one that shows a dialog, tests
// install a scripted one, and without any the headless default prints the
// alert on standard error and gives the answer the request names for that case.
//
// Dialogs belong to the main thread, so code on other threads asks through
// show_on_main_thread(). A main thread that must wait for such code (for a
// queue to drain, say) waits through serve_until() so that those requests are
// still answered meanwhile and neither side waits for the other for ever.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vez::alert {

// The answers, by button position: first_button + n for the button at n.
inline constexpr int first_button = 1000;
inline constexpr int second_button = 1001;
inline constexpr int third_button = 1002;
// No button: the alert was dismissed, or ended by its time-out.
inline constexpr int cancelled = -1;
// Not answered yet: a service left a request of ask_later() up and gives its
// answer through the request's `answer_later`.
inline constexpr int pending = -2;

// An answer and the modifier keys (input_event.h masks) held as it was given.
struct answer_t {
  int response = cancelled;
  std::uint64_t modifier_flags = 0;
};

enum class level_t { plain, note, caution, stop };

struct request_t {
  level_t level = level_t::caution;
  std::string header;
  std::string message;
  std::vector<std::string> buttons; // the first is the default
  // What the headless default answers. Requests whose first button would
  // repeat the failing work name a button that ends it, so that a process
  // without a user never loops.
  int headless_response = first_button;
  // How long the alert waits for the user before it ends with
  // `headless_response`; zero waits for ever. A service that shows dialogs
  // honours it; show_on_main_thread() also stops waiting for the main thread
  // after it.
  std::chrono::seconds timeout{0};
  // False for a note whose caller goes on whatever the answer: a service
  // that shows dialogs then leaves it up and answers first_button at once,
  // so that the core's work (mail in and out) does not wait for the user.
  bool waits_for_answer = true;
  // Set by ask_later(): a service that can leave the alert up without
  // holding its caller may return `pending` and then call this exactly once,
  // on the main thread from the main queue, with the answer (the headless
  // response when the time-out passed). Other services ignore it.
  std::function<void(answer_t)> answer_later;
};

using service_t = std::function<int(request_t const&)>;
using modifier_source_t = std::function<std::uint64_t()>;

// Installs the service for the whole process (an empty function restores the
// headless default) and returns the previous one.
service_t set_service(service_t service);

// Asks the service on the calling thread.
int show(request_t const& request);

// Installs the source of the modifier keys held now (an empty function: none
// held) and returns the previous one.
modifier_source_t set_modifier_source(modifier_source_t source);

// As show(), and reads the modifier keys right after the answer, while the
// keys the user answered with are still held.
answer_t ask(request_t const& request);

// Main thread: asks without holding the caller where the service can. A
// service that shows dialogs leaves the alert up and returns at once; the
// completion then gets the answer later from the main queue, outside
// whatever the caller had open as it asked, while the core's work goes on
// meanwhile. Any other service answers at once, and the completion runs
// before this returns, as after ask().
void ask_later(request_t request, std::function<void(answer_t)> completion);

// Asks the service on the main thread and waits for the answer; on the main
// thread itself this is show().
int show_on_main_thread(request_t const& request);

// The same for a window of the caller's own that returns an answer (the
// store's corruption window): `ask` runs on the main thread, at its next
// turn or while it serves, and its answer is returned here. When the main
// thread has not taken it up after `timeout` (it may be waiting for the
// caller itself), `ask` never runs and `unanswered` is returned. On the main
// thread `ask` runs at once.
int ask_on_main_thread(std::function<int()> const& ask, std::chrono::seconds timeout, int unanswered);

// Main thread only: turns the main loop, answering the requests of
// show_on_main_thread() (and only those) until `done` returns true. It checks
// `done` at least every `poll` interval. Elsewhere it just waits for `done`.
void serve_until(std::function<bool()> const& done, std::chrono::milliseconds poll = std::chrono::milliseconds(5));

// The main-loop mode in which serve_until() answers requests.
extern std::string const serving_mode;

} // namespace vez::alert
