#pragma once
// Typed, forgiving reads of settings dictionaries (window layouts, key
// bindings, column sets...): a missing key or a value of another type gives
// a null QString, an empty list, false or 0, never a failure.
// Any thread (the dictionaries are values).
#include <foundation/plist.h>

#include <QtCore/QString>

#include <cstdint>
#include <optional>
#include <string>

namespace vez::toolkit::dict {

// The string, or a null QString when the value is not a string.
QString string_for_key(plist::dictionary_t const& dictionary, std::string const& key);
// The array or dictionary; nothing for another type.
std::optional<plist::array_t> array_for_key(plist::dictionary_t const& dictionary, std::string const& key);
std::optional<plist::dictionary_t> dictionary_for_key(plist::dictionary_t const& dictionary, std::string const& key);
std::optional<plist::data_t> data_for_key(plist::dictionary_t const& dictionary, std::string const& key);
// A number gives whether it is not 0; a string is true only when it is
// exactly "yes", "1", "true" or ":true"; anything else is false.
bool bool_for_key(plist::dictionary_t const& dictionary, std::string const& key);
// A number, or a string's leading number (0 when it has none); else 0. Also
// 0 for a value that is not finite or larger than max_float_value in size.
inline constexpr double max_float_value = 1e6;
double float_for_key(plist::dictionary_t const& dictionary, std::string const& key);
std::int64_t integer_for_key(plist::dictionary_t const& dictionary, std::string const& key);

} // namespace vez::toolkit::dict
