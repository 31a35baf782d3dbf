#pragma once
// The help pages shipped with the program ("Help/<page>.html" among the
// resources), shown in a window of our own. Only the shipped page and its
// anchors are ever shown: links that leave the page are not followed and no
// resource is fetched from the network. Main thread only.
#include <QtCore/QString>

class QDialog;
class QTextBrowser;
class QWidget;

// Opens (or raises) the help window on the page, scrolled to the anchor
// ("search"); null, with a warning, when the page is not installed.
QDialog* VezShowHelpPage(QString const& page, QString const& anchor, QWidget* parent = nullptr);
// The browser of the help window when it is open.
QTextBrowser* VezHelpBrowser();
// The path of a shipped page, or an empty text when it is missing.
QString VezHelpPagePath(QString const& page);
