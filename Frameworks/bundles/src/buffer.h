#pragma once
// A UTF-8 text buffer: its bytes in chunks, a line index, the scopes a grammar
// gives its text (parsed line by line in the background, see the repair cycle
// in buffer_repair.cc), and meta-data at positions (buffer_meta_data.h).
//
// Ownership: the buffer owns its maps and meta-data. A background parse holds
// copies (the line's bytes), shared references (grammar, start state) and a
// weak token only: destroying the buffer or an edit makes its result a no-op.
// Thread: one thread owns the buffer and turns the loop results come back to
// (the main loop by default; `executor_t` lets a caller choose).
// Failure: none; text is not validated, reads past the end give less, and a
// lead byte that promises more bytes than the text or the character has is
// read as one byte.
#include "buffer_meta_data.h"
#include "callbacks.h"
#include "grammar.h"
#include "indexed_map.h"
#include "parse.h"
#include "spelling_tag.h"

#include <foundation/scope.h>
#include <foundation/text_pos.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ng {

// The read side a bundle command can be given a document through.
class buffer_api_t {
public:
  virtual ~buffer_api_t() = default;
  virtual size_t size() const = 0;
  virtual std::string operator[](size_t i) const = 0;
  virtual std::string substr(size_t from, size_t to) const = 0;
  virtual std::string xml_substr(size_t from = 0, size_t to = SIZE_MAX) const = 0;
  virtual bool visit_data(std::function<void(char const*, size_t, size_t, bool*)> const& visitor) const = 0;
  virtual size_t begin(size_t line) const = 0;
  virtual size_t eol(size_t line) const = 0;
  virtual size_t end(size_t line) const = 0;
  virtual size_t lines() const = 0;
  virtual size_t sanitize_index(size_t i) const = 0;
  virtual size_t convert(text::pos_t const& pos) const = 0;
  virtual text::pos_t convert(size_t i) const = 0;
  virtual text::indent_t indent() const = 0;
  virtual scope::context_t scope(size_t i, bool include_dynamic = true) const = 0;
  virtual std::map<size_t, scope::scope_t> scopes(size_t from, size_t to) const = 0;
};

struct callback_t {
  virtual ~callback_t() = default;
  virtual void did_parse(size_t from, size_t to) = 0;
};

// What a background parse of one line hands back.
struct result_t {
  parse::stack_ptr state;
  std::map<size_t, scope::scope_t> scopes;
};

// Where the repair cycle runs its work: a line's parse in the background, and
// its result back on the buffer's thread.
struct executor_t {
  std::function<void(std::function<void()>)> background;
  std::function<void(std::function<void()>)> deliver;

  // The global queue, and the main loop in its default mode.
  static executor_t standard();
};

namespace detail {

struct memory_t {
  struct helper_t {
    explicit helper_t(std::string bytes) : bytes(std::move(bytes)) {}
    std::string bytes;
  };

  std::shared_ptr<helper_t> helper;
  uint64_t offset = 0;

  char const* bytes() const { return helper ? helper->bytes.data() + offset : nullptr; }
};

// Chunks of the text in order; a chunk's key is its length.
class storage_t {
public:
  using tree_t = vez::basic_tree_t<unsigned long, memory_t>;

  size_t size() const { return _tree.total(); }
  std::string substr(size_t from, size_t to) const;
  bool visit_data(std::function<void(char const*, size_t, size_t, bool*)> const& visitor) const;
  void replace(size_t from, size_t to, std::string const& bytes);
  tree_t const& tree() const { return _tree; }

  // Chunks are at most this long when text is inserted.
  static constexpr size_t chunk_size = 16 * 1024;

private:
  tree_t::iterator find_pos(size_t i) const;
  tree_t::iterator split_at(size_t i);

  tree_t _tree;
};

} // namespace detail

// True for code points from U+0100 on that are combining marks (Mn, Mc, Me).
bool is_non_base(uint32_t code_point);

class buffer_t : public buffer_api_t {
public:
  struct grammar_callback_t : parse::grammar_t::callback_t {
    explicit grammar_callback_t(buffer_t* buffer) : buffer(buffer) {}
    void grammar_did_change() override;
    buffer_t* buffer;
  };

  buffer_t();
  ~buffer_t() override;
  buffer_t(buffer_t const&) = delete;
  buffer_t& operator=(buffer_t const&) = delete;

