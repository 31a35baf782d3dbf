#pragma once
// Messages as files, for the windows that print, export and import them:
// the printable documents of a message and the "inline_css" filter chain
// over them, the store's print-to-file hook, the export's option sets and
// the export itself, and import jobs with their progress. The core's types
// stay behind this header.
//
// Main thread only, except the import job's counters (KsImportProgress),
// which the job writes on its own thread and a window may read at any time.
#include <model/ids.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace import {
class import_t;
}

namespace KsMessageFiles {

// --- printing ---------------------------------------------------------------

// The documents of one message as the viewer would stack them for paper
// (printing mode: no details; the headers block unless the user default
// "KsPrintingIncludeMessageHeaders" is off), each a whole HTML document, in
// order. Plain-text bodies may be rendered later: `done` runs once every
// document is there (possibly before this returns), never with a document
// still empty. A missing message gives no documents.
using DocumentsCompletion = std::function<void(QStringList const& documents)>;
void printDocuments(ks::model::part_id_t message, DocumentsCompletion done);

// Runs the "inline_css" filter chain over a document for the message. `done`
// gets the filtered document, or nothing when the chain failed; it may run
// before this returns or later on the main thread, and never more than once.
// Without a scripts manager the document comes back as it is.
void filterInlineCss(ks::model::part_id_t message, QString const& html, std::function<void(std::optional<QString> const& filtered)> done);

// The bytes and MIME type of a part that a printed document names by an
// internal part link or a "cid:" URL; only parts of the printed messages
// answer (a message cannot pull another message's parts into its printout).
bool printResource(QString const& url, std::vector<ks::model::part_id_t> const& messages, QByteArray& data, QByteArray& mimeType);

// Replaces the chain above (tests that need a chain which answers late,
// never, or with a change); null restores the scripts manager's.
using InlineCssFilter = std::function<void(ks::model::part_id_t, QString const&, std::function<void(std::optional<QString> const&)>)>;
void setInlineCssFilter(InlineCssFilter filter);

// The name of a print job from its first message's subject, "No subject"
// without one. The print dialog also offers it as the name of the file to
// print to, in the home folder: it is made a safe file name as the export's
// names are (no "/", no leading dot, no control or direction marks), so a
// subject such as "../../x" names no file elsewhere.
QString printJobName(QString const& subject);

// The content of a document's body element (html::remove_simple_wrapper).
QString bodyOfDocument(QString const& html);
// A whole document around a head and a body element (html::add_simple_wrapper).
QString simpleDocument(QString const& head, QString const& body);

// The store's print-to-file hook, as the interface fills it: render the
// message `message` into the file `target` (a PDF, or with `png` a PNG of the
// given width) and call `finished` once with the path written, or nothing
// when it failed. The hook is kept and installed into the store whenever the
// controller exists (now, or when it is made later); null removes it.
using PrintedCompletion = std::function<void(std::optional<QString> const& written)>;
using PrintToFile = std::function<void(ks::model::part_id_t message, bool png, int width, QString const& target, PrintedCompletion finished)>;
void setPrintToFileHook(PrintToFile hook);
// Installs the kept hook into the controller's store (the shell calls it once
// the store is open; the export below calls it before every export).
void applyPrintToFileHook();

// After a successful print: gives the messages the keyword of the user
// default "KsPrintedKeyword" when it is set and not empty (a keyword the
// server could not take is refused with a warning). The keyword, or nothing.
std::optional<QString> tagPrintedMessages(std::vector<ks::model::part_id_t> const& messages);

// Writes the bytes to a new file at `path`, or at the next free numbered
// name when that is taken (never replacing a file); the file and its folder
// are synced. The path written, or nothing (with a "Warning: ").
std::optional<QString> writeNewFile(QString const& path, QByteArray const& bytes);

// --- export -----------------------------------------------------------------

struct OptionEntry {
  QString uuid;
  QString title;
};
// The entries of an option set ("messagePartConditions", "relativePaths",
// "filenames") in file order.
std::vector<OptionEntry> optionEntries(QString const& setName);

// The save options the export commands use: into a folder (asynchronous,
// unique names) and into the pasteboard's temporary folder.
inline constexpr uint32_t exportToFolderOptions = 0x21;
inline constexpr uint32_t exportToPasteboardOptions = 0x220;
// The two rendering choices of the data pop-up.
inline constexpr char const* pdfRenderingUUID = "C2FD13E5-4D65-42E1-A636-080BDB9DFAE2";
inline constexpr char const* pngRenderingUUID = "2C5D57E9-7FD4-4B3F-9A3E-1ED2E820BE80";

// Exports the messages (or their parts, or renderings) into `folder` through
// the core's export, which makes every name and sub-folder safe and writes
// nothing outside the folder. An empty optional UUID is the missing-value
// marker. `done` (may be null) hears (part id, written path or nothing) on
// the main thread once everything reported. An empty folder lets the store
// choose its private temporary one (with exportToPasteboardOptions).
using ExportResults = std::vector<std::pair<int32_t, std::optional<QString>>>;
void exportWithOptions(std::vector<ks::model::part_id_t> const& parts, uint32_t options, QString const& folder,
  std::optional<QString> const& contentUUID, std::optional<QString> const& relativePathUUID,
  std::optional<QString> const& filenameUUID, std::function<void(ExportResults const&)> done);

// --- import -----------------------------------------------------------------

// What a window shows of a running import, read without locks.
struct KsImportProgress {
  QStringList files;
  int64_t fileIndex = -1;     // the file being read; -1 before the first
  uint64_t messages = 0;      // messages the store took
  uint64_t messageBytes = 0;  // their size
  uint64_t totalBytes = 0;    // of every file
  uint64_t processedBytes = 0;
  int64_t startTime = 0;      // seconds since 1970
  bool running = false;
};

// One import job of the core (controller/import.h) as the window watches it.
class KsImportJob {
public:
  // Starts importing the files and folders into the mailbox of `mailboxURL`
  // in the background; nothing (with an "Error: ") when the mailbox cannot
  // take messages. Only the given paths are read (a folder: the message
  // files below it).
  static std::shared_ptr<KsImportJob> start(QStringList const& paths, QString const& mailboxURL);
  // Watches a job the core made (the rebuild of the store).
  explicit KsImportJob(std::shared_ptr<import::import_t> job);

  KsImportProgress progress() const;
  // The log lines written since the last call, taken under the job's lock.
  QStringList takeLogLines();
  // Stops the job after its current message; what was stored stays.
  void terminate();
  bool isRunning() const;
  bool isFinished() const;
  void const* identity() const { return _job.get(); }

private:
  std::shared_ptr<import::import_t> _job;
  QStringList _files;
};

} // namespace KsMessageFiles
