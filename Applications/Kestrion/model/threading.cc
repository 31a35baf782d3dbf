#include "threading.h"

#include "core_facade.h"

#include <query/flat_threading.h>
#include <query/piggyback_threading.h>
#include <query/threading_navigation.h>
#include <store/database.h>
#include <store/header_oracle.h>

#include <VezMIME/field_path.h>
#include <platform/dispatch_queue.h>
#include <platform/dispatch_time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>
#include <utility>

struct KsThreading::core_t {
  std::unique_ptr<ks::threading_t> threading;
  // Positions of the top-level rows by id, built when first asked.
  std::unordered_map<int32_t, int> topPositions;
};

struct KsThreading::filling_t {
  std::unique_ptr<core_t> core;
  ks::piggyback_threading_t* view = nullptr;
  // Changes fed while the move runs, for the real threading after it.
  std::vector<std::pair<id_set_t, id_set_t>> changes;
};

struct KsThreading::ordering_t {
  std::unique_ptr<ks::detached_sort_t> sort;
  std::function<void()> done;
  std::atomic<bool> dropped{ false };
};

namespace {

// A slice of reading sort values between two events: well inside a frame.
constexpr std::chrono::milliseconds reading_slice{ 6 };
// A slice of moving messages into the real threading, and the messages
// moved between two looks at the clock (a fraction of a millisecond).
constexpr std::chrono::milliseconds filling_slice{ 5 };
constexpr size_t filling_step = 1024;

// The next slice of work between events. Several wake-ups pending at
// once can run a block and the one it queues in the same turn of the loop
// (three slices in one frame were seen); the next slice waits as long as
// the last one took, so the events and the paint between two slices get
// at least half of the time.
void next_slice(std::chrono::steady_clock::duration took, vez::dispatch::block_t block)
{
  auto const wait = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  if(wait.count() <= 0) {
    vez::dispatch::main_queue().async(std::move(block));
    return;
  }
  vez::dispatch::main_queue().after(vez::dispatch::deadline_t::after(wait), std::move(block));
}

// Top-level nodes detached between two looks at the clock.
constexpr size_t detaching_step = 16384;

size_t& detaching_step_for_testing()
{
  static size_t messages = 0;
  return messages;
}

size_t& moving_step_for_testing()
{
  static size_t messages = 0;
  return messages;
}

size_t& background_threshold()
{
  static size_t messages = 50000;
  return messages;
}

// The columns of the first field paths read lower-cased are compared byte
// by byte; so are thread maxima.
bool is_skipped_later(std::string const& field)
{
  return field == "###thread-count" || field == "#attachments-count" || field == "#signed" || field == "#encrypted";
}

} // namespace

std::vector<KsThreadingSort> KsThreading::defaultSortDescriptors()
{
  return { KsThreadingSort{ QStringLiteral("#date-received"), true, KsThreadingSort::comparison_t::maximumValue } };
}

KsThreading::KsThreading(QString const& type) : _sort(defaultSortDescriptors()), _self(std::make_shared<KsThreading*>(this))
{
  setThreadingType(type);
}

KsThreading::~KsThreading() = default;

// --- configuration -----------------------------------------------------------------

void KsThreading::setThreadingType(QString const& type)
{
  if(_core && type == _type)
    return;
  dropOrdering();
  dropFilling();
  _flat = false;
  // The ids always come from the threading that was last fed.
  if(!_old)
    _old = std::move(_core);
  _type = type;
  makeThreading();
}

void KsThreading::makeThreading()
{
  database_t& database = KsController::store();
  _core = std::make_unique<core_t>();
  _awaitingStore = false;
  _awaitingDone = nullptr;
  ks::reference_threading_t* global = nullptr;
  if(_type == referenceThreading()) {
    // Loading a large store's threading here would hold the window for
    // about a second: it loads in the background while the list waits flat.
    std::weak_ptr<KsThreading*> const self = _self;
    _awaitingStore = !database.threading.loaded() && database.threading.load_in_background([self] {
      if(std::shared_ptr<KsThreading*> const adaptor = self.lock())
        (*adaptor)->storeThreadingLoaded();
    });
    if(!_awaitingStore)
      global = database.threading.threading();
  }
  if(global) {
    _core->threading = std::make_unique<ks::piggyback_threading_t>(database.oracle_manager, *global);
  } else if(_awaitingStore) {
    _core->threading = std::make_unique<ks::flat_threading_t>(database.oracle_manager);
  } else {
    if(_type != flatThreading())
      std::fprintf(stderr, "Warning: Unknown threading type: %s\n", _type.isNull() ? "nil" : _type.toUtf8().constData());
    _type = flatThreading();
    _flat = true;
    _core->threading = std::make_unique<ks::flat_threading_t>(database.oracle_manager);
  }
  configureLater(*_core->threading);
  _mruNode = nullptr;
  _mruChildren = nullptr;
}

