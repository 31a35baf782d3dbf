/*
 * Reads counter definitions from a property list and compares counters by value. Loading the
 * shipped file ends in the same row parser that callers can use on a dictionary of their own, so
 * both follow the same rules for skipping rows.
 */
#include "counter.h"

#include <foundation/application.h>

#include <cstdio>
#include <variant>

namespace vez::toolkit {

bool operator==(counter_t const& a, counter_t const& b)
{
  return a.count == b.count && a.position == b.position && a.color == b.color;
}

std::vector<counter_definition_t> counter_definitions(plist::dictionary_t const& file)
{
  std::vector<counter_definition_t> rows;
  plist::array_t counters;
  if(!plist::get_key_path(file, "counters", counters))
    return rows;
  // A bad row costs only itself: the rest are still read, in file order.
  for(plist::any_t const& row : counters) {
    plist::dictionary_t const* dictionary = std::get_if<plist::dictionary_t>(&row);
    std::string name, filter, position = "topRight", color;
    if(!dictionary || !plist::get_key_path(*dictionary, "filter", filter)) {
      std::fprintf(stderr, "Warning: A counter without a filter is skipped\n");
      continue;
    }
    plist::get_key_path(*dictionary, "name", name);
    plist::get_key_path(*dictionary, "position", position);
    plist::get_key_path(*dictionary, "color", color);
    QColor const parsed(QString::fromStdString(color));
    // An empty string makes an invalid QColor too, so a colour is required.
    if(!parsed.isValid()) {
      std::fprintf(stderr, "Warning: The counter '%s' has no colour that reads: '%s'\n", name.c_str(), color.c_str());
      continue;
    }
    rows.push_back({ QString::fromStdString(name), QString::fromStdString(filter), QString::fromStdString(position), parsed });
  }
  return rows;
}

std::optional<std::vector<counter_definition_t>> default_counter_definitions()
{
  std::string const file = vez::application_t::resources("defaultCounters.plist");
  plist::dictionary_t const dictionary = file.empty() ? plist::dictionary_t() : plist::load(file);
  // No file path and an empty dictionary both give nothing; a file with content but no usable rows
  // gives an empty list instead.
  if(dictionary.empty())
    return std::nullopt;
  return counter_definitions(dictionary);
}

} // namespace vez::toolkit
