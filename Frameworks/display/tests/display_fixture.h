#pragma once
// Messages for the display tests: parsed from text and numbered the way the
// store numbers them (the root first, then every part below it in order),
// with the user defaults of each test kept apart.
#include <display/generator.h>

#include <VezMIME/body_part.h>
#include <VezMIME/event_callback.h>
#include <foundation/user_defaults.h>
#include <test_support/no_scripts.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ks::test {

struct message_t {
  std::shared_ptr<body_part_t> root;

  explicit message_t(std::string const& text, int32_t first_id = 1)
  {
    byte_vector_t bytes(text.begin(), text.end());
    root = create_body_part(bytes, true);
    int32_t id = first_id;
    foreach_body_part(*root, [&id](body_part_t& part, bool&) { part.unique_id = id++; });
  }

  body_part_t& operator*() const { return *root; }
  body_part_t* operator->() const { return root.get(); }
};

inline std::string read_file(std::string const& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh home and empty defaults for every test.
class display_test : public ::testing::Test {
protected:
  display_test() { vez::defaults::reset(); }
  ~display_test() override { vez::defaults::reset(); }

  void set_default(std::string const& key, plist::any_t const& value)
  {
    vez::defaults::register_defaults({ { key, value } });
  }

  temp_home_t home;
};

// "type:id" of each display part, in order, for comparing whole runs.
inline std::vector<std::string> summary(mime::parts_t const& parts)
{
  static char const* const names[] = { "?", "headers", "body", "details", "raw", "attachments" };
  std::vector<std::string> result;
  for(auto const& part : parts)
    result.push_back(std::string(names[static_cast<int>(part->type)]) + ":" + std::to_string(part->id));
  return result;
}

} // namespace ks::test

namespace ks::test {

// The detail kinds the viewer shows unless the user asks for parser details
// (header parsing, decoding and canonicalisation problems left out).
inline constexpr uint32_t viewer_details_mask = ~0xd00u;

} // namespace ks::test