void KsThreading::configureLater(ks::threading_t& threading)
{
  std::weak_ptr<KsThreading*> const self = _self;
  threading.set_comparator_initializer_block([self](ks::descriptor_compare_t& comparator) {
    if(std::shared_ptr<KsThreading*> const adaptor = self.lock())
      (*adaptor)->configureSorting(comparator);
  });
}

KsThreading::core_t& KsThreading::core()
{
  if(_old) {
    std::vector<int32_t> const ids = _old->threading->get_msg_ids();
    _old.reset();
    if(!ids.empty())
      _core->threading->add_msg_ids(id_set_t(ids.begin(), ids.end()));
    _core->topPositions.clear();
  }
  return *_core;
}

void KsThreading::setSortDescriptors(std::vector<KsThreadingSort> descriptors)
{
  if(descriptors.empty())
    descriptors = defaultSortDescriptors();
  if(descriptors == _sort)
    return;
  _sort = std::move(descriptors);
  resetSorting();
}

void KsThreading::resetSorting()
{
  if(!_core)
    return;
  dropOrdering();
  _core->threading->reset_sorted_children();
  _core->threading->comparator_ready = false;
  _core->topPositions.clear();
  _mruChildren = nullptr;
}

void KsThreading::configureSorting(ks::descriptor_compare_t& comparator)
{
  ks::threading_t& threading = *core().threading;
  oracle_manager_t& manager = threading.oracle_manager();
  comparator.threading = &threading;
  comparator.primary_ascending = _sort.front().ascending;
  comparator.primary_by_date = _sort.front().key.startsWith(QLatin1String("#date"));
  comparator.descriptors.clear();
  bool maximumPrepared = false;
  int counted = 0;
  for(size_t d = 0; d < _sort.size() && counted < 3; ++d) {
    KsThreadingSort const& descriptor = _sort[d];
    bool const maximum = descriptor.comparison == KsThreadingSort::comparison_t::maximumValue;
    std::vector<header_oracle_t*> columns;
    bool exact = false;
    for(QString const& piece : descriptor.key.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
      QString const trimmed = piece.trimmed();
      if(trimmed.isEmpty())
        continue;
      field_path_t path = string_to_field_path(trimmed.toStdString());
      if(path.empty())
        continue;
      // A field kept lower-cased beside its values sorts on that copy.
      if(manager.is_lowercase_header(path.front())) {
        path.front() += "#lc";
        exact = true;
      } else {
        exact = maximum;
      }
      columns.push_back(manager.oracle_for_field_path(path));
    }
    if(columns.empty())
      continue;
    ++counted;
    if(d > 0 && is_skipped_later(columns.front()->get_field_name()))
      continue;
    ks::sort_descriptor_t entry;
    entry.oracle = columns.front();
    entry.ascending = descriptor.ascending;
    entry.thread_maximum = maximum;
    entry.integers = descriptor.comparison == KsThreadingSort::comparison_t::integers;
    entry.floats = descriptor.comparison == KsThreadingSort::comparison_t::floats;
    entry.case_sensitive = exact;
    comparator.descriptors.push_back(entry);
    if(entry.integers) {
      threading.prepare_integer_values(columns);
    } else if(entry.floats) {
      threading.prepare_float_values(columns);
    } else {
      threading.prepare_values(columns, maximum && !maximumPrepared);
      maximumPrepared = maximumPrepared || maximum;
    }
  }
}

// --- ordering in the background ------------------------------------------------------

size_t KsThreading::backgroundThreshold()
{
  return background_threshold();
}

void KsThreading::setBackgroundThresholdForTesting(size_t messages)
{
  background_threshold() = messages;
}

void KsThreading::setDetachingStepForTesting(size_t messages)
{
  detaching_step_for_testing() = messages;
}

void KsThreading::setMovingStepForTesting(size_t messages)
{
  moving_step_for_testing() = messages;
}

