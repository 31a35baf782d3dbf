/*
 * Works out whether an address or a host name can be reached by asking a network source for the
 * route and the state of its link, and calls back when the answer changes. Change events pass
 * through reachability_registry_t, which watches each source once for all its targets and
 * listeners. An address is judged on the spot; a name is judged by its last resolved addresses
 * while a new lookup runs on a global queue and comes back on the main queue. Neither the registry
 * nor the targets lock anything, so they belong on the main thread.
 */
#include "reachability.h"

#include <foundation/dispatch_timer.h>
#include <platform/dispatch_queue.h>

#include <algorithm>
#include <map>
#include <utility>

namespace ks::net {

namespace {

constexpr double first_lookup_retry_delay = 5;
constexpr double longest_lookup_retry_delay = 300;

std::shared_ptr<network_source_t>& installed_source()
{
  static std::shared_ptr<network_source_t> source;
  return source;
}

} // namespace

std::shared_ptr<network_source_t> reachability_source()
{
  // A reference, so that the default source created here stays installed for later callers.
  std::shared_ptr<network_source_t>& source = installed_source();
  if(!source)
    source = make_netlink_source();
  return source;
}

// Affects only targets and listeners created afterwards; existing ones keep their source. A null
// source brings back the netlink default at the next request.
void set_reachability_source(std::shared_ptr<network_source_t> source)
{
  installed_source() = std::move(source);
}

// The scheduled targets and the listeners of each source: the source's
// events are watched while it has one of either.
struct reachability_registry_t {
  // The pointers do not own: targets and listeners take themselves out before they are destroyed.
  struct watchers_t {
    std::vector<reachability_t*> targets;
    std::vector<network_listener_t*> listeners;
    bool empty() const { return targets.empty() && listeners.empty(); }
  };

  static std::map<network_source_t*, watchers_t>& sources()
  {
    static std::map<network_source_t*, watchers_t> map;
    return map;
  }

  // Starts watching the source for its first watcher; false when it cannot.
  static watchers_t* watchers_for(network_source_t* source)
  {
    // The lookup creates an empty entry, and emptiness is what marks the first watcher. If
    // watching fails the entry is erased again, so the next attempt starts afresh. The caller must
    // add its watcher at once.
    watchers_t& watchers = sources()[source];
    if(watchers.empty() && !source->start_watching([source] { changed(source); }))
    {
      sources().erase(source);
      return nullptr;
    }
    return &watchers;
  }

  static void stop_if_unwatched(network_source_t* source)
  {
    auto const found = sources().find(source);
    if(found == sources().end() || !found->second.empty())
      return;
    // The source is still alive here, because the watcher just removed holds a share of it.
    found->first->stop_watching();
    sources().erase(found);
  }

  static bool add(reachability_t* target)
  {
    watchers_t* const watchers = watchers_for(target->_source.get());
    if(!watchers)
      return false;
    watchers->targets.push_back(target);
    return true;
  }

  static bool add(network_listener_t* listener)
  {
    watchers_t* const watchers = watchers_for(listener->_source.get());
    if(!watchers)
      return false;
    watchers->listeners.push_back(listener);
    return true;
  }

  static void remove(reachability_t* target)
  {
    auto const found = sources().find(target->_source.get());
    if(found == sources().end())
      return;
    std::erase(found->second.targets, target);
    // May erase the entry, so found must not be used after this call.
    stop_if_unwatched(found->first);
  }

  static void remove(network_listener_t* listener)
  {
    // Finding no entry is normal: a listener whose registration failed is destroyed and comes
    // through here as well.
    auto const found = sources().find(listener->_source.get());
    if(found == sources().end())
      return;
    std::erase(found->second.listeners, listener);
    stop_if_unwatched(found->first);
  }

