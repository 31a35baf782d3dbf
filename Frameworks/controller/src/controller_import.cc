// Imports of message files that the interface starts, and what the start
// says about the file system the message files live on.
#include <controller/controller.h>
#include <platform/main_thread.h>
#include <controller/import.h>

#include <foundation/path_attributes.h>
#include <foundation/user_defaults.h>

#include <cstdio>

namespace ks {

namespace {

controller_t::attribute_probe_t& attribute_probe()
{
  static controller_t::attribute_probe_t probe = path::supports_attributes;
  return probe;
}

} // namespace

std::shared_ptr<import::import_t> controller_t::import_messages(std::vector<std::string> const& paths, std::string const& destination)
{
  KS_MAIN_THREAD_ONLY();
  auto job = std::make_shared<import::import_t>(paths);
  std::string const creation = get_cf_preferences_string("KsMessagesImportMailboxCreation", "none");
  job->create_submailboxes = !creation.empty() && creation != "none";
  import::run_in_background(database, destination, job);
  return job;
}

void controller_t::warn_without_attributes()
{
  KS_MAIN_THREAD_ONLY();
  if(attribute_probe()(support_folder))
    return;
  std::fprintf(stderr, "Warning: The file system of %s keeps no extended attributes: message UIDs are kept only in the store, "
    "and a rebuild of the store cannot read them from the message files.\n", support_folder.c_str());
}

controller_t::attribute_probe_t controller_t::set_attribute_probe(attribute_probe_t probe)
{
  attribute_probe_t const previous = attribute_probe();
  attribute_probe() = probe ? probe : path::supports_attributes;
  return previous;
}

} // namespace ks
