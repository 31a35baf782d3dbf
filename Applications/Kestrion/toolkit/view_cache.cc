/*
 * Hands out widgets by class name and properties, reusing a parked one whose properties are equal
 * and otherwise building one or taking it from the pool. make_view records each view it hands out
 * in the shared properties map; cache_view looks the view up there for its class and properties,
 * so a view must have come through make_view before it can be parked. Parking also appends the
 * properties to a date list per class, which a later miss in make_view trims from the oldest end.
 * Parked widgets are held through QPointer, so one deleted elsewhere reads as null.
 */
#include "view_cache.h"

#include "multi_view.h"

#include <QtCore/QDebug>

#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

bool debug_cache()
{
  // Read once per process; a later change of the default shows only after a restart.
  static bool const on = vez::defaults::get_bool("KsDebugMessageViewCache");
  return on;
}

QString describe(VezViewCache::properties_t const& properties)
{
  QString text;
  QDebug(&text) << properties;
  return text.replace(QLatin1Char('\n'), QLatin1Char(' '));
}

std::map<QString, std::deque<QWidget*>>& pool()
{
  // Allocated once and never freed, so no static destructor touches it at exit; widgets still
  // waiting in it are deleted by drain_pool alone.
  static auto* shared = new std::map<QString, std::deque<QWidget*>>;
  return *shared;
}

void size_new_view(QWidget* view, double width)
{
  if(width != 0)
    view->setGeometry(0, 0, int(width), VezViewCache::new_view_height);
}

} // namespace

VezViewCache::VezViewCache() : VezViewCache(std::make_shared<properties_map_t>()) {}

VezViewCache::VezViewCache(std::shared_ptr<properties_map_t> map) : _temp_properties(std::move(map)) {}

VezViewCache::~VezViewCache()
{
  reset_view_cache();
}

// The answer points into the vector, so it holds only until a record is added or erased.
VezViewCache::record_t const* VezViewCache::recorded(QWidget* view) const
{
  for(auto const& record : *_temp_properties)
    if(record.view == view)
      return &record;
  return nullptr;
}

// Erases the view's record along with those whose widget is gone; given null, it does only the
// latter.
void VezViewCache::forget(QWidget* view)
{
  auto& map = *_temp_properties;
  map.erase(std::remove_if(map.begin(), map.end(), [view](record_t const& r) { return !r.view || r.view == view; }), map.end());
}

std::pair<QWidget*, bool> VezViewCache::make_view(view_class_t const& kind, properties_t const& properties, double initial_width)
{
  // Empty maps compare equal, so unrelated views without properties would be taken for one
  // another.
  if(properties.isEmpty()) {
    std::fprintf(stderr, "Fatal: Requesting view without properties: %s\n", qPrintable(kind.name));
    std::abort();
  }
  QWidget* view = nullptr;
  bool reused = false;
  if(auto found = _class_cache.find(kind.name); found != _class_cache.end() && !found->second.empty()) {
    auto& entries = found->second;
    auto const match = std::find_if(entries.begin(), entries.end(), [&](entry_t const& e) { return e.properties == properties && e.view; });
    if(match != entries.end()) {
      view = match->view;
      if(debug_cache())
        std::fprintf(stderr, " Reusing valid cache item for %s: %s\n", qPrintable(kind.name), view->metaObject()->className());
      if(auto* content = dynamic_cast<VezMultiViewContent*>(view))
        content->will_reuse_view_from_cache();
      // Only the entry goes: the properties stay in the date list, and the record is dropped here
      // to be added again at the end.
      entries.erase(match);
      forget(view);
      reused = true;
    } else {
      // Trim the oldest entries of this class before making a new view.
      auto& dates = _date_cache[kind.name];
      // Reached only when the class has parked views and none matches. A size of 0 turns trimming
      // off; with a size of 5 and 7 dates, the two oldest go.
      while(_cache_size != 0 && dates.size() > _cache_size) {
        if(debug_cache())
          std::fprintf(stderr, " Reducing cache size because we need to create new object: %s\n", qPrintable(kind.name));
        // The oldest date may match no entry, since reuse removes the entry but leaves the date;
        // then only the date is dropped.
        auto const old = std::find_if(entries.begin(), entries.end(), [&](entry_t const& e) { return e.properties == dates.front(); });
        if(old != entries.end()) {
          delete old->view.data();
          entries.erase(old);
        }
        dates.pop_front();
      }
    }
  }
  if(!view) {
    if(kind.warm_up) {
      auto& queue = pool()[kind.name];
      // Fills to one more than the pool size, because one is taken right after. With a size of 1,
      // an empty queue gets two views and keeps one; a queue of one gets one more.
      while(queue.size() <= web_view_pool_size) {
        QWidget* fresh = kind.create();
        size_new_view(fresh, initial_width);
        kind.warm_up(fresh);
        queue.push_back(fresh);
      }
      view = queue.front();
      queue.pop_front();
      // Sized again, as the view may have been made during an earlier request with another width.
      size_new_view(view, initial_width);
    } else {
      view = kind.create();
      size_new_view(view, initial_width);
    }
    if(debug_cache())
      std::fprintf(stderr, " Creating new item for %s: %s\n", qPrintable(kind.name), qPrintable(describe(properties)));
  }
  forget(nullptr); // drops views that are gone
  _temp_properties->push_back({ view, kind.name, properties });
  return { view, reused };
}