void KsThreading::storeThreadingLoaded()
{
  if(!_awaitingStore || _filling)
    return;
  database_t& database = KsController::store();
  size_t const held = core().threading->live_count();
  ks::reference_threading_t* const global = database.threading.loaded() ? database.threading.threading() : nullptr;
  if(!global || held < background_threshold()) {
    std::function<void()> done = std::move(_awaitingDone);
    dropOrdering();
    if(!_old)
      _old = std::move(_core);
    makeThreading();
    // The store's threading was made again meanwhile (a new store): still waiting.
    if(_awaitingStore) {
      _awaitingDone = std::move(done);
      return;
    }
    threadsArrived(std::move(done));
    return;
  }
  // Moving a million messages into the real threading at once would hold
  // the window for a few hundred milliseconds: it is made in slices, the
  // rows reading the waiting threading meanwhile. The store's threading
  // must stand still for it: whoever changes it asks for it first, which
  // finishes the move on the spot.
  auto filling = std::make_shared<filling_t>();
  auto view = std::make_unique<ks::piggyback_threading_t>(database.oracle_manager, *global);
  filling->view = view.get();
  configureLater(*view);
  filling->core = std::make_unique<core_t>();
  filling->core->threading = std::move(view);
  filling->view->begin_filling(id_set_t(ks::sorted_unique, _core->threading->get_msg_ids()));
  _filling = filling;
  std::weak_ptr<KsThreading*> const self = _self;
  database.threading.before_next_change([self, filling] {
    std::shared_ptr<KsThreading*> const adaptor = self.lock();
    if(adaptor && (*adaptor)->_filling == filling)
      (*adaptor)->finishFilling(true);
  });
  fillLater(filling);
}

void KsThreading::fillLater(std::shared_ptr<filling_t> const& filling)
{
  std::weak_ptr<KsThreading*> const self = _self;
  vez::dispatch::main_queue().async([filling, self] {
    std::shared_ptr<KsThreading*> const adaptor = self.lock();
    if(!adaptor || (*adaptor)->_filling != filling)
      return;
    // The threading taking over (and ordering its top level) is a turn of
    // its own.
    if(!filling->view->filling()) {
      (*adaptor)->finishFilling(false);
      return;
    }
    auto const start = std::chrono::steady_clock::now();
    if(size_t const fixed = moving_step_for_testing()) {
      filling->view->fill_step(fixed);
    } else {
      bool filled = false;
      while(!filled && std::chrono::steady_clock::now() - start < filling_slice)
        filled = filling->view->fill_step(filling_step);
    }
    (*adaptor)->fillLater(filling);
  });
}

void KsThreading::finishFilling(bool later)
{
  std::shared_ptr<filling_t> const filling = std::move(_filling);
  while(!filling->view->fill_step(SIZE_MAX))
    ;
  for(auto const& [added, removed] : filling->changes) {
    if(!filling->core->threading->add_remove_msg_ids(added, removed)) {
      std::fprintf(stderr, "Fatal: Unexpectedly invalid sorting cache\n");
      std::abort();
    }
  }
  std::function<void()> done = std::move(_awaitingDone);
  dropOrdering();
  _old.reset();
  _core = std::move(filling->core);
  _awaitingStore = false;
  _mruNode = nullptr;
  _mruChildren = nullptr;
  if(!later) {
    threadsArrived(std::move(done));
    return;
  }
  std::weak_ptr<KsThreading*> const self = _self;
  vez::dispatch::main_queue().async([self, done = std::move(done)]() mutable {
    if(std::shared_ptr<KsThreading*> const adaptor = self.lock(); adaptor && !(*adaptor)->_awaitingStore)
      (*adaptor)->threadsArrived(std::move(done));
  });
}

void KsThreading::threadsArrived(std::function<void()> done)
{
  if(_threadsArrived)
    _threadsArrived();
  // One reload: when the threads are in order.
  if(done && !orderLater(done))
    done();
}

bool KsThreading::dropFilling()
{
  if(!_filling)
    return false;
  _filling.reset();
  return true;
}

