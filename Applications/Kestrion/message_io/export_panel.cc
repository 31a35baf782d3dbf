/*
 * Lets the user write selected messages to a folder or put them on the clipboard as files, with
 * both routes ending in KsMessageFiles::exportWithOptions. The choices are made in pop-ups whose
 * items carry a UUID, are kept in the user defaults as those UUIDs, and are read back to preselect
 * the pop-ups or to run again without asking. Folder exports report unwritten files in a sheet,
 * while copies report through an optional callback. Dialogs open without blocking, so the work
 * continues in callbacks that hold their own copy of the parts.
 */
#include "export_panel.h"

#include "file_dialogs.h"

#include <model/message_files.h>
#include <model/pasteboard.h>
#include <toolkit/control_factories.h>
#include <toolkit/folder_pop_up_button.h>
#include <toolkit/sheet.h>
#include <platform/alert.h>

#include <foundation/user_defaults.h>

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QLabel>

namespace {

// Exporting and copying remember their choices under separate keys, so changing the file name for
// a copy leaves the next folder export as it was.
char const* const conditions_key = "KsDefaultExportConditions";
char const* const relative_path_key = "KsDefaultExportRelativePath";
char const* const filename_key = "KsDefaultExportFilename";
char const* const folder_key = "KsDefaultExportFolder";
char const* const copy_conditions_key = "KsDefaultCopyConditions";
char const* const copy_filename_key = "KsDefaultCopyFilename";
// Looked up among the "filenames" entries whenever no file name is stored. If no entry carries it,
// the pop-up starts with nothing selected.
char const* const default_filename = "D726EFE7-9C91-481B-B434-27A9B74CD626";

// The title is only for display; the UUID stored as item data is what gets saved and exported. The
// box is returned without a parent, so the caller has to place it in a layout that adopts it.
QComboBox* make_pop_up(QString const& name, std::vector<std::pair<QString, QString>> const& fixed, QString const& set_name,
  QString const& selected)
{
  auto* pop_up = new QComboBox;
  pop_up->setAccessibleName(name);
  pop_up->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  for(auto const& [title, uuid] : fixed)
    pop_up->addItem(title, uuid);
  std::vector<KsMessageFiles::OptionEntry> const entries = KsMessageFiles::optionEntries(set_name);
  // The separator takes an index of its own: with three fixed items it sits at 3 and the entries
  // start at 4. An index therefore says nothing reliable about an entry, and lookups go by item
  // data.
  if(!fixed.empty() && !entries.empty())
    pop_up->insertSeparator(pop_up->count());
  for(KsMessageFiles::OptionEntry const& entry : entries)
    pop_up->addItem(entry.title, entry.uuid);
  pop_up->setCurrentIndex(pop_up->findData(selected)); // -1 (nothing) when no entry has it
  return pop_up;
}

// The null test serves the relative path pop-up, which the copy sheet leaves out.
std::optional<QString> selected_uuid(QComboBox const* pop_up)
{
  if(!pop_up || pop_up->currentIndex() < 0)
    return std::nullopt;
  return pop_up->currentData().toString();
}

// The counterpart of store: a key that was removed or never written yields the fallback.
QString stored(char const* key, QString const& fallback)
{
  std::optional<std::string> const value = vez::defaults::get_string(key);
  return value ? QString::fromStdString(*value) : fallback;
}

void store(char const* key, std::optional<QString> const& value)
{
  // A choice that named no entry is forgotten: next time the default applies.
  if(value)
    vez::defaults::set(key, value->toStdString());
  else
    vez::defaults::remove(key);
}

// Files the store could not write (the folder cannot be made or written,
// the disk is full) are said on the window: the export shows no progress,
// so the user would take it for done and go looking for files never made.
void tell_export_failures(QPointer<QWidget> const& window, QString const& folder, KsMessageFiles::ExportResults const& results)
{
  std::size_t failed = 0;
  for(auto const& [id, path] : results)
    failed += path ? 0 : 1;
  // Also ends the case of no results at all, where the comparison of 0 with 0 below would
  // otherwise claim that everything failed.
  if(failed == 0)
    return;
  vez::alert::request_t request;
  request.level = vez::alert::level_t::caution;
  request.header = failed == results.size() ? "The messages could not be exported" : "Some messages could not be exported";
  // With 5 results of which 2 lack a path, this reads "2 of 5 files" under the "Some messages"
  // header. The folder is filled in last, so a "%1" in its name is not taken for a placeholder.
  request.message = QStringLiteral("Kestrion could not write %1 of %2 files into “%3”. Check that the folder can be written to and that the disk has room, then export again.")
                      .arg(failed).arg(results.size()).arg(folder).toStdString();
  request.buttons = { "OK" };
  vez::toolkit::show_sheet(window, request, std::string(), [](vez::toolkit::sheet_answer_t const&) {});
}

void export_to_folder(QWidget* parent, std::vector<ks::model::part_id_t> const& parts, QString const& folder,
  std::optional<QString> const& conditions, std::optional<QString> const& relative_path, std::optional<QString> const& filename)
{
  // The results may come after the window is gone; the guarded pointer is then null instead of
  // dangling.
  QPointer<QWidget> const window(parent ? parent->window() : nullptr);
  KsMessageFiles::exportWithOptions(parts, KsMessageFiles::exportToFolderOptions, folder, conditions, relative_path, filename,
    [window, folder](KsMessageFiles::ExportResults const& results) { tell_export_failures(window, folder, results); });
}

} // namespace

