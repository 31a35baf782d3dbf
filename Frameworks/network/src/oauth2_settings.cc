#include "oauth2_settings.h"

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/plist.h>
#include <foundation/user_defaults.h>

#include <map>
#include <mutex>

namespace ks {
namespace {

struct table_t {
  std::map<std::string, std::shared_ptr<oauth2_settings_t const>> by_host;
  std::string success_page;
};

std::mutex table_mutex;
std::string providers_file;
std::shared_ptr<table_t const> loaded;

std::shared_ptr<oauth2_settings_t const> provider_settings(plist::dictionary_t const& provider)
{
  plist::dictionary_t values, user_defaults;
  plist::get_key_path(provider, "settings", values);
  plist::get_key_path(provider, "userDefaults", user_defaults);
  auto settings = std::make_shared<oauth2_settings_t>();
  for(auto const& [key, value] : values)
  {
    if(auto const* text = std::get_if<std::string>(&value))
      (*settings)[key] = *text;
  }
  // A user's own registration with the provider replaces the build's.
  for(auto const& [key, value] : user_defaults)
  {
    if(auto const* name = std::get_if<std::string>(&value))
      (*settings)[key] = get_cf_preferences_string(*name, settings->count(key) ? settings->at(key) : std::string());
  }
  update_token_names(*settings);
  return settings;
}

std::shared_ptr<table_t const> load_table(std::string const& path)
{
  auto table = std::make_shared<table_t>();
  if(is_no_header_value(path))
  {
    std::fputs("Error: The OAuth2 provider table (OAuth2Providers.plist) is missing; OAuth2 sign-in is not available.\n", stderr);
    return table;
  }
  plist::dictionary_t const file = plist::load(path);
  plist::array_t providers;
  if(!plist::get_key_path(file, "Providers", providers))
    std::fprintf(stderr, "Error: No OAuth2 providers in '%s'; OAuth2 sign-in is not available.\n", path.c_str());
  plist::get_key_path(file, "SuccessPage", table->success_page);
  for(plist::any_t const& entry : providers)
  {
    auto const* provider = std::get_if<plist::dictionary_t>(&entry);
    plist::array_t hosts;
    if(!provider || !plist::get_key_path(*provider, "hosts", hosts))
      continue;
    std::shared_ptr<oauth2_settings_t const> const settings = provider_settings(*provider);
    for(plist::any_t const& host : hosts)
    {
      if(auto const* name = std::get_if<std::string>(&host))
        table->by_host.emplace(*name, settings);
    }
  }
  return table;
}

std::shared_ptr<table_t const> table()
{
  std::lock_guard<std::mutex> lock(table_mutex);
  if(!loaded)
    loaded = load_table(providers_file.empty() ? vez::application_t::resources("OAuth2Providers.plist") : providers_file);
  return loaded;
}

} // namespace

std::shared_ptr<oauth2_settings_t const> get_oauth2_settings(std::string const& host)
{
  std::shared_ptr<table_t const> const providers = table();
  auto const found = providers->by_host.find(host);
  return found == providers->by_host.end() ? nullptr : found->second;
}

void update_token_names(oauth2_settings_t& settings)
{
  auto const service = settings.find("serviceName");
  std::string const prefix = "com.zorvath." + vez::application_t::name() + "." +
    (service == settings.end() ? std::string() : service->second);
  settings["refreshTokenName"] = prefix + ".oauth-refresh-token";
  settings["accessTokenName"] = prefix + ".oauth-token";
  settings["accessTokenExpirationDate"] = prefix + ".oauth-expiry-date";
}

std::string oauth2_success_page()
{
  return table()->success_page;
}

void set_oauth2_providers_file_for_testing(std::string const& path)
{
  std::lock_guard<std::mutex> lock(table_mutex);
  providers_file = path;
  loaded.reset();
}

} // namespace ks
