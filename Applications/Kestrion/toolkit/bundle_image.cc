/*
 * Answers from a process-wide map when it can; otherwise it tries the folder's files and stores an
 * image only once one has loaded.
 */
#include "bundle_image.h"

#include <foundation/application.h>
#include <foundation/path.h>

#include <map>

namespace vez::toolkit {
namespace {

std::map<std::string, QImage>& bundle_images()
{
  static std::map<std::string, QImage> cache;
  return cache;
}

} // namespace

QImage image_named_in_bundle(std::string const& name, std::string const& part, std::string const& folder)
{
  if(name.empty())
    return {};
  // The folder is not in the key: the same part and name asked for with another folder gives the
  // image already cached.
  std::string const key = part + "." + name;
  auto& cache = bundle_images();
  if(auto const it = cache.find(key); it != cache.end())
    return it->second;
  QImage found;
  for(char const* extension : {".png", ".svg"}) {
    std::string const file = path::join(folder, name + extension);
    // A file that exists but cannot be decoded does not end the search; the next extension is
    // tried.
    if(path::exists(file) && found.load(QString::fromStdString(file)))
      break;
  }
  if(!found.isNull())
    cache.emplace(key, found);
  return found;
}

QImage toolkit_image(std::string const& name)
{
  std::string const folder = vez::application_t::resources("images");
  if(folder == "\xEF\xBF\xBF") // no shipped images at all
    return {};
  return image_named_in_bundle(name, "toolkit", folder);
}

} // namespace vez::toolkit
