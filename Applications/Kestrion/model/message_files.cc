/*
 * Connects the interface's printing, exporting and importing with the core, converting between Qt
 * and standard strings on the way. Printing a message runs the HTML generator over its part tree
 * and delivers the documents once each body has its text; export renderings instead go through a
 * hook installed on the database. That hook and a replaceable CSS filter are kept in
 * function-local statics for the whole process. Results that may take time come through completion
 * callbacks, some of which can run before the starting call returns. Missing strings cross the
 * border as the no_header_value marker on the core's side and as an empty optional on this one.
 */
#include "message_files.h"

#include "core_facade.h"

#include <composition/html_wrapper.h>
#include <controller/controller.h>
#include <controller/import.h>
#include <controller/options_manager.h>
#include <display/generator.h>
#include <store/database.h>
#include <store/database_values.h>
#include <store/export_names.h>
#include <store/write_to_disk.h>

#include <VezMIME/security_services.h>
#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>

#include <algorithm>
#include <cstdio>

namespace KsMessageFiles {

namespace {

std::string to_std(QString const& text) { return text.toStdString(); }
QString to_qt(std::string const& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// False until applyPrintToFileHook first runs. Until then setPrintToFileHook only stores the hook
// and does not ask for the controller; from then on a new hook is installed at once.
bool& controller_made()
{
  static bool made = false;
  return made;
}

PrintToFile& kept_hook()
{
  static PrintToFile hook;
  return hook;
}

// The parts of one generator run, until every one has its document.
struct pending_documents_t {
  mime::parts_t parts;
  DocumentsCompletion done;
  bool delivered = false;

  // May be called any number of times: after each update and once by printDocuments itself. It
  // returns without effect while some body part is still empty, and after the first delivery.
  void deliver_when_complete()
  {
    if(delivered)
      return;
    // A plain-text body is empty until its rendering arrives.
    for(mime::part_ptr_t const& part : parts)
      if(part->type == html::type_t::body && part->html.empty())
        return;
    // Set before the completion runs, so a call arriving from inside it finds the work done.
    delivered = true;
    QStringList documents;
    for(mime::part_ptr_t const& part : parts) {
      if(part->plain_text) // the raw source is text for a text view, not HTML
        continue;
      // Parts keep the generator's order. One without HTML that is not an attachments part adds no
      // document, so the list can be shorter than parts.
      if(!part->html.empty()) {
        documents << to_qt(part->html);
      } else if(part->type == html::type_t::attachments && part->body_part) {
        // The viewer draws attachments as a table of its own; so does paper.
        html::generator_t table;
        table.printing = true;
        std::string const document = table.generate_attachments_html({ part });
        if(!document.empty())
          documents << to_qt(document);
      }
    }
    // The completion is taken out of the record before it runs. When printDocuments has wrapped
    // it, it holds a reference back to this record, and clearing the member releases the record's
    // side of that cycle.
    DocumentsCompletion const call = std::move(done);
    done = nullptr;
    call(documents);
  }
};

} // namespace

void printDocuments(ks::model::part_id_t message, DocumentsCompletion done)
{
  database_t& store = *KsController::database();
  // An id that is not stored still gets its answer: done runs at once with an empty list, so the
  // caller need not treat this case apart.
  if(message.value <= 0 || !store.body_part_exists(message.value)) {
    done({});
    return;
  }
  // As the viewer shows it: decrypted and unwrapped content becomes stored
  // parts first (their links then name stored ids).
  bool const security = vez::defaults::get_bool("KsSecurityProtocolsEnabled", true);
  analyze::options_t const analysis = analyze::kExpandTNEF | analyze::kRecurse | (security ? analyze::kDecrypt : 0);
  // Decrypted content is indexed only when both preferences are on. With neither set, the defaults
  // apply: security on, so kDecrypt is included, but indexing off, so no_indexing is passed.
  database::add_options_t const add_options =
    security && vez::defaults::get_bool("KsIndexDecryptedMessages", false) ? database::add_none : database::no_indexing;
  if(store.is_root_body_part(message.value))
    store.prepare_body_part_for_viewing(message.value, analysis, add_options, [](int, details::details_t, auto const&) { });
  // Fetched after the preparation above, so the generator walks the tree with the parts that step
  // stored.
  body_part_t* const root = store.body_part_for_body_part_id(message.value, false, nullptr);
  if(!root) {
    done({});
    return;
  }
  auto pending = std::make_shared<pending_documents_t>();
  pending->done = std::move(done);
  database_values_data_source_generator_t values(&store.oracle_manager, 0);
  html::generator_t generator;
  generator.printing = true;
  generator.values_generator = &values;
  generator.event_callback = KsController::controller()->scripts_manager.get();
  // The update callback gets a weak pointer, so it does not by itself keep the record alive; an
  // update that comes after the record is gone does nothing.
  std::weak_ptr<pending_documents_t> weak = pending;
  // A plain-text body completes its document later; the pending record waits
  // for it (and is gone when the caller gave up).
  generator.update_callback = [weak](mime::part_ptr_t const&) {
    if(auto const alive = weak.lock())
      alive->deliver_when_complete();
  };
  pending->parts = generator.run(*root);
  // Held by the update callbacks' owners only weakly: keep the record alive
  // until it delivered, through the main queue's turns.
  if(!pending->delivered)
    pending->deliver_when_complete();
  if(!pending->delivered) {
    // While documents are outstanding the record owns itself: its completion holds keeper, and
    // keeper holds the record. Without this the last strong reference would end with this
    // function, later updates would find nothing and done would never be called. Delivery breaks
    // the cycle.
    auto keeper = std::make_shared<std::shared_ptr<pending_documents_t>>(pending);
    pending->done = [keeper, inner = std::move(pending->done)](QStringList const& documents) mutable {
      DocumentsCompletion const call = std::move(inner);
      keeper->reset(); // the record is no longer needed once it delivered
      call(documents);
    };
  }
}

static InlineCssFilter& replaced_filter()
{
  static InlineCssFilter filter;
  return filter;
}

void setInlineCssFilter(InlineCssFilter filter) { replaced_filter() = std::move(filter); }

void filterInlineCss(ks::model::part_id_t message, QString const& html, std::function<void(std::optional<QString> const&)> done)
{
  // An installed filter takes over completely, including the duty to call done; the script service
  // is then not asked.
  if(replaced_filter()) {
    replaced_filter()(message, html, std::move(done));
    return;
  }
  std::shared_ptr<ks::scripts_service_t> const scripts = KsController::controller()->scripts_manager;
  // Without a script service there is nothing to transform, so the caller receives its own HTML,
  // not an empty answer.
  if(!scripts) {
    done(html);
    return;
  }
  std::string output;
  event_callback_t::details_t details;
  // Shared by the script callback and the code after the call. Whichever answers first moves the
  // function out and clears it, so the other finds it empty and done runs once at most.
  auto once = std::make_shared<std::function<void(std::optional<QString> const&)>>(std::move(done));
  int const result = scripts->handle_event(scripts::kAsynchronousAllowed, message.value, "inline_css", to_std(html), output,
    input::html, output::html, details, [once](bool success, std::string const& filtered) {
      if(!*once)
        return;
      auto const call = std::move(*once);
      *once = nullptr;
      // A failed chain answers with its input or nothing useful: the caller
      // prints what it has.
      if(!success || is_no_header_value(filtered))
        call(std::nullopt);
      else
        call(to_qt(filtered));
    });
  // The chain goes on by itself, and the callback above will bring the answer.
  if(result == event_callback_t::kRunning)
    return;
  // The callback may already have answered during handle_event; the returned output is then
  // ignored.
  if(!*once)
    return;
  auto const call = std::move(*once);
  *once = nullptr;
  if(result == event_callback_t::kReady && !is_no_header_value(output))
    call(to_qt(output));
  else {
    std::fputs("Warning: Unexpected script result.\n", stderr);
    call(std::nullopt);
  }
}

bool printResource(QString const& url, std::vector<ks::model::part_id_t> const& messages, QByteArray& data, QByteArray& mimeType)
{
  database_t& store = *KsController::database();
  for(int32_t const id : store.body_part_ids_for_url(to_std(url))) {
    // Several messages may contain a part for the same URL, so only one whose root is being
    // printed qualifies. If the URL names parts 31 and 57 with roots 30 and 50 and message 50 is
    // printed, 31 is passed over and 57 supplies the data.
    int32_t const root = store.root_msg_id(id, false);
    bool const printed = std::any_of(messages.begin(), messages.end(), [root](ks::model::part_id_t m) { return m.value == root; });
    if(!printed)
      continue;
    body_part_t* const part = store.body_part_for_body_part_id(id, false, nullptr);
    if(!part)
      continue;
    part->decode_body();
    // Decoded bytes are preferred; if decoding left none, the raw body is used, and a part with
    // neither is skipped in favour of the next match. Both outputs are written only on the way to
    // returning true, so a false answer leaves them as they were.
    if(!part->decoded_body.empty())
      data = QByteArray(reinterpret_cast<char const*>(part->decoded_body.data()), static_cast<qsizetype>(part->decoded_body.size()));
    else if(part->body_begin && part->body_end)
      data = QByteArray(part->body_begin, static_cast<qsizetype>(part->body_end - part->body_begin));
    else
      continue;
    mimeType = QByteArray::fromStdString(part->mime_type());
    return true;
  }
  return false;
}

QString bodyOfDocument(QString const& html) { return to_qt(html::remove_simple_wrapper(to_std(html))); }

QString printJobName(QString const& subject)
{
  return subject.isEmpty() ? QStringLiteral("No subject") : to_qt(database::safe_file_name(to_std(subject)));
}

QString simpleDocument(QString const& head, QString const& body)
{
  return to_qt(html::add_simple_wrapper(to_std(head), to_std(body)));
}

void setPrintToFileHook(PrintToFile hook)
{
  kept_hook() = std::move(hook);
  if(controller_made())
    applyPrintToFileHook();
}

void applyPrintToFileHook()
{
  // Set even when the controller or its database turns out to be missing below, so each later
  // change of the hook tries again to install it.
  controller_made() = true;
  ks::controller_t* const core = KsController::controller();
  if(!core || !core->database)
    return;
  // The installed function carries its own copy of the hook. Replacing the kept one has no effect
  // on the store until this function runs again.
  PrintToFile const hook = kept_hook();
  if(!hook) {
    // Clearing the kept hook also clears the store's, so it does not go on calling the earlier
    // one.
    core->database->print_to_file_hook = nullptr;
    return;
  }
  core->database->print_to_file_hook = [hook](int32_t id, database::save_options_t options, std::string const& target,
                                          std::function<void(std::string const&)> done) {
    bool const png = (options & database::save_print_view_width) != 0;
    hook(ks::model::part_id_t{ id }, png, 1000, to_qt(target), [done](std::optional<QString> const& written) {
      // The marker tells the export that nothing was written.
      done(written ? to_std(*written) : std::string(no_header_value));
    });
    // Returned at once, before the outcome need be known; whether something was written, and
    // where, is reported through done.
    return target;
  };
}

std::optional<QString> tagPrintedMessages(std::vector<ks::model::part_id_t> const& messages)
{
  // An empty preference turns tagging off, and no flags are touched.
  std::string const keyword = get_cf_preferences_string("KsPrintedKeyword", std::string());
  if(keyword.empty() || messages.empty())
    return std::nullopt;
  id_set_t ids;
  for(ks::model::part_id_t const message : messages)
    ids.insert(message.value);
  // The keyword is returned only when change_flags hands back an empty list; a single entry in it
  // makes the answer nothing.
  std::vector<std::string> const refused = KsController::controller()->change_flags(ids, { keyword }, {});
  if(!refused.empty())
    return std::nullopt;
  return to_qt(keyword);
}

std::optional<QString> writeNewFile(QString const& path, QByteArray const& bytes)
{
  // The path given back is the one the store reports, which the caller should use instead of the
  // one it asked for. The second pointer is one past the last byte.
  std::string const written = database::write_new_file(to_std(path), bytes.constData(), bytes.constData() + bytes.size());
  if(is_no_header_value(written))
    return std::nullopt;
  return to_qt(written);
}

std::vector<OptionEntry> optionEntries(QString const& setName)
{
  std::vector<OptionEntry> entries;
  rules::get_options_manager(to_std(setName)).for_each_uuid([&](rules::options_manager_t const& manager, std::string const& uuid) {
    // The return leaves only this callback, so the walk goes on with the next uuid. The first
    // occurrence wins and keeps its place: A, B, A lists A and B, with A's title from the manager
    // that came first.
    for(OptionEntry const& seen : entries)
      if(seen.uuid == to_qt(uuid))
        return; // a user entry that replaced a shipped one is listed once
    entries.push_back({ to_qt(uuid), to_qt(manager.get_value(uuid, "title")) });
  });
  return entries;
}

void exportWithOptions(std::vector<ks::model::part_id_t> const& parts, uint32_t options, QString const& folder,
  std::optional<QString> const& contentUUID, std::optional<QString> const& relativePathUUID,
  std::optional<QString> const& filenameUUID, std::function<void(ExportResults const&)> done)
{
  id_set_t ids;
  for(ks::model::part_id_t const part : parts)
    ids.insert(part.value);
  // Only an absent value becomes the marker; a present but empty string is passed on as empty. The
  // folder below differs, since there an empty string means none.
  auto marker_or = [](std::optional<QString> const& value) { return value ? to_std(*value) : std::string(no_header_value); };
  ks::controller_t::export_completion_t completion;
  if(done) {
    // The results are converted within the core's callback, but done runs in a turn of the main
    // queue, on copies of its own. An id whose path is the marker is still listed, with no path.
    completion = [done](ks::controller_t::export_results_t const& results) {
      ExportResults converted;
      for(auto const& [id, path] : results)
        converted.emplace_back(id, is_no_header_value(path) ? std::nullopt : std::optional<QString>(to_qt(path)));
      vez::dispatch::main_queue().async([done, converted] { done(converted); });
    };
  }
  // Renderings go through the store's print hook: make sure it is the one
  // the interface keeps.
  applyPrintToFileHook();
  // No folder: the store chooses its private one (copies for the clipboard).
  std::string const target = folder.isEmpty() ? std::string(no_header_value) : to_std(folder);
  KsController::controller()->export_with_options(ids, options, target, marker_or(contentUUID),
    marker_or(relativePathUUID), marker_or(filenameUUID), completion);
}

// --- import -------------------------------------------------------------------

std::shared_ptr<KsImportJob> KsImportJob::start(QStringList const& paths, QString const& mailboxURL)
{
  std::vector<std::string> files;
  for(QString const& path : paths)
    files.push_back(to_std(path));
  // Null means that no import was started, either because no paths were given or because the
  // controller returned no job.
  if(files.empty())
    return nullptr;
  std::shared_ptr<import::import_t> job = KsController::controller()->import_messages(files, to_std(mailboxURL));
  if(!job)
    return nullptr;
  return std::make_shared<KsImportJob>(std::move(job));
}

// The job must not be null, since its file list is read right here; start checks that before
// constructing one.
KsImportJob::KsImportJob(std::shared_ptr<import::import_t> job) : _job(std::move(job))
{
  // The list is fixed once the job exists; copied once, not at every look.
  for(std::string const& file : _job->files)
    _files << to_qt(file);
}

KsImportProgress KsImportJob::progress() const
{
  KsImportProgress progress;
  progress.files = _files;
  // Each counter is loaded on its own with relaxed ordering, so one snapshot can mix neighbouring
  // moments, for instance a message already counted whose bytes are not. That suits a progress
  // display, but no exact relation between the numbers should be relied on.
  progress.fileIndex = _job->file_index.load(std::memory_order_relaxed);
  progress.messages = _job->stored_count.load(std::memory_order_relaxed);
  progress.messageBytes = _job->stored_bytes.load(std::memory_order_relaxed);
  progress.totalBytes = _job->total_bytes;
  progress.processedBytes = _job->processed_bytes.load(std::memory_order_relaxed);
  progress.startTime = _job->start_time;
  progress.running = isRunning();
  return progress;
}

QStringList KsImportJob::takeLogLines()
{
  QStringList lines;
  for(std::string const& line : _job->take_log_lines())
    lines << to_qt(line);
  return lines;
}

void KsImportJob::terminate() { _job->terminate(); }
// The exact opposite of isFinished: after terminate the job still counts as running until it
// reports itself finished.
bool KsImportJob::isRunning() const { return !_job->is_finished(); }
bool KsImportJob::isFinished() const { return _job->is_finished(); }

} // namespace KsMessageFiles
