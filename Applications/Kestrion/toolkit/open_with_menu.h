#pragma once
// The "Open With" submenu of saved attachments: every application of the
// desktop (GIO's application registry, by the documents' content types) that
// opens all of the documents, the default first (when all documents share
// one) and then a separator, the rest by name. Applications of the same name
// are told apart by their desktop file's folder. The desktop records no
// application versions, so every version is "???" and never shown.
//
// Safety: opening never happens silently for a document that could run as a
// program: a desktop entry, a script (a "#!" first line or a script type), an
// executable (ELF, a Windows or Java program) or anything of those content
// types is only opened after the user agrees. Every document loses its
// execute bits before it is handed to an application.
//
// The ordering is a pure function below; `VezOpenWithMenuDelegate` asks GIO
// once per menu. Main thread only.
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>
#include <vector>

class QMenu;

namespace vez::toolkit::open_with {

struct application_t {
  QString id;   // the desktop file id, the application's identity here
  QString path; // the desktop file
  QString name;
  QString version = QStringLiteral("???");
  QString icon; // a theme icon name or a file path; may be empty
  bool is_default = false;
  bool multiple_versions = false; // another listed application has the same name and version
  bool multiple_copies = false;   // another has the same name and a different version
  friend bool operator==(application_t const&, application_t const&) = default;
};

// What the registry offers for one document.
struct offer_t {
  std::vector<application_t> applications;
  std::optional<QString> default_id;
};

// The applications that open every document, marked and sorted.
std::vector<application_t> order(std::vector<offer_t> const& offers);
// The name, " (version)" with several copies, " (default)", and " — folder"
// (home as "~") with several of the same version.
QString display_name(application_t const& application);

// The path with the home folder as "~".
QString abbreviated_path(QString const& path);

// Whether a document could run as a program when opened.
bool is_runnable(QString const& path);
// Removes the execute bits of a file; false when that failed.
bool strip_execute_bits(QString const& path);

// GIO's offer for each document (by its content type).
std::vector<offer_t> registry_offers(QStringList const& documents);

} // namespace vez::toolkit::open_with

class VezOpenWithMenuDelegate final : public QObject {
  Q_OBJECT
public:
  // Asked once per opening that includes runnable documents; true opens.
  using confirm_t = std::function<bool(QStringList const& runnable)>;
  // Opens documents in the application; false when it could not start.
  using launch_t = std::function<bool(QString const& application_id, QStringList const& documents)>;

  explicit VezOpenWithMenuDelegate(QStringList documents, QObject* parent = nullptr);

  // Computed on the first call, from `set_offers` or else from GIO.
  std::vector<vez::toolkit::open_with::application_t> const& applications();
  void set_offers(std::vector<vez::toolkit::open_with::offer_t> offers) { _offers = std::move(offers); }
  void set_confirm(confirm_t confirm) { _confirm = std::move(confirm); }
  void set_launch(launch_t launch) { _launch = std::move(launch); }

  // Empties the menu and lists the applications.
  void fill(QMenu* menu);
  // Fills the menu each time it is about to show (the submenu's owner keeps
  // the delegate as long as the menu).
  void attach(QMenu* menu);
  // Opens the documents in the application, asking first when one of them
  // could run; false when refused or when it could not start.
  bool open_with(QString const& application_id);

private:
  QStringList _documents;
  std::optional<std::vector<vez::toolkit::open_with::offer_t>> _offers;
  std::optional<std::vector<vez::toolkit::open_with::application_t>> _applications;
  confirm_t _confirm;
  launch_t _launch;
};