void VezViewCache::cache_view(QWidget* view)
{
  record_t const* record = recorded(view);
  if(debug_cache())
    std::fprintf(stderr, " Caching view of type %s: %s\n", view->metaObject()->className(), record ? qPrintable(describe(record->properties)) : "(null)");
  auto* content = dynamic_cast<VezMultiViewContent*>(view);
  // Tested before the record, so a view that cannot be reset aborts even when the map does not
  // know it.
  if(!content || !content->can_reset()) {
    dump_message_view_cache();
    std::fprintf(stderr, "Fatal: Unexpectedly tried to cache view of class type %s\n", view->metaObject()->className());
    std::abort();
  }
  if(!record)
    return;
  QString const name = record->class_name;
  // Points into the shared map's vector; nothing may add or erase records before the last use
  // below.
  properties_t const* properties = &record->properties;
  auto& entries = _class_cache[name];
  // One view per properties: a second view for equal properties replaces
  // the first, as a dictionary would.
  for(auto it = entries.begin(); it != entries.end(); ++it)
    if(it->properties == *properties) {
      // Parking the same view twice must only renew its entry; deleting it here would leave a dead
      // view to be parked.
      if(it->view != view)
        delete it->view.data();
      entries.erase(it);
      break;
    }
  view->hide();
  // Without a parent, the view no longer dies with the window it was shown in.
  view->setParent(nullptr);
  entries.push_back({ *properties, view });
  _date_cache[name].push_back(*properties);
}

void VezViewCache::reset_view_cache()
{
  for(auto& [name, entries] : _class_cache)
    for(auto& entry : entries)
      delete entry.view.data();
  _class_cache.clear();
  // Empties the whole map, including records made through another cache that shares it; cache_view
  // then no longer knows those views.
  _temp_properties->clear();
  _date_cache.clear();
}

std::size_t VezViewCache::cached_count(QString const& class_name) const
{
  auto const it = _class_cache.find(class_name);
  return it == _class_cache.end() ? 0 : it->second.size();
}

std::size_t VezViewCache::date_entries(QString const& class_name) const
{
  auto const it = _date_cache.find(class_name);
  return it == _date_cache.end() ? 0 : it->second.size();
}

void VezViewCache::dump_message_view_cache() const
{
  std::fprintf(stderr, "Class cache:\n");
  for(auto const& [name, entries] : _class_cache) {
    std::fprintf(stderr, " %s (%zu)\n", qPrintable(name), entries.size());
    for(auto const& entry : entries)
      std::fprintf(stderr, "  %s = %p\n", qPrintable(describe(entry.properties)), static_cast<void*>(entry.view.data()));
  }
  std::fprintf(stderr, "Date cache:\n");
  for(auto const& [name, dates] : _date_cache) {
    std::fprintf(stderr, " %s (%zu)\n", qPrintable(name), dates.size());
    for(auto const& properties : dates)
      std::fprintf(stderr, "  %s\n", qPrintable(describe(properties)));
  }
  std::fprintf(stderr, "Temp cache (%zu):\n", _temp_properties->size());
  for(auto const& record : *_temp_properties)
    std::fprintf(stderr, " %p: %s\n", static_cast<void*>(record.view.data()), qPrintable(describe(record.properties)));
}

std::size_t VezViewCache::pool_count(QString const& class_name)
{
  auto const it = pool().find(class_name);
  return it == pool().end() ? 0 : it->second.size();
}

// Qt needs widgets deleted while the QApplication still exists, so this has to run before that
// goes.
void VezViewCache::drain_pool()
{
  for(auto& [name, queue] : pool())
    for(QWidget* view : queue)
      delete view;
  pool().clear();
}
