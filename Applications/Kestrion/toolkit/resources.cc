#include "resources.h"

#include <foundation/application.h>
#include <foundation/path.h>

#include <fstream>
#include <map>
#include <sstream>

namespace vez::toolkit::resources {
namespace {

std::string const resource_marker = "\xEF\xBF\xBF";


std::string shipped_path(std::string const& name)
{
  return vez::application_t::resources(name);
}

std::map<std::string, QImage>& image_cache()
{
  static std::map<std::string, QImage> cache;
  return cache;
}

} // namespace

std::optional<plist::dictionary_t> read_dictionary(std::string const& path)
{
  if(path.empty() || path == resource_marker || !path::exists(path))
    return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  if(!file)
    return std::nullopt;
  std::optional<plist::any_t> value = plist::try_parse(bytes.str());
  if(!value || value->index() != plist::kind_dictionary)
    return std::nullopt;
  return std::get<plist::dictionary_t>(std::move(*value));
}

std::string user_path(std::string const& name)
{
  return vez::application_t::support(path::join("Resources", name));
}

std::optional<plist::dictionary_t> dictionary(std::string const& name)
{
  return choose_dictionary(user_path(name), shipped_path(name), false);
}

std::optional<plist::dictionary_t> dictionary(std::string const& name, bool merge)
{
  return choose_dictionary(user_path(name), shipped_path(name), merge);
}

std::optional<plist::dictionary_t> choose_dictionary(std::string const& user_file, std::string const& shipped_file, bool merge)
{
  if(!merge) {
    if(auto user = read_dictionary(user_file))
      return user;
    return read_dictionary(shipped_file);
  }
  std::optional<plist::dictionary_t> result;
  for(std::string const& path : { shipped_file, user_file }) {
    std::optional<plist::dictionary_t> read = read_dictionary(path);
    if(!read)
      continue;
    if(!result) {
      result = std::move(read);
      continue;
    }
    for(auto& [key, value] : *read)
      (*result)[key] = std::move(value);
  }
  return result;
}

std::optional<std::string> script(std::string const& name)
{
  std::string const path = shipped_path(name);
  if(path == resource_marker)
    return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if(!file)
    return std::nullopt;
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

QImage image(std::string const& name)
{
  if(name.empty())
    return {};
  auto& cache = image_cache();
  if(auto const it = cache.find(name); it != cache.end())
    return it->second;
  QImage found;
  if(name.find('/') == std::string::npos) {
    for(char const* extension : { ".tiff", ".png", ".pdf" }) {
      std::string const path = user_path(name + extension);
      if(path::exists(path) && found.load(QString::fromStdString(path)))
        break;
    }
  }
  if(found.isNull()) {
    std::string const shipped = shipped_path(path::join("images", name + ".png"));
    if(shipped != resource_marker)
      found.load(QString::fromStdString(shipped));
  }
  cache.emplace(name, found);
  return found;
}

void reset_image_cache()
{
  image_cache().clear();
}

} // namespace vez::toolkit::resources
