/*
 * Builds the "Open With" menu for a set of documents and launches the chosen application.
 * registry_offers() collects one offer per document, order() reduces them to the common
 * applications, and fill() turns that list into menu items. The delegate caches the list on first
 * use, so offers set later change nothing. A chosen item leads to open_with(), which clears
 * execute bits, asks about documents that could run, and only then calls the launcher. The confirm
 * and launch steps are replaceable functions.
 */
#include "open_with_menu.h"

#include "menu_item.h"
#include "outside_text.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtGui/QIcon>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace vez::toolkit::open_with {

QString abbreviated_path(QString const& path)
{
  QString const home = QDir::homePath();
  // The slash keeps sibling folders out: with home "/home/u", "/home/u/a" becomes "~/a" but
  // "/home/user2" stays whole. A home of "/" is left alone, as it would put "~" before nearly
  // every path.
  if(!home.isEmpty() && home != QLatin1String("/") && (path == home || path.startsWith(home + QLatin1Char('/'))))
    return QLatin1Char('~') + path.mid(home.size());
  return path;
}

namespace {

// Content types that run rather than show: desktop entries, programs and
// scripts, Windows and Java programs.
char const* const runnable_types[] = { "application/x-desktop", "application/x-executable", "application/x-sharedlib",
  "application/x-pie-executable", "application/x-shellscript", "application/x-csh", "application/x-perl",
  "text/x-python", "text/x-python3", "application/x-ruby", "application/x-php", "text/x-tcl", "application/x-msdownload",
  "application/x-ms-dos-executable", "application/x-msi", "application/x-java-archive", "application/x-executable-script",
  "application/x-bat", "application/vnd.microsoft.portable-executable", "application/x-appimage" };

// Compared with a lowered file name, so entries here must be lower case.
char const* const runnable_suffixes[] = { ".desktop", ".sh", ".bash", ".zsh", ".csh", ".py", ".pl", ".rb", ".php",
  ".jar", ".exe", ".com", ".bat", ".cmd", ".msi", ".appimage", ".run", ".bin", ".command", ".js", ".vbs", ".ps1" };

// Empty when the file cannot be queried or has no content type; callers take that as "unknown".
// The file and info objects are owned here and released before returning, after the type has been
// copied into the QString.
QString content_type(QString const& path)
{
  GFile* const file = g_file_new_for_path(QFile::encodeName(path).constData());
  GFileInfo* const info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  QString type;
  if(info) {
    if(char const* const found = g_file_info_get_content_type(info))
      type = QString::fromUtf8(found);
    g_object_unref(info);
  }
  g_object_unref(file);
  return type;
}

application_t describe(GAppInfo* info)
{
  application_t application;
  application.id = QString::fromUtf8(g_app_info_get_id(info) ? g_app_info_get_id(info) : "");
  application.name = QString::fromUtf8(g_app_info_get_display_name(info));
  if(G_IS_DESKTOP_APP_INFO(info)) {
    if(char const* const file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info)))
      application.path = QString::fromUtf8(file);
  }
  // The icon is borrowed from `info`. A themed icon gives its first name and a file icon its path;
  // fill() tells the two apart by whether the text is an absolute path. Other kinds leave the icon
  // empty.
  if(GIcon* const icon = g_app_info_get_icon(info)) {
    if(G_IS_THEMED_ICON(icon)) {
      char const* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
      if(names && names[0])
        application.icon = QString::fromUtf8(names[0]);
    } else if(G_IS_FILE_ICON(icon)) {
      if(char* const file = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)))) {
        application.icon = QString::fromUtf8(file);
        g_free(file);
      }
    }
  }
  return application;
}

} // namespace