  static void changed(network_source_t* source)
  {
    auto const found = sources().find(source);
    if(found == sources().end())
      return;
    // A callback may unschedule targets or drop listeners: walk copies,
    // skipping those gone.
    watchers_t const copy = found->second;
    // Looks the source up anew each time, since a callback may have removed the whole entry and
    // left found dangling. Watchers are compared by address only, so one already destroyed is not
    // touched.
    auto const still = [source](auto* watcher, auto member) {
      auto const current = sources().find(source);
      if(current == sources().end())
        return false;
      auto const& list = current->second.*member;
      return std::find(list.begin(), list.end(), watcher) != list.end();
    };
    for(reachability_t* target : copy.targets)
    {
      if(still(target, &watchers_t::targets))
        target->network_changed();
    }
    for(network_listener_t* listener : copy.listeners)
    {
      if(still(listener, &watchers_t::listeners))
        listener->_changed();
    }
  }
};

std::unique_ptr<network_listener_t> network_listener_t::create(std::function<void()> changed)
{
  std::unique_ptr<network_listener_t> listener(new network_listener_t());
  listener->_source = reachability_source();
  listener->_changed = std::move(changed);
  // Source and callback are set first: the registry files the listener by its source, and an event
  // may call it from then on.
  if(!reachability_registry_t::add(listener.get()))
    return nullptr;
  return listener;
}

network_listener_t::~network_listener_t()
{
  reachability_registry_t::remove(this);
}

std::unique_ptr<reachability_t> reachability_t::create_with_address(address_t const& address)
{
  std::unique_ptr<reachability_t> target(new reachability_t());
  target->_source = reachability_source();
  target->_address = address;
  // Queued jobs and timers hold this cell weakly. It expires with the target, which tells them
  // that the raw pointer inside is no longer valid.
  target->_self = std::make_shared<reachability_t*>(target.get());
  return target;
}

// Until the first lookup has answered, the target has no addresses and get_flags returns false.
std::unique_ptr<reachability_t> reachability_t::create_with_name(std::string const& host)
{
  std::unique_ptr<reachability_t> target(new reachability_t());
  target->_source = reachability_source();
  target->_host = host;
  target->_self = std::make_shared<reachability_t*>(target.get());
  return target;
}

reachability_t::~reachability_t()
{
  unschedule();
}

bool reachability_t::schedule()
{
  if(_scheduled)
    return true;
  if(!reachability_registry_t::add(this))
    return false;
  _scheduled = true;
  // The state at scheduling is the baseline and is not reported. For a name not yet resolved it is
  // empty, so the first known answer is reported.
  _last_reported = compute_flags();
  if(is_name())
    start_lookup();
  return true;
}

void reachability_t::unschedule()
{
  if(!_scheduled)
    return;
  _scheduled = false;
  // Makes the answers of lookups still under way stale, even if the target is scheduled again
  // before they arrive.
  ++_lookup_generation;
  _lookup_retry.reset();
  _lookup_retry_delay = 0;
  reachability_registry_t::remove(this);
}

// False means unknown and leaves flags untouched; true with flags of 0 means known to be
// unreachable.
bool reachability_t::get_flags(uint32_t& flags)
{
  std::optional<uint32_t> const current = compute_flags();
  if(!current)
    return false;
  flags = *current;
  return true;
}

std::optional<uint32_t> reachability_t::compute_flags()
{
  std::vector<address_t> addresses;
  if(_address)
    addresses.push_back(*_address);
  else if(_resolved)
    addresses = *_resolved;
  else
    return std::nullopt;

  // A name that resolved to no addresses is a known answer: the loop is skipped and the result is
  // 0, not unknown.
  bool answered = addresses.empty();
  for(address_t const& address : addresses)
  {
    route_t route;
    route_lookup_t const lookup = _source->route_to(address, route);
    if(lookup == route_lookup_t::failed)
      continue;
    answered = true;
    if(lookup == route_lookup_t::unreachable)
      continue;
    std::optional<bool> const running = _source->link_is_running(route.interface_index);
    // An unknown link state rules this address out, but the route lookup still counts as an
    // answer.
    if(!running)
      continue;
    if(*running)
    {
      uint32_t flags = reachability_flag::reachable;
      if(route.local)
        flags |= reachability_flag::is_local_address;
      if(!route.gateway)
        flags |= reachability_flag::is_direct;
      // The first address with a running link decides. If the first has no route and the second
      // goes through a gateway, the result is reachable alone, without the direct flag.
      return flags;
    }
  }
  if(!answered)
    return std::nullopt;
  return 0u;
}

void reachability_t::look_again()
{
  if(_scheduled && is_name())
    start_lookup();
}

void reachability_t::network_changed()
{
  // The cached addresses answer at once; a new lookup follows the change.
  if(is_name())
    start_lookup();
  report_if_changed();
}

void reachability_t::report_if_changed()
{
  std::optional<uint32_t> const flags = compute_flags();
  // An unknown state is neither reported nor remembered, so reachable, unknown, reachable makes no
  // callback.
  if(!flags || flags == _last_reported)
    return;
  _last_reported = flags;
  if(_callback)
    _callback(*flags);
}

void reachability_t::start_lookup()
{
  // The newest lookup wins: if number 3 is under way when a change starts number 4, the answer to
  // 3 is dropped whenever it arrives.
  uint64_t const generation = ++_lookup_generation;
  std::weak_ptr<reachability_t*> const self = _self;
  // The worker thread uses these copies and does not touch the target, which may be destroyed
  // during the lookup.
  std::shared_ptr<network_source_t> const source = _source;
  std::string const host = _host;
  vez::dispatch::global_queue().async([self, source, host, generation] {
    std::vector<address_t> addresses = source->resolve(host);
    vez::dispatch::main_queue().async([self, generation, addresses = std::move(addresses)] {
      // Locking keeps the cell alive, not the target; the pointer holds because targets are
      // destroyed on the main thread, where this runs.
      std::shared_ptr<reachability_t*> const alive = self.lock();
      if(!alive)
        return;
      reachability_t* const target = *alive;
      if(target->_lookup_generation != generation || !target->_scheduled)
        return;
      target->lookup_answered(std::move(addresses));
    });
  });
}

void reachability_t::lookup_answered(std::vector<address_t> addresses)
{
  _lookup_retry.reset();
  if(addresses.empty())
  {
    // Failed lookups are retried after 5, 10, 20, 40, 80 and 160 seconds, then every 300. An
    // answer with addresses sets the delay back to 0.
    _lookup_retry_delay = _lookup_retry_delay == 0 ? first_lookup_retry_delay
                                                   : std::min(2 * _lookup_retry_delay, longest_lookup_retry_delay);
    std::weak_ptr<reachability_t*> const self = _self;
    _lookup_retry = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, _lookup_retry_delay,
      vez::dispatch::qos_default, [self] {
        if(std::shared_ptr<reachability_t*> const alive = self.lock())
          (*alive)->look_again();
      });
  }
  else
    _lookup_retry_delay = 0;
  // An empty result replaces the old addresses too, so a name that no longer resolves turns
  // unreachable.
  _resolved = std::move(addresses);
  report_if_changed();
}

} // namespace ks::net
