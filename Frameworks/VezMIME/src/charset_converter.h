#pragma once
// The one place that opens charset converters. glibc iconv is used strictly
// (no "//TRANSLIT", no "//IGNORE" added by us); the names glibc lacks are served
// by our own decoders or by ICU, so callers see a single iconv-like interface.
// Neither iconv.h nor ICU headers are included here.
//
// glibc has no fallback hook (iconvctl) and its "//TRANSLIT" writes "?" while
// reporting success, so the replacement of invalid input by "<U+00E9>" text
// (and its count) is done in convert, the "\xHH" escapes in text::transcode_t,
// and "//TRANSLIT" is removed from the target and done per refused character
// with ICU's "Latin-ASCII" transliterator (plus "EUR" and "(TM)"); what has no
// ASCII form stays escaped. Further differences from glibc evened out here:
// - UTF-8 to UTF-8 is our own strict check and copy (glibc passes 5- and 6-byte
//   forms and values above U+10FFFF); other glibc output to UTF-8 that is not
//   well-formed is replaced by U+FFFD.
// - glibc's ISO-2022-JP decoders copy escape sequences they do not know into
//   the text; a guard stops there as invalid input, so the right variant is
//   chosen.
// - The empty name means UTF-8 (iconv would take the locale's charset); names
//   with "/", "," or other odd bytes are unknown charsets.
// - Names glibc lacks: "iso-2022-jp-ms" is our own decoder; "iso-2022-jp-1" is
//   read as ISO-2022-JP-2; "macroman", "maciceland", "macukraine",
//   "maccentraleurope" and "big5-hkscs:<year>" are glibc's MACINTOSH, MAC-IS,
//   MAC-UK, MAC-CENTRALEUROPE and BIG5-HKSCS; other names that glibc refuses
//   but ICU knows are decoded by ICU, whole texts to UTF-8 only.
// - glibc unloads a charset module when its last descriptor closes, so one
//   descriptor per charset pair (at most 64) stays open for the process.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vez::charset {

enum class result_t {
  done,        // all input consumed and nothing held back
  output_full, // E2BIG: deliver the output and call again
  invalid,     // EILSEQ: invalid input, or a character the target lacks
  incomplete,  // EINVAL: the input ends inside a character
  failed,      // any other error; see error_number()
};

class converter_t {
public:
  virtual ~converter_t() = default;

  // Like iconv(3): converts from [in, in_end) into [out, out_end) and advances
  // both. After `invalid` or `incomplete`, `in` is at the offending bytes.
  virtual result_t convert(char const*& in, char const* in_end, char*& out, char* out_end) = 0;

  // Ends a text: writes the characters a decoder still holds back (some
  // wait for combining marks that may follow) and what returns a stateful
  // target to its initial shift state. A conversion that never calls this
  // loses the last character of such texts.
  virtual result_t finish(char*& out, char* out_end) { return result_t::done; }

  // Writes the characters a decoder holds back, without leaving a shift state;
  // called before anything is written beside the converter's output (a
  // replacement for invalid input), which would otherwise come before them.
  virtual result_t flush_held(char*& out, char* out_end) { return result_t::done; }

  // Forgets any shift state, as after a fresh open.
  virtual void reset() {}

  // Bytes of the invalid sequence at `in` after an `invalid` result (at least 1).
  virtual std::size_t invalid_length() const { return 1; }

  // Releases the underlying descriptor; false when that failed. Called by the
  // destructor when the owner did not.
  virtual bool close() { return true; }

  // The errno value that describes the last result other than `done`.
  int error_number() const { return _errno; }

protected:
  int _errno = 0;
};

enum class open_mode_t {
  whole_input, // every call gets the rest of the text: any backend will do
  streaming,   // chunks: only backends that leave an incomplete tail unconsumed
};

// nullptr with errno set when no backend knows the pair. The empty name stands
// for UTF-8 (iconv would read it as the locale's charset, which we never want).
std::unique_ptr<converter_t> open(std::string const& to, std::string const& from, open_mode_t mode = open_mode_t::whole_input);

// "UTF-8" or "UTF8" in any case, without suffixes.
bool is_utf8_name(std::string_view name);

} // namespace vez::charset
