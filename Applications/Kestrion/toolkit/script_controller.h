#pragma once
// The queue and protocol of one script of the hidden script runner, apart from
// the engine that runs it. A script, once loaded, installs a global function
// `ks_perform_action(x)` and posts "initialized" (or any plain string) to its
// state handler, or {"type": "error", "message": ...}. Requests then run one at
// a time in arrival order: the function returns the result, or returns null
// and later posts {"result": ...}, {"type": "error", ...} or a plain string.
//
// Every request completes exactly once, always after `perform` returned: an
// unreadable script, a failed start and a failed initialisation fail it; a
// renderer crash fails the request in flight and the engine is made anew
// (queued requests wait for the new page). There is no time limit.
//
// Ownership: the runner owns controllers for the life of the process; engine
// callbacks hold the controller weakly. Main thread only.
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace vez::toolkit {

class script_controller_t : public std::enable_shared_from_this<script_controller_t> {
public:
  using completion_t = std::function<void(bool success, QString const& text)>;
  // What the controller needs of a page; `crashed` is wired by the owner to
  // call `engine_crashed`.
  struct engine_t {
    virtual ~engine_t() = default;
    // Runs the script text; `done(error)` with an empty error on success.
    virtual void load(QString const& script, std::function<void(QString const& error)> done) = 0;
    // Calls ks_perform_action(input); `done(result, error)`.
    virtual void perform(QVariant const& input, std::function<void(QVariant const& result, QString const& error)> done) = 0;
  };
  using engine_factory_t = std::function<std::unique_ptr<engine_t>(script_controller_t&)>;

  // `script` is nullopt when the file could not be read.
  static std::shared_ptr<script_controller_t> make(QString identifier, std::optional<QString> script, engine_factory_t factory);

  void perform(QVariant const& input, completion_t completion);
  // A message the script posted to "stateHandler".
  void state_message(QVariant const& body);
  // The renderer went away: fail the request in flight, start a new page.
  void engine_crashed();

  QString const& identifier() const { return _identifier; }
  bool is_initialized() const { return _initialized; }
  size_t queued() const { return _requests.size(); }
  // Whether a message of the script could still change anything: the script
  // has not reported yet, or a request waits for its answer. A failed
  // controller fails its requests by itself and waits for nothing.
  bool awaits_messages() const { return !_failure && (!_initialized || !_requests.empty()); }

private:
  script_controller_t(QString identifier, std::optional<QString> script, engine_factory_t factory);
  struct request_t {
    QVariant input;
    completion_t completion;
  };
  void start_engine();
  void perform_next();
  void finish_head(bool success, QString const& text);
  void post(std::function<void(script_controller_t&)> block);

  QString _identifier;
  std::optional<QString> _script;
  engine_factory_t _factory;
  std::unique_ptr<engine_t> _engine;
  quint64 _engine_generation = 0;
  bool _initialized = false;
  bool _in_flight = false;
  bool _finishing_scheduled = false;
  std::optional<QString> _failure;
  std::deque<request_t> _requests;
};

} // namespace vez::toolkit