// Intersects the offers by application id, marks the default and name clashes, then sorts. An
// offer without applications empties the result, because no candidate can be in it.
std::vector<application_t> order(std::vector<offer_t> const& offers)
{
  std::vector<application_t> listed;
  if(offers.empty())
    return listed;
  // The applications of the first document that every later one also has,
  // in the first document's order.
  std::set<QString> defaults;
  std::vector<application_t> candidates;
  for(std::size_t i = 0; i < offers.size(); ++i) {
    offer_t const& offer = offers[i];
    if(offer.default_id)
      defaults.insert(*offer.default_id);
    if(i == 0) {
      for(application_t const& application : offer.applications) {
        // Ids are kept unique, or a repeated entry would count as a second copy in the name
        // tallies below.
        if(std::none_of(candidates.begin(), candidates.end(), [&](application_t const& c) { return c.id == application.id; }))
          candidates.push_back(application);
      }
      continue;
    }
    std::erase_if(candidates, [&](application_t const& candidate) {
      return std::none_of(offer.applications.begin(), offer.applications.end(),
        [&](application_t const& other) { return other.id == candidate.id; });
    });
  }
  std::map<QString, int> names, versions;
  for(application_t application : candidates) {
    // Documents with two different defaults leave no application marked.
    application.is_default = defaults.size() == 1 && *defaults.begin() == application.id;
    ++names[application.name];
    ++versions[QStringLiteral("%1 (%2)").arg(application.name, application.version)];
    listed.push_back(std::move(application));
  }
  for(application_t& application : listed) {
    int const same_version = versions[QStringLiteral("%1 (%2)").arg(application.name, application.version)];
    // Example: "Edit" listed twice as 1.0 and once as 2.0 gives a name count of 3. The 1.0 entries
    // have a version count of 2, so both flags are set; the 2.0 entry has 1, so only
    // multiple_copies is set (3 > 1).
    application.multiple_versions = same_version >= 2;
    application.multiple_copies = names[application.name] > same_version;
  }
  std::stable_sort(listed.begin(), listed.end(), [](application_t const& a, application_t const& b) {
    if(a.is_default != b.is_default)
      return a.is_default;
    if(int const by_name = QString::localeAwareCompare(a.name, b.name))
      return by_name < 0;
    // Greater versions come first, compared as text, so "9" sorts before "10". Full ties keep the
    // first document's order, as the sort is stable.
    return QString::compare(a.version, b.version) > 0;
  });
  return listed;
}

// With every flag set the parts line up as "Edit (1.0) (default) — ~/apps", where the folder is
// that of the desktop file.
QString display_name(application_t const& application)
{
  QString name = application.name;
  if(application.multiple_copies)
    name += QStringLiteral(" (%1)").arg(application.version);
  if(application.is_default)
    name += QObject::tr(" (default)");
  if(application.multiple_versions)
    name += QStringLiteral(" — %1").arg(abbreviated_path(QFileInfo(application.path).path()));
  return name;
}

// Goes from the cheapest test to the dearest: the name, the first bytes, then the content type.
// One match is enough, so a harmless-looking name does not hide a script and an unreadable file is
// still judged by its name and type.
bool is_runnable(QString const& path)
{
  QString const lower = QFileInfo(path).fileName().toLower();
  for(char const* const suffix : runnable_suffixes) {
    if(lower.endsWith(QLatin1String(suffix)))
      return true;
  }
  QFile file(path);
  if(file.open(QIODevice::ReadOnly)) {
    // 16 bytes are enough for the longest mark, "[Desktop Entry]", which has 15. The ELF mark is
    // split into two literals because "\x7fE" would read the E as another hex digit.
    QByteArray const start = file.read(16);
    // A "#!" line, an ELF program, a Windows program, a desktop entry under
    // another name.
    if(start.startsWith("#!") || start.startsWith("\x7f" "ELF") || start.startsWith("MZ") || start.startsWith("[Desktop Entry]"))
      return true;
  }
  QByteArray const type = content_type(path).toUtf8();
  if(type.isEmpty())
    return false;
  for(char const* const runnable : runnable_types) {
    // Also matches subtypes: a type derived from a listed one counts as runnable.
    if(g_content_type_is_a(type.constData(), runnable))
      return true;
  }
  return false;
}

bool strip_execute_bits(QString const& path)
{
  struct stat st;
  QByteArray const native = QFile::encodeName(path);
  if(::stat(native.constData(), &st) != 0)
    return false;
  // Without execute bits there is nothing to change, so a file whose mode we may not set still
  // succeeds.
  if((st.st_mode & 0111) == 0)
    return true;
  // The mask drops only the three execute bits: 0755 becomes 0644, and 0700 becomes 0600.
  return ::chmod(native.constData(), st.st_mode & 07666) == 0;
}

// Returns one offer per document, in order, even when its type is unknown. That empty offer
// matters: it makes order() list nothing, instead of applications that may not open the document.
std::vector<offer_t> registry_offers(QStringList const& documents)
{
  std::vector<offer_t> offers;
  for(QString const& document : documents) {
    offer_t offer;
    QByteArray const type = content_type(document).toUtf8();
    if(!type.isEmpty()) {
      GList* const all = g_app_info_get_all_for_type(type.constData());
      for(GList* it = all; it; it = it->next)
        offer.applications.push_back(describe(G_APP_INFO(it->data)));
      // Frees the list and the reference held on each application; describe() has copied the texts
      // by then.
      g_list_free_full(all, g_object_unref);
      if(GAppInfo* const chosen = g_app_info_get_default_for_type(type.constData(), FALSE)) {
        application_t const application = describe(chosen);
        offer.default_id = application.id;
        // The default may be absent from the list for the type. Added here, it can still be a
        // candidate in order().
        if(std::none_of(offer.applications.begin(), offer.applications.end(), [&](application_t const& a) { return a.id == application.id; }))
          offer.applications.push_back(application);
        g_object_unref(chosen);
      }
    }
    offers.push_back(std::move(offer));
  }
  return offers;
}

} // namespace vez::toolkit::open_with

