#include "specifiers_fixture.h"

#include <VezMIME/header_format_string.h>
#include <VezMIME/field_parser_registry.h>
#include <VezMIME/values_data_source.h>

#include <foundation/no_header_value.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using ks::test::shipped_registry;

// A message as the store would answer for it: header bodies by name, taken
// apart by the field parsers.
class message_source_t : public values_data_source_t {
public:
  explicit message_source_t(std::map<std::string, std::string> headers) : _headers(std::move(headers)) { }

  using values_data_source_t::get_values_for_key;
  std::vector<std::string> get_values_for_key(field_path_t const& path, plist::dictionary_t const* options) const override
  {
    requested.push_back(to_s(path));
    seen_options = options;
    auto const it = path.empty() ? _headers.end() : _headers.find(path.front());
    if(it == _headers.end())
      return {};
    std::vector<std::string> values{ it->second };
    shipped_registry().parse_bodies_with_field_path(path, values);
    return values;
  }

  mutable std::vector<std::string> requested;
  mutable plist::dictionary_t const* seen_options = nullptr;

private:
  std::map<std::string, std::string> _headers;
};

header_format_string_t make(std::string const& text)
{
  return header_format_string_t(text, shipped_registry());
}

} // namespace

TEST(HeaderFormatString, VariablesBecomeFieldPathsWithACommonPrefix)
{
  struct { char const* text; std::vector<std::string> paths; char const* common; } const cases[] = {
    { "${subject} (${date})", { "date", "subject" }, "" },
    { "${subject}", { "subject" }, "subject" },
    { "${x.a}/${x.b}", { "x.a", "x.b" }, "x" },
    { "${to.name} <${to.address}>", { "to.split.address", "to.split.name" }, "to.split" },
    { "${#thread-id}", { "##thread-id" }, "##thread-id" },
    { "${##replied:+Re}", { "##replied" }, "" },
    { "${##replied.x}${##replied.y}", { "##replied.x", "##replied.y" }, "" },
    { "no variables", {}, "" },
    { "$subject and ${subject:-none}", { "subject" }, "subject" },
  };
  for(auto const& c : cases)
  {
    header_format_string_t const format = make(c.text);
    std::vector<std::string> paths;
    for(auto const& [name, path] : format.variable_paths)
      paths.push_back(to_s(path));
    EXPECT_EQ(paths, c.paths) << c.text;
    EXPECT_EQ(to_s(format.common_path), c.common) << c.text;
  }

  header_format_string_t const format = make("${from}");
  EXPECT_FALSE(format.escape_html);
  EXPECT_FALSE(format.escape_single_quotes);
  EXPECT_EQ(format.separator, ", ");
}