bool KsThreading::orderLater(std::function<void()> done)
{
  if(_awaitingStore) {
    _awaitingDone = std::move(done);
    return true;
  }
  ks::threading_t& threading = *core().threading;
  // Still reading, or nothing changed since the order started: it is still
  // right.
  if(_ordering && (!_ordering->sort || _ordering->sort->generation == threading.sort_generation())) {
    _ordering->done = std::move(done);
    return true;
  }
  dropOrdering();
  if(_orderHere) {
    _orderHere = false;
    return false;
  }
  // Only a top level without any order yet: one that was in order and
  // changed is brought up to date here, in the reload that shows the
  // change (one reload per change, no rows in a passing order).
  if(threading.roots().size() < background_threshold() || threading.has_sorted_children(ks::kMsgRootID))
    return false;
  auto ordering = std::make_shared<ordering_t>();
  ordering->done = std::move(done);
  _ordering = ordering;
  _core->topPositions.clear();
  _mruChildren = nullptr;
  // New sort values are read in slices between events first. The top level
  // is made now (in id order): a change meanwhile drops this order, and the
  // changed top level is then sorted here.
  if(threading.prepare_comparator_deferred()) {
    threading.provisional_children_of_msg_id(ks::kMsgRootID);
    readLater(ordering);
    return true;
  }
  // Values prepared already: the top level is detached in steps.
  ordering->sort = threading.begin_detach_sort(ks::kMsgRootID);
  if(!ordering->sort) {
    _ordering.reset();
    return false;
  }
  readLater(ordering);
  return true;
}

void KsThreading::readLater(std::shared_ptr<ordering_t> const& ordering, std::chrono::steady_clock::duration took)
{
  std::weak_ptr<KsThreading*> const self = _self;
  // The values first, then the top level's nodes, in slices between
  // events; the order itself is made on a worker.
  next_slice(took, [ordering, self] {
    std::shared_ptr<KsThreading*> const adaptor = self.lock();
    if(!adaptor || ordering->dropped || (*adaptor)->_ordering != ordering)
      return;
    KsThreading& threading = **adaptor;
    ks::threading_t& core = *threading.core().threading;
    auto const start = std::chrono::steady_clock::now();
    bool detached = false;
    while(!detached && std::chrono::steady_clock::now() - start < reading_slice) {
      if(!ordering->sort) {
        if(!core.read_waiting_values(8192))
          continue;
        ordering->sort = core.begin_detach_sort(ks::kMsgRootID);
        if(!ordering->sort) {
          // Nothing to order after all: the rows are read once more.
          threading._ordering.reset();
          ordering->done();
          return;
        }
        continue;
      }
      if(ordering->sort->generation != core.sort_generation()) {
        // Changed past this adaptor meanwhile: ordered on the main thread
        // at the reload, so it cannot repeat.
        threading._ordering.reset();
        threading._orderHere = true;
        ordering->done();
        return;
      }
      if(size_t const fixed = detaching_step_for_testing()) {
        core.continue_detach_sort(*ordering->sort, fixed);
        break;
      }
      detached = core.continue_detach_sort(*ordering->sort, detaching_step);
    }
    detached = detached || (ordering->sort && ordering->sort->read == ordering->sort->length);
    if(!detached) {
      threading.readLater(ordering, std::chrono::steady_clock::now() - start);
      return;
    }
    threading.startOrdering(ordering);
  });
}

void KsThreading::startOrdering(std::shared_ptr<ordering_t> const& ordering)
{
  std::weak_ptr<KsThreading*> const self = _self;
  // The worker reads only what the sort holds; the order comes back on the
  // main queue, where the threading may have moved on meanwhile.
  std::thread([ordering, self] {
    if(!ordering->dropped)
      ordering->sort->run();
    vez::dispatch::main_queue().async([ordering, self] {
      std::shared_ptr<KsThreading*> const adaptor = self.lock();
      if(!adaptor || ordering->dropped || (*adaptor)->_ordering != ordering)
        return;
      KsThreading& threading = **adaptor;
      threading._ordering.reset();
      // Stale only if something changed past this adaptor: then the next
      // order is made on the main thread, so it cannot repeat.
      threading._orderHere = !threading._core->threading->adopt_sort(*ordering->sort);
      threading._core->topPositions.clear();
      threading._mruChildren = nullptr;
      ordering->done();
    });
  }).detach();
}

void KsThreading::dropOrdering()
{
  if(!_ordering)
    return;
  _ordering->dropped = true;
  _ordering.reset();
  _mruChildren = nullptr;
  if(_core)
    _core->topPositions.clear();
}

std::vector<ks::threading_node_t*> const& KsThreading::topLevel()
{
  ks::threading_t& threading = *core().threading;
  if(_ordering || _awaitingStore)
    return threading.provisional_children_of_msg_id(ks::kMsgRootID);
  return threading.sorted_children_of_msg_id(ks::kMsgRootID);
}

