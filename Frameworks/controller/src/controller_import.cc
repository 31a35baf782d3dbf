// Imports of message files that the interface starts, and what the start
// says about the file system the message files live on.
#include <controller/controller.h>
#include <platform/main_thread.h>
#include <controller/import.h>
#include <controller/message_values.h>

#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <store/message_paths.h>

#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <foundation/path_attributes.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>

#include <cstdio>

namespace ks {

namespace {

controller_t::attribute_probe_t& attribute_probe()
{
  static controller_t::attribute_probe_t probe = path::supports_attributes;
  return probe;
}

} // namespace

std::string controller_t::import_refusal(std::string const& destination) const
{
  database::source_problem_t problem = database::source_problem_t::none;
  if(destination == no_header_value || database::mailbox_folder_for_source(destination, &problem).empty())
  {
    if(problem == database::source_problem_t::too_deep)
      return "the mailbox is nested too deep for a folder of its own";
    return text::format("\u201C%s\u201D names no mailbox of an IMAP account", destination.c_str());
  }
  imap_account_manager_t* const manager = imap_manager();
  auto* const account = manager ? dynamic_cast<imap_account_t*>(manager->account_for_key(field("#source.server", destination))) : nullptr;
  if(!account)
    return text::format("no account serves \u201C%s\u201D", destination.c_str());
  std::string const path = field("#source.path", destination);
  if(account->get_mailbox_flags(path) == "noselect")
    return text::format("the mailbox \u201C%s\u201D cannot hold messages", destination.c_str());
  return std::string();
}

std::shared_ptr<import::import_t> controller_t::import_messages(std::vector<std::string> const& paths, std::string const& destination)
{
  KS_MAIN_THREAD_ONLY();
  // Messages of a mailbox no account serves would be stored where nothing
  // keeps them: nothing is read then.
  if(std::string const refusal = import_refusal(destination); !refusal.empty())
  {
    std::fprintf(stderr, "Error: Import refused, nothing was stored: %s.\n", refusal.c_str());
    return nullptr;
  }
  auto job = std::make_shared<import::import_t>(paths);
  std::string const creation = get_cf_preferences_string("KsMessagesImportMailboxCreation", "none");
  job->create_submailboxes = !creation.empty() && creation != "none";
  job->waits_for_saves = true;
  // The job's last messages are saved at once, not after the usual delay,
  // and it reports itself done once they are on disk: saves commit in order
  // on one serial queue, so a block queued behind this one runs after it.
  job->make_durable = [this](std::function<void()> done) {
    KS_MAIN_THREAD_ONLY();
    if(save_timer)
      save();
    atomic_saving::serial_queue().async([done = std::move(done)] { vez::dispatch::main_queue().async(done); });
  };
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
