/*
 * Constructing the keyring installs it with keychain::set_backend, and destroying it puts the
 * previous backend back, so nested keyrings must go in reverse order of creation. Lookups and
 * removals read an identity as a pattern in which an unset field matches anything. Writes turn the
 * identity into one complete key, with defaults for unset fields. One mutex guards the map.
 */
#pragma once
// A keyring in memory in place of the Secret Service for as long as it lives:
// internet and generic password items by their identity, and a switch that
// makes every write fail the way a locked or missing keyring does.
#include <foundation/keychain_items.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace ks::test {

class memory_keyring_t : public keychain::backend_t {
public:
  memory_keyring_t() : _previous(keychain::set_backend(this)) {}
  ~memory_keyring_t() override { keychain::set_backend(_previous); }
  // The installed backend is a pointer to this very object, so a copy would restore the previous
  // backend a second time.
  memory_keyring_t(memory_keyring_t const&) = delete;
  memory_keyring_t& operator=(memory_keyring_t const&) = delete;

  using key_t = std::tuple<int, std::uint32_t, std::string, std::string, std::string, std::int32_t>;

  // Expects `items` to arrive empty, since matches are appended and the status is judged by the
  // whole vector. `failure` is not consulted, so reads still work while writes fail.
  keychain::status_t copy_matching(keychain::identity_t const& identity, keychain::match_limit_t limit, bool return_data,
    std::vector<keychain::item_t>& items) override
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for(auto const& [key, data] : _items)
    {
      if(!matches(key, identity))
        continue;
      keychain::item_t item;
      item.port = std::get<5>(key);
      item.modified = 0;
      if(return_data)
        item.data = data;
      items.push_back(item);
      // The map is ordered by key, so of two items that differ only in ports 143 and 993, the one
      // with 143 is returned.
      if(limit == keychain::match_limit_t::one)
        break;
    }
    return items.empty() ? keychain::status_t{ keychain::status_item_not_found, "" } : keychain::status_t{};
  }
  keychain::status_t add(keychain::identity_t const& identity, std::string_view data) override
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if(failure)
      return *failure;
    _items[key(identity)] = std::string(data);
    return {};
  }
  keychain::status_t update(keychain::identity_t const& identity, std::string_view data) override
  {
    // No lock here: add takes the same non-recursive mutex. Updating an absent item creates it.
    return add(identity, data);
  }
  keychain::status_t remove(keychain::identity_t const& identity) override
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if(failure)
      return *failure;
    // Removes every match, and succeeds when there is none.
    std::erase_if(_items, [&](auto const& entry) { return matches(entry.first, identity); });
    return {};
  }

  // The internet password stored for the protocol, server, account and port.
  std::optional<std::string> internet_password(keychain::protocol_t protocol, std::string const& server,
    std::string const& account, std::int32_t port)
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // An exact lookup, not a pattern: 0 is the internet password class and the service must be
    // empty. An item added without a port is found under port 0.
    auto const found = _items.find({ 0, protocol, server, account, "", port });
    return found == _items.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  std::size_t size()
  {
    std::lock_guard<std::mutex> lock(_mutex);
    return _items.size();
  }

  // When set, every write answers this status.
  std::optional<keychain::status_t> failure;

private:
  static key_t key(keychain::identity_t const& identity)
  {
    return { identity.item_class == keychain::item_class_t::internet_password ? 0 : 1, identity.protocol.value_or(0),
      identity.server.value_or(""), identity.account.value_or(""), identity.service.value_or(""),
      identity.port.value_or(0) };
  }
  static bool matches(key_t const& key, keychain::identity_t const& identity)
  {
    int const item_class = identity.item_class == keychain::item_class_t::internet_password ? 0 : 1;
    // An unset port matches any item, while a port set to 0 matches only items stored with 0.
    return std::get<0>(key) == item_class && (!identity.protocol || std::get<1>(key) == *identity.protocol)
      && (!identity.server || std::get<2>(key) == *identity.server)
      && (!identity.account || std::get<3>(key) == *identity.account)
      && (!identity.service || std::get<4>(key) == *identity.service)
      && (!identity.port || std::get<5>(key) == *identity.port);
  }

  std::mutex _mutex;
  std::map<key_t, std::string> _items;
  keychain::backend_t* _previous;
};

} // namespace ks::test