KsExportAccessoryView::KsExportAccessoryView(bool showRelativePath, QString const& conditionsUUID,
  QString const& relativePathUUID, QString const& filenameUUID, QWidget* parent)
  : QWidget(parent)
{
  _conditions = make_pop_up(QStringLiteral("Data"),
    { { QStringLiteral("Messages (.eml)"), QString(QLatin1String("")) },
      { QStringLiteral("Messages (.pdf)"), QString::fromLatin1(KsMessageFiles::pdfRenderingUUID) },
      { QStringLiteral("Messages (.png)"), QString::fromLatin1(KsMessageFiles::pngRenderingUUID) } },
    QStringLiteral("messagePartConditions"), conditionsUUID);
  // Without this pop-up the member stays null, which the form below and relativePathUUID() both
  // check for.
  if(showRelativePath)
    _relative_path = make_pop_up(QStringLiteral("Relative path"), { { QStringLiteral("No subpath"), QString(QLatin1String("")) } },
      QStringLiteral("relativePaths"), relativePathUUID);
  _filename = make_pop_up(QStringLiteral("Filename"), {}, QStringLiteral("filenames"), filenameUUID);

  // Installed on this widget, the layout makes each pop-up added to it a child, which gives the
  // boxes from make_pop_up their owner.
  auto* form = new QFormLayout(this);
  form->setContentsMargins(20, 20, 20, 20);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setVerticalSpacing(8);
  form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  // Alt and the letter choose a pop-up, as the file chooser's own fields.
  form->addRow(QStringLiteral("&Data:"), _conditions);
  if(_relative_path)
    form->addRow(QStringLiteral("&Relative path:"), _relative_path);
  form->addRow(QStringLiteral("&Filename:"), _filename);
}

std::optional<QString> KsExportAccessoryView::conditionsUUID() const { return selected_uuid(_conditions); }
std::optional<QString> KsExportAccessoryView::relativePathUUID() const { return selected_uuid(_relative_path); }
std::optional<QString> KsExportAccessoryView::filenameUUID() const { return selected_uuid(_filename); }

void KsRememberExportChoices(KsExportAccessoryView const& accessory, QString const& folder)
{
  store(conditions_key, accessory.conditionsUUID());
  store(relative_path_key, accessory.relativePathUUID());
  store(filename_key, accessory.filenameUUID());
  vez::defaults::set(folder_key, folder.toStdString());
}

// Returns as soon as the dialog is open; the export starts from the dialog's finished signal, and
// only if a folder was accepted.
void KsExportData(QWidget* parent, std::vector<ks::model::part_id_t> const& parts)
{
  if(parts.empty())
    return;
  auto* accessory = new KsExportAccessoryView(true, stored(conditions_key, QString(QLatin1String(""))),
    stored(relative_path_key, QString(QLatin1String(""))), stored(filename_key, QString::fromLatin1(default_filename)));
  auto* dialog = new KsFolderDialog(parent, QStringLiteral("Select export destination folder"), QStringLiteral("Export"), accessory);
  dialog->setObjectName(QStringLiteral("KsExportPanel"));
  QString const last = stored(folder_key, QString());
  // A remembered folder that has since been removed is skipped, and the dialog stays in the home
  // folder it was prepared with.
  if(!last.isEmpty() && QDir(last).exists())
    dialog->setDirectory(last);
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, accessory, parts, parent](int result) {
    // Deletion waits for the event loop, so the dialog and the accessory inside it can still be
    // read below.
    dialog->deleteLater();
    if(result != QDialog::Accepted)
      return;
    QString const folder = dialog->chosenFolder();
    if(folder.isEmpty())
      return;
    KsRememberExportChoices(*accessory, folder);
    // A pop-up with no selection passes nothing here, whereas KsExportDataAgain finds its key
    // removed and passes the default.
    export_to_folder(parent, parts, folder, accessory->conditionsUUID(), accessory->relativePathUUID(), accessory->filenameUUID());
  });
  dialog->open();
}

void KsExportDataAgain(QWidget* parent, std::vector<ks::model::part_id_t> const& parts)
{
  if(parts.empty())
    return;
  QString folder = stored(folder_key, QString());
  if(folder.isEmpty())
    folder = VezFolderPopUpButton::downloads_path(); // the desktop's, as user-dirs.dirs names it
  // Wraps the stored value or its fallback, so a repeated export always hands over a value for
  // each choice.
  auto value = [](char const* key, QString const& fallback) { return std::optional<QString>(stored(key, fallback)); };
  export_to_folder(parent, parts, folder, value(conditions_key, QString(QLatin1String(""))),
    value(relative_path_key, QString(QLatin1String(""))), value(filename_key, QString::fromLatin1(default_filename)));
}

