// The keyring items on the freedesktop Secret Service, through libsecret.
//
// Each item class is a libsecret schema; its attributes are the identity, and
// "modified" carries our own modification date in microseconds, because the
// service keeps whole seconds only and two stores within one second would
// leave the newest-item port search to chance.
//
// Secrets travel over an encrypted session with the service and are never
// kept anywhere but there: when the service cannot be reached every call
// fails with status_not_available.
#include "keychain_items.h"

#include <platform/clock.h>

#include <libsecret/secret.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace keychain {
namespace {

char const* const attr_protocol = "protocol";
char const* const attr_server = "server";
char const* const attr_account = "account";
char const* const attr_authentication = "authentication-type";
char const* const attr_port = "port";
char const* const attr_service = "service";
char const* const attr_modified = "modified";

SecretSchema make_schema(char const* name, std::initializer_list<SecretSchemaAttribute> attributes)
{
  SecretSchema schema{};
  schema.name = name;
  schema.flags = SECRET_SCHEMA_NONE;
  size_t i = 0;
  for(auto const& attribute : attributes)
    schema.attributes[i++] = attribute;
  return schema;
}

SecretSchema const& schema_for(item_class_t item_class)
{
  static SecretSchema const internet = make_schema("com.zorvath.Kestrion.InternetPassword", {
    { attr_protocol, SECRET_SCHEMA_ATTRIBUTE_STRING },
    { attr_server, SECRET_SCHEMA_ATTRIBUTE_STRING },
    { attr_account, SECRET_SCHEMA_ATTRIBUTE_STRING },
    { attr_authentication, SECRET_SCHEMA_ATTRIBUTE_STRING },
    { attr_port, SECRET_SCHEMA_ATTRIBUTE_INTEGER },
    { attr_modified, SECRET_SCHEMA_ATTRIBUTE_STRING },
  });
  static SecretSchema const generic = make_schema("com.zorvath.Kestrion.GenericPassword", {
    { attr_account, SECRET_SCHEMA_ATTRIBUTE_STRING },
    { attr_service, SECRET_SCHEMA_ATTRIBUTE_STRING },
    { attr_modified, SECRET_SCHEMA_ATTRIBUTE_STRING },
  });
  return item_class == item_class_t::internet_password ? internet : generic;
}

struct error_deleter_t {
  void operator()(GError* error) const { g_error_free(error); }
};
struct object_deleter_t {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct table_deleter_t {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct value_deleter_t {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct item_list_deleter_t {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using error_ptr_t = std::unique_ptr<GError, error_deleter_t>;
using service_ptr_t = std::unique_ptr<SecretService, object_deleter_t>;
using table_ptr_t = std::unique_ptr<GHashTable, table_deleter_t>;
using value_ptr_t = std::unique_ptr<SecretValue, value_deleter_t>;
using item_list_ptr_t = std::unique_ptr<GList, item_list_deleter_t>;

status_t status_from(GError* error)
{
  int code = status_internal;
  if(error->domain == SECRET_ERROR)
  {
    switch(error->code)
    {
      case SECRET_ERROR_IS_LOCKED: code = status_auth_failed; break;
      case SECRET_ERROR_NO_SUCH_OBJECT: code = status_no_such_keyring; break;
      case SECRET_ERROR_ALREADY_EXISTS: code = status_duplicate_item; break;
    }
  }
  else if(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
  {
    code = status_user_canceled;
  }
  else if(error->domain == G_DBUS_ERROR)
  {
    switch(error->code)
    {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        code = status_not_available;
        break;
    }
  }
  return { code, error->message ? error->message : "" };
}

// D-Bus carries UTF-8 strings only; GLib would refuse anything else with a
// critical warning and no error.
bool is_storable(std::string const& text)
{
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

status_t attributes_of(identity_t const& identity, table_ptr_t& table)
{
  table.reset(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  auto add = [&](char const* key, std::string const& value) -> bool {
    if(!is_storable(value))
      return false;
    g_hash_table_insert(table.get(), g_strdup(key), g_strdup(value.c_str()));
    return true;
  };

  bool ok = true;
  if(identity.protocol)
    ok = ok && add(attr_protocol, protocol_name(*identity.protocol));
  if(identity.server)
    ok = ok && add(attr_server, *identity.server);
  if(identity.account)
    ok = ok && add(attr_account, *identity.account);
  if(identity.default_authentication && identity.item_class == item_class_t::internet_password)
    ok = ok && add(attr_authentication, "default");
  if(identity.port && identity.item_class == item_class_t::internet_password)
    ok = ok && add(attr_port, std::to_string(*identity.port));
  if(identity.service && identity.item_class == item_class_t::generic_password)
    ok = ok && add(attr_service, *identity.service);
  if(!ok)
    return { status_param, "" };
  return {};
}

status_t connect(service_ptr_t& service)
{
  GError* raw = nullptr;
  service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  error_ptr_t error(raw);
  if(!service)
    return { status_not_available, error && error->message ? error->message : "" };
  return {};
}

std::optional<long long> integer_of(char const* text)
{
  if(!text || !*text)
    return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if(errno != 0 || *end != '\0')
    return std::nullopt;
  return value;
}

item_t item_from(SecretItem* secret_item, bool with_data)
{
  item_t item;
  table_ptr_t attributes(secret_item_get_attributes(secret_item));
  if(attributes)
  {
    auto text = [&](char const* key) { return static_cast<char const*>(g_hash_table_lookup(attributes.get(), key)); };
    if(auto port = integer_of(text(attr_port)); port && *port >= INT32_MIN && *port <= INT32_MAX)
      item.port = static_cast<std::int32_t>(*port);
    if(auto micros = integer_of(text(attr_modified)); micros && *micros > 0)
      item.modified = static_cast<double>(*micros) / 1e6;
  }
  // Items written by other programs carry only the service's own date.
  if(!item.modified)
  {
    if(guint64 seconds = secret_item_get_modified(secret_item))
      item.modified = static_cast<double>(seconds);
  }
  if(with_data)
  {
    if(value_ptr_t value{secret_item_get_secret(secret_item)})
    {
      gsize length = 0;
      gchar const* bytes = secret_value_get(value.get(), &length);
      if(bytes)
        item.data.assign(bytes, length);
    }
  }
  return item;
}

status_t search(SecretService* service, identity_t const& identity, GHashTable* attributes, SecretSearchFlags flags, item_list_ptr_t& found)
{
  GError* raw = nullptr;
  found.reset(secret_service_search_sync(service, &schema_for(identity.item_class), attributes,
    static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK), nullptr, &raw));
  if(error_ptr_t error{raw})
    return status_from(error.get());
  if(!found)
    return { status_item_not_found, "" };
  return {};
}

std::string modified_now()
{
  return std::to_string(std::llround(vez::clock::now_since_1970() * 1e6));
}

std::string label_for(identity_t const& identity)
{
  std::string const account = identity.account.value_or("");
  if(identity.item_class == item_class_t::generic_password)
    return "Kestrion: " + identity.service.value_or("") + " of " + account;
  return "Kestrion: " + protocol_name(identity.protocol.value_or(0)) + " password of " + account + "@"
    + identity.server.value_or("");
}

value_ptr_t secret_value_of(std::string_view data)
{
  static char const empty = '\0';
  return value_ptr_t(secret_value_new(data.empty() ? &empty : data.data(), static_cast<gssize>(data.size()), "text/plain"));
}

class secret_service_backend_t : public backend_t {
public:
  status_t copy_matching(identity_t const& identity, match_limit_t limit, bool return_data, std::vector<item_t>& items) override
  {
    items.clear();
    table_ptr_t attributes;
    service_ptr_t service;
    item_list_ptr_t found;
    int flags = limit == match_limit_t::all ? SECRET_SEARCH_ALL : SECRET_SEARCH_NONE;
    if(return_data)
      flags |= SECRET_SEARCH_LOAD_SECRETS;
    status_t status = attributes_of(identity, attributes);
    if(status.ok())
      status = connect(service);
    if(status.ok())
      status = search(service.get(), identity, attributes.get(), static_cast<SecretSearchFlags>(flags), found);
    if(!status.ok())
      return status;

    for(GList* node = found.get(); node; node = node->next)
    {
      auto secret_item = static_cast<SecretItem*>(node->data);
      if(return_data && secret_item_get_locked(secret_item))
        return { status_auth_failed, "" };
      items.push_back(item_from(secret_item, return_data));
      if(limit == match_limit_t::one)
        break;
    }
    return {};
  }

  status_t add(identity_t const& identity, std::string_view data) override
  {
    std::vector<item_t> existing;
    status_t status = copy_matching(identity, match_limit_t::one, false, existing);
    if(status.ok())
      return { status_duplicate_item, "" };
    if(status.code != status_item_not_found)
      return status;

    table_ptr_t attributes;
    service_ptr_t service;
    if(status = attributes_of(identity, attributes); !status.ok())
      return status;
    if(status = connect(service); !status.ok())
      return status;
    g_hash_table_insert(attributes.get(), g_strdup(attr_modified), g_strdup(modified_now().c_str()));

    std::string const label = label_for(identity);
    if(!is_storable(label))
      return { status_param, "" };
    value_ptr_t value = secret_value_of(data);
    GError* raw = nullptr;
    gboolean stored = secret_service_store_sync(service.get(), &schema_for(identity.item_class), attributes.get(),
      SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw);
    error_ptr_t error(raw);
    if(error)
      return status_from(error.get());
    return stored ? status_t{} : status_t{ status_internal, "" };
  }

  status_t update(identity_t const& identity, std::string_view data) override
  {
    table_ptr_t attributes;
    service_ptr_t service;
    item_list_ptr_t found;
    status_t status = attributes_of(identity, attributes);
    if(status.ok())
      status = connect(service);
    if(status.ok())
      status = search(service.get(), identity, attributes.get(), SECRET_SEARCH_ALL, found);
    if(!status.ok())
      return status;

    value_ptr_t value = secret_value_of(data);
    std::string const modified = modified_now();
    for(GList* node = found.get(); node; node = node->next)
    {
      auto secret_item = static_cast<SecretItem*>(node->data);
      GError* raw = nullptr;
      if(!secret_item_set_secret_sync(secret_item, value.get(), nullptr, &raw))
      {
        error_ptr_t error(raw);
        return error ? status_from(error.get()) : status_t{ status_internal, "" };
      }
      // The existing attributes already name the schema, so none is given.
      table_ptr_t changed(secret_item_get_attributes(secret_item));
      g_hash_table_replace(changed.get(), g_strdup(attr_modified), g_strdup(modified.c_str()));
      if(!secret_item_set_attributes_sync(secret_item, nullptr, changed.get(), nullptr, &raw))
      {
        error_ptr_t error(raw);
        return error ? status_from(error.get()) : status_t{ status_internal, "" };
      }
    }
    return {};
  }

  status_t remove(identity_t const& identity) override
  {
    table_ptr_t attributes;
    service_ptr_t service;
    status_t status = attributes_of(identity, attributes);
    if(status.ok())
      status = connect(service);
    if(!status.ok())
      return status;

    GError* raw = nullptr;
    gboolean removed = secret_service_clear_sync(service.get(), &schema_for(identity.item_class), attributes.get(), nullptr, &raw);
    if(error_ptr_t error{raw})
      return status_from(error.get());
    return removed ? status_t{} : status_t{ status_item_not_found, "" };
  }
};

} // namespace

backend_t& secret_service()
{
  static secret_service_backend_t backend;
  return backend;
}

} // namespace keychain