// --- feeding ids --------------------------------------------------------------------

void KsThreading::setupMsgIDs(id_set_t const& ids)
{
  addRemoveMsgIDs(ids, id_set_t());
}

void KsThreading::addRemoveMsgIDs(id_set_t const& added, id_set_t const& removed)
{
  core_t& c = core();
  if(added.empty() && removed.empty())
    return;
  dropOrdering();
  // The prepared sort values stay: the threading reads those of the new
  // messages (and the thread maxima above the changes) at the next sort.
  if(!c.threading->add_remove_msg_ids(added, removed)) {
    std::fprintf(stderr, "Fatal: Unexpectedly invalid sorting cache\n");
    std::abort();
  }
  if(_filling)
    _filling->changes.emplace_back(added, removed);
  c.topPositions.clear();
  _mruNode = nullptr;
  _mruChildren = nullptr;
}

void KsThreading::removeAllMsgIDs()
{
  dropOrdering();
  bool const moving = dropFilling();
  _old.reset();
  _core->threading->clear();
  _core->threading->clear_prepared_values();
  _mruNode = nullptr;
  resetSorting();
  // Nothing left to move: the real threading at once.
  if(moving)
    storeThreadingLoaded();
}

bool KsThreading::didUpdateMsgIDs(id_set_t const& ids, QString const& specifier)
{
  core_t& c = core();
  id_set_t present;
  for(int32_t const id : ids)
    if(c.threading->contains(id))
      present.insert(id);
  if(present.empty())
    return false;
  dropOrdering();
  bool const resort = c.threading->did_update_specifier_for_msg_ids(present, specifier.toStdString());
  c.topPositions.clear();
  _mruChildren = nullptr;
  return resort;
}

size_t KsThreading::numberOfMessages()
{
  return core().threading->live_count();
}

bool KsThreading::contains(int32_t id)
{
  return id > 0 && core().threading->contains(id);
}

std::vector<int32_t> KsThreading::msgIDs()
{
  return core().threading->get_msg_ids();
}

// --- the outline -------------------------------------------------------------------------

void KsThreading::beginGrouping()
{
  core();
  _grouping = true;
}

void KsThreading::endGrouping()
{
  _grouping = false;
  _mruNode = nullptr;
  _mruChildren = nullptr;
}

size_t KsThreading::numberOfChildren(int32_t id)
{
  ks::threading_t& threading = *core().threading;
  if(id == ks::kMsgRootID)
    return threading.roots().size();
  if(_flat)
    return 0;
  if(_mruNode && _mruNode->msg_id == id)
    return _mruNode->get_children().size();
  ks::threading_node_t* const node = threading.msg_node_of(id);
  if(_grouping)
    _mruNode = node;
  return node->get_children().size();
}

int32_t KsThreading::childAtIndex(size_t index, int32_t parent)
{
  std::vector<ks::threading_node_t*> const* children = nullptr;
  if(_mruChildren && _mruChildrenID == parent) {
    children = _mruChildren;
  } else if(parent == ks::kMsgRootID) {
    children = &topLevel();
    if(_grouping) {
      _mruChildren = children;
      _mruChildrenID = parent;
    }
  } else {
    children = &core().threading->sorted_children_of_msg_id(parent);
    if(_grouping) {
      _mruChildren = children;
      _mruChildrenID = parent;
    }
  }
  ks::threading_node_t* const node = (*children)[index];
  if(_grouping)
    _mruNode = node;
  return node->msg_id;
}

