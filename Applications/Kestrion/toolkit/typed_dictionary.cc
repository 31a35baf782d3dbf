/*
 * Reads values of a wanted type out of a property list dictionary. A missing key and a value of an
 * unsuitable type give the same answer: a null string, an empty optional, false or 0. The string,
 * array, dictionary and data readers want the exact type through `typed`, while the bool, float
 * and integer readers also parse text and take the kinds `number` knows.
 */
#include "typed_dictionary.h"

#include "strings.h"

#include <cmath>
#include <cstdlib>

namespace vez::toolkit::dict {
namespace {

// The pointer leads into the dictionary itself, so it holds only while that entry stays.
plist::any_t const* find(plist::dictionary_t const& dictionary, std::string const& key)
{
  auto const it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : &it->second;
}

template <typename T>
std::optional<T> typed(plist::dictionary_t const& dictionary, std::string const& key)
{
  if(auto const* value = find(dictionary, key))
    if(auto const* typed_value = std::get_if<T>(value))
      return *typed_value;
  return std::nullopt;
}

std::optional<double> number(plist::any_t const& value)
{
  if(auto const* v = std::get_if<int32_t>(&value))
    return *v;
  if(auto const* v = std::get_if<uint64_t>(&value))
    return static_cast<double>(*v);
  if(auto const* v = std::get_if<bool>(&value))
    return *v ? 1 : 0;
  return std::nullopt;
}

} // namespace

QString string_for_key(plist::dictionary_t const& dictionary, std::string const& key)
{
  auto const text = typed<std::string>(dictionary, key);
  return text ? to_qt(*text) : QString();
}

std::optional<plist::array_t> array_for_key(plist::dictionary_t const& dictionary, std::string const& key)
{
  return typed<plist::array_t>(dictionary, key);
}

std::optional<plist::dictionary_t> dictionary_for_key(plist::dictionary_t const& dictionary, std::string const& key)
{
  return typed<plist::dictionary_t>(dictionary, key);
}

std::optional<plist::data_t> data_for_key(plist::dictionary_t const& dictionary, std::string const& key)
{
  return typed<plist::data_t>(dictionary, key);
}

// Text counts by exact spelling: "YES" and "2" give false, though the integer 2 gives true.
bool bool_for_key(plist::dictionary_t const& dictionary, std::string const& key)
{
  auto const* value = find(dictionary, key);
  if(!value)
    return false;
  if(auto const* text = std::get_if<std::string>(value))
    return *text == "yes" || *text == "1" || *text == "true" || *text == ":true";
  auto const n = number(*value);
  return n && *n != 0;
}

double float_for_key(plist::dictionary_t const& dictionary, std::string const& key)
{
  auto const* value = find(dictionary, key);
  if(!value)
    return 0;
  auto const* text = std::get_if<std::string>(value);
  // strtod reads the leading number, so "12px" gives 12 and text without one gives 0.
  double const read = text ? std::strtod(text->c_str(), nullptr) : number(*value).value_or(0);
  // Every use is a length or a factor on screen, which callers turn into
  // whole pixels: beyond any screen (or not a number) the conversion would
  // be undefined.
  if(!(std::fabs(read) <= max_float_value))
    return 0;
  return static_cast<float>(read);
}

std::int64_t integer_for_key(plist::dictionary_t const& dictionary, std::string const& key)
{
  auto const* value = find(dictionary, key);
  if(!value)
    return 0;
  // Read in base 10 only: "010" gives 10 and "0x10" gives 0.
  if(auto const* text = std::get_if<std::string>(value))
    return std::strtoll(text->c_str(), nullptr, 10);
  // Converted directly, since a double holds every whole number exactly only up to 2^53:
  // 9007199254740993 by way of `number` would come back as 9007199254740992.
  if(auto const* v = std::get_if<uint64_t>(value))
    return static_cast<std::int64_t>(*v);
  return static_cast<std::int64_t>(number(*value).value_or(0));
}

} // namespace vez::toolkit::dict
