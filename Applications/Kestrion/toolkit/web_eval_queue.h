#pragma once
// The evaluation queue of a message web view, kept apart from the engine so
// its rules hold wherever scripts run: every script has an identifier; per
// identifier at most one runs and only the latest request waits (a newer one
// replaces it, its completion never called); results that arrive after a new
// page began (a new generation) are dropped with no counter changed.
//
// Ownership: the view owns the queue; the evaluator's callbacks hold it
// weakly, so a result arriving after the view went away does nothing.
// Main thread only.
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>
#include <memory>

namespace vez::toolkit {

class web_eval_queue_t {
public:
  using completion_t = std::function<void(QVariant const& result, bool failed)>;
  using done_t = std::function<void(QVariant const& result, bool failed)>;
  // Starts `script`; calls `done` once when it finished (any thread hop is the
  // evaluator's business: `done` must run on the main thread).
  using evaluator_t = std::function<void(QString const& script, done_t done)>;

  explicit web_eval_queue_t(evaluator_t evaluator);

  // Starts at once (scripts of one identifier may then overlap).
  void safe_evaluate(QString const& identifier, QString const& script, completion_t completion);
  // Starts, or waits behind the running script of the same identifier.
  void ordered_evaluate(QString const& identifier, QString const& script, completion_t completion);
  // A new page: forget running and waiting scripts; their results are dropped.
  void new_generation();

  quint64 generation() const { return _state->generation; }
  size_t running_count() const { return _state->count; }
  bool is_running(QString const& identifier) const { return _state->running.contains(identifier); }

private:
  struct pending_t {
    QString script;
    completion_t completion;
  };
  struct state_t {
    evaluator_t evaluator;
    quint64 generation = 0;
    size_t count = 0;
    QSet<QString> running;
    QHash<QString, pending_t> pending;
  };
  static void start(std::shared_ptr<state_t> const& state, QString const& identifier, QString const& script, completion_t completion);

  std::shared_ptr<state_t> _state;
};

// The height a view takes from a reported content height: rounded up, at
// least `minimum`.
double web_view_height(double reported, double minimum);
// A reported caret position: rounded up; anything that is not a number, or
// negative other than -1, becomes -1 (with a warning).
double web_view_caret(QVariant const& reported);

} // namespace vez::toolkit
