/*
 * Turns property-list values into typed answers: conversions between alternatives, lookups along
 * dotted key paths, and small accessors for dictionaries. The convert_to overloads are the base:
 * get_key_path walks nested dictionaries and hands the value it ends at to one of them, and get,
 * get_boolean and get_integer take their rules from them too. The container accessors convert
 * nothing and return pointers into the dictionary itself, so a caller can edit in place. No state
 * is kept between calls.
 */
#include "plist.h"

#include <cstdlib>
#include <limits>

namespace plist {

// The casts select the comparison of std::variant; without them this operator would call itself
// forever. Elements of arrays and dictionaries are any_t again, so nested values come back through
// here.
bool operator==(any_t const& lhs, any_t const& rhs)
{
  return static_cast<variant_t const&>(lhs) == static_cast<variant_t const&>(rhs);
}

// ---------------------------------------------------------------------------
// Conversions

bool convert_to(any_t const& value, bool& out)
{
  switch(value.index())
  {
    case kind_boolean:       out = std::get<bool>(value);            return true;
    case kind_integer:       out = std::get<int32_t>(value) != 0;    return true;
    case kind_large_integer: out = std::get<uint64_t>(value) != 0;   return true;
    case kind_string:
    {
      // Text-form files give booleans back as ":true" and ":false".
      std::string const& text = std::get<std::string>(value);
      // Only these two spellings are false; any other text, such as "no" or "false", converts to
      // true.
      out = text != "0" && text != ":false";
      return true;
    }
  }
  return false;
}

bool convert_to(any_t const& value, int32_t& out)
{
  switch(value.index())
  {
    case kind_boolean: out = std::get<bool>(value) ? 1 : 0;  return true;
    case kind_integer: out = std::get<int32_t>(value);        return true;
    case kind_large_integer:
    {
      uint64_t const n = std::get<uint64_t>(value);
      // The low 32 bits are stored whatever the size: 4294967295 stores -1 and reports false,
      // 2147483647 is stored unchanged and reports true.
      out = int32_t(uint32_t(n));
      return n < (uint64_t(1) << 31);
    }
    case kind_string:
      // Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8. Text without a
      // leading number gives 0 and still counts as converted.
      out = int32_t(uint32_t(std::strtol(std::get<std::string>(value).c_str(), nullptr, 0)));
      return true;
  }
  return false;
}

// Booleans have no case here and report false with the output untouched, unlike in the int32_t
// overload. get_integer relies on the same split for its fallback.
bool convert_to(any_t const& value, uint64_t& out)
{
  switch(value.index())
  {
    case kind_integer:
    {
      int32_t const n = std::get<int32_t>(value);
      // Widening through int64_t keeps the sign bits, so -1 becomes 2^64 - 1 and its low 32 bits
      // are still those of -1, which get_integer returns.
      out = uint64_t(int64_t(n));
      return n >= 0;
    }
    case kind_large_integer: out = std::get<uint64_t>(value); return true;
    case kind_string:
      out = std::strtoull(std::get<std::string>(value).c_str(), nullptr, 0);
      return true;
  }
  return false;
}

bool convert_to(any_t const& value, std::string& out)
{
  switch(value.index())
  {
    case kind_boolean:       out = std::get<bool>(value) ? "1" : "0";         return true;
    case kind_integer:       out = std::to_string(std::get<int32_t>(value));  return true;
    case kind_large_integer: out = std::to_string(std::get<uint64_t>(value)); return true;
    case kind_string:        out = std::get<std::string>(value);              return true;
  }
  return false;
}

bool convert_to(any_t const& value, array_t& out)
{
  if(auto array = std::get_if<array_t>(&value))
  {
    out = *array;
    return true;
  }
  return false;
}

bool convert_to(any_t const& value, dictionary_t& out)
{
  if(auto dictionary = std::get_if<dictionary_t>(&value))
  {
    out = *dictionary;
    return true;
  }
  return false;
}

bool convert_to(any_t const& value, any_t& out)
{
  out = value;
  return true;
}

// The text is checked before the output is touched, so a failed conversion leaves the caller's
// UUID as it was.
bool convert_to(any_t const& value, vez::uuid_t& out)
{
  auto text = std::get_if<std::string>(&value);
  if(!text || !vez::uuid_t::is_valid(*text))
    return false;
  out.reset(*text);
  return true;
}

// ---------------------------------------------------------------------------
// Key paths

template <typename T> bool get_key_path(dictionary_t const& dictionary, std::string_view path, T& out)
{
  // Each level looks for the shortest prefix ending before a dot that names a
  // key, so keys that themselves hold dots are found. Iterative to keep deep
  // paths off the stack.
  dictionary_t const* current = &dictionary;
  // With {"a.b": {"c": 1}} and the path "a.b.c", "a" is missing, the dot moves on, "a.b" is found
  // and "c" is left for the next round. A match is final: if "a" exists but lacks "b.c", the key
  // "a.b" is not tried afterwards.
  while(true)
  {
    size_t dot = path.find('.');
    // Without a dot left, substr with npos yields the whole remaining path, so the last key needs
    // no special case.
    auto it = current->find(std::string(path.substr(0, dot)));
    while(it == current->end() && dot != std::string_view::npos)
    {
      dot = path.find('.', dot + 1);
      it = current->find(std::string(path.substr(0, dot)));
    }
    if(it == current->end())
      return false;
    // The whole rest matched, so this is the value asked for. The conversion's own rules apply: an
    // int32_t output receives the low bits of a too large integer even though the result is false.
    if(dot == std::string_view::npos)
      return convert_to(it->second, out);

    current = std::get_if<dictionary_t>(&it->second);
    if(!current)
      return false;
    path.remove_prefix(dot + 1);
  }
}

template <typename T> bool get_key_path(any_t const& value, std::string_view path, T& out)
{
  auto dictionary = std::get_if<dictionary_t>(&value);
  return dictionary && get_key_path(*dictionary, path, out);
}

// The conversion's result is ignored on purpose of the signature: a container or string that does
// not convert leaves the value-initialised, empty result in place.
template <typename T> T get(any_t const& value)
{
  T result{};
  convert_to(value, result);
  return result;
}

// The template bodies are visible only in this source file, so each output type that callers use
// must be instantiated here and declared extern in the header. A type missing here fails at link
// time.
template bool get_key_path(dictionary_t const&, std::string_view, bool&);
template bool get_key_path(dictionary_t const&, std::string_view, int32_t&);
template bool get_key_path(dictionary_t const&, std::string_view, uint64_t&);
template bool get_key_path(dictionary_t const&, std::string_view, std::string&);
template bool get_key_path(dictionary_t const&, std::string_view, any_t&);
template bool get_key_path(dictionary_t const&, std::string_view, array_t&);
template bool get_key_path(dictionary_t const&, std::string_view, dictionary_t&);
template bool get_key_path(dictionary_t const&, std::string_view, vez::uuid_t&);
template bool get_key_path(any_t const&, std::string_view, bool&);
template bool get_key_path(any_t const&, std::string_view, int32_t&);
template bool get_key_path(any_t const&, std::string_view, uint64_t&);
template bool get_key_path(any_t const&, std::string_view, std::string&);
template bool get_key_path(any_t const&, std::string_view, any_t&);
template bool get_key_path(any_t const&, std::string_view, array_t&);
template bool get_key_path(any_t const&, std::string_view, dictionary_t&);
template bool get_key_path(any_t const&, std::string_view, vez::uuid_t&);
template std::string get(any_t const&);
template array_t get(any_t const&);
template dictionary_t get(any_t const&);

// ---------------------------------------------------------------------------
// Dictionary accessors

namespace {

// Null means the key is absent and create is false, or the key holds another alternative, which
// create does not replace. The pointer leads into a map node, so it survives later insertions but
// not the erasure of its key.
template <typename T> T* get_or_create(dictionary_t& dictionary, std::string const& key, bool create)
{
  auto it = dictionary.find(key);
  if(it == dictionary.end())
    return create ? &std::get<T>(dictionary.emplace(key, T()).first->second) : nullptr;
  return std::get_if<T>(&it->second);
}

template <typename T> T const* get_existing(dictionary_t const& dictionary, std::string const& key)
{
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : std::get_if<T>(&it->second);
}

} // namespace

dictionary_t* get_dictionary(dictionary_t& dictionary, std::string const& key, bool create)
{
  return get_or_create<dictionary_t>(dictionary, key, create);
}

dictionary_t const* get_dictionary(dictionary_t const& dictionary, std::string const& key)
{
  return get_existing<dictionary_t>(dictionary, key);
}

array_t* get_array(dictionary_t& dictionary, std::string const& key, bool create)
{
  return get_or_create<array_t>(dictionary, key, create);
}

array_t const* get_array(dictionary_t const& dictionary, std::string const& key)
{
  return get_existing<array_t>(dictionary, key);
}

dictionary_t* create_and_insert_dictionary(dictionary_t& dictionary, std::string const& key)
{
  return get_or_create<dictionary_t>(dictionary, key, true);
}

array_t* create_and_insert_array(dictionary_t& dictionary, std::string const& key)
{
  return get_or_create<array_t>(dictionary, key, true);
}

// The fallback answers only for an absent key. A value that is present but has no boolean reading,
// such as an array, gives false even when the fallback is true.
bool get_boolean(dictionary_t const& dictionary, std::string const& key, bool fallback)
{
  auto it = dictionary.find(key);
  if(it == dictionary.end())
    return fallback;
  bool result = false;
  return convert_to(it->second, result) ? result : false;
}

uint32_t get_integer(dictionary_t const& dictionary, std::string const& key, uint32_t fallback)
{
  auto it = dictionary.find(key);
  if(it == dictionary.end())
    return fallback;
  // A negative integer "fails" the unsigned conversion but its stored bit
  // pattern is still the answer; only alternatives that store nothing fall back.
  uint64_t result = 0;
  convert_to(it->second, result);
  // Large values are cut to their low 32 bits: 2^32 + 5 returns 5. Booleans, data, dates and
  // containers take the fallback.
  switch(it->second.index())
  {
    case kind_integer:
    case kind_large_integer:
    case kind_string:
      return uint32_t(result);
  }
  return fallback;
}

uint32_t get_integer(any_t const& value, std::string const& key, uint32_t fallback)
{
  auto dictionary = std::get_if<dictionary_t>(&value);
  return dictionary ? get_integer(*dictionary, key, fallback) : fallback;
}

bool insert_integer(dictionary_t& dictionary, std::string const& key, uint32_t n)
{
  auto it = dictionary.find(key);
  if(it != dictionary.end())
  {
    switch(it->second.index())
    {
      case kind_integer:
      case kind_large_integer:
      case kind_string:
        // Equality is judged by the converted number, so a string "5" already counts as 5 and
        // stays a string. A boolean is not compared and is replaced by an integer.
        if(get_integer(dictionary, key, ~n) == n)
          return false;
    }
    // emplace leaves an existing key alone, so the old value has to go first.
    dictionary.erase(it);
  }
  // The cast picks the 32-bit alternative and keeps the bits: 4294967295 is stored as -1, and
  // get_integer turns it back into 4294967295.
  dictionary.emplace(key, any_t(int32_t(n)));
  return true;
}

} // namespace plist
