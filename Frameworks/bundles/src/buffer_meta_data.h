#pragma once
// Data a text buffer keeps at positions of its text besides its scopes:
// symbols (named places a symbol list shows, rebuilt from the scopes after a
// parse), marks of several types, bracket pairs and misspelling boundaries.
// Each follows edits of the text through `replace`.
//
// Ownership: the buffer owns one of each through shared pointers.
// Thread: the buffer's thread only.
// Failure: a malformed symbol transformation keeps the records read before
// the error and logs where it failed.
#include "indexed_map.h"

#include <foundation/format_string.h>
#include <foundation/regexp.h>
#include <foundation/scope.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace ng {

class buffer_t;

class meta_data_t {
public:
  virtual ~meta_data_t() = default;
  // The bytes from..to were replaced by `length` bytes.
  virtual void replace(buffer_t* buffer, size_t from, size_t to, size_t length) = 0;
  // The range from..to has been parsed and its scopes are current.
  virtual void did_parse(buffer_t const* buffer, size_t from, size_t to) {}
};

// Marks by type; of the marks of one type inside replaced bytes the last one
// survives, moved to the end of the new text.
class marks_t : public meta_data_t {
public:
  void replace(buffer_t* buffer, size_t from, size_t to, size_t length) override;
  void set(std::string const& type, size_t position, std::string const& text) { _marks[type].set(int64_t(position), text); }
  std::map<size_t, std::string> get(std::string const& type) const;

private:
  std::map<std::string, indexed_map_t<std::string>> _marks;
};

// Both ends of a pair carry values that differ only in the lowest bit; a pair
// with an end inside replaced bytes loses both ends.
class pairs_t : public meta_data_t {
public:
  void replace(buffer_t* buffer, size_t from, size_t to, size_t length) override;
  void add_pair(size_t first, size_t last, size_t id) { _pairs.set(int64_t(first), id & ~size_t(1)); _pairs.set(int64_t(last), id | 1); }
  std::map<size_t, size_t> get() const;

private:
  indexed_map_t<unsigned long> _pairs;
};

// The display form of a symbol's text: substitutions from the setting
// "symbolTransformation", each "s/regexp/format/options".
struct transform_t {
  struct record_t {
    regexp::pattern_t pattern;
    format_string::format_string_t format;
    bool global = false;
  };

  explicit transform_t(std::string const& text = "");
  std::string expand(std::string const& text) const;

  std::string text;
  std::vector<record_t> records;
};

class symbols_t : public meta_data_t {
public:
  void replace(buffer_t* buffer, size_t from, size_t to, size_t length) override;
  void did_parse(buffer_t const* buffer, size_t from, size_t to) override;
  std::map<size_t, std::string> symbols() const;

private:
  indexed_map_t<std::string> _symbols;
};

class spelling_t {
public:
  // Boundaries: true where a misspelled run starts, false where it ends.
  void set(size_t position, bool start) { _boundaries.set(int64_t(position), start); }
  void replace(size_t from, size_t to, size_t length) { _boundaries.replace(int64_t(from), int64_t(to), length, false); }
  bool misspelled_at(size_t i) const;
  std::map<size_t, bool> misspellings(buffer_t const* buffer, size_t from, size_t to) const;

private:
  indexed_map_t<bool> _boundaries;
};

} // namespace ng
