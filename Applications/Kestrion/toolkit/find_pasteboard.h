#pragma once
// The find and replace pasteboards: stores inside the program (the desktop has
// no shared find pasteboard), one text each. Writing to the find pasteboard
// through `copy_selection` tells the find bar ("VezDidChangeFindPasteboard",
// the signal `did_change_find`, with the window the text came from); the
// search field's own writes (`set_find_text_quietly`) tell nobody.
//
// Process-wide objects, made on first use, never freed. Main thread only.
#include <QtCore/QObject>
#include <QtCore/QString>

class QWidget;

namespace vez::toolkit {

class pasteboard_t : public QObject {
  Q_OBJECT
public:
  enum class kind_t { find, replace };
  static pasteboard_t& shared(kind_t kind);

  QString const& text() const { return _text; } // empty when it holds none
  // Clears and writes `text`; the find pasteboard then signals, with `window`.
  void copy_selection(QString const& text, QWidget* window);
  // Writes only when the text differs; never signals.
  void set_find_text_quietly(QString const& text);

Q_SIGNALS:
  void did_change_find(QWidget* window);

private:
  explicit pasteboard_t(kind_t kind) : _kind(kind) {}
  kind_t _kind;
  QString _text;
};

} // namespace vez::toolkit
