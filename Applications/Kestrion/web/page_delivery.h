#pragma once
// How a message page's bytes reach the renderer. The engine's HTML parser
// goes on parsing for as long as it has data, and paints only when it runs
// out: handed a large document at once, the first paint waits for the whole
// of it to be parsed and laid out (hundreds of ms for 1 MB). A large page is
// therefore handed over in two parts: its head and the beginning of its body
// at once, the rest a moment later, so that the renderer runs out of data
// once, paints what the reader sees first, and then parses on.
//
// Ownership: the device belongs to the request job it answers (its parent).
// Thread: made and released on the main thread; the engine reads it on its
// IO thread (as it reads any reply device), so the part it may read is an
// atomic and the bytes never change.
#include <QtCore/QByteArray>
#include <QtCore/QIODevice>

#include <atomic>

namespace vez::web {

// Pages up to this size go over in one part: they parse in a few frames.
inline constexpr qsizetype paced_page_minimum = 256 * 1024;
// What goes first: this much of the body past its start tag.
inline constexpr qsizetype paced_page_first_body_bytes = 16 * 1024;
// When the rest follows (ms): longer than the renderer takes to lay out
// and paint the first part on a busy machine, shorter than it takes to
// parse the rest of a page of `paced_page_minimum`.
inline constexpr int paced_page_rest_delay_ms = 50;

// The number of bytes of `page` to hand over first: all of it below
// `paced_page_minimum` or when the rest would be small; otherwise up to
// `paced_page_first_body_bytes` past the "<body" tag (past the start of the
// page when none is found in its first `paced_page_minimum` bytes).
qsizetype first_part_size(QByteArray const& page);

// A reply device that lets the engine read `first` bytes and the rest only
// after `release_rest` (it reads nothing meanwhile and waits for readyRead).
class paced_page_device_t : public QIODevice {
  Q_OBJECT
public:
  paced_page_device_t(QByteArray page, qsizetype first, QObject* parent);
  bool isSequential() const override { return false; }
  qint64 size() const override { return _page.size(); }
  void release_rest();

protected:
  qint64 readData(char* data, qint64 max_size) override;
  qint64 writeData(char const*, qint64) override { return -1; }

private:
  QByteArray const _page;
  std::atomic<qint64> _readable;
};

} // namespace vez::web
