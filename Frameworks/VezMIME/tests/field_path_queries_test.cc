/*
 * Checks how a registry of header parsers resolves dotted field paths, applies them to header
 * text, and expands or shortens them, and how fields are located in raw header blocks. The first
 * four tests load the small specifier set below through a local fixture and work on the registry
 * it hands back by reference. One of them also initialises the process-wide registry before it
 * calls the header_parser shortcuts that read it. The remaining tests need no registry: they pass
 * begin and end pointers into a string that stays alive and compare the returned position or range
 * with the expected text.
 */
#include "specifiers_fixture.h"

#include <VezMIME/header_lookup.h>
#include <VezMIME/field_parser_registry.h>

#include <foundation/no_header_value.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ks::test::specifiers_fixture_t;
using strings_t = std::vector<std::string>;
using paths_t = std::vector<field_path_t>;

namespace {

// Each entry serves an edge case: split may be left out of a path, so to.name stands for
// to.split.name; from is listed as a header but has no parser; #none has an empty list; #title has
// a format string instead of paths.
char const* const specifiers = R"plist({
  parsers = {
    list = { headers = ( to, cc ); functions = ( { specifier = split; canBeImplicit = :true; parsers = ( parts ); } ); };
    parts = { functions = ( { specifier = name; type = quotedString; }, { specifier = address; } ); };
    subject = { header = subject; specifierRegex = '\A(?:(?i:re):\s*)?(.*)'; specifierCaptures = { 1 = { specifier = body; }; }; };
    size = { header = "#size"; numeric = :true; };
  };
  headers = ( from, "#size" );
  shorthands = {
    "#people" = { specifiers = ( to, cc ); };
    "#none" = { specifiers = ( ); };
    "#title" = { formatString = '${subject}'; };
  };
})plist";

} // namespace

TEST(FieldPathQueries, LowerCasedHeadersFindTheParsersOfTheirHeader)
{
  specifiers_fixture_t fixture;
  auto& registry = fixture.load(specifiers);

  field_parser_t const* body = registry.field_parser_for_string("subject.body");
  // Stops the test on null, because two failed lookups would compare equal on the next line.
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(registry.field_parser_for_string("subject#lc.body"), body);
  EXPECT_EQ(registry.field_parser_for_string("subject#lc"), nullptr);
  // The suffix needs a header in front of it; alone it leads to no parser.
  EXPECT_EQ(registry.field_parser_for_string("#lc.body"), nullptr);
  EXPECT_EQ(registry.field_parser_for_string("subject.nothing"), nullptr);
  EXPECT_EQ(registry.field_parser_for_string("from"), nullptr);
  // The optional group of the regex consumes "re: ", so capture 1, named body, holds "hello".
  EXPECT_EQ(registry.apply_field_string("subject#lc.body", "re: hello"), "hello");

  // Expansion changes the path in place: the missing split step goes in after the header, and the
  // suffix stays on the first component.
  field_path_t path = string_to_field_path("to#lc.name");
  registry.expand_implicit_field_path(path);
  EXPECT_EQ(path, (field_path_t{ "to#lc", "split", "name" }));
}

TEST(FieldPathQueries, ApplyingPaths)
{
  specifiers_fixture_t fixture;
  auto& registry = fixture.load(specifiers);

  std::string const from = "Jane Doe <jane@example.org>";
  // With no parser for the path, the whole value comes back unchanged, and the same holds for an
  // empty path.
  EXPECT_EQ(registry.apply_field_string("from.foo", from), from);
  EXPECT_EQ(registry.apply_field_string("from", from), from);
  EXPECT_EQ(registry.apply_field_string("", from), from);
  // Here the path does resolve, but a bare address has no quoted name, so the result is
  // no_header_value and not the input.
  EXPECT_EQ(registry.apply_field_string("to.split.name", "jane@example.org"), no_header_value);
  EXPECT_EQ(registry.apply_field_string("to.split.address", no_header_value), no_header_value);
  EXPECT_TRUE(registry.apply_field_string_all("to.split", no_header_value).empty());

  strings_t values;
  registry.parse_bodies_with_field_path({ "to", "split" }, values);
  EXPECT_TRUE(values.empty());

  // The vector is both input and output. The first body splits into two addresses and the second
  // gives one without its name, so two bodies become three values in order.
  values = { "a@example.org, b@example.org", "\"C\" <c@example.org>" };
  registry.parse_bodies_with_field_path({ "to", "split", "address" }, values);
  EXPECT_EQ(values, (strings_t{ "a@example.org", "b@example.org", "c@example.org" }));

  // The shortcuts ask the process-wide registry, loaded from the shipped file.
  field_parsers_singleton.init();
  std::string const to = "Jane <x@example.org>, y@example.org";
  // The single form gives the first of the two addresses, the other form gives both.
  EXPECT_EQ(header_parser::parse_from_header("to.split.address", to), "x@example.org");
  EXPECT_EQ(header_parser::parse_all_from_header("to.split.address", to), (strings_t{ "x@example.org", "y@example.org" }));
}