namespace {

// Counts the clipboard's changes, as the pasteboard's change count does.
quint64& clipboard_changes()
{
  static quint64 changes = 0;
  // The static initialiser connects once, on the first call, and counting starts there, so only
  // the difference between two readings means anything. The inner call runs when a change is
  // signalled, after the initialisation has ended.
  static bool const watching = [] {
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, [] { ++clipboard_changes(); });
    return true;
  }();
  (void)watching;
  return changes;
}

} // namespace

void KsCopyDataToPasteboard(std::vector<ks::model::part_id_t> const& parts, std::function<void(bool)> done)
{
  if(parts.empty()) {
    if(done)
      done(false);
    return;
  }
  // Read before the export starts, as the callback compares against it: noted at 7 and found at 8,
  // the clipboard has changed and the copy is dropped. Changes made by this program count too.
  quint64 const noted = clipboard_changes();
  // The sub-folder is passed as nothing, since a copy offers no such choice.
  KsMessageFiles::exportWithOptions(parts, KsMessageFiles::exportToPasteboardOptions, QString(),
    stored(copy_conditions_key, QString(QLatin1String(""))), std::nullopt,
    stored(copy_filename_key, QString::fromLatin1(default_filename)), [noted, done](KsMessageFiles::ExportResults const& results) {
      // Something else was copied meanwhile: that stays on the clipboard.
      if(clipboard_changes() != noted) {
        if(done)
          done(false);
        return;
      }
      auto data = std::make_unique<KsMessageMimeData>();
      QList<QUrl> urls;
      QStringList lines;
      for(auto const& [id, path] : results) {
        // Files that could not be written are left out: with 3 results and 1 failure, 2 files are
        // copied and done still hears true.
        if(!path)
          continue;
        data->holdFile(*path);
        urls << QUrl::fromLocalFile(*path);
        lines << QUrl::fromLocalFile(*path).toString(QUrl::FullyEncoded);
      }
      // With nothing written, the clipboard keeps what it had.
      if(urls.isEmpty()) {
        if(done)
          done(false);
        return;
      }
      data->setURIList(lines);
      // Programs that paste only plain text get the same URIs, one to a line.
      data->setText(lines.join(QLatin1Char('\n')));
      // The clipboard takes ownership of the data, hence the release; on the early return above,
      // the unique_ptr frees it.
      QGuiApplication::clipboard()->setMimeData(data.release());
      if(done)
        done(true);
    });
}

// Only collects the choices; KsCopyDataToPasteboard does the copying and reads them back from the
// defaults.
void KsCopyData(QWidget* parent, std::vector<ks::model::part_id_t> const& parts)
{
  if(parts.empty())
    return;
  auto* sheet = new QDialog(parent);
  sheet->setWindowTitle(QStringLiteral("Copy to Clipboard"));
  sheet->setAccessibleName(QStringLiteral("Copy to Clipboard"));
  // The sheet frees itself once closed, by either button, so nothing here keeps a pointer to it.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  auto* accessory = new KsExportAccessoryView(false, stored(copy_conditions_key, QString(QLatin1String(""))), QString(),
    stored(copy_filename_key, QString::fromLatin1(default_filename)));
  auto* buttons = new QDialogButtonBox;
  QPushButton* const cancel = buttons->addButton(QDialogButtonBox::Cancel);
  QPushButton* const copy = buttons->addButton(QStringLiteral("Copy to Clipboard"), QDialogButtonBox::AcceptRole);
  copy->setDefault(true);
  // Return copies from any of the choices: Cancel would take the default
  // over whenever it had held the focus.
  cancel->setAutoDefault(false);
  cancel->setAccessibleName(QStringLiteral("Cancel"));
  copy->setAccessibleName(QStringLiteral("Copy to Clipboard"));
  QObject::connect(buttons, &QDialogButtonBox::rejected, sheet, &QDialog::reject);
  QObject::connect(buttons, &QDialogButtonBox::accepted, sheet, [sheet, accessory, parts] {
    // Both choices must be stored before the copy starts, because they are not passed to it. A
    // pop-up with no selection clears its key, and the copy then uses the default.
    store(copy_conditions_key, accessory->conditionsUUID());
    store(copy_filename_key, accessory->filenameUUID());
    sheet->accept();
    KsCopyDataToPasteboard(parts);
  });
  // The accessory brings margins of its own for the folder dialog; the sheet's layout supplies
  // them here, and both together would double the inset from 20 to 40.
  accessory->layout()->setContentsMargins(0, 0, 0, 0);
  auto* layout = new QVBoxLayout(sheet);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(20);
  layout->addWidget(accessory, 0, Qt::AlignHCenter);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize); // always as large as its choices
  sheet->open();
}
