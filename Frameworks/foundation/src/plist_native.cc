// Property lists in the platform's forms: libplist nodes for XML and binary,
// nlohmann/json for JSON, our own reader for the old-style text form.
#include "plist.h"
#include "plist_node_ptr.h"
#include "plist_text_reader.h"
#include "utf8_strict.h"

#include <platform/log.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

namespace plist {
namespace {

using native::node_ptr_t;

// ---------------------------------------------------------------------------
// libplist 2.2 takes dates as 32-bit seconds (1933 to 2069 only) and writes
// every 64-bit integer as signed. For exact dates and unsigned integers of
// 2^63 and above, a node is made from (and read through) the one-object
// binary form, whose layout is fixed: "bplist00", the object, a one-entry
// offset table and a 32-byte trailer.

void append_big_endian(std::string& out, uint64_t value, int bytes)
{
  for(int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    out += char((value >> shift) & 0xFF);
}

uint64_t read_big_endian(std::string_view bytes, size_t pos, int count)
{
  uint64_t value = 0;
  for(int i = 0; i < count; ++i)
    value = (value << 8) | uint8_t(bytes[pos + i]);
  return value;
}

plist_t node_from_object(std::string const& object)
{
  std::string bytes = "bplist00" + object;
  size_t const table = bytes.size();
  bytes += char(8);                     // the object's offset
  bytes.append(6, '\0');                // unused, sort version
  bytes += char(1);                     // offset size
  bytes += char(1);                     // object reference size
  append_big_endian(bytes, 1, 8);       // number of objects
  append_big_endian(bytes, 0, 8);       // top object
  append_big_endian(bytes, table, 8);   // offset table position
  plist_t node = nullptr;
  plist_from_bin(bytes.data(), uint32_t(bytes.size()), &node);
  return node;
}

// The bytes of the node's object in the binary form, empty when unavailable.
std::string object_of(plist_t node)
{
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &bytes, &length);
  std::string result;
  if(bytes && length >= 8 + 32)
  {
    std::string_view const all(bytes, length);
    size_t const trailer = length - 32;
    int const offset_size = uint8_t(all[trailer + 6]);
    uint64_t const top = read_big_endian(all, trailer + 16, 8);
    uint64_t const table = read_big_endian(all, trailer + 24, 8);
    if(offset_size >= 1 && offset_size <= 8 && top == 0 && table + offset_size <= trailer)
    {
      uint64_t const offset = read_big_endian(all, table, offset_size);
      if(offset >= 8 && offset < table)
        result.assign(all.substr(offset, table - offset));
    }
  }
  plist_to_bin_free(bytes);
  return result;
}

plist_t new_date_node(double seconds)
{
  std::string object(1, char(0x33));
  append_big_endian(object, std::bit_cast<uint64_t>(seconds), 8);
  return node_from_object(object);
}

double date_seconds(plist_t node)
{
  std::string const object = object_of(node);
  if(object.size() >= 9 && uint8_t(object[0]) == 0x33)
    return std::bit_cast<double>(read_big_endian(object, 1, 8));
  int32_t seconds = 0, microseconds = 0;
  plist_get_date_val(node, &seconds, &microseconds);
  return seconds + microseconds / 1e6;
}

plist_t new_unsigned_node(uint64_t value)
{
  if(value <= uint64_t(std::numeric_limits<int64_t>::max()))
    return plist_new_uint(value);
  std::string object(1, char(0x14)); // a 16-byte integer: unsigned beyond 2^63
  append_big_endian(object, 0, 8);
  append_big_endian(object, value, 8);
  return node_from_object(object);
}

bool is_sixteen_byte_integer(plist_t node)
{
  std::string const object = object_of(node);
  return !object.empty() && uint8_t(object[0]) == 0x14;
}

// ---------------------------------------------------------------------------
// Values to nodes

// Text that cannot cross into the platform form is left out with a warning:
// the platform takes UTF-8 only, and libplist takes terminated strings. A key
// is named; a string value is only measured, as it may be a password.
bool is_convertible_text(std::string const& text, char const* what)
{
  char const* const why = !::utf8::is_well_formed(text) ? "not UTF8" : text.find('\0') != std::string::npos ? "holds a NUL byte" : nullptr;
  if(!why)
    return true;
  if(std::string_view(what) == "key")
    std::fprintf(stderr, "Warning: Failed to convert plist key (%s): '%s'\n", why, text.c_str());
  else
    std::fprintf(stderr, "Warning: Failed to convert plist %s of %zu bytes (%s)\n", what, text.size(), why);
  return false;
}

plist_t create(any_t const& value)
{
  switch(value.index())
  {
    case kind_boolean:       return plist_new_bool(std::get<bool>(value));
    case kind_integer:       return plist_new_uint(uint64_t(int64_t(std::get<int32_t>(value))));
    case kind_large_integer: return new_unsigned_node(std::get<uint64_t>(value));
    case kind_string:
    {
      auto const& text = std::get<std::string>(value);
      return is_convertible_text(text, "string") ? plist_new_string(text.c_str()) : nullptr;
    }
    case kind_date:          return new_date_node(std::get<vez::date_t>(value).value());
    case kind_data:
    {
      auto const& data = std::get<data_t>(value);
      return plist_new_data(reinterpret_cast<char const*>(data.data()), data.size());
    }
    case kind_array:
    {
      plist_t array = plist_new_array();
      for(auto const& element : std::get<array_t>(value))
      {
        if(plist_t node = create(element))
          plist_array_append_item(array, node);
      }
      return array;
    }
    case kind_dictionary:
    {
      plist_t dictionary = plist_new_dict();
      for(auto const& [key, element] : std::get<dictionary_t>(value))
      {
        if(!is_convertible_text(key, "key"))
          continue;
        if(plist_t node = create(element))
          plist_dict_set_item(dictionary, key.c_str(), node);
      }
      return dictionary;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Nodes to values

any_t from_signed(int64_t n)
{
  if(n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max())
    return any_t(int32_t(n));
  return any_t(uint64_t(n));
}

// Converts into `slot`; false when the tree nests deeper than allowed.
bool convert_node(plist_t node, any_t& slot, size_t depth)
{
  switch(plist_get_node_type(node))
  {
    case PLIST_BOOLEAN:
    {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      slot = value != 0;
      return true;
    }
    case PLIST_UINT:
    {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      if(value > uint64_t(std::numeric_limits<int64_t>::max()) && is_sixteen_byte_integer(node))
        slot = value;
      else
        slot = from_signed(int64_t(value));
      return true;
    }
    case PLIST_REAL:
    {
      // Numbers are read as whole numbers; the fraction is dropped.
      double value = 0;
      plist_get_real_val(node, &value);
      double const limit = 9223372036854775807.0;
      int64_t const n = std::isnan(value) ? 0 : value >= limit ? std::numeric_limits<int64_t>::max()
        : value <= -limit ? std::numeric_limits<int64_t>::min() : int64_t(value);
      slot = from_signed(n);
      return true;
    }
    case PLIST_STRING:
    {
      uint64_t length = 0;
      char const* text = plist_get_string_ptr(node, &length);
      slot = text ? std::string(text, length) : std::string();
      return true;
    }
    case PLIST_DATA:
    {
      uint64_t length = 0;
      char const* bytes = plist_get_data_ptr(node, &length);
      slot = bytes ? data_t(bytes, bytes + length) : data_t();
      return true;
    }
    case PLIST_DATE:
      slot = vez::date_t(date_seconds(node));
      return true;
    case PLIST_ARRAY:
    {
      if(depth >= max_nesting)
        return false;
      array_t array(plist_array_get_size(node));
      for(uint32_t i = 0; i < array.size(); ++i)
      {
        if(!convert_node(plist_array_get_item(node, i), array[i], depth + 1))
          return false;
      }
      slot = std::move(array);
      return true;
    }
    case PLIST_DICT:
    {
      if(depth >= max_nesting)
        return false;
      dictionary_t dictionary;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      bool ok = iter != nullptr;
      while(ok)
      {
        // A damaged binary file can put a non-key node where a key belongs,
        // and asking the library for that key's text aborts the process; so
        // take the value first and look at its key node ourselves.
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, nullptr, &value);
        if(!value)
          break;
        plist_t const key_node = plist_dict_item_get_key(value);
        if(!key_node || plist_get_node_type(key_node) != PLIST_KEY)
        {
          ok = false;
          break;
        }
        char* key = nullptr;
        plist_get_key_val(key_node, &key);
        if(!key)
        {
          ok = false;
          break;
        }
        any_t& entry = dictionary[key];
        entry = any_t();
        free(key);
        ok = !value || convert_node(value, entry, depth + 1);
      }
      free(iter);
      if(ok)
        slot = std::move(dictionary);
      return ok;
    }
    default:
      return true; // other node kinds leave the slot as it is
  }
}

// ---------------------------------------------------------------------------
// Text and bytes

bool looks_like_xml(std::string_view bytes)
{
  if(bytes.starts_with("\xEF\xBB\xBF"))
    bytes.remove_prefix(3);
  size_t const start = bytes.find_first_not_of(" \t\r\n");
  if(start == std::string_view::npos)
    return false;
  bytes.remove_prefix(start);
  return bytes.starts_with("<?xml") || bytes.starts_with("<!DOCTYPE") || bytes.starts_with("<plist");
}

uint64_t read_big_endian(unsigned char const* p, size_t size)
{
  uint64_t value = 0;
  for(size_t i = 0; i < size; ++i)
    value = (value << 8) | p[i];
  return value;
}

// The binary form's trailer and objects, as far as the checks below read
// them before the library does. What they cannot read the library refuses.
struct binary_form_t {
  unsigned char const* data;
  size_t size;
  size_t offset_size;
  size_t ref_size;
  uint64_t count;
  uint64_t top;
  uint64_t table;
};

std::optional<binary_form_t> binary_form(std::string_view bytes)
{
  auto const* const data = reinterpret_cast<unsigned char const*>(bytes.data());
  size_t const size = bytes.size();
  if(size < 8 + 32)
    return std::nullopt; // too small to hold any object
  unsigned char const* const trailer = data + size - 32;
  binary_form_t const form{ data, size, trailer[6], trailer[7], read_big_endian(trailer + 8, 8),
    read_big_endian(trailer + 16, 8), read_big_endian(trailer + 24, 8) };
  if(form.offset_size == 0 || form.offset_size > 8 || form.table >= size
    || form.count > (size - form.table) / form.offset_size)
    return std::nullopt;
  return form;
}

// An object's marker: its kind (the high half) and the length that follows
// it, which may take an integer object of its own.
struct object_head_t {
  unsigned kind;
  bool has_length;  // false when that integer cannot be read
  uint64_t length;
  uint64_t start;   // where the object's content begins
};

std::optional<object_head_t> object_head(binary_form_t const& form, uint64_t object)
{
  unsigned char const* const data = form.data;
  uint64_t const offset = read_big_endian(data + form.table + object * form.offset_size, form.offset_size);
  if(offset >= form.table)
    return std::nullopt;
  object_head_t head{ unsigned(data[offset] >> 4), true, uint64_t(data[offset] & 0x0F), offset + 1 };
  if(head.length != 0x0F)
    return head;
  uint64_t const start = head.start;
  size_t const int_size = start < form.table ? size_t(1) << (data[start] & 0x0F) : 0;
  if(start >= form.table || (data[start] >> 4) != 0x1 || int_size > 8 || start + 1 + int_size > form.table)
  {
    head.has_length = false;
    return head;
  }
  head.length = read_big_endian(data + start + 1, int_size);
  head.start = start + 1 + int_size;
  return head;
}

// The library asserts (and so aborts the process) when a dictionary key holds
// a NUL byte, which a damaged or hostile binary file can spell. Look at every
// string object first; such a file, or one whose strings cannot be checked
// within a bounded amount of work, is not read.
bool binary_has_unreadable_strings(std::string_view bytes)
{
  std::optional<binary_form_t> const form = binary_form(bytes);
  if(!form)
    return false;
  unsigned char const* const data = form->data;
  uint64_t const table = form->table;
  uint64_t budget = uint64_t(form->size) + (16u << 20);
  for(uint64_t i = 0; i < form->count; ++i)
  {
    std::optional<object_head_t> const head = object_head(*form, i);
    if(!head || (head->kind != 0x5 && head->kind != 0x6) || !head->has_length)
      continue;
    uint64_t const unit = head->kind == 0x6 ? 2 : 1;
    uint64_t const start = head->start;
    if(head->length > (table - start) / unit)
      continue;
    uint64_t const span = head->length * unit;
    if(span > budget)
      return true;
    budget -= span;
    for(uint64_t j = 0; j < span; j += unit)
    {
      if(data[start + j] == 0 && (unit == 1 || data[start + j + 1] == 0))
        return true;
    }
  }
  return false;
}

// The library reads, and frees, nested arrays and dictionaries recursively:
// a file that nests a few hundred thousand levels deep (no file of ours
// nests more than a few) overflows the stack inside it. Files that nest
// deeper than the conversion takes are refused before the library sees
// them.

// The binary form: the longest chain of containers from the top object,
// each object measured once; an object that contains itself counts as
// too deep. The library also copies an object for every reference to it, so
// a small file whose arrays hold the next one twice, sixty deep, would
// become 2^60 nodes: the nodes it would make are counted the same way, and
// more than the file's bytes (plus a margin) is refused as well.
bool binary_nests_too_deep(std::string_view bytes)
{
  std::optional<binary_form_t> const form = binary_form(bytes);
  if(!form || form->ref_size == 0 || form->ref_size > 8 || form->top >= form->count)
    return false;
  size_t const ref_size = form->ref_size;
  uint64_t const count = form->count;
  uint64_t const top = form->top;

  // Whether the object is a container, and where its references are (none
  // when they cannot be read).
  auto references = [&](uint64_t object, uint64_t& first, uint64_t& number) {
    number = 0;
    std::optional<object_head_t> const head = object_head(*form, object);
    if(!head || (head->kind != 0xA && head->kind != 0xC && head->kind != 0xD))
      return false;
    uint64_t const room = (form->table - head->start) / ref_size;
    if(!head->has_length || head->length > room || (head->kind == 0xD && 2 * head->length > room))
      return true;
    first = head->start;
    number = head->kind == 0xD ? 2 * head->length : head->length;
    return true;
  };

  uint64_t const most_nodes = uint64_t(form->size) + (1u << 20);
  enum : uint8_t { unseen, open, measured };
  std::vector<uint8_t> state(count, unseen);
  std::vector<uint32_t> height(count, 0);
  std::vector<uint64_t> nodes(count, 0);
  struct frame_t {
    uint64_t object, first, number, next;
    bool container;
    uint32_t tallest;
    uint64_t nodes;
  };
  std::vector<frame_t> path;
  auto enter = [&](uint64_t object) {
    frame_t frame{ object, 0, 0, 0, false, 0, 1 };
    frame.container = references(object, frame.first, frame.number);
    state[object] = open;
    path.push_back(frame);
  };
  // Adds a measured child to the container that holds it.
  auto add = [&](frame_t& frame, uint32_t child_height, uint64_t child_nodes) {
    frame.tallest = std::max(frame.tallest, child_height);
    frame.nodes = std::min(most_nodes + 1, frame.nodes + child_nodes);
  };
  enter(top);
  while(!path.empty())
  {
    frame_t& frame = path.back();
    if(frame.next == frame.number)
    {
      uint64_t const object = frame.object;
      height[object] = frame.container ? frame.tallest + 1 : 0;
      nodes[object] = frame.nodes;
      state[object] = measured;
      path.pop_back();
      if(nodes[object] > most_nodes)
        return true;
      if(!path.empty())
        add(path.back(), height[object], nodes[object]);
      continue;
    }
    uint64_t const child = read_big_endian(form->data + frame.first + frame.next * ref_size, ref_size);
    ++frame.next;
    if(child >= count)
      continue; // the library refuses the reference
    if(state[child] == open)
      return true;
    if(state[child] == measured)
    {
      add(frame, height[child], nodes[child]);
      continue;
    }
    if(path.size() > max_nesting)
      return true;
    enter(child);
  }
  return height[top] > max_nesting;
}

// The XML form: arrays and dictionaries are the elements that nest.
bool xml_nests_too_deep(std::string_view bytes)
{
  size_t depth = 0;
  for(size_t at = bytes.find('<'); at != std::string_view::npos; at = bytes.find('<', at + 1))
  {
    std::string_view const rest = bytes.substr(at + 1);
    bool const closing = rest.starts_with('/');
    std::string_view const name = rest.substr(closing ? 1 : 0);
    size_t const length = name.starts_with("array") ? 5 : name.starts_with("dict") ? 4 : 0;
    if(length == 0 || length >= name.size() || !(name[length] == '>' || name[length] == '/' || std::isspace(static_cast<unsigned char>(name[length]))))
      continue;
    if(closing)
    {
      depth -= depth > 0 ? 1 : 0;
      continue;
    }
    size_t const end = name.find('>');
    if(end != std::string_view::npos && end > 0 && name[end - 1] == '/')
      continue; // an empty one: <array/>
    if(++depth > max_nesting)
      return true;
  }
  return false;
}

std::optional<any_t> read_bytes(std::string_view bytes)
{
  if(bytes.size() > std::numeric_limits<uint32_t>::max())
    return std::nullopt;

  bool const binary = plist_is_binary(bytes.data(), uint32_t(bytes.size()));
  if(!binary && !looks_like_xml(bytes))
    return read_text_form(bytes);

  if(binary && binary_has_unreadable_strings(bytes))
    return std::nullopt;
  if(binary ? binary_nests_too_deep(bytes) : xml_nests_too_deep(bytes))
  {
    vez::log::error("Error parsing plist: nested deeper than %zu levels", max_nesting);
    return std::nullopt;
  }

  plist_t root = nullptr;
  if(binary)
    plist_from_bin(bytes.data(), uint32_t(bytes.size()), &root);
  else
    plist_from_xml(bytes.data(), uint32_t(bytes.size()), &root);
  node_ptr_t const owner(root);
  any_t value;
  if(!root || !convert_node(root, value, 0))
    return std::nullopt;
  return value;
}

// A JSON null leaves the slot at its default, the boolean false.
bool convert_json(nlohmann::json const& json, any_t& slot, size_t depth)
{
  using json_t = nlohmann::json;
  switch(json.type())
  {
    case json_t::value_t::boolean:         slot = json.get<bool>(); return true;
    case json_t::value_t::number_integer:  slot = from_signed(json.get<int64_t>()); return true;
    case json_t::value_t::number_unsigned:
    {
      uint64_t const n = json.get<uint64_t>();
      slot = n > uint64_t(std::numeric_limits<int64_t>::max()) ? any_t(n) : from_signed(int64_t(n));
      return true;
    }
    case json_t::value_t::number_float:
    {
      double const value = json.get<double>();
      double const limit = 9223372036854775807.0;
      slot = from_signed(value >= limit ? std::numeric_limits<int64_t>::max()
        : value <= -limit ? std::numeric_limits<int64_t>::min() : int64_t(value));
      return true;
    }
    case json_t::value_t::string:          slot = json.get<std::string>(); return true;
    case json_t::value_t::array:
    {
      if(depth >= max_nesting)
        return false;
      array_t array(json.size());
      for(size_t i = 0; i < array.size(); ++i)
      {
        if(!convert_json(json[i], array[i], depth + 1))
          return false;
      }
      slot = std::move(array);
      return true;
    }
    case json_t::value_t::object:
    {
      if(depth >= max_nesting)
        return false;
      dictionary_t dictionary;
      for(auto const& [key, value] : json.items())
      {
        if(!convert_json(value, dictionary[key], depth + 1))
          return false;
      }
      slot = std::move(dictionary);
      return true;
    }
    default:
      return true;
  }
}

} // namespace

// ---------------------------------------------------------------------------

any_t convert_any(node_t node)
{
  any_t value;
  if(node && !convert_node(node, value, 0))
    return any_t();
  return value;
}

dictionary_t convert(node_t node)
{
  if(!node || plist_get_node_type(node) != PLIST_DICT)
    return dictionary_t();
  any_t value = convert_any(node);
  auto dictionary = std::get_if<dictionary_t>(&value);
  return dictionary ? std::move(*dictionary) : dictionary_t();
}

array_t convert_array(node_t node)
{
  if(!node || plist_get_node_type(node) != PLIST_ARRAY)
    return array_t();
  any_t value = convert_any(node);
  auto array = std::get_if<array_t>(&value);
  return array ? std::move(*array) : array_t();
}

node_t create_node(any_t const& value)
{
  return create(value);
}

dictionary_t load(std::string const& path)
{
  std::ifstream file(path, std::ios::binary);
  if(!file)
    return dictionary_t();
  std::string bytes;
  char chunk[4096];
  while(file.read(chunk, sizeof(chunk)) || file.gcount() > 0)
    bytes.append(chunk, size_t(file.gcount()));
  if(file.bad())
    return dictionary_t();

  std::optional<any_t> value = read_bytes(bytes);
  auto dictionary = value ? std::get_if<dictionary_t>(&*value) : nullptr;
  return dictionary ? std::move(*dictionary) : dictionary_t();
}

any_t parse(std::string_view text)
{
  if(std::optional<any_t> value = read_bytes(text))
    return std::move(*value);
  // Its size only: a property list may hold passwords or tokens.
  vez::log::error("Error parsing plist (%zu bytes)", text.size());
  return any_t();
}

std::optional<any_t> try_parse(std::string_view bytes)
{
  return read_bytes(bytes);
}

std::vector<std::string> repeated_keys(std::string_view bytes)
{
  std::vector<std::string> keys;
  if(bytes.size() <= std::numeric_limits<uint32_t>::max() && !plist_is_binary(bytes.data(), uint32_t(bytes.size())) &&
     !looks_like_xml(bytes))
    read_text_form(bytes, &keys);
  return keys;
}

dictionary_t parse_also_if_json(std::string_view text)
{
  // Only an array or an object counts as JSON here; any other text, JSON
  // scalars included, goes to the property-list reader.
  nlohmann::json const json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if(!json.is_discarded() && (json.is_object() || json.is_array()))
  {
    any_t value;
    if(!convert_json(json, value, 0))
    {
      vez::log::error("Error parsing JSON: nested deeper than %zu levels", max_nesting);
      return dictionary_t();
    }
    auto dictionary = std::get_if<dictionary_t>(&value);
    return dictionary ? std::move(*dictionary) : dictionary_t();
  }

  any_t value = parse(text);
  auto dictionary = std::get_if<dictionary_t>(&value);
  return dictionary ? std::move(*dictionary) : dictionary_t();
}

} // namespace plist
