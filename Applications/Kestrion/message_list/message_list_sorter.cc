#include "message_list_sorter.h"

#include <model/sort_values.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>

namespace {

size_t& threshold()
{
  static size_t ids = 50000;
  return ids;
}

// A slice of reading between two events: well inside a frame.
constexpr double kSliceMilliseconds = 6.0;

bool is_numeric(KsSortDescriptor const& descriptor)
{
  return descriptor.comparison == KsSortComparison::integers || descriptor.comparison == KsSortComparison::floats;
}

QStringList keys_of(KsSortDescriptor const& descriptor)
{
  QStringList keys;
  for(QString const& key : descriptor.key.split(QLatin1Char(','), Qt::SkipEmptyParts))
    keys.append(key.trimmed());
  return keys;
}

// Case-folded texts copied into large blocks that never move, a view per
// value: a million values are a few hundred allocations instead of one
// each. Freed one by one on the worker, a million small allocations of the
// main thread's heap would wait there as fast-bin chunks until the next
// large allocation of the main thread merged them all (25-30 ms inside the
// frame that shows the order).
class text_blocks_t {
public:
  QStringView store(QString const& text)
  {
    qsizetype const length = text.size();
    if(length == 0)
      return QStringView();
    if(_blocks.empty() || _capacity - _used < size_t(length)) {
      _capacity = std::max(kBlockCharacters, size_t(length));
      _blocks.push_back(std::make_unique<char16_t[]>(_capacity));
      _used = 0;
    }
    char16_t* const copy = _blocks.back().get() + _used;
    std::copy_n(reinterpret_cast<char16_t const*>(text.utf16()), length, copy);
    _used += size_t(length);
    return QStringView(copy, length);
  }

private:
  static constexpr size_t kBlockCharacters = size_t(1) << 18;
  std::vector<std::unique_ptr<char16_t[]>> _blocks;
  size_t _used = 0;
  size_t _capacity = 0;
};

// The values of some ids as they are compared: texts case-folded once, so
// comparing them is a plain comparison of their characters.
struct values_t {
  bool numeric = false;
  std::vector<QStringView> texts;
  std::vector<double> numbers;
  text_blocks_t blocks;

  void reserve(size_t count) { numeric ? numbers.reserve(count) : texts.reserve(count); }
  void read(KsSortValues const& values, int32_t id)
  {
    if(numeric)
      numbers.push_back(values.number(id));
    else
      texts.push_back(blocks.store(values.text(id).toCaseFolded()));
  }
};

int compare_texts(QStringView a, QStringView b)
{
  return a.compare(b, Qt::CaseSensitive);
}

// Orders `ids` by the values read for them (the same index), ties by id
// in the same direction.
std::vector<int32_t> ordered(std::vector<int32_t> const& ids, values_t const& values, bool ascending)
{
  std::vector<uint32_t> order(ids.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    int c = 0;
    if(values.numeric)
      c = values.numbers[a] < values.numbers[b] ? -1 : values.numbers[a] > values.numbers[b] ? 1 : 0;
    else
      c = compare_texts(values.texts[a], values.texts[b]);
    if(c == 0)
      return ascending ? ids[a] < ids[b] : ids[a] > ids[b];
    return ascending ? c < 0 : c > 0;
  });
  std::vector<int32_t> result;
  result.reserve(ids.size());
  for(uint32_t i : order)
    result.push_back(ids[i]);
  return result;
}

} // namespace

struct KsMessageListSorter::job_t {
  std::vector<int32_t> ids;
  KsSortDescriptor descriptor;
  done_t done;
  std::unique_ptr<KsSortValues> reader;
  values_t values;
  size_t next = 0;
  std::atomic<bool> cancelled{ false };
  double longest = 0;
};

KsMessageListSorter::KsMessageListSorter(QObject* parent) : QObject(parent)
{
}

KsMessageListSorter::~KsMessageListSorter()
{
  cancel();
}

size_t KsMessageListSorter::asyncThreshold()
{
  return threshold();
}

void KsMessageListSorter::setAsyncThresholdForTesting(size_t ids)
{
  threshold() = ids;
}

