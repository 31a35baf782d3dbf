#pragma once
// KsAttachmentPreviewWindow: a quick look at an attachment's file. Images are
// decoded by QImageReader under an allocation limit (a hostile image cannot
// make the program allocate more than `image_allocation_limit_mb`); text and
// PDF documents show in a web view that loads nothing from the network and
// runs no script of the document; anything else is offered to another
// application ("Open With…"). As the shared preview panel it also steps
// through a list of files: a bar at its foot shows "2 of 5" between the
// previous and next buttons.
//
// Ownership: a top-level window that deletes itself on close. Main thread.
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

class QAbstractButton;
class QLabel;
class QPushButton;
class QResizeEvent;
class VezLabel;
class QStackedLayout;
class QWebEngineView;
namespace vez::web {
class VezWebView;
}

class KsAttachmentPreviewWindow : public QWidget {
  Q_OBJECT
public:
  static constexpr int image_allocation_limit_mb = 256;
  // The room a text or PDF page is given when it follows an image or a note.
  static constexpr QSize document_size{ 720, 560 };
  // The room of a note in place of a preview ("No Attachments", Open With).
  static constexpr QSize note_size{ 440, 240 };
  // What the window shows of a file.
  enum class kind_t { image, text, pdf, other, unreadable };

  explicit KsAttachmentPreviewWindow(QWidget* parent = nullptr);
  ~KsAttachmentPreviewWindow() override;
  // Shows the file (its MIME type from its content, else its name).
  void showFile(QString const& path);

  kind_t kind() const { return _kind; }
  // The decoded image (empty unless kind() is image).
  QImage const& image() const { return _image; }
  // The view of a text or PDF document; null before one is shown.
  QWebEngineView* documentView() const;
  QString const& mimeType() const { return _mime_type; }
  // True once the document view has loaded (or at once for other kinds).
  bool isLoaded() const { return _loaded; }

  static kind_t kindForMimeType(QString const& mime_type);

  // A file still being prepared: its title and a note, until showFile.
  void showPending(QString const& title);
  // A file that could not be prepared (written into the attachment cache):
  // a note that says so, instead of a wait that never ends.
  void showUnavailable(QString const& title);
  // "No Attachments": there is nothing to show.
  void showNothing();
  // Shows the bar with the position of the shown file (index from 0) in a
  // list of `count`; hides it for fewer than two files.
  void setNavigation(int index, int count);
  bool hasNavigation() const;
  QString navigationText() const;

Q_SIGNALS:
  void loaded();
  void previousRequested();
  void nextRequested();

private:
  void showImage(QString const& path);
  void showText(QString const& path);
  void showPdf(QString const& path);
  void showOther(QString const& path, QString const& why);
  void showNote(QString const& title, QString const& note);
  void did_load(bool ok);
  void resizeContent(QSize size);
  // The smallest height at the present width: a wrapped note needs more
  // lines the narrower the window is, which the layout's minimum ignores.
  void fitMinimumHeight();

protected:
  void resizeEvent(QResizeEvent* event) override;

private:

  kind_t _kind = kind_t::other;
  QString _mime_type;
  QImage _image;
  QStackedLayout* _stack = nullptr;
  QWidget* _navigation = nullptr;
  QLabel* _position = nullptr;
  QAbstractButton* _previous = nullptr;
  QAbstractButton* _next = nullptr;
  VezLabel* _pending_label = nullptr;
  QLabel* _image_label = nullptr;
  vez::web::VezWebView* _text_view = nullptr;
  QWebEngineView* _pdf_view = nullptr;
  QWidget* _other = nullptr;
  VezLabel* _other_label = nullptr;
  QPushButton* _open_with = nullptr;
  QString _path;
  QUrl _pdf_url;
  bool _loaded = false;
};
