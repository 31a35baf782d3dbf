/*
 * Stores a text as a tree of byte chunks and keeps what is derived from it, such as line breaks,
 * scopes and parser states, in step with edits. An edit goes through buffer_t::replace, which
 * changes the storage first, then shifts the maps keyed by position, tells the metadata and the
 * spelling, and at last starts the repair. Reading combines the storage with those maps:
 * code_point finds where characters begin, convert goes between offsets and lines, and scope,
 * scopes and markup join the parsed scopes to the text. Positions and columns are counted in
 * bytes.
 */
#include "buffer.h"

#include <foundation/format_string.h>
#include <platform/dispatch_queue.h>
#include <platform/main_loop.h>

#include <unicode/uchar.h>

#include <algorithm>

namespace ng {

namespace {

// Combining marks read around one character; longer runs are cut there.
constexpr size_t max_marks = 256;

// Compares with the chunk's start only and ignores its length. So find matches just a chunk that
// begins exactly at i, and upper_bound gives the first chunk that begins after i.
int comp_chunk(size_t i, unsigned long base, unsigned long)
{
  return i < base ? -1 : (i == base ? 0 : 1);
}

std::vector<std::string> scope_names(scope::scope_t const& scope)
{
  std::vector<std::string> names;
  for(auto const* node = scope.innermost(); node; node = node->parent)
    names.push_back(node->name);
  std::reverse(names.begin(), names.end());
  return names;
}

scope::scope_t without_innermost(scope::scope_t const& scope)
{
  std::vector<std::string> names = scope_names(scope);
  scope::scope_t res;
  // Adding one to i, rather than taking one from the size, keeps the unsigned arithmetic from
  // wrapping when the scope is empty.
  for(size_t i = 0; i + 1 < names.size(); ++i)
    res.push_scope(names[i]);
  return res;
}

bool innermost_is(scope::scope_t const& scope, char const* name)
{
  return scope.innermost() && scope.innermost()->name == name;
}

char const* const misspelled = "dyn.misspelled";

} // namespace

executor_t executor_t::standard()
{
  return {
    [](std::function<void()> block) { vez::dispatch::global_queue(vez::dispatch::qos_default).async(std::move(block)); },
    [](std::function<void()> block) { vez::dispatch::main_loop::perform(vez::dispatch::main_loop::default_mode, std::move(block)); },
  };
}

bool is_non_base(uint32_t code_point)
{
  // No code point below 0x100 is a combining mark, so the commonest text skips the lookup. It also
  // means that a stray byte, which code_point returns as its own value, never counts as a mark.
  if(code_point < 0x100 || code_point > 0x10FFFF)
    return false;
  int8_t const type = u_charType(UChar32(code_point));
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// ---------------------------------------------------------------------------
// Storage

namespace detail {

storage_t::tree_t::iterator storage_t::find_pos(size_t i) const
{
  // The chunk holding i is the one before the first chunk that starts after i. With chunks at 0
  // and 10, i = 10 gives the second. An i past the text gives the last chunk, and an empty tree
  // gives end.
  auto it = _tree.upper_bound(i, &comp_chunk);
  if(it == _tree.begin())
    return it;
  --it;
  return it;
}

std::string storage_t::substr(size_t from, size_t to) const
{
  to = std::min(to, size());
  from = std::min(from, to);
  std::string res;
  res.reserve(to - from);
  for(auto it = find_pos(from); !it.is_end() && it.base() < to; ++it)
  {
    size_t const start = it.base();
    // Cuts the chunk to the requested range, in offsets within the chunk. For chunks of 10 bytes,
    // substr(8, 12) takes 8 to 10 of the first and 0 to 2 of the second.
    size_t const first = std::max(from, start) - start;
    size_t const last = std::min(start + it.key(), to) - start;
    if(first < last)
      res.append(it.value().bytes() + first, last - first);
  }
  return res;
}

bool storage_t::visit_data(std::function<void(char const*, size_t, size_t, bool*)> const& visitor) const
{
  for(auto it = _tree.begin(); !it.is_end(); ++it)
  {
    bool stop = false;
    visitor(it.value().bytes(), it.base(), it.key(), &stop);
    if(stop)
      return true;
  }
  return false;
}

// A chunk boundary at i: the chunk that starts there, or end.
storage_t::tree_t::iterator storage_t::split_at(size_t i)
{
  if(i >= size())
    return _tree.end();
  auto it = find_pos(i);
  size_t const start = it.base();
  if(start == i)
    return it;
  size_t const left = i - start, right = it.key() - left;
  // Both halves go on sharing the same bytes through helper; only offset and length differ. A
  // chunk at 10 of length 8 split at 13 keeps 3 bytes, and the tail gets 5 with its offset raised
  // by 3.
  memory_t tail{ it.value().helper, it.value().offset + left };
  _tree.set_key(it, left);
  auto next = it;
  ++next;
  return _tree.insert(next, right, tail);
}

void storage_t::replace(size_t from, size_t to, std::string const& bytes)
{
  to = std::min(to, size());
  from = std::min(from, to);
  if(from < to)
  {
    split_at(to);
    split_at(from);
    for(size_t removed = 0; removed < to - from;)
    {
      // Erasing a chunk moves the following ones down, so the next one to remove again starts at
      // `from`. The two splits made both edges chunk boundaries, so the removed lengths add up to
      // exactly to - from.
      auto it = _tree.find(from, &comp_chunk);
      removed += it.key();
      _tree.erase(it);
    }
  }
  if(bytes.empty())
    return;
  auto helper = std::make_shared<memory_t::helper_t>(bytes);
  // Inserting before one fixed node keeps the new chunks in order. The base held in this iterator
  // goes stale after the first insertion, but insert uses only its node. At the end of the text
  // this is end, and the chunks are appended.
  auto before = split_at(from);
  for(size_t offset = 0; offset < bytes.size(); offset += chunk_size)
  {
    size_t const length = std::min(chunk_size, bytes.size() - offset);
    _tree.insert(before, length, memory_t{ helper, offset });
  }
}

} // namespace detail

// ---------------------------------------------------------------------------
// Construction

buffer_t::buffer_t()
{
  _symbols = std::make_shared<symbols_t>();
  _marks = std::make_shared<marks_t>();
  _pairs = std::make_shared<pairs_t>();
  // These are borrowed pointers; the shared pointers above own the objects and must keep them
  // alive as long as the list is used.
  _meta_data = { _symbols.get(), _marks.get(), _pairs.get() };
  // The root scope sits at -1, before every text position, so a lookup at 0 still finds an entry
  // to its left.
  _scope_map.set(-1, scope::scope_t("text"));
}

buffer_t::~buffer_t()
{
  // The grammar holds a pointer to a member of this buffer, which must be withdrawn before that
  // member is destroyed.
  if(_grammar)
    _grammar->remove_callback(&_grammar_callback);
  _parse_token.reset();
}

// ---------------------------------------------------------------------------
// Text

char buffer_t::at(size_t i) const
{
  std::string const byte = substr(i, i + 1);
  return byte.empty() ? 0 : byte[0];
}

std::string buffer_t::substr(size_t from, size_t to) const
{
  return _storage.substr(from, to);
}

bool buffer_t::visit_data(std::function<void(char const*, size_t, size_t, bool*)> const& visitor) const
{
  return _storage.visit_data(visitor);
}

// Reads a window of bytes around i, so that neither a long run of
// continuation bytes nor a lead byte that promises more than there is (a
// cut character, 0xFE, 0xFF) makes the read leave the character or the text:
// such a byte is a character of its own.
uint32_t buffer_t::code_point(size_t& i, size_t& length) const
{
  length = 1;
  if(i >= size())
    return 0;
  // Five bytes before i and six from it on are enough for the longest sequence accepted, six
  // bytes, wherever in it i lies.
  size_t const window_start = i >= 5 ? i - 5 : 0;
  std::string const window = substr(window_start, i + 6);
  size_t const at_i = i - window_start;
  unsigned char c = window[at_i];
  if(c < 0x80)
    return c;

  size_t k = at_i;
  while((c & 0xC0) == 0x80 && k > 0)
    c = window[--k];

  size_t ones = 0;
  while(ones < 8 && (c & (0x80 >> ones)))
    ++ones;
  // Rejects a byte that leads nothing, a lead of more than six bytes, a sequence that ends before
  // i, and one cut off by the end of the text. i then stays where it was and length stays 1.
  if(ones < 2 || ones > 6 || k + ones <= at_i || k + ones > window.size())
    return static_cast<unsigned char>(window[at_i]);

  // Keeps the lead byte's payload bits, then adds six from each following byte. For C3 A9 that is
  // 3 shifted by six plus 0x29, which is 0xE9.
  uint32_t value = c & (0x7F >> ones);
  for(size_t j = 1; j < ones; ++j)
    value = (value << 6) | (static_cast<unsigned char>(window[k + j]) & 0x3F);
  i = window_start + k;
  length = ones;
  return value;
}

std::string buffer_t::operator[](size_t i) const
{
  if(i >= size())
    return "";
  size_t start = i, length;
  uint32_t const cp = code_point(start, length);
  size_t last = start + length;
  for(size_t marks = 0; last < size() && marks < max_marks; ++marks)
  {
    size_t j = last, n;
    uint32_t const next = code_point(j, n);
    // If code_point moved j back, the byte at last belongs to an earlier character, so the run of
    // marks ends here.
    if(j != last || !is_non_base(next))
      break;
    last += n;
  }
  if(is_non_base(cp))
  {
    for(size_t marks = 0; start > 0 && marks < max_marks; ++marks)
    {
      // start - 1 is the last byte of the character before, and code_point moves j to its first.
      // With "e" and the mark CC 81, i = 2 first gives start 1, then 0, so all three bytes are
      // returned.
      size_t j = start - 1, n;
      uint32_t const previous = code_point(j, n);
      start = j;
      if(!is_non_base(previous))
        break;
    }
  }
  return substr(start, last);
}

// A loop, not a recursion: a text of a million marks must not need a million
// frames.
size_t buffer_t::sanitize_index(size_t i) const
{
  while(true)
  {
    if(i >= size())
      return size();
    size_t length;
    uint32_t const cp = code_point(i, length);
    if(!is_non_base(cp) || i == 0)
      return i;
    --i;
  }
}

// ---------------------------------------------------------------------------
// Lines

size_t buffer_t::begin(size_t line) const
{
  if(line == 0)
    return 0;
  auto it = _line_breaks.nth(line - 1);
  return it == _line_breaks.end() ? size() : size_t(it->first) + 1;
}

size_t buffer_t::eol(size_t line) const
{
  if(line + 1 >= lines())
    return size();
  return size_t(_line_breaks.nth(line)->first);
}

size_t buffer_t::end(size_t line) const
{
  if(line + 1 >= lines())
    return size();
  return size_t(_line_breaks.nth(line)->first) + 1;
}

size_t buffer_t::convert(text::pos_t const& pos) const
{
  size_t const line = std::min(pos.line, lines() - 1);
  return std::min(begin(line) + pos.column, eol(line));
}

text::pos_t buffer_t::convert(size_t i) const
{
  size_t const line = _line_breaks.lower_bound(int64_t(i)).index();
  return { line, i - begin(line), 0 };
}

// ---------------------------------------------------------------------------
// Scopes

scope::context_t buffer_t::scope(size_t i, bool include_dynamic) const
{
  if(_scope_map.empty())
    return scope::context_t(scope::scope_t(), scope::scope_t());
  auto left = _scope_map.lower_bound(int64_t(i));
  if(left != _scope_map.begin())
    --left;
  // The two sides differ only where an entry starts exactly at i. With entries at -1 and 5,
  // position 5 has the first on its left and the second on its right, while at 6 both sides have
  // the second.
  auto right = _scope_map.find(int64_t(i));
  if(right == _scope_map.end())
    right = left;

  scope::context_t res(left->second, right->second);
  if(include_dynamic && _spelling)
  {
    if(i > 0 && _spelling->misspelled_at(i - 1))
      res.left.push_scope(misspelled);
    if(i < size() && _spelling->misspelled_at(i))
      res.right.push_scope(misspelled);
  }
  return res;
}

std::map<size_t, scope::scope_t> buffer_t::scopes(size_t from, size_t to) const
{
  std::map<size_t, scope::scope_t> res;
  auto const first = _scope_map.upper_bound(int64_t(from)), last = _scope_map.upper_bound(int64_t(to));
  if(first != _scope_map.begin())
  {
    auto previous = first;
    --previous;
    // Keys in the result are measured from `from`, and the scope already in force there goes to 0.
    // With from = 10, entries at 4 and 12 become 0 and 2.
    res.emplace(0, previous->second);
  }
  for(auto it = first; it != last; ++it)
    res.emplace(size_t(it->first) - from, it->second);

  if(!_spelling)
    return res;
  std::map<size_t, bool> const boundaries = _spelling->misspellings(this, from, to);
  if(boundaries.empty())
    return res;

  std::map<size_t, scope::scope_t> merged;
  scope::scope_t current = res.count(0) ? res.at(0) : scope::scope_t();
  bool inside = false;
  auto entry = res.begin();
  auto boundary = boundaries.begin();
  auto const take_entry = [&] {
    scope::scope_t scope = entry->second;
    if(inside)
      scope.push_scope(misspelled);
    merged[entry->first] = scope;
    current = scope;
    ++entry;
  };
  // Merges two sorted sequences by position. Scopes A at 0 and B at 5 with a misspelling from 3 to
  // 7 give A at 0, A misspelled at 3, B misspelled at 5 and B at 7. Once no boundary is left and
  // the text is outside a misspelling, the remaining entries need no change.
  while(boundary != boundaries.end() || (entry != res.end() && inside))
  {
    if(boundary != boundaries.end() && (entry == res.end() || boundary->first < entry->first))
    {
      if(boundary->second && !innermost_is(current, misspelled))
        current.push_scope(misspelled);
      else if(!boundary->second && innermost_is(current, misspelled))
        current = without_innermost(current);
      inside = boundary->second;
      merged.emplace(boundary->first, current);
      ++boundary;
    }
    else
    {
      if(boundary != boundaries.end() && boundary->first == entry->first)
      {
        // Where both start at the same position, the boundary is applied first, so the entry is
        // stored once and with the right marking.
        inside = boundary->second;
        ++boundary;
      }
      take_entry();
    }
  }
  for(; entry != res.end(); ++entry)
    merged.emplace(entry->first, entry->second);
  return merged;
}

namespace {

std::string markup(buffer_t const& buffer, size_t from, size_t to, std::string const& open, std::string const& close, bool xml)
{
  static regexp::pattern_t const specials("(<)|&");
  // Group 1 matches only for "<", which picks lt; otherwise the match was "&" and gives amp.
  static format_string::format_string_t const entity("&${1:?lt:amp};");

  if(to == SIZE_MAX)
    to = buffer.size();
  auto const& map = buffer.scope_map();
  auto e = map.upper_bound(int64_t(from));
  if(e != map.begin())
    --e;
  auto const last = map.lower_bound(int64_t(to));
  scope::scope_t previous;
  std::string res;
  while(e != last && e != map.end())
  {
    res += scope::xml_difference(previous, e->second, open, close);
    int64_t const position = e->first;
    previous = e->second;
    ++e;
    // The first entry may lie before the range, as the root at -1 does, so its text is cut to
    // start at `from`. An entry left without text still has its scope change written.
    int64_t const start = std::max(position, int64_t(from));
    int64_t const stop = e == last ? int64_t(to) : e->first;
    if(start < stop)
    {
      std::string const piece = buffer.substr(size_t(start), size_t(stop));
      res += xml ? format_string::replace(piece, specials, entity, true) : piece;
    }
  }
  res += scope::xml_difference(previous, scope::scope_t(), open, close);
  return res;
}

} // namespace

std::string to_s(buffer_t const& buffer, size_t from, size_t to)
{
  return markup(buffer, from, to, "«", "»", false);
}

std::string buffer_t::xml_substr(size_t from, size_t to) const
{
  return markup(*this, from, to, "<", ">", true);
}

// ---------------------------------------------------------------------------
// Writing

void buffer_t::replace(size_t from, size_t to, std::string const& bytes)
{
  to = std::min(to, size());
  from = std::min(from, to);
  size_t const length = bytes.size();

  _storage.replace(from, to, bytes);

  // A newline inside the replaced bytes goes; one at `to` follows its text.
  _line_breaks.replace(int64_t(from), int64_t(to), length, true);
  // The positions are those of the new text, so the existing breaks must be shifted first. Putting
  // "a\nb" at 2 sets a break at 3.
  for(size_t i = bytes.find('\n'); i != std::string::npos; i = bytes.find('\n', i + 1))
    _line_breaks.set(int64_t(from + i), true);

  // States and scopes at the start of the edited line stay; those inside it
  // go; the line is parsed again and the cascade mends what follows.
  _parser_states.replace(int64_t(from), int64_t(to), length, false);
  _scope_map.replace(int64_t(from), int64_t(to), length, false);
  _dirty.replace(int64_t(from), int64_t(to), length, false);
  // Finding the start of the line relies on line breaks that already match the new text, so this
  // must follow their update.
  _dirty.set(int64_t(begin(convert(from).line)), true);

  // The metadata is called when the text has already changed: from and to describe the old range,
  // while length is that of the new bytes.
  for(meta_data_t* meta_data : _meta_data)
    meta_data->replace(this, from, to, length);
  if(_spelling)
    _spelling->replace(from, to, length);

  ++_revision;
  initiate_repair(0);
}

} // namespace ng