  // Text.
  size_t size() const override { return _storage.size(); }
  char at(size_t i) const;
  uint32_t code_point(size_t& i, size_t& length) const;
  std::string operator[](size_t i) const override;
  std::string substr(size_t from, size_t to) const override;
  std::string xml_substr(size_t from = 0, size_t to = SIZE_MAX) const override;
  bool visit_data(std::function<void(char const*, size_t, size_t, bool*)> const& visitor) const override;
  size_t sanitize_index(size_t i) const override;

  // Lines (a line includes its newline).
  size_t lines() const override { return _line_breaks.size() + 1; }
  size_t begin(size_t line) const override;
  size_t eol(size_t line) const override;
  size_t end(size_t line) const override;
  size_t convert(text::pos_t const& pos) const override;
  text::pos_t convert(size_t i) const override;
  text::indent_t indent() const override { return _indent_settings; }

  // Scopes.
  scope::context_t scope(size_t i, bool include_dynamic = true) const override;
  std::map<size_t, scope::scope_t> scopes(size_t from, size_t to) const override;

  // Writing: the bytes from..to become `bytes`; every map and meta-data
  // object follows, the edited line waits to be parsed, and a parse in
  // flight is dropped when its result comes back.
  void replace(size_t from, size_t to, std::string const& bytes);
  void insert(size_t i, std::string const& bytes) { replace(i, i, bytes); }

  // The repair cycle (buffer_repair.cc). `set_grammar` gives the buffer its
  // grammar and starts over from the first line; parsing runs only while
  // `set_async_parsing(true)`.
  void set_grammar(bundles::item_ptr const& item);
  void set_async_parsing(bool flag);
  void set_executor(executor_t executor) { _executor = std::move(executor); }
  void initiate_repair(size_t batch_left = 10, size_t report_from = SIZE_MAX);
  void did_parse(size_t from, size_t to);
  void add_callback(callback_t* callback) { _callbacks.add(callback); }
  void remove_callback(callback_t* callback) { _callbacks.remove(callback); }

  parse::grammar_ptr grammar() const { return _grammar; }
  bool parse_in_flight() const { return _parse_in_flight; }
  uint64_t revision() const { return _revision; }
  indexed_map_t<bool> const& dirty() const { return _dirty; }
  indexed_map_t<scope::scope_t> const& scope_map() const { return _scope_map; }
  indexed_map_t<parse::stack_ptr> const& parser_states() const { return _parser_states; }
  indexed_map_t<bool> const& line_breaks() const { return _line_breaks; }
  detail::storage_t const& storage() const { return _storage; }

  std::shared_ptr<symbols_t> const& symbols() const { return _symbols; }
  std::shared_ptr<marks_t> const& marks() const { return _marks; }
  std::shared_ptr<pairs_t> const& pairs() const { return _pairs; }
  std::shared_ptr<spelling_t> const& spelling() const { return _spelling; }
  void set_spelling(std::shared_ptr<spelling_t> spelling) { _spelling = std::move(spelling); }

private:
  friend struct grammar_callback_t;
  void grammar_did_change();
  void apply(uint64_t revision, size_t batch_left, size_t report_from, size_t from, size_t to, result_t const& result);

  vez::callbacks_t<callback_t, false> _callbacks;
  std::vector<meta_data_t*> _meta_data;
  parse::grammar_ptr _grammar;
  grammar_callback_t _grammar_callback{ this };
  text::indent_t _indent_settings;
  std::shared_ptr<bool> _parse_token;
  bool _async_parsing = false;
  bool _parse_in_flight = false;
  uint64_t _revision = 0;
  ns::spelling_tag_t _spelling_tag;
  detail::storage_t _storage;
  indexed_map_t<bool> _line_breaks;
  indexed_map_t<bool> _dirty;
  indexed_map_t<scope::scope_t> _scope_map;
  indexed_map_t<parse::stack_ptr> _parser_states;
  std::shared_ptr<spelling_t> _spelling;
  std::shared_ptr<symbols_t> _symbols;
  std::shared_ptr<marks_t> _marks;
  std::shared_ptr<pairs_t> _pairs;
  executor_t _executor = executor_t::standard();
  bundles::item_ptr _pending_item; // the item `set_grammar` was given
};

// The text of from..to with its scopes as «name»…«/name» markup.
std::string to_s(buffer_t const& buffer, size_t from = 0, size_t to = SIZE_MAX);

} // namespace ng