TEST(FieldPathQueries, KnownPathsListShortFormsInsteadOfFullOnes)
{
  specifiers_fixture_t fixture;
  auto& registry = fixture.load(specifiers);

  // Both to and cc use the list parser, so each adds address, name and split. The full form
  // to.split.name is absent because its short form stands for it.
  std::set<field_path_t> const expected = {
    { "#size" }, { "cc", "address" }, { "cc", "name" }, { "cc", "split" }, { "from" },
    { "subject", "body" }, { "to", "address" }, { "to", "name" }, { "to", "split" },
  };
  EXPECT_EQ(registry.get_field_paths(), expected);
  // Equal addresses show that both calls refer to one stored set, not to fresh copies.
  EXPECT_EQ(&registry.get_field_paths(), &registry.get_field_paths());

  EXPECT_EQ(registry.compact_field_path({ "to", "split", "name" }), (field_path_t{ "to", "name" }));
  EXPECT_EQ(registry.compact_field_path({ "subject", "body" }), (field_path_t{ "subject", "body" }));
  EXPECT_TRUE(registry.is_numeric({ "#size" }));
  EXPECT_FALSE(registry.is_numeric({ "to" }));
}

TEST(FieldPathQueries, Shorthands)
{
  specifiers_fixture_t fixture;
  auto& registry = fixture.load(specifiers);

  // A suffix on the shorthand passes to each of its paths, so #people#lc gives to#lc and cc#lc. An
  // empty list or a format string alone does not make a name a shorthand.
  struct { char const* name; bool shorthand; paths_t paths; } const cases[] = {
    { "#people", true, { { "to" }, { "cc" } } },
    { "#people#lc", true, { { "to#lc" }, { "cc#lc" } } },
    { "#nobody#lc", false, {} },
    { "#none", false, {} },
    { "#title", false, {} },
    { "#", false, {} },
    { "", false, {} },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(registry.is_shorthand(c.name), c.shorthand) << c.name;
    EXPECT_EQ(registry.get_field_paths_for_shorthand(c.name), c.paths) << c.name;
  }
  EXPECT_EQ(registry.shorthands().count("#people#lc"), 1u);
  EXPECT_EQ(registry.shorthand_format_strings().at("#title"), "${subject}");
}

TEST(FieldPathQueries, LocatesFieldsInARawHeaderBlock)
{
  // The block holds decoys for "Bcc:": a longer name ending in it, the same text inside a subject,
  // and a second Bcc field further down.
  std::string const block =
    "Resent-From: a@example.org\n"
    "Resent-Bcc: hidden@example.org,\n"
    "\tother@example.org\n"
    "From: b@example.org\n"
    "Subject: about Bcc: lines\n"
    "Bcc: secret@example.org,\n"
    "  second@example.org\n"
    "To: c@example.org\n"
    "Bcc: again@example.org\n";
  char const* const first = block.data();
  char const* const last = first + block.size();

  auto const bcc = header_parser::locate_header("Bcc:", first, last);
  // The first field whose line starts with the name wins, and its range takes in the folded line
  // and the final newline.
  EXPECT_EQ(std::string(bcc.first, bcc.second), "Bcc: secret@example.org,\n  second@example.org\n");

  auto const resent = header_parser::locate_header("Resent-Bcc:", first, last);
  EXPECT_EQ(std::string(resent.first, resent.second), "Resent-Bcc: hidden@example.org,\n\tother@example.org\n");

  auto const missing = header_parser::locate_header("Cc:", first, last);
  // A missing field gives an empty range at the end of the block, not null pointers.
  EXPECT_EQ(missing.first, last);
  EXPECT_EQ(missing.second, last);

  std::string const unterminated = "X: 1\nBcc: y";
  auto const at_end = header_parser::locate_header("Bcc:", unterminated.data(), unterminated.data() + unterminated.size());
  EXPECT_EQ(std::string(at_end.first, at_end.second), "Bcc: y");

  // The returned pointer is read up to the string's terminator, so the comparison covers
  // everything below the leading Resent- fields.
  EXPECT_EQ(std::string(header_parser::resent_headers_end(first, last)), block.substr(block.find("From: b")));
  // A folded line belongs to its field, and the blank line that ends the run stays in the rest.
  std::string const only_resent = "Resent-To: x\n folded\n\nbody\n";
  EXPECT_EQ(std::string(header_parser::resent_headers_end(only_resent.data(), only_resent.data() + only_resent.size())), "\nbody\n");
  std::string const none = "From: x\nResent-To: y\n";
  EXPECT_EQ(header_parser::resent_headers_end(none.data(), none.data() + none.size()), none.data());
}

