/*
 * Runs scripts through a supplied evaluator and tracks, by identifier, which are running and which
 * one waits. Both evaluate calls end in start(), whose callback updates the counters, then either
 * starts the waiting script or passes the result on. A generation number, raised for each new
 * page, tells late results from current ones.
 */
#include "web_eval_queue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vez::toolkit {

web_eval_queue_t::web_eval_queue_t(evaluator_t evaluator)
  : _state(std::make_shared<state_t>())
{
  _state->evaluator = std::move(evaluator);
}

void web_eval_queue_t::safe_evaluate(QString const& identifier, QString const& script, completion_t completion)
{
  start(_state, identifier, script, std::move(completion));
}

void web_eval_queue_t::ordered_evaluate(QString const& identifier, QString const& script, completion_t completion)
{
  if(_state->running.contains(identifier)) {
    // Inserting under an existing key replaces its value, which is how a newer request displaces
    // the waiting one.
    _state->pending.insert(identifier, { script, std::move(completion) });
    return;
  }
  start(_state, identifier, script, std::move(completion));
}

void web_eval_queue_t::new_generation()
{
  ++_state->generation;
  // Scripts still out are no longer counted; their callbacks stop at the generation test before
  // they could lower this count.
  _state->count = 0;
  _state->running.clear();
  _state->pending.clear();
}

void web_eval_queue_t::start(std::shared_ptr<state_t> const& state, QString const& identifier, QString const& script, completion_t completion)
{
  // Booked before the evaluator is called, so the callback finds its script counted even if it
  // comes at once.
  state->running.insert(identifier);
  ++state->count;
  quint64 const generation = state->generation;
  std::weak_ptr<state_t> weak = state;
  state->evaluator(script, [weak, identifier, generation, completion = std::move(completion)](QVariant const& result, bool failed) {
    auto const self = weak.lock();
    if(!self)
      return;
    if(failed)
      std::fprintf(stderr, "Error: JavaScript evaluation failed (%s)\n", qPrintable(identifier));
    if(generation != self->generation)
      return; // a result of an earlier page
    self->running.remove(identifier);
    // The count is unsigned, so lowering it from 0 would wrap to a huge number.
    if(self->count == 0) {
      std::fprintf(stderr, "Fatal: Number of scripts finished is larger than the number of scripts started (for the current UUID)?\n");
      std::abort();
    }
    --self->count;
    auto const waiting = self->pending.find(identifier);
    if(waiting != self->pending.end()) {
      // Taken out and erased first, because the completion or start() may change the hash and
      // invalidate the iterator.
      pending_t next = std::move(*waiting);
      self->pending.erase(waiting);
      // A scroll-state answer is still wanted; any other is superseded.
      if(identifier == QLatin1String("updateScrollState") && completion)
        completion(result, failed);
      start(self, identifier, next.script, std::move(next.completion));
      return;
    }
    if(completion)
      completion(result, failed);
  });
}

double web_view_height(double reported, double minimum)
{
  // A NaN height gives the minimum: std::max keeps its first argument when the comparison is
  // false.
  return std::max(minimum, std::ceil(reported));
}

double web_view_caret(QVariant const& reported)
{
  bool ok = false;
  double const value = reported.toDouble(&ok);
  bool const numeric = ok && (reported.typeId() == QMetaType::Double || reported.typeId() == QMetaType::Int || reported.typeId() == QMetaType::LongLong);
  if(!numeric || std::isnan(value) || (value < 0 && value != -1)) {
    std::fprintf(stderr, "Warning: Failed getting caret location (%s)\n", qPrintable(reported.toString()));
    return -1;
  }
  return std::ceil(value);
}

} // namespace vez::toolkit
