#pragma once
// Small helpers of the message model's tests: a message parsed from text, a
// header's first value, the decoded body and the generated text of a part, a
// multipart, the diagnostics a handler collected.
#include <VezMIME/body_part.h>
#include <VezMIME/error_handler.h>
#include <VezMIME/generate.h>
#include <foundation/no_header_value.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ks::test {

inline std::shared_ptr<body_part_t> message(std::string const& text)
{
  byte_vector_t bytes(text.begin(), text.end());
  return create_body_part(bytes, false);
}

// The first value, or the missing-value marker.
inline std::string header(body_part_t const& part, std::string const& name)
{
  return part.get_header(name, no_header_value);
}

inline std::string decoded(body_part_t const& part)
{
  return std::string(part.decoded_body.begin(), part.decoded_body.end());
}

inline std::string generated(body_part_t& part)
{
  byte_vector_t out;
  part.generate_rfc822(generate::none, out);
  return std::string(out.begin(), out.end());
}

// The length of the longest line, without its line feed.
inline std::size_t longest_line(std::string const& text)
{
  std::size_t longest = 0;
  std::istringstream in(text);
  for(std::string line; std::getline(in, line);)
    longest = std::max(longest, line.size());
  return longest;
}

// A multipart of the subtype over the given parts (each headers, blank line,
// body).
inline std::string multipart(std::string const& subtype, std::vector<std::string> const& parts, std::string const& boundary = "b")
{
  std::string text = "Content-Type: multipart/" + subtype + "; boundary=" + boundary + "\n\n";
  for(auto const& part : parts)
    text += "--" + boundary + "\n" + part + "\n";
  return text + "--" + boundary + "--\n";
}

// The descriptions of the diagnostics a handler collected, in order.
inline std::vector<std::string> descriptions(std::vector<vez::error::map_t> const& entries)
{
  std::vector<std::string> result;
  for(auto const& entry : entries)
    result.push_back(entry.count("description") ? entry.at("description") : "(none)");
  return result;
}

inline std::vector<std::string> descriptions(vez::error::handler_t const& handler)
{
  return descriptions(handler.entries());
}

} // namespace ks::test
