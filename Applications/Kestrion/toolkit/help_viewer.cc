/*
 * Shows installed help pages in one shared dialog that is built on demand and destroyed when
 * closed. VezShowHelpPage finds the page's file first, then creates or reuses the dialog, loads
 * the page, scrolls to the anchor and brings the window forward. The browser inside answers
 * resource requests only for local files under the help folder.
 */
#include "help_viewer.h"

#include "key_mapping.h"

#include <foundation/application.h>
#include <foundation/no_header_value.h>

#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtGui/QShortcut>
#include <QtWidgets/QDialog>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QVBoxLayout>

#include <cstdio>

namespace {

// Both pointers turn null when the dialog is deleted, since the browser is its child. That is how
// the next call knows to build a new window.
QPointer<QDialog> help_window;
QPointer<QTextBrowser> help_browser;

// Nothing but the shipped files themselves: no network, no other folders.
class help_browser_t final : public QTextBrowser {
public:
  explicit help_browser_t(QString folder, QWidget* parent) : QTextBrowser(parent), _folder(std::move(folder)) { }

  QVariant loadResource(int type, QUrl const& name) override
  {
    // Relative names are resolved against the current page before the test. With the folder
    // "/a/Help/", "pic.png" becomes "/a/Help/pic.png" and loads, while "../pic.png" becomes
    // "/a/pic.png" and yields an empty value.
    QUrl const resolved = source().resolved(name);
    if(!resolved.isLocalFile() || !resolved.toLocalFile().startsWith(_folder))
      return {};
    return QTextBrowser::loadResource(type, name);
  }

private:
  QString _folder;
};

} // namespace

QString VezHelpPagePath(QString const& page)
{
  std::string const path = vez::application_t::resources("Help/" + page.toStdString() + ".html");
  // A resource that is not found comes back as the no-header value, turned here into the empty
  // text callers test for.
  return is_no_header_value(path) ? QString() : QString::fromStdString(path);
}

QDialog* VezShowHelpPage(QString const& page, QString const& anchor, QWidget* parent)
{
  // Looked up before any window is touched, so a missing page leaves an open help window as it
  // was.
  QString const path = VezHelpPagePath(page);
  if(path.isEmpty())
  {
    std::fprintf(stderr, "Warning: The help page “%s” is not installed\n", page.toUtf8().constData());
    return nullptr;
  }
  if(!help_window)
  {
    // The parent counts only when the window is created; later calls reuse the window under its
    // first parent.
    help_window = new QDialog(parent);
    help_window->setAttribute(Qt::WA_DeleteOnClose);
    help_window->setWindowTitle(QObject::tr("Kestrion Help"));
    help_window->setAccessibleName(QObject::tr("Help"));
    help_window->resize(560, 620);
    auto* layout = new QVBoxLayout(help_window);
    layout->setContentsMargins(0, 0, 0, 0);
    // Removing the file name keeps the trailing slash, so a neighbour such as "/a/Help2/" does not
    // match the prefix "/a/Help/".
    QString const folder = QUrl::fromLocalFile(path).adjusted(QUrl::RemoveFilename).toLocalFile();
    help_browser = new help_browser_t(folder, help_window);
    help_browser->setAccessibleName(QObject::tr("Help page"));
    help_browser->setFrameShape(QFrame::NoFrame);
    help_browser->document()->setDocumentMargin(18);
    // Links are ours to follow: anchors of the page only.
    help_browser->setOpenLinks(false);
    help_browser->setOpenExternalLinks(false);
    QObject::connect(help_browser, &QTextBrowser::anchorClicked, help_browser, [](QUrl const& url) {
      if(url.isRelative() && !url.fragment().isEmpty() && url.path().isEmpty())
        help_browser->scrollToAnchor(url.fragment());
    });
    layout->addWidget(help_browser);
    // Escape is the dialog's; Close Window's key has no menu bar here.
    QObject::connect(new QShortcut(vez::toolkit::key_sequence_for_event_string("@w"), help_window), &QShortcut::activated, help_window,
                     &QWidget::close);
  }
  QUrl const source = QUrl::fromLocalFile(path);
  // Asking again for the page already shown does not reload it, so without an anchor the reader's
  // place is kept.
  if(help_browser->source() != source)
    help_browser->setSource(source);
  // Has to follow the load, because the anchor is looked up in the document now shown.
  if(!anchor.isEmpty())
    help_browser->scrollToAnchor(anchor);
  help_window->show();
  help_window->raise();
  help_window->activateWindow();
  return help_window;
}

QTextBrowser* VezHelpBrowser()
{
  return help_browser;
}
