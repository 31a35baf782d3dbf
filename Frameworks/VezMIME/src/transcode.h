#pragma once
// A streaming charset transcoder that never fails: bytes the converter rejects
// come out as "\xE4"-style escapes, and a character cut at the end of a chunk is
// held until the next one. A name may carry "//BOM" to strip a leading
// byte-order mark from the source or to start the output with one, and a
// target may carry "//TRANSLIT" for an ASCII transliteration of Latin text.
#include <cstddef>
#include <memory>
#include <string>

namespace vez::charset { class converter_t; }

namespace text {

class transcode_t {
public:
  transcode_t(std::string const& source_charset, std::string const& target_charset);
  ~transcode_t();
  transcode_t(transcode_t const&) = delete;
  transcode_t& operator=(transcode_t const&) = delete;

  // False when the converter could not be opened; such an object only converts
  // nothing, and callers keep their text unchanged.
  bool is_open() const { return _converter != nullptr; }

  // Invalid or unconvertible sequences met so far.
  std::size_t count() const { return _count; }

  // `name` without its first "//BOM"; `found` is set when one was removed.
  static std::string parse_charset(std::string const& name, bool* found = nullptr);

  // Converts one chunk, appending to `out`.
  std::string& operator()(char const* first, char const* last, std::string& out);
  // Converts one chunk into a buffer the caller sized; returns the end of what was written.
  char* operator()(char const* first, char const* last, char* out);

  // Ends the stream: pending bytes come out as escapes.
  std::string& operator()(std::string& out);
  char* operator()(char* out);

private:
  struct sink_t {
    void (*append)(void* target, char const* data, std::size_t length);
    void* target;
  };

  void convert_chunk(char const* first, char const* last, sink_t out);
  void finish(sink_t out);
  void convert_input(char const* first, char const* last, sink_t out);
  bool drain_pending(char const*& first, char const* last, sink_t out);
  bool transliterate(char const*& in, char const* last);
  void deliver_held(sink_t out);
  void escape(unsigned char byte, sink_t out);
  void deliver(sink_t out);
  void make_room(std::size_t bytes, sink_t out);

  std::unique_ptr<vez::charset::converter_t> _converter;
  std::size_t _count = 0;
  std::string _source_bom;
  std::size_t _bom_matched = 0;
  std::string _pending;

  static constexpr std::size_t buffer_size = 4096;
  std::unique_ptr<char[]> _buffer;
  char* _write = nullptr;
  std::size_t _room = 0;

  // Transliteration: the source read one character at a time, the ICU
  // transliterator, and the way back to the target charset.
  struct transliteration_t;
  std::unique_ptr<transliteration_t> _transliteration;
};

} // namespace text