// The fields that sending leaves out are found in any spelling a server
// would take for them, and only in the header block.
TEST(FieldPathQueries, LocatesFieldNamesInAnyCase)
{
  struct row_t { std::string name, block, found; };
  // The name may be given with or without its colon, and a blank may precede the colon in the
  // text. Longer names, folded lines and anything after the blank line, with either line ending,
  // must not match.
  std::vector<row_t> const rows = {
    { "Bcc:", "From: a\nBCC: x@example.org\n\tmore\nTo: b\n", "BCC: x@example.org\n\tmore\n" },
    { "Bcc:", "From: a\nbcc: x@example.org\n", "bcc: x@example.org\n" },
    { "Bcc", "From: a\r\nbCc : x@example.org\r\nTo: b\r\n", "bCc : x@example.org\r\n" },
    { "Resent-Bcc:", "RESENT-BCC: x@example.org\nresent-from: y\n", "RESENT-BCC: x@example.org\n" },
    { "Bcc:", "From: a\nBccx: no\nX-Bcc: no\n\nBcc: in the body\n", "" },
    { "Bcc:", "From: a\r\n\r\nBcc: in the body\r\n", "" },
    { "Bcc:", "Subject: Bcc: x\n bcc: y\n", "" },
  };
  for(auto const& row : rows)
  {
    char const* const last = row.block.data() + row.block.size();
    auto const [start, end] = header_parser::locate_header(row.name, row.block.data(), last);
    EXPECT_EQ(std::string(start, end), row.found) << row.block;
  }
  std::string const resent = "resent-to: a\nRESENT-BCC: b\nFrom: c\n";
  EXPECT_EQ(std::string(header_parser::resent_headers_end(resent.data(), resent.data() + resent.size())), "From: c\n");
}

// Each redirection puts its block on top with every name once, its
// Resent-Message-ID last; the newest block ends where a name comes again or
// after that id, however the earlier one is spelt or folded, and the run of
// Resent- fields bounds it.
TEST(FieldPathQueries, TheNewestResentBlockEndsWhereANameComesAgain)
{
  struct row_t { char const* case_name; std::string block, rest; };
  // In the row whose earlier block starts with its recipients, Resent-To has not occurred before,
  // so only the Resent-Message-ID above it ends the newest block. In the folded row, the indented
  // "resent-to:" does not count as a repeat, but "RESENT-TO :" does.
  std::vector<row_t> const rows = {
    { "one block", "Resent-From: a\nResent-To: b\nFrom: c\n\nbody\n", "From: c\n\nbody\n" },
    { "an earlier block right below",
      "Resent-From: a\nResent-To: b\nResent-Date: d\nResent-From: e\nResent-To: f\nFrom: c\n",
      "Resent-From: e\nResent-To: f\nFrom: c\n" },
    { "folded, other spelling", "Resent-From: a\nResent-To: b,\n resent-to: not a field\nRESENT-TO : f\nFrom: c\n",
      "RESENT-TO : f\nFrom: c\n" },
    { "earlier block below other fields", "Resent-From: a\nReceived: x\nResent-From: e\n\n", "Received: x\nResent-From: e\n\n" },
    { "no resent field", "From: c\nResent-From: e\n", "From: c\nResent-From: e\n" },
    { "only resent fields", "Resent-From: a\nResent-From: e", "Resent-From: e" },
    { "an earlier block starting with its recipients, below one that names none",
      "Resent-From: a\nResent-Date: d\nResent-Message-ID: <m>\nResent-To: b\nResent-From: e\nFrom: c\n",
      "Resent-To: b\nResent-From: e\nFrom: c\n" },
    { "an earlier block below a whole one", "Resent-From: a\nResent-To: b\nResent-Date: d\nResent-Message-ID: <m>\n"
      "Resent-Cc: f\nResent-From: e\n\n", "Resent-Cc: f\nResent-From: e\n\n" },
  };
  for(row_t const& row : rows)
  {
    char const* const first = row.block.data();
    char const* const last = first + row.block.size();
    EXPECT_EQ(std::string(header_parser::newest_resent_block_end(first, last), last), row.rest) << row.case_name;
  }
}
