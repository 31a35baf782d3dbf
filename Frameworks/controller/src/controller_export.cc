// Export of messages, renderings and parts (controller.h, "export").
#include <controller/controller.h>
#include <platform/main_thread.h>
#include <controller/export_naming.h>

#include <display/plist_formatter.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <query/query_text.h>
#include <controller/options_manager.h>
#include <store/database.h>
#include <store/database_values.h>

#include <VezMIME/security_services.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>
#include <platform/dispatch_time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace ks {

namespace {

char const* const pdf_uuid = "C2FD13E5-4D65-42E1-A636-080BDB9DFAE2";
char const* const png_uuid = "2C5D57E9-7FD4-4B3F-9A3E-1ED2E820BE80";
char const* const default_filename_uuid = "D726EFE7-9C91-481B-B434-27A9B74CD626";

// The formatter's plain text of one format string, for one part after
// another (the formatter keeps the compiled format). The dictionary is built
// as a value, never as property-list text, so no character of the format (a
// quote, a backslash) can end it or add keys to it.
class name_expander_t {
public:
  name_expander_t(std::string const& format, database_t& store)
    : _formatter(plist::dictionary_t{ { "formatString", format } }), _store(store), _empty(format.empty())
  {
  }
  // Empty for an empty format or when nothing came out.
  std::string expand(int32_t id)
  {
    if(_empty)
      return std::string();
    // A part without a value of its own (an attachment has no "from") shows
    // its message's, so sub-folders by sender hold the attachments too.
    database_values_data_source_t source(id, &_store.oracle_manager, true);
    std::string text = _formatter.internal_expand(source);
    return is_no_header_value(text) ? std::string() : text;
  }

private:
  plist_formatter_t _formatter;
  database_t& _store;
  bool _empty;
};

// The reports of the store's writes, from whichever thread they come.
struct export_reports_t {
  std::mutex mutex;
  size_t remaining = 0;
  controller_t::export_results_t results;
  controller_t::export_completion_t completion;

  void report(int32_t id, std::string const& path)
  {
    controller_t::export_results_t finished;
    {
      std::lock_guard<std::mutex> const lock(mutex);
      results.emplace_back(id, path);
      // The path is only the missing-value marker here: the id says which.
      if(is_no_header_value(path))
        std::fprintf(stderr, "Warning: Failed to save email/attachment (%d)\n", id);
      if(--remaining != 0 || !completion)
        return;
      finished = std::move(results);
    }
    completion(finished);
  }
};

// An export reads each message on the main thread, where the trees live: a
// slice per turn of the main loop, so that an export of a whole mailbox
// does not stop the windows while it is handed to the writer. A slice ends
// after this many messages or this much time, whichever comes first.
constexpr size_t export_slice = 250;
constexpr auto export_slice_time = std::chrono::milliseconds(15);

struct export_run_t {
  export_run_t(std::string const& relative_format, std::string const& filename_format, database_t& store)
    : relative_paths(relative_format, store), file_names(filename_format, store)
  {
  }
  std::vector<int32_t> ids;
  size_t next = 0;
  std::string folder;
  database::save_options_t options = 0;
  name_expander_t relative_paths;
  name_expander_t file_names;
  std::shared_ptr<export_reports_t> reports;
  // The store may close between two slices: the rest is then not written.
  std::weak_ptr<database_t> store;
};

void run_export_slice(std::shared_ptr<export_run_t> const& run)
{
  std::shared_ptr<database_t> const store = run->store.lock();
  if(!store)
    return;
  size_t const end = std::min(run->ids.size(), run->next + export_slice);
  auto const started = std::chrono::steady_clock::now();
  for(; run->next < end && std::chrono::steady_clock::now() - started < export_slice_time; ++run->next)
  {
    int32_t const id = run->ids[run->next];
    std::string const relative = exporting::relative_folder(run->relative_paths.expand(id));
    std::string const name = exporting::file_name(run->file_names.expand(id), id, run->options);
    std::string const target = is_no_header_value(run->folder) ? no_header_value : path::join(run->folder, relative);
    // A part the store cannot find is reported as not written, so the
    // countdown always reaches zero.
    store->new_save_body_part(nullptr, id, target, name, run->options,
      [reports = run->reports, id](std::string const& path) { reports->report(id, path); });
  }
  // The next slice comes due as a timer, not as a block: the main loop
  // takes due timers behind the blocks and events already waiting (a click,
  // a window's frame), which a block posted now would go ahead of.
  if(run->next < run->ids.size())
    vez::dispatch::main_queue().after(vez::dispatch::deadline_t::now(), [run] { run_export_slice(run); });
}

} // namespace

