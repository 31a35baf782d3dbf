/*
 * Turns property lists into flat lists of verifications, checking the type at each level before
 * going deeper, and keeps the lists of two files in one static cache. The first `loaded` fills
 * that cache through `read`, and later calls return the same lists. `loaded` hands out a reference
 * into the cache, so one taken before `forget` must not be used after it.
 */
#include <controller/message_verifications.h>

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/plist.h>

#include <optional>

namespace verifications {

namespace {

std::string string_at(plist::dictionary_t const& dictionary, char const* key, std::string fallback = std::string())
{
  std::string value;
  // The fallback replaces only a failed lookup; an empty text that was found is returned as it is.
  return plist::get_key_path(dictionary, key, value) ? value : fallback;
}

std::optional<std::vector<verifications_t>>& cache()
{
  // Unset means not read yet, while a pair of empty lists means read with nothing found, so
  // missing files are not tried again on each call.
  static std::optional<std::vector<verifications_t>> files;
  return files;
}

} // namespace

verifications_t read(std::string const& path)
{
  verifications_t result;
  if(is_no_header_value(path))
    return result;
  plist::dictionary_t const file = plist::load(path);
  plist::array_t const* const entries = [&]() -> plist::array_t const* {
    auto const found = file.find("verifications");
    // Points into `file`, which must therefore outlive the loop below.
    return found == file.end() ? nullptr : std::get_if<plist::array_t>(&found->second);
  }();
  if(!entries)
    return result;
  for(plist::any_t const& entry : *entries)
  {
    auto const* const dictionary = std::get_if<plist::dictionary_t>(&entry);
    if(!dictionary)
      continue;
    verification_t verification{ string_at(*dictionary, "title"), string_at(*dictionary, "details"),
      string_at(*dictionary, "question"), string_at(*dictionary, "conditions"), string_at(*dictionary, "priority", "low") };
    if(verification.title.empty() || verification.conditions.empty())
      continue;
    result.push_back(std::move(verification));
  }
  return result;
}

std::vector<verifications_t> const& loaded()
{
  std::optional<std::vector<verifications_t>>& files = cache();
  if(!files)
    files = std::vector<verifications_t>{ read(vez::application_t::resources(file_name)),
      read(vez::application_t::support(path::join("Resources", file_name))) };
  return *files;
}

void forget()
{
  cache().reset();
}

} // namespace verifications