using namespace vez::toolkit;

namespace {

// The default launcher. Every path after the lookup must release both the file list and the
// application info.
bool gio_launch(QString const& application_id, QStringList const& documents)
{
  GDesktopAppInfo* const info = g_desktop_app_info_new(application_id.toUtf8().constData());
  if(!info) {
    std::fprintf(stderr, "Warning: No application '%s' to open the documents\n", application_id.toUtf8().constData());
    return false;
  }
  GList* files = nullptr;
  for(QString const& document : documents)
    files = g_list_append(files, g_file_new_for_path(QFile::encodeName(document).constData()));
  GError* error = nullptr;
  bool const launched = g_app_info_launch(G_APP_INFO(info), files, nullptr, &error);
  if(!launched) {
    std::fprintf(stderr, "Warning: %s: %s\n", application_id.toUtf8().constData(), error ? error->message : "not started");
    g_clear_error(&error);
  }
  g_list_free_full(files, g_object_unref);
  g_object_unref(info);
  return launched;
}

// True only for a click on "Open". Cancel is the default button, so pressing Enter at once
// refuses.
bool ask_before_running(QStringList const& runnable)
{
  QStringList names;
  for(QString const& path : runnable)
    names.append(QFileInfo(path).fileName());
  QMessageBox box(QMessageBox::Warning, QObject::tr("Open a program?"),
    QObject::tr("“%1” could run as a program or script when opened. Open it only if you trust who sent it.")
      .arg(names.join(QStringLiteral("”, “"))),
    QMessageBox::Cancel);
  // The names are the sender's: as markup one could hide what it really ends in.
  vez::toolkit::keep_text_plain(box);
  QPushButton* const open = box.addButton(QObject::tr("Open"), QMessageBox::AcceptRole);
  box.setDefaultButton(QMessageBox::Cancel);
  box.exec();
  return box.clickedButton() == open;
}

} // namespace

VezOpenWithMenuDelegate::VezOpenWithMenuDelegate(QStringList documents, QObject* parent)
  : QObject(parent), _documents(std::move(documents)), _confirm(ask_before_running), _launch(gio_launch)
{
}

// The reference stays valid as long as the delegate, since the cached list is never replaced.
std::vector<open_with::application_t> const& VezOpenWithMenuDelegate::applications()
{
  if(!_applications) {
    if(!_offers)
      _offers = open_with::registry_offers(_documents);
    _applications = open_with::order(*_offers);
  }
  return *_applications;
}

void VezOpenWithMenuDelegate::fill(QMenu* menu)
{
  menu->clear();
  std::vector<open_with::application_t> const& listed = applications();
  if(listed.empty()) {
    menu->addAction(tr("No Suitable Applications Found"))->setEnabled(false);
    return;
  }
  bool previous_default = false;
  for(open_with::application_t const& application : listed) {
    // The separator goes in only when another application follows the default, so a lone default
    // has none below it.
    if(previous_default && !application.is_default)
      menu->addSeparator();
    previous_default = application.is_default;
    QString title = open_with::display_name(application);
    QAction* const action = menu->addAction(vez::toolkit::menu_item_text(title));
    action->setToolTip(application.path.isEmpty() ? application.id : open_with::abbreviated_path(application.path));
    if(!application.icon.isEmpty())
      action->setIcon(QDir::isAbsolutePath(application.icon) ? QIcon(application.icon) : QIcon::fromTheme(application.icon));
    QString const id = application.id;
    // The id is captured by value, so the item does not depend on the loop's variables. With
    // `this` as context, the connection ends with the delegate.
    connect(action, &QAction::triggered, this, [this, id] { open_with(id); });
  }
  give_letters(menu);
  menu->setToolTipsVisible(true);
}

void VezOpenWithMenuDelegate::attach(QMenu* menu)
{
  connect(menu, &QMenu::aboutToShow, this, [this, menu] { fill(menu); });
}

bool VezOpenWithMenuDelegate::open_with(QString const& application_id)
{
  // Saved attachments never keep an execute bit, opened or not.
  QStringList runnable;
  for(QString const& document : _documents) {
    if(!open_with::strip_execute_bits(document))
      std::fprintf(stderr, "Warning: Could not clear the execute bits of '%s'\n", QFile::encodeName(document).constData());
    if(open_with::is_runnable(document))
      runnable.append(document);
  }
  // An empty confirm function counts as a refusal, so runnable documents are not opened without an
  // answer.
  if(!runnable.isEmpty() && !(_confirm && _confirm(runnable)))
    return false;
  return _launch && _launch(application_id, _documents);
}