void controller_t::export_parts(id_set_t const& ids, database::save_options_t options, std::string const& folder,
  std::string const& relative_path_format, std::string const& filename_format, export_completion_t completion)
{
  KS_MAIN_THREAD_ONLY();
  if(folder.empty() || ids.empty())
  {
    if(completion)
      completion({ });
    return;
  }
  auto const reports = std::make_shared<export_reports_t>();
  reports->remaining = ids.size();
  reports->completion = std::move(completion);

  auto const run = std::make_shared<export_run_t>(relative_path_format, filename_format, *database);
  run->ids.assign(ids.begin(), ids.end());
  run->folder = folder;
  run->options = options;
  run->reports = reports;
  run->store = database;
  run_export_slice(run);
}

void controller_t::export_with_options(id_set_t const& ids, database::save_options_t options, std::string const& folder,
  std::string const& content_uuid, std::string const& relative_path_uuid, std::string const& filename_uuid,
  export_completion_t completion)
{
  KS_MAIN_THREAD_ONLY();
  std::string const& relative_format = rules::get_options_manager("relativePaths").get_value(relative_path_uuid, "formatString");
  std::string const& filename_format =
    rules::get_options_manager("filenames").get_value(filename_uuid.empty() ? default_filename_uuid : filename_uuid, "formatString");

  if(content_uuid == pdf_uuid)
    return export_parts(ids, options | database::save_print, folder, relative_format, filename_format, std::move(completion));
  if(content_uuid == png_uuid)
    return export_parts(ids, options | database::save_print_view_width, folder, relative_format, filename_format, std::move(completion));
  if(content_uuid.empty())
    return export_parts(ids, options | database::save_message, folder, relative_format, filename_format, std::move(completion));

  auto const nothing = [&completion] {
    if(completion)
      completion({ });
  };
  std::string const& filter = rules::get_options_manager("messagePartConditions").get_value(content_uuid, "filter");
  if(filter.empty())
    return nothing();

  bool const security = vez::defaults::get_bool("KsSecurityProtocolsEnabled", true);
  analyze::options_t const analysis = analyze::kExpandTNEF | analyze::kRecurse | (security ? analyze::kDecrypt : 0);
  database::add_options_t const add_options =
    security && vez::defaults::get_bool("KsIndexDecryptedMessages", false) ? database::add_none : database::no_indexing;

  database_t& store = *database;
  std::vector<int32_t> candidates;
  for(int32_t const id : ids)
  {
    // Decrypted and unwrapped content becomes stored parts first, so the
    // filter sees it.
    if(store.is_root_body_part(id))
      store.prepare_body_part_for_viewing(id, analysis, add_options, [](int, details::details_t, auto const&) { });
    store.get_all_subpart_ids(id, candidates);
  }

  // The set is shared with other temporary evaluations and filled only for
  // the time of this one.
  query::query_t* const conditions = store.query_manager.query_for_query_string("$EventMsgs");
  // The filter comes from a file the user may edit: one that does not parse
  // is reported, never allowed to stop the program.
  query_parser::parse_error_t error;
  query::query_t* const query = query::query_for_text(store.query_manager, filter, error, conditions);
  if(!query)
  {
    std::fprintf(stderr, "Error: The export condition %s has a filter that cannot be read: %s (%s)\n", content_uuid.c_str(),
      filter.c_str(), error.describe().c_str());
    return nothing();
  }
  conditions->set_msg_ids_now(id_set_t(candidates.begin(), candidates.end()));
  id_set_t const matching = query->current_set();
  conditions->clear_msg_ids_now();

  if(matching.empty())
    return nothing();
  export_parts(matching, options, folder, relative_format, filename_format, std::move(completion));
}

} // namespace ks
