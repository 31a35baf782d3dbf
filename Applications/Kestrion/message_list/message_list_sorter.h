#pragma once
// Orders a message list's ids by its sort descriptor. Small lists are
// ordered at once. Large ones are ordered without stalling the window: the
// values are read on the main thread in slices of a few milliseconds
// between events (the store is main-thread only), ordered on a worker
// thread, and the order comes back to the main thread; a newer request or
// cancel() drops a running one. A few ids joining an ordered list are
// merged into it by binary search, reading only the values they are
// compared with.
//
// Texts compare without regard to case; numbers by their leading number;
// equal values follow their ids in the sort's direction, so the other
// direction is exactly the reverse. Nothing is kept
// per message once an order is made. Main thread only, but for the worker.
#include <message_list/message_list_model.h>

#include <QtCore/QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class KsMessageListSorter final : public QObject {
  Q_OBJECT
public:
  explicit KsMessageListSorter(QObject* parent = nullptr);
  ~KsMessageListSorter() override;

  // From this many ids on, start() orders without stalling.
  static size_t asyncThreshold();
  static void setAsyncThresholdForTesting(size_t ids);

  static std::vector<int32_t> sorted(std::vector<int32_t> ids, KsSortDescriptor const& descriptor);
  // `ordered` in the descriptor's order; `added` not in it.
  static std::vector<int32_t> merged(std::vector<int32_t> const& ordered, std::vector<int32_t> added, KsSortDescriptor const& descriptor);

  using done_t = std::function<void(std::vector<int32_t> sorted)>;
  // Orders later; `done` runs on the main thread unless cancelled first.
  void start(std::vector<int32_t> ids, KsSortDescriptor descriptor, done_t done);
  void cancel();
  bool running() const;

  // The longest slice of the main thread a running sort took (benchmarks).
  double longestSliceMilliseconds() const;

private:
  struct job_t;
  void step();
  std::shared_ptr<job_t> _job;
};
