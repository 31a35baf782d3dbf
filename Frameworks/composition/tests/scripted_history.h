#pragma once
// A message history whose queries answer from a script: each query text the
// code may form maps to the ids it holds, so a test also states the exact
// (escaped) query text. Messages sort by id as their date.
#include <composition/message_history.h>
#include <foundation/no_header_value.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace composition_test {

class scripted_history_t : public composition::message_history_t {
public:
  std::map<std::string, std::vector<int32_t>> queries;
  std::map<int32_t, std::map<std::string, std::string>> messages;
  std::map<int32_t, std::vector<int32_t>> subparts;
  std::vector<std::string> asked;

  std::optional<std::vector<int32_t>> query(std::string const& text) override
  {
    asked.push_back(text);
    auto it = queries.find(text);
    if(it == queries.end())
      return std::vector<int32_t>();
    return it->second;
  }

  std::vector<int32_t> sort_by_date(std::vector<int32_t> const& ids) override
  {
    std::vector<int32_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  std::string header(int32_t id, std::string const& field) override
  {
    auto message = messages.find(id);
    if(message == messages.end())
      return no_header_value;
    auto value = message->second.find(field);
    return value == message->second.end() ? std::string(no_header_value) : value->second;
  }

  std::vector<int32_t> subpart_ids(int32_t id) override { return subparts[id]; }
};

} // namespace composition_test