TEST(HeaderFormatString, ExpandsOnceOverASource)
{
  message_source_t const message({
    { "from", "\"Doe, Jane\" <jane@example.org>" },
    { "subject", "Re: [dev] it's a<b" },
    { "to", "a@example.org, Bob <b@example.org>" },
  });
  plist::dictionary_t const options{ { "key", "value" } };

  struct { char const* text; char const* expected; } const cases[] = {
    { "From: \xE2\x80\x9C${from.name}\xE2\x80\x9D, Subject: ${subject.body}", "From: \xE2\x80\x9C" "Doe, Jane\xE2\x80\x9D, Subject: it's a<b" },
    { "${to:-nobody} / ${cc:-nobody}", "a@example.org, Bob <b@example.org> / nobody" },
    { "${cc.split:+Cc: $cc}", "" },
    { "${to.address}", "a@example.org" },
    { "${from.address.#md5:-no digest yet}", "no digest yet" },
    { "plain text", "plain text" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(make(c.text).expand({}, message, &options), c.expected) << c.text;
  EXPECT_EQ(message.seen_options, &options);

  header_format_string_t escaped = make("${subject.body}");
  escaped.escape_html = true;
  EXPECT_EQ(escaped.expand({}, message), "it's a&lt;b");
  escaped.escape_single_quotes = true;
  EXPECT_EQ(escaped.expand({}, message), "it''s a&lt;b");

  message_source_t const with_nul(std::map<std::string, std::string>{ { "subject", std::string("it's\0x", 6) } });
  header_format_string_t quotes = make("'${subject}'");
  quotes.escape_single_quotes = true;
  EXPECT_EQ(quotes.expand({}, with_nul), "'it''sx'");
}

TEST(HeaderFormatString, IteratesOverTheValuesOfAPath)
{
  message_source_t const message({
    { "to", "Ann <ann@example.org>, bob@example.org, \"Carl\" <carl@example.org>" },
    { "subject", "Hello" },
  });

  header_format_string_t names = make("${to.split.name}");
  EXPECT_EQ(to_s(names.common_path), "to.split.name");
  EXPECT_EQ(names.expand({ "to", "split" }, message), "Ann, Carl");

  header_format_string_t both = make("${to.name:-${to.address}} <${to.address}>");
  ASSERT_EQ(both.common_path, (field_path_t{ "to", "split" }));
  EXPECT_EQ(both.expand(both.common_path, message), "Ann <ann@example.org>, bob@example.org <bob@example.org>, Carl <carl@example.org>");
  both.separator = "; ";
  EXPECT_EQ(both.expand(both.common_path, message), "Ann <ann@example.org>; bob@example.org <bob@example.org>; Carl <carl@example.org>");

  // A variable outside the iterated path is read from the one value too.
  EXPECT_EQ(make("${to.split.address}/${from.address}").expand({ "to", "split" }, message),
            "ann@example.org/ann@example.org, bob@example.org/bob@example.org, carl@example.org/carl@example.org");

  header_format_string_t const cc = make("Cc: ${cc.split}");
  EXPECT_EQ(cc.expand(cc.common_path, message), "");
  header_format_string_t const fallback = make("${cc.split:-none}");
  EXPECT_EQ(fallback.expand(fallback.common_path, message), "none");
  header_format_string_t const nothing = make("${cc.split}");
  EXPECT_EQ(nothing.expand(nothing.common_path, message), "");
}

TEST(HeaderFormatString, OneValueStandsForItsPath)
{
  auto const& registry = shipped_registry();
  string_values_data_source_t const address({ "to", "split" }, "\"Doe, Jane\" <jane@example.org>", registry);

  struct { char const* path; std::vector<std::string> expected; } const cases[] = {
    { "to.split", { "\"Doe, Jane\" <jane@example.org>" } },
    { "to.split.name", { "Doe, Jane" } },
    { "to.split.name.first", { "Jane" } },
    { "to.split.address.domain", { "example.org" } },
    { "from.address", { "jane@example.org" } },
    { "to", { "\"Doe, Jane\" <jane@example.org>" } },
    { "to.split.name.#nospoof", { no_header_value } },
  };
  for(auto const& c : cases)
    EXPECT_EQ(address.get_values_for_key(string_to_field_path(c.path)), c.expected) << c.path;

  EXPECT_EQ(address.get_value_for_key(field_path_t{ "to", "split", "name" }), "Doe, Jane");
  EXPECT_EQ(address.get_value_for_key(field_path_t{ "to", "split", "name", "#nospoof" }), no_header_value);
}

TEST(HeaderFormatString, SourcesKeepLimitsPerHeader)
{
  message_source_t message(std::map<std::string, std::string>{ { "to", "a@example.org" } });
  EXPECT_EQ(message.limit_for_header("to"), 0u);
  message.header_limit = 3;
  EXPECT_EQ(message.limit_for_header("to"), 3u);
  message.disable_limit_for_header("to");
  EXPECT_EQ(message.limit_for_header("to"), 0u);
  EXPECT_EQ(message.limit_for_header("cc"), 3u);

  EXPECT_TRUE(message.matches_for_query_key("unread", true));
  EXPECT_TRUE(message.is_expanded());
  EXPECT_EQ(message.maximum_value_for_key("#date"), "");
  EXPECT_EQ(message.get_value_for_key(field_path_t{ "cc" }), no_header_value);
  EXPECT_EQ(message.get_value_for_key(field_path_t{ "to" }), "a@example.org");
}

TEST(HeaderFormatString, TextPathsGainTheirImplicitSteps)
{
  field_parsers_singleton.init();
  message_source_t const message(std::map<std::string, std::string>{ { "to", "Ann <ann@example.org>" } });
  EXPECT_EQ(message.get_value_for_key(std::string("to.name")), "Ann");
  EXPECT_EQ(message.requested.back(), "to.split.name");
  EXPECT_EQ(message.get_value_for_key(std::string("cc.name")), no_header_value);
}
