/*
 * Converts detail entries to and from JSON and holds the order of their priorities. Both writers
 * build an ordered array of objects and differ in blanks and in how they treat line feeds within
 * texts; the reader appends to the caller's list and skips what does not fit.
 */
#include "details.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace details {

std::vector<std::string> const& priorities()
{
  static std::vector<std::string> const order = { "signed", "high", "encrypted", "medium", "low", "info" };
  return order;
}

std::string to_json(entries_t const& entries)
{
  if(entries.empty())
    return {};

  // The ordered type keeps members in the order of insertion, which here is the map's key order.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for(auto const& entry : entries)
  {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for(auto const& [key, value] : entry) // std::map: byte order of the keys
      object[key] = value;
    array.push_back(std::move(object));
  }

  // The pretty form without indentation puts every element and member on a
  // line of its own; joining the lines with blanks gives the one-line form
  // that older readers of these headers expect.
  std::string text = array.dump(0, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Only line feeds between tokens are met here, because dump writes those inside a string as an
  // escape.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::size_t const first = text.find_first_not_of(" \t\r\n");
  std::size_t const last = text.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : text.substr(first, last + 1 - first);
}

std::string to_compact_json(entries_t const& entries)
{
  if(entries.empty())
    return {};
  auto one_line = [](std::string text) {
    // The replacement is three bytes of UTF-8, so the search resumes three bytes on. Replacing
    // before dump keeps the JSON escape for a line feed out of the text.
    for(size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 3))
      text.replace(at, 1, "\xE2\x86\xA9");
    return text;
  };
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for(auto const& entry : entries)
  {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for(auto const& [key, value] : entry)
      object[one_line(key)] = one_line(value);
    array.push_back(std::move(object));
  }
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_from_json(std::string const& text, entries_t& out)
{
  // With exceptions turned off, invalid JSON gives a discarded value, which is no array and ends
  // at the next test.
  nlohmann::json const parsed = nlohmann::json::parse(text, nullptr, false);
  if(!parsed.is_array())
    return;
  for(auto const& element : parsed)
  {
    if(!element.is_object())
      continue;
    entry_t entry;
    // A string is taken without its quotes, while the number 3 becomes "3" and a nested array its
    // compact JSON.
    for(auto const& [key, value] : element.items())
      entry[key] = value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out.push_back(std::move(entry));
  }
}

} // namespace details