void KsThreading::appendVisibleRows(int32_t parent, int depth, std::vector<int32_t>& ids, std::vector<uint16_t>& depths)
{
  using children_t = std::vector<ks::threading_node_t*>;
  ks::threading_t& threading = *core().threading;
  // The nodes are read where they are: looking each row's message up again
  // (its node, its children, whether it is open) took most of a reload at a
  // million rows. Whether a message is open is asked first: the few open
  // ones are in cache, each node's children set is not. Depth first without
  // recursion, so that a long chain of replies cannot run out of stack; the
  // sorted children lists stay where they are while others are made. Each
  // entry is a list of children, the next to visit and the end.
  struct level_t {
    children_t const* children;
    size_t next;
    size_t end;
  };
  std::vector<level_t> stack;
  if(parent == ks::kMsgRootID) {
    size_t const count = numberOfChildren(ks::kMsgRootID);
    ids.reserve(ids.size() + count);
    depths.reserve(depths.size() + count);
    stack.push_back({ &topLevel(), 0, count });
  } else if(!_flat && threading.msg_node_of(parent)->has_children()) {
    children_t const& children = threading.sorted_children_of_msg_id(parent);
    stack.push_back({ &children, 0, children.size() });
  }
  auto const opens = [&](ks::threading_node_t const* node) {
    return !_flat && threading.is_expanded(node->msg_id) && node->has_children();
  };
  while(!stack.empty()) {
    level_t& level = stack.back();
    if(level.next >= level.end) {
      stack.pop_back();
      continue;
    }
    ks::threading_node_t* const child = (*level.children)[level.next++];
    ids.push_back(child->msg_id);
    depths.push_back(uint16_t(std::min<size_t>(size_t(depth) + stack.size() - 1, UINT16_MAX)));
    if(opens(child)) {
      children_t const& children = threading.sorted_children_of_msg_id(child->msg_id);
      stack.push_back({ &children, 0, children.size() });
    }
  }
}

int KsThreading::indexOfChild(int32_t id, int32_t parent)
{
  core_t& c = core();
  std::vector<ks::threading_node_t*> const& children = c.threading->sorted_children_of_msg_id(parent);
  if(parent == ks::kMsgRootID) {
    if(c.topPositions.empty()) {
      c.topPositions.reserve(children.size());
      for(size_t i = 0; i < children.size(); ++i)
        c.topPositions.emplace(children[i]->msg_id, int(i));
    }
    auto const found = c.topPositions.find(id);
    return found == c.topPositions.end() ? -1 : found->second;
  }
  auto const found = std::find_if(children.begin(), children.end(), [&](ks::threading_node_t* node) { return node->msg_id == id; });
  return found == children.end() ? -1 : int(found - children.begin());
}

std::vector<ptrdiff_t> KsThreading::topLevelPositions(std::vector<int32_t> const& ids)
{
  ks::threading_t& threading = *core().threading;
  if(_ordering || _awaitingStore)
    return std::vector<ptrdiff_t>(ids.size(), -1);
  return threading.sorted_positions_of(ks::kMsgRootID, ids);
}

int32_t KsThreading::parentMsgID(int32_t id)
{
  std::vector<int32_t> const parents = core().threading->get_parent_msg_ids(id);
  return parents.empty() ? 0 : parents.front();
}

std::vector<int32_t> KsThreading::parentPathIDs(int32_t id)
{
  return core().threading->get_parent_path_ids(id);
}

std::vector<int32_t> KsThreading::unexpandedParentMsgIDs(id_set_t const& ids)
{
  return core().threading->get_unexpanded_parent_path_ids(ids);
}

size_t KsThreading::threadSize(int32_t id)
{
  return core().threading->size_of_thread(id);
}

// --- expansion ------------------------------------------------------------------------------

void KsThreading::didExpand(int32_t id)
{
  core().threading->did_expand(id);
}

void KsThreading::didCollapse(int32_t id)
{
  core().threading->did_collapse(id);
}

bool KsThreading::isExpanded(int32_t id)
{
  return core().threading->is_expanded(id);
}

id_set_t KsThreading::expandedMsgIDs()
{
  return core().threading->expanded_msg_id_set();
}

std::vector<int32_t> KsThreading::reorderedForExpansion(id_set_t const& ids)
{
  return core().threading->reorder_for_expansion(ids);
}

bool KsThreading::isSelectable(int32_t id)
{
  return id > 0 && core().threading->is_selectable(id);
}

id_set_t KsThreading::allSelectableMsgIDs()
{
  ks::threading_t& threading = *core().threading;
  std::vector<int32_t> ids;
  ids.reserve(threading.live_count());
  threading.foreach_tree_node(nullptr, [&](size_t, ks::threading_node_t* node, bool&, bool& descend) {
    ids.push_back(node->msg_id);
    descend = threading.is_expanded(node->msg_id);
  });
  std::sort(ids.begin(), ids.end());
  return id_set_t(ids.begin(), ids.end());
}

