#pragma once
// Readers of message files for the import (import.h): one object per file,
// reading it in order (import_source.h), that yields the file's messages one
// at a time. An mbox is never held whole: its reader keeps about one read's
// worth of it, or twice the entry being cut when that is longer. An .eml or
// .emlx file is held whole, as its message is. Either gives the memory of
// a long message back once the message's text is made, before it is parsed.
//
//   eml_importer_t    the whole file is one message
//   emlx_importer_t   a byte-count line, that many bytes of message (cut at the
//                     end of the file; a negative count takes the rest), then
//                     whatever follows up to the next byte-count line (the
//                     property list of such files) is passed over
//   mbox_importer_t   entries separated by "From " lines; such a line is a
//                     separator when a header-like line ("word:") follows
//                     it, or when it starts the file or follows an empty
//                     line and carries a postmark's date and time (a body
//                     line "From me to you" after a paragraph stays text);
//                     the line break before it stays with the entry before.
//                     An entry without a header block is stored as it is
//                     (`without_header_block` tells the job, which notes it).
//                     Blank lines before the first "From " line are passed
//                     over when that line is a separator by the test above
//
// Empty entries (an mbox separator followed by the next one or by line
// breaks alone, an emlx count of 0) are passed over and counted in
// `passed_over`; the reading goes on with the next entry.
//
// A file that shrinks while it is read (or can no longer be read) ends where
// its reading stopped: the entries held whole before are yielded, the one
// the change cut is not (it would be stored without its end; `cut_short`
// says there was one). The job names the file with the source's `changed`.
//
// The message text goes through import_text.h (line ends, "#" fields, and
// for mbox the ">From" quoting). A reader made with `verbatim` hands the
// bytes over untouched: the store's own files, which a rebuild moves into
// the new store as they are, so the parsed text must be the file's.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class body_part_t;

namespace import {

class import_source_t;

class importer_t {
public:
  importer_t(std::unique_ptr<import_source_t> source, bool verbatim);
  virtual ~importer_t();
  importer_t(importer_t const&) = delete;
  importer_t& operator=(importer_t const&) = delete;

  virtual bool is_mailbox() const { return false; }
  // The next message, decoded; null when the file holds no further one.
  // An empty message is passed over (it has no text to store).
  virtual std::shared_ptr<body_part_t> parse() = 0;

  import_source_t const& source() const { return *_source; }
  // The file position the next parse starts from.
  uint64_t position() const { return _position; }
  // Bytes of the file that the last parse went over, for the progress.
  uint64_t last_step = 0;
  // Empty entries gone over so far; the job takes and resets the count.
  uint64_t passed_over = 0;
  // The last message parsed begins with no header line.
  bool without_header_block = false;
  // The file changed under the reading and its last entry was cut; it was
  // not yielded.
  bool cut_short = false;

protected:
  // Turns [begin, end) into a message, null when it is empty, and moves the
  // position to `next`. The file's bytes of the message are let go before
  // it is parsed, so a long one is not held twice meanwhile; every pointer
  // into the held bytes is invalid after it.
  std::shared_ptr<body_part_t> make_message(char const* begin, char const* end, bool unquote_froms, char const* next);
  // The held bytes from the position on.
  char const* at_position() const;
  // The position moves to `p` (held) and the bytes before it are let go.
  void move_to(char const* p);
  // What remains of the file by its size at the open is gone over: for the
  // progress at the end, or after a cut.
  void pass_rest();

  std::unique_ptr<import_source_t> _source;
  uint64_t _position = 0;

private:
  bool _verbatim;
};

class eml_importer_t : public importer_t {
public:
  using importer_t::importer_t;
  static bool match(char const* first, char const* last);
  std::shared_ptr<body_part_t> parse() override;
};

class emlx_importer_t : public importer_t {
public:
  using importer_t::importer_t;
  static bool match(char const* first, char const* last);
  std::shared_ptr<body_part_t> parse() override;
};

class mbox_importer_t : public importer_t {
public:
  using importer_t::importer_t;
  static bool match(char const* first, char const* last);
  bool is_mailbox() const override { return true; }
  std::shared_ptr<body_part_t> parse() override;

private:
  bool separator_at(char const* p) const;
  // Whether the bytes held decide separator_at for the "From " at `p`: its
  // line whole and the start of the line after it, or the end of the file.
  bool separator_held(char const* p) const;
  // Reads until the line at index `p` of the held bytes is held with the
  // byte after its break, or the file ends.
  void hold_line(size_t p);
};

// The reader for a file: its content decides (a header line, a byte-count
// line, a "From " line, or blank lines and a separator "From " line, in this
// order), then an ".eml" extension
// (`extension` with its dot); null when nothing fits or the file is empty.
// Only the file's first lines are read for the choice.
std::shared_ptr<importer_t> create_importer(std::unique_ptr<import_source_t> source, std::string const& extension,
  bool verbatim = false);

} // namespace import
