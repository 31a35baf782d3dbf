#pragma once
// Readers of message files for the import (import.h): one object per file,
// working on a read-only mapping of it, that yields the file's messages one
// at a time.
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
//                     (`without_header_block` tells the job, which notes it)
//
// Empty entries (an mbox separator followed by the next one or by line
// breaks alone, an emlx count of 0) are passed over and counted in
// `passed_over`; the reading goes on with the next entry.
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

namespace vez::strict_io {
class file_mmap_t;
}

namespace import {

class importer_t {
public:
  importer_t(std::shared_ptr<vez::strict_io::file_mmap_t> mapping, bool verbatim);
  virtual ~importer_t();
  importer_t(importer_t const&) = delete;
  importer_t& operator=(importer_t const&) = delete;

  virtual bool is_mailbox() const { return false; }
  // The next message, decoded; null when the file holds no further one.
  // An empty message is passed over (it has no text to store).
  virtual std::shared_ptr<body_part_t> parse() = 0;

  std::shared_ptr<vez::strict_io::file_mmap_t> file;
  char const* first = nullptr;
  char const* last = nullptr;
  // Bytes of the file that the last parse went over, for the progress.
  uint64_t last_step = 0;
  // Empty entries gone over so far; the job takes and resets the count.
  uint64_t passed_over = 0;
  // The last message parsed begins with no header line.
  bool without_header_block = false;

protected:
  // Turns [begin, end) into a message; null when it is empty.
  std::shared_ptr<body_part_t> make_message(char const* begin, char const* end, bool unquote_froms) const;
  // The pages before `first` are not read again: they leave the resident
  // set, so a large mbox does not count its whole size as the import's
  // memory.
  void release_read_pages();

private:
  bool _verbatim;
  char const* _released = nullptr;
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
};

// The reader for a mapped file: its content decides (a header line, a
// byte-count line, a "From " line, in this order), then an ".eml" extension
// (`extension` with its dot); null when nothing fits.
std::shared_ptr<importer_t> create_importer(std::shared_ptr<vez::strict_io::file_mmap_t> const& mapping,
  std::string const& extension, bool verbatim = false);

} // namespace import