id_set_t KsThreading::msgIDsWithin(id_set_t const& ids, bool onlyIfUnexpanded)
{
  ks::threading_t& threading = *core().threading;
  std::vector<int32_t> found;
  for(int32_t const id : ids) {
    if(onlyIfUnexpanded && threading.is_expanded(id))
      continue;
    // Most messages have no replies: a walk set up for each (its stack, its
    // visited set) cost the list's reload milliseconds over a large selection.
    ks::threading_node_t* const start = threading.msg_node_of(id);
    if(!start->has_children())
      continue;
    threading.foreach_tree_node(start, [&](size_t depth, ks::threading_node_t* node, bool&, bool&) {
      if(depth > 0)
        found.push_back(node->msg_id);
    });
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return id_set_t(found.begin(), found.end());
}

std::vector<int32_t> KsThreading::orderedMsgIDsIncludingChildren(std::vector<int32_t> const& ids, bool onlyIfUnexpanded)
{
  if(_flat)
    return ids;
  ks::threading_t& threading = *core().threading;
  std::vector<int32_t> ordered;
  for(int32_t const id : ids) {
    ordered.push_back(id);
    if(onlyIfUnexpanded && threading.is_expanded(id))
      continue;
    threading.foreach_ordered_tree_node({ threading.msg_node_of(id) }, [&](size_t depth, ks::threading_node_t* node) {
      if(depth > 0)
        ordered.push_back(node->msg_id);
    });
  }
  return ordered;
}

void KsThreading::foreachMessage(std::function<void(int32_t id, size_t replies)> const& function)
{
  core().threading->foreach_message_node([&](ks::threading_node_t* node) { function(node->msg_id, node->get_children().size()); });
}

void KsThreading::foreachInDisplayOrder(std::function<void(size_t depth, int32_t id)> const& function)
{
  ks::threading_t& threading = *core().threading;
  std::vector<ks::threading_node_t*> const tops = threading.sorted_children_of_msg_id(ks::kMsgRootID);
  if(tops.empty())
    return;
  threading.foreach_ordered_tree_node(tops, [&](size_t depth, ks::threading_node_t* node) { function(depth, node->msg_id); });
}

// --- navigation ---------------------------------------------------------------------------------

bool KsThreading::isUnread(int32_t id)
{
  return !KsController::store().get_flag_state(id, "\\Seen");
}

std::vector<int32_t> KsThreading::storeThreadOf(int32_t id)
{
  id_set_t const ids = KsController::store().threading.thread_of(id);
  return std::vector<int32_t>(ids.begin(), ids.end());
}

std::vector<int32_t> KsThreading::storeSubthreadOf(int32_t id)
{
  auto& complete = KsController::store().threading;
  if(!complete.contains(id))
    return { id };
  id_set_t ids;
  if(ks::reference_threading_t* const threading = complete.threading())
    threading->messages_in_thread_of(id, ids, false);
  if(ids.empty())
    return { id };
  return std::vector<int32_t>(ids.begin(), ids.end());
}

int32_t KsThreading::msgIDAfter(int32_t id, bool forward, condition_t const& condition)
{
  return ks::message_after_message(*core().threading, id, forward, [&](int32_t candidate) { return condition(candidate); });
}

int32_t KsThreading::unreadMsgIDAfter(int32_t id, bool forward)
{
  return msgIDAfter(id, forward, [](int32_t candidate) { return isUnread(candidate); });
}

int32_t KsThreading::nextMessageAfter(id_set_t const& selected, int32_t latestSelected, QString const& strategy)
{
  return ks::next_message(*core().threading, selected, latestSelected, strategy.toStdString(), [](int32_t id) { return isUnread(id); });
}

bool KsThreading::containsUnreadMessage(int32_t id)
{
  if(_flat || isExpanded(id))
    return isUnread(id);
  return matchInTree(id, [](int32_t candidate) { return isUnread(candidate); });
}

bool KsThreading::matchInTree(int32_t id, condition_t const& condition)
{
  if(_flat)
    return condition(id);
  ks::threading_t& threading = *core().threading;
  bool matched = false;
  threading.foreach_tree_node(threading.msg_node_of(id), [&](size_t, ks::threading_node_t* node, bool& stop, bool&) {
    matched = condition(node->msg_id);
    stop = matched;
  });
  return matched;
}

QString KsThreading::maximumValueForKey(int32_t id, QString const& key)
{
  return QString::fromStdString(core().threading->maximum_value_for_header(id, key.toStdString()));
}

void KsThreading::dump()
{
  core().threading->print("${#body-part-id}: ${subject}", stderr, ks::kMsgRootID);
}