std::vector<int32_t> KsMessageListSorter::sorted(std::vector<int32_t> ids, KsSortDescriptor const& descriptor)
{
  if(ids.size() < 2)
    return ids;
  KsSortValues const reader(keys_of(descriptor));
  values_t values;
  values.numeric = is_numeric(descriptor);
  values.reserve(ids.size());
  for(int32_t id : ids)
    values.read(reader, id);
  return ordered(ids, values, descriptor.ascending);
}

std::vector<int32_t> KsMessageListSorter::merged(std::vector<int32_t> const& list, std::vector<int32_t> added, KsSortDescriptor const& descriptor)
{
  if(added.empty())
    return list;
  added = sorted(std::move(added), descriptor);
  KsSortValues const reader(keys_of(descriptor));
  bool const numeric = is_numeric(descriptor);
  // Whether the listed id `b` comes before the added id `a` (with its values).
  auto const before = [&](int32_t listed, QString const& text, double number, int32_t id) {
    int c = 0;
    if(numeric) {
      double const n = reader.number(listed);
      c = n < number ? -1 : n > number ? 1 : 0;
    } else {
      c = compare_texts(reader.text(listed).toCaseFolded(), text);
    }
    if(c == 0)
      return descriptor.ascending ? listed < id : listed > id;
    return descriptor.ascending ? c < 0 : c > 0;
  };
  std::vector<int32_t> result;
  result.reserve(list.size() + added.size());
  auto from = list.begin();
  for(int32_t id : added) {
    QString const text = numeric ? QString() : reader.text(id).toCaseFolded();
    double const number = numeric ? reader.number(id) : 0.0;
    // The added ids are in order, so each search starts where the last ended.
    auto const at = std::partition_point(from, list.end(), [&](int32_t listed) { return before(listed, text, number, id); });
    result.insert(result.end(), from, at);
    result.push_back(id);
    from = at;
  }
  result.insert(result.end(), from, list.end());
  return result;
}

void KsMessageListSorter::start(std::vector<int32_t> ids, KsSortDescriptor descriptor, done_t done)
{
  cancel();
  auto job = std::make_shared<job_t>();
  job->ids = std::move(ids);
  job->descriptor = std::move(descriptor);
  job->done = std::move(done);
  job->reader = std::make_unique<KsSortValues>(keys_of(job->descriptor));
  job->values.numeric = is_numeric(job->descriptor);
  job->values.reserve(job->ids.size());
  _job = job;
  QTimer::singleShot(0, this, &KsMessageListSorter::step);
}

void KsMessageListSorter::cancel()
{
  if(_job)
    _job->cancelled = true;
  _job.reset();
}

bool KsMessageListSorter::running() const
{
  return _job != nullptr;
}

double KsMessageListSorter::longestSliceMilliseconds() const
{
  return _job ? _job->longest : 0;
}

void KsMessageListSorter::step()
{
  std::shared_ptr<job_t> const job = _job;
  if(!job || job->next > job->ids.size())
    return;
  auto const start = std::chrono::steady_clock::now();
  auto const elapsed = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(); };
  while(job->next < job->ids.size()) {
    job->values.read(*job->reader, job->ids[job->next++]);
    if((job->next & 255) == 0 && elapsed() > kSliceMilliseconds)
      break;
  }
  job->longest = std::max(job->longest, elapsed());
  if(job->next < job->ids.size()) {
    QTimer::singleShot(0, this, &KsMessageListSorter::step);
    return;
  }
  // Read: the ordering needs no store and goes to a worker.
  job->next = job->ids.size() + 1;
  job->reader.reset();
  QPointer<KsMessageListSorter> const self(this);
  std::thread([job, self] {
    std::vector<int32_t> result = ordered(job->ids, job->values, job->descriptor.ascending);
    // The worker owns the values once they are read, and frees them: the
    // blocks of a million texts are tens of megabytes given back.
    job->values = {};
    if(job->cancelled)
      return;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [job, self, result = std::move(result)]() mutable {
      if(job->cancelled || !self || self->_job != job)
        return;
      self->_job.reset();
      job->done(std::move(result));
    }, Qt::QueuedConnection);
  }).detach();
}
