#pragma once
// Property-list values: the common currency of settings files, bundle items and
// action dictionaries. Reading from files and text (XML, binary, the old-style
// text form and JSON), the platform form (libplist nodes), equality and typed
// access through dotted key paths.
//
// The platform forms are libplist 2.2 (plist_native.cc). Its date and integer
// setters are 32-bit and signed only, so exact dates and unsigned integers of
// 2^63 and more go through a one-object binary form. JSON is read with
// nlohmann/json, arrays and objects only at the root. The old-style text form
// is our own: the printer (plist_writer.h), the platform-style reader behind
// load and parse (plist_text_reader.h) and the typed grammar parse_ascii.
#include <foundation/date.h>
#include <foundation/uuid.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plist {

struct any_t;
using array_t = std::vector<any_t>;
using dictionary_t = std::map<std::string, any_t>;
using data_t = std::vector<uint8_t>;

// The index of an alternative identifies it wherever a value is inspected, so
// the order is fixed: boolean, integer, large integer, string, data, date,
// array, dictionary. A default value is the boolean false.
using variant_t = std::variant<bool, int32_t, uint64_t, std::string, data_t, vez::date_t, array_t, dictionary_t>;

struct any_t : variant_t {
  using variant_t::variant_t;
  using variant_t::operator=;
  any_t() = default;
  any_t(char const* text) : variant_t(std::string(text)) {}
};

enum {
  kind_boolean, kind_integer, kind_large_integer, kind_string,
  kind_data, kind_date, kind_array, kind_dictionary
};

// Same alternative and equal contents; an integer never equals a large
// integer or a string of the same number, dates compare by their seconds.
bool operator==(any_t const& lhs, any_t const& rhs);

// Every reader refuses arrays and dictionaries nested deeper than this, so
// hostile input cannot exhaust the stack.
inline constexpr size_t max_nesting = 512;

// Every value other than 0 counts as XML.
// A fixed underlying type: a stored or passed-in number outside the two known
// forms is still a value of the type (read as XML), not undefined behaviour.
enum plist_format_t : int { plist_format_binary = 0, plist_format_xml = 1 };

// A libplist node (plist_t), kept opaque here so that users of values need
// not see the library.
using node_t = void*;

// ---------------------------------------------------------------------------
// Reading

// A file in any supported form (XML, binary, old-style text); empty when it is
// missing, unreadable, not a property list or not a dictionary at its root.
dictionary_t load(std::string const& path);

// XML, binary or old-style text; the boolean false (and a log line) when the
// text is none of them. Old-style text gives every scalar as a string, as the
// platform's reader did.
any_t parse(std::string_view text);

// The same readers without a log line: nothing when the bytes are none of the
// forms, so callers can report a broken file in their own words.
std::optional<any_t> try_parse(std::string_view bytes);

// The paths of the keys that a dictionary of old-style text holds more than
// once ("sources[2].port", read_text_form), whose last value every reader
// keeps. Empty for XML and binary: their platform reader merges repeated
// keys before any value reaches us.
std::vector<std::string> repeated_keys(std::string_view bytes);

// The system's own old-style grammar with typed integers, booleans and dates.
any_t parse_ascii(std::string_view text, bool* success = nullptr);

// JSON when the text is a JSON array or object, else `parse`; only a
// dictionary at the root gives a non-empty result.
dictionary_t parse_also_if_json(std::string_view text);

// Platform form. `convert` gives the dictionary (empty unless the node is one),
// `convert_array` the array; `create_node` returns a new node that the caller
// frees with plist_free, or null when the value cannot be represented.
dictionary_t convert(node_t node);
array_t convert_array(node_t node);
any_t convert_any(node_t node);
node_t create_node(any_t const& value);

// ---------------------------------------------------------------------------
// Typed access

// Conversions between alternatives; true when the value converts. The two
// narrowing integer conversions store their value even when they report false.
bool convert_to(any_t const& value, bool& out);
bool convert_to(any_t const& value, int32_t& out);
bool convert_to(any_t const& value, uint64_t& out);
bool convert_to(any_t const& value, std::string& out);
bool convert_to(any_t const& value, array_t& out);
bool convert_to(any_t const& value, dictionary_t& out);
bool convert_to(any_t const& value, any_t& out);
// Only a string in the canonical form of a UUID converts.
bool convert_to(any_t const& value, vez::uuid_t& out);

// Follows a dotted key path: "a.b.c" tries the keys "a", "a.b" and "a.b.c" in
// turn, so keys holding dots are found; the first key present wins. The
// output is written only when the path was found and the value converted.
template <typename T> bool get_key_path(dictionary_t const& dictionary, std::string_view path, T& out);
template <typename T> bool get_key_path(any_t const& value, std::string_view path, T& out);

// The converted value, or an empty one when it does not convert.
template <typename T> T get(any_t const& value);

dictionary_t* get_dictionary(dictionary_t& dictionary, std::string const& key, bool create = false);
dictionary_t const* get_dictionary(dictionary_t const& dictionary, std::string const& key);
array_t* get_array(dictionary_t& dictionary, std::string const& key, bool create = false);
array_t const* get_array(dictionary_t const& dictionary, std::string const& key);

// Inserts an empty container unless the key is present; null when the key
// holds a value of another alternative, which is never replaced.
dictionary_t* create_and_insert_dictionary(dictionary_t& dictionary, std::string const& key);
array_t* create_and_insert_array(dictionary_t& dictionary, std::string const& key);

bool get_boolean(dictionary_t const& dictionary, std::string const& key, bool fallback);
uint32_t get_integer(any_t const& value, std::string const& key, uint32_t fallback);
uint32_t get_integer(dictionary_t const& dictionary, std::string const& key, uint32_t fallback);
// True when the dictionary changed.
bool insert_integer(dictionary_t& dictionary, std::string const& key, uint32_t n);

extern template bool get_key_path(dictionary_t const&, std::string_view, bool&);
extern template bool get_key_path(dictionary_t const&, std::string_view, int32_t&);
extern template bool get_key_path(dictionary_t const&, std::string_view, uint64_t&);
extern template bool get_key_path(dictionary_t const&, std::string_view, std::string&);
extern template bool get_key_path(dictionary_t const&, std::string_view, any_t&);
extern template bool get_key_path(dictionary_t const&, std::string_view, array_t&);
extern template bool get_key_path(dictionary_t const&, std::string_view, dictionary_t&);
extern template bool get_key_path(dictionary_t const&, std::string_view, vez::uuid_t&);
extern template bool get_key_path(any_t const&, std::string_view, bool&);
extern template bool get_key_path(any_t const&, std::string_view, int32_t&);
extern template bool get_key_path(any_t const&, std::string_view, uint64_t&);
extern template bool get_key_path(any_t const&, std::string_view, std::string&);
extern template bool get_key_path(any_t const&, std::string_view, any_t&);
extern template bool get_key_path(any_t const&, std::string_view, array_t&);
extern template bool get_key_path(any_t const&, std::string_view, dictionary_t&);
extern template bool get_key_path(any_t const&, std::string_view, vez::uuid_t&);
extern template std::string get(any_t const&);
extern template array_t get(any_t const&);
extern template dictionary_t get(any_t const&);

} // namespace plist
