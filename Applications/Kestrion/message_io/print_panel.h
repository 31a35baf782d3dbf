#pragma once
// Printing selected messages from a window: Qt's print dialog with our
// options page ("Include Message Headers", "Page Break between Messages"),
// whose boxes read and write the user defaults "KsPrintingIncludeMessageHeaders"
// and "KsPrintingPageBreakBetweenMessages" (both on unless set). The print
// job reads them when it builds its document, so a change applies to this
// print and to later ones. Main thread.
#include <model/ids.h>

#include <QtWidgets/QWidget>

#include <vector>

class QCheckBox;

class KsPrintPanelAccessory : public QWidget {
  Q_OBJECT
public:
  explicit KsPrintPanelAccessory(QWidget* parent = nullptr);
  bool includeMessageHeaders() const;
  bool pageBreakBetweenMessages() const;
  // Stores the value in the user defaults when it differs; true when it did.
  bool setIncludeMessageHeaders(bool on);
  bool setPageBreakBetweenMessages(bool on);
  // The dialog's summary: "Include message headers: On", ...
  QStringList summaryItems() const;
  QCheckBox* headersBox() const { return _headers; }
  QCheckBox* pageBreakBox() const { return _page_break; }

private:
  QCheckBox* _headers = nullptr;
  QCheckBox* _page_break = nullptr;
};

// Shows the print dialog for the messages, window-modal on `parent`, and
// prints what the user confirms. A printout that does not come out (a PDF
// file that cannot be written, a printer that refuses it) is said in a
// sheet on `parent`'s window. Returns at once.
void KsPrintMessages(QWidget* parent, std::vector<ks::model::part_id_t> const& messages);
