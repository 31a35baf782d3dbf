#pragma once
// Views that are no longer shown, kept so that a view made for the same
// properties can be handed out again instead of being built and loaded anew.
// The viewer keeps one long-lived cache of message views (at most
// `cache_size` entries per class are remembered when a new view has to be
// made); a message view makes a short-lived one, over the same properties
// map, each time it rebuilds its part views.
//
// Web views also come from a process-wide pool per class, made ahead of need
// and already loading an empty page, so a new message shows without waiting
// for the engine to start a page. The pool keeps `web_view_pool_size` views
// per class (one): each spare web view holds a page in the renderer, and one
// spare already hides the start-up of the next view (bench/RESULTS.md has the
// numbers).
//
// Ownership: a cached view is owned by the cache (parentless, hidden) until
// it is handed out again, trimmed (deleted) or the cache goes; pooled views
// belong to the pool until `drain_pool`. A view handed out belongs to the
// caller. Properties are compared by equality of their key/value contents.
// Main thread only; nothing is locked.
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <QtWidgets/QWidget>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class VezViewCache {
public:
  using properties_t = QVariantMap;
  // The properties of every view a cache over this map handed out; a view
  // that is gone drops out.
  struct record_t {
    QPointer<QWidget> view;
    QString class_name;
    properties_t properties;
  };
  using properties_map_t = std::vector<record_t>;

  struct view_class_t {
    QString name;
    std::function<QWidget*()> create;
    // Pooled classes (web views): a new view is given this before it waits
    // in the pool (it starts loading an empty page). Null: not pooled.
    std::function<void(QWidget*)> warm_up;
  };

  static constexpr std::size_t web_view_pool_size = 1;
  static constexpr int new_view_height = 500;

  VezViewCache();
  explicit VezViewCache(std::shared_ptr<properties_map_t> map);
  ~VezViewCache();
  VezViewCache(VezViewCache const&) = delete;
  VezViewCache& operator=(VezViewCache const&) = delete;

  // A view for `properties`: the cached one made for equal properties
  // (second: true), else a new one (false), `initial_width` wide and 500
  // high when the width is not 0.
  std::pair<QWidget*, bool> make_view(view_class_t const& kind, properties_t const& properties, double initial_width);
  // Keeps a view this cache's map knows for reuse; a view that cannot be
  // reset is a programming error; an unknown view is ignored.
  void cache_view(QWidget* view);
  // Forgets (and deletes) every cached view; the pool stays.
  void reset_view_cache();
  void dump_message_view_cache() const;

  std::size_t cache_size() const { return _cache_size; }
  void set_cache_size(std::size_t size) { _cache_size = size; }
  std::size_t cached_count(QString const& class_name) const;
  std::size_t date_entries(QString const& class_name) const;

  // The process-wide pool.
  static std::size_t pool_count(QString const& class_name);
  static void drain_pool();

private:
  struct entry_t {
    properties_t properties;
    QPointer<QWidget> view;
  };
  record_t const* recorded(QWidget* view) const;
  void forget(QWidget* view);

  std::map<QString, std::vector<entry_t>> _class_cache;
  std::shared_ptr<properties_map_t> _temp_properties;
  std::map<QString, std::deque<properties_t>> _date_cache;
  std::size_t _cache_size = 5;
};
