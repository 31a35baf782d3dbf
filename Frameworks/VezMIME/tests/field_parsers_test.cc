#include "specifiers_fixture.h"

#include <VezMIME/field_parser.h>
#include <VezMIME/field_parser_registry.h>

#include <foundation/no_header_value.h>
#include <foundation/regexp.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using ks::test::specifiers_fixture_t;
using strings_t = std::vector<std::string>;
// Death tests match with substrings, never regular expressions: the
// expression library exports POSIX regcomp and regexec of its own, which
// the test framework's regular expressions would mix with the C library's.
using testing::HasSubstr;

namespace {

strings_t all_values(field_parsers_init const& registry, std::string const& path, std::string const& body)
{
  return registry.apply_field_string_all(path, body);
}

} // namespace

TEST(FieldParsers, CaptureParsersYieldOneValuePerMatch)
{
  specifiers_fixture_t fixture;
  auto& registry = fixture.load(R"plist({ parsers = {
    words = { header = words; specifierRegex = '(\w+)'; specifierCaptures = { 1 = { specifier = word; }; }; };
    pair = { header = pair; specifierRegex = '(\d+)|([a-z]+)'; specifierCaptures = { 1 = { specifier = item; }; 2 = { specifier = item; }; }; };
  }; })plist");

  struct { char const* path; char const* body; strings_t expected; } const cases[] = {
    { "words.word", "alpha, beta; gamma", { "alpha", "beta", "gamma" } },
    { "words.word", "!!! ???", {} },
    { "words.word", "", {} },
    { "pair.item", "12 ab 7 ;; cd", { "12", "ab", "7", "cd" } },
    { "pair.item", "AB", {} },
  };
  for(auto const& c : cases)
    EXPECT_EQ(all_values(registry, c.path, c.body), c.expected) << c.path << " of " << c.body;

  EXPECT_EQ(registry.apply_field_string("words.word", "!!!"), no_header_value);
  EXPECT_EQ(registry.field_parser_for_string("pair.item")->capture_indices(), (std::vector<unsigned>{ 1, 2 }));
}

TEST(FieldParsers, EmptyMatchesMoveOnByWholeCharacters)
{
  specifiers_fixture_t fixture;
  auto& registry = fixture.load(R"plist({ parsers = {
    runs = { header = runs; specifierRegex = '(x*)'; specifierCaptures = { 1 = { specifier = run; }; }; };
    lines = { header = lines; specifierCaptures = { 0 = { specifier = all; }; }; };
  }; })plist");

  EXPECT_EQ(all_values(registry, "runs.run", "axxb"), (strings_t{ "", "xx", "" }));
  EXPECT_EQ(all_values(registry, "runs.run", "\xC3\xA9\xE2\x82\xAC"), (strings_t{ "", "", "" }));
  // The default expression ".*" takes the whole value once.
  EXPECT_EQ(all_values(registry, "lines.all", "one line"), (strings_t{ "one line" }));
}

TEST(FieldParsers, CaptureTypesShapeTheirValues)
{
  specifiers_fixture_t fixture;
  auto& registry = fixture.load(R"plist({ parsers = {
    typed = {
      header = typed;
      specifierRegexes = (
        { regex = '\A([^|]*)'; specifier = text; type = noTabs; },
        { regex = '\|(\d+)'; specifier = size; type = formattedSize; },
        { regex = '("(?:[^"\\]|\\.)*")'; specifier = quoted; type = quotedString; },
        { regex = '("(?:[^"\\]|\\.)*")'; specifier = raw; type = someOtherWord; },
      );
    };
  }; })plist");

  std::string const body = "a\tb \t |2048 \"x \\\" y\"";
  EXPECT_EQ(registry.apply_field_string("typed.text", body), "a b");
  EXPECT_EQ(registry.apply_field_string("typed.size", body), "2.0 KiB");
  EXPECT_EQ(registry.apply_field_string("typed.quoted", body), "x \" y");
  EXPECT_EQ(registry.apply_field_string("typed.raw", body), "\"x \\\" y\"");
  EXPECT_EQ(registry.field_parser_for_string("typed.size")->type(), field_parser_t::formatted_size_type);
  EXPECT_EQ(registry.field_parser_for_string("typed.raw")->type(), field_parser_t::plain_type);

  // Unchanged ranges of the input go out as slices into it; built values as
  // new strings.
  field_parser_t const* text = registry.field_parser_for_string("typed.text");
  std::string const plain = "abc  |1";
  std::vector<std::string_view> slices;
  strings_t built;
  auto slice_sink = [&](std::string_view slice) { slices.push_back(slice); };
  auto string_sink = [&](std::string&& value) { built.push_back(std::move(value)); };
  text->parse_field(plain, slice_sink, string_sink);
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0], "abc");
  EXPECT_EQ(slices[0].data(), plain.data());
  EXPECT_TRUE(built.empty());

  slices.clear();
  text->parse_field(std::string_view("a\tb|1"), slice_sink, string_sink);
  EXPECT_TRUE(slices.empty());
  EXPECT_EQ(built, (strings_t{ "a b" }));
}

// The file may be the user's: a capture whose type does not fit the parser
// of its step is left out with a warning, and loading goes on.
TEST(FieldParsers, MismatchingCaptureTypesAreLeftOut)
{
  specifiers_fixture_t fixture;
  ks::test::stderr_capture_t capture;
  auto& registry = fixture.load(R"plist({ parsers = { dates = {
    header = d;
    specifierRegexes = ( { regex = '(\d+)'; specifier = when; type = formattedDate; }, { regex = '(\w+)'; specifier = when; } );
  }; }; })plist");
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Mismatching capture types (1 != 0) for 'd.when'; the capture is left out.\n"));
  field_parser_t const* parser = registry.field_parser_for_string("d.when");
  ASSERT_NE(parser, nullptr);
  EXPECT_EQ(parser->capture_indices().size(), 1u);
}

TEST(FieldParsers, ImplicitStepsAreRecordedForShortForms)
{
  specifiers_fixture_t fixture;
  auto& registry = fixture.load(R"plist({ parsers = {
    list = { header = to; functions = ( { specifier = split; canBeImplicit = :true; parsers = ( parts ); } ); };
    parts = { functions = ( { specifier = name; type = quotedString; }, { specifier = address; } ); };
    hidden = {
      header = h;
      specifierRegex = '\A(\S+)';
      specifierCaptures = { 1 = { specifier = first; alwaysImplicit = :true; parsers = ( upper ); }; };
    };
    upper = { specifierRegex = '([A-Z]+)'; specifierCaptures = { 1 = { specifier = caps; }; }; };
  }; })plist");

  struct { field_path_t implicit; field_path_t full; } const cases[] = {
    { { "to", "name" }, { "to", "split", "name" } },
    { { "to", "address" }, { "to", "split", "address" } },
    { { "h" }, { "h", "first" } },
    { { "h", "caps" }, { "h", "first", "caps" } },
  };
  for(auto const& c : cases)
  {
    field_path_t expanded = c.implicit;
    registry.expand_implicit_field_path(expanded);
    EXPECT_EQ(expanded, c.full) << to_s(c.implicit);
    EXPECT_EQ(registry.compact_field_path(c.full), c.implicit) << to_s(c.full);
  }

  field_path_t unknown{ "to", "split" };
  registry.expand_implicit_field_path(unknown);
  EXPECT_EQ(unknown, (field_path_t{ "to", "split" }));

  auto const& known = registry.get_field_paths();
  EXPECT_EQ(known, (std::set<field_path_t>{ { "h" }, { "h", "caps" }, { "to", "address" }, { "to", "name" }, { "to", "split" } }));

  std::string const body = "\"Doe, Jane\" <jane@example.org>, bob@example.org";
  EXPECT_EQ(all_values(registry, "to.split.name", body), (strings_t{ "Doe, Jane" }));
  EXPECT_EQ(all_values(registry, "to.split.address", body), (strings_t{ "jane@example.org", "bob@example.org" }));
  EXPECT_EQ(registry.apply_field_string("h.first.caps", "abcDEF ghi"), "DEF");
}

TEST(FieldParsers, ConflictingExpansionsKeepTheLongerPath)
{
  specifiers_fixture_t fixture;
  ks::test::stderr_capture_t capture;
  auto& registry = fixture.load(R"plist({ parsers = {
    a = { header = x; functions = ( { specifier = split; canBeImplicit = :true; parsers = ( deep ); } ); };
    deep = { functions = ( { specifier = step; canBeImplicit = :true; parsers = ( leaf ); } ); };
    leaf = { functions = ( { specifier = name; } ); };
    b = { header = x; functions = ( { specifier = other; canBeImplicit = :true; parsers = ( leaf ); } ); };
  }; })plist");

  field_path_t path{ "x", "name" };
  registry.expand_implicit_field_path(path);
  EXPECT_EQ(path, (field_path_t{ "x", "split", "step", "name" }));
  EXPECT_EQ(capture.text(), "Warning: Expansion for 'x.name' already exists (x.split.step.name / x.other.name).\n");
}

TEST(FieldParsers, RegularExpressionFormatStringsExpandTheirVariables)
{
  specifiers_fixture_t fixture;
  auto reader = [](std::string const& name) -> std::optional<std::string> {
    if(name == "KsTagPattern")
      return std::string("[a-z]+");
    return std::nullopt;
  };
  auto& registry = fixture.load(R"plist({ parsers = {
    subject = {
      header = subject;
      specifierRegexFormatString = '\A(?:(${KsSubjectPrefixRegexp})\s*:\s*)?(.*)\z';
      specifierCaptures = { 1 = { specifier = prefix; }; 2 = { specifier = rest; }; };
    };
    custom = {
      header = custom;
      specifierRegexFormatString = '\A(?:${Marker})(.*)\$';
      variables = { Marker = 'X-'; KsSubaddressCharacterClass = '='; };
      specifierCaptures = { 1 = { specifier = rest; }; };
    };
    address = {
      header = address;
      specifierRegexFormatString = '\A([^@${KsSubaddressCharacterClass}]+)';
      specifierCaptures = { 1 = { specifier = base; }; };
    };
    tagged = {
      header = tagged;
      specifierRegexFormatString = '\[(${KsTagPattern})\]|<(${Undefined}x)>';
      specifierCaptures = { 1 = { specifier = tag; }; 2 = { specifier = tag; }; };
    };
  }; })plist", "", reader);

  EXPECT_EQ(registry.field_parser_for_string("subject.prefix")->pattern()->source(),
            std::string("\\A(?:(") + subject_prefix_regexp + ")\\s*:\\s*)?(.*)\\z");
  EXPECT_EQ(sizeof(subject_prefix_regexp), 230u);
  struct { char const* path; char const* body; strings_t expected; } const cases[] = {
    { "subject.prefix", "AW: Hallo", { "AW" } },
    { "subject.prefix", "Re[3]: Hello", { "Re[3]" } },
    { "subject.prefix", "\xD7\xAA\xD7\x92\xD7\x95\xD7\x91\xD7\x94: x", { "\xD7\xAA\xD7\x92\xD7\x95\xD7\x91\xD7\x94" } },
    { "subject.prefix", "Regarding: Hello", {} },
    { "subject.rest", "Fwd: Hello", { "Hello" } },
    { "custom.rest", "X-Value", { "Value" } },
    { "custom.rest", "Y-Value", {} },
    { "address.base", "john+tag@example.org", { "john" } },
    { "address.base", "jane-doe@example.org", { "jane" } },
    { "tagged.tag", "[abc] <x> [D]", { "abc", "x" } },
  };
  for(auto const& c : cases)
    EXPECT_EQ(all_values(registry, c.path, c.body), c.expected) << c.path << " of " << c.body;
}

TEST(FieldParsers, FunctionStepsAreListedByName)
{
  specifiers_fixture_t fixture;
  auto& registry = fixture.load(R"plist({ parsers = {
    source = {
      headers = ( "#source", "#old-source" );
      functions = ( { specifier = "#name"; }, { specifier = server; }, { specifier = "#md5"; type = quotedString; } );
    };
  }; })plist");

  auto const& parsers = registry.get_field_parsers_for_function("#name");
  ASSERT_EQ(parsers.size(), 2u);
  EXPECT_EQ(registry.get_field_paths_for_function("#name"), (std::vector<field_path_t>{ { "#source", "#name" }, { "#old-source", "#name" } }));
  EXPECT_EQ(parsers[0], registry.field_parser_for_string("#source.#name"));
  EXPECT_TRUE(registry.has_function("server"));
  EXPECT_FALSE(registry.has_function("#nospoof"));

  // Until the application attaches a function the step yields nothing; a
  // function answering the missing-value marker yields nothing either.
  std::string const url = "imap://joe@mail.example.org/INBOX";
  EXPECT_EQ(registry.apply_field_string("#source.#name", url), no_header_value);
  for(field_parser_t* parser : parsers)
    parser->set_value_function([](std::string const& value) { return value.find("imap:") == 0 ? std::string("Work") : std::string(no_header_value); });
  EXPECT_EQ(registry.apply_field_string("#source.#name", url), "Work");
  EXPECT_EQ(registry.apply_field_string("#old-source.#name", "file:///tmp/box"), no_header_value);
  EXPECT_EQ(registry.apply_field_string("#source.server", url), "joe@mail.example.org");
  EXPECT_EQ(registry.field_parser_for_string("#source.#md5")->quoted_captures(), (std::set<unsigned>{ 0 }));

  // A user's file may have replaced the parser that declared a function:
  // reported, and nothing to attach to.
  ks::test::stderr_capture_t capture;
  EXPECT_TRUE(registry.get_field_parsers_for_function("#nospoof").empty());
  EXPECT_TRUE(registry.get_field_paths_for_function("#md").empty());
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Function named \xE2\x80\x9C#nospoof\xE2\x80\x9D does not exist.\n"));
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Function named \xE2\x80\x9C#md\xE2\x80\x9D does not exist (looking for field_path).\n"));
}

TEST(FieldParsers, BuiltInFunctionsFollowTheStepName)
{
  specifiers_fixture_t fixture;
  auto& registry = fixture.load(R"plist({ parsers = {
    type = { header = content-type; specifierRegex = '(;.*)'; specifierCaptures = { 1 = { specifier = parameter; parsers = ( params ); }; }; };
    params = { functions = ( { specifier = split; parsers = ( values ); } ); };
    values = { functions = ( { specifier = charset; type = quotedString; }, { specifier = name; type = quotedString; }, { specifier = unknown; } ); };
    url = { header = u; functions = ( { specifier = protocol; }, { specifier = path; }, { specifier = mailbox; }, { specifier = mailto; } ); };
    host = { header = host; functions = ( { specifier = psl-top-level; }, { specifier = psl-second-level; }, { specifier = psl-third-level; } ); };
    dates = { header = d; functions = ( { specifier = time; }, { specifier = "#local"; } ); };
  }; })plist");

  std::string const type = "text/plain; charset=\"UTF-8\"; name=\"a b.txt\"";
  struct { char const* path; std::string body; strings_t expected; } const cases[] = {
    { "content-type.parameter.split", type, { "charset=\"UTF-8\"", "name=\"a b.txt\"" } },
    { "content-type.parameter.split.charset", type, { "UTF-8" } },
    { "content-type.parameter.split.name", type, { "a b.txt" } },
    { "content-type.parameter.split.unknown", type, {} },
    { "u.protocol", "imap://host/INBOX/Sub", { "imap" } },
    { "u.path", "imap://host/INBOX/Sub", { "INBOX/Sub" } },
    { "u.mailbox", "imap://host/INBOX/Sub", { "Sub" } },
    { "u.mailto", "mailto:list@example.org", { "list@example.org" } },
    { "u.mailto", "https://example.org", {} },
    { "host.psl-top-level", "www.example.co.uk", { "co.uk" } },
    { "host.psl-second-level", "www.example.co.uk", { "example" } },
    { "host.psl-third-level", "www.example.co.uk", { "www" } },
    { "d.time", "2024-05-01 14:30:00", { "14:30:00" } },
  };
  for(auto const& c : cases)
    EXPECT_EQ(all_values(registry, c.path, c.body), c.expected) << c.path << " of " << c.body;
}

TEST(FieldParsers, ProblemsInTheFileAreReportedAndLoadingGoesOn)
{
  specifiers_fixture_t fixture;
  ks::test::stderr_capture_t capture;
  auto& registry = fixture.load(R"plist({ parsers = {
    list = { header = to; functions = ( "split", { specifier = name; parsers = ( missing ); } ); };
    many = { header = m; specifierRegex = '(a)(b)'; specifierCaptures = {
      1 = { specifier = a; alwaysImplicit = :true; canBeImplicit = :true; };
      2 = { specifier = b; };
      x = { specifier = c; };
    }; };
  };
  shorthands = { "#people" = { specifiers = ( to, cc ); parsers = ( list, nosuch ); }; };
  })plist");

  EXPECT_EQ(capture.text(),
    "Warning: Specifier function is not defined with a dictionary:\n\"split\"\n"
    "Warning: Could not find the header parser named 'missing'\n"
    "Warning: 'alwaysImplicit' can only be used when a single capture is defined.\n"
    "Warning: Both 'alwaysImplicit' and 'canBeImplicit' defined.\n"
    "Warning: Capture 'x' of 'm' is not a group number with a dictionary.\n"
    "Warning: Specifier function is not defined with a dictionary:\n\"split\"\n"
    "Warning: Could not find the header parser named 'missing'\n"
    "Warning: Could not find the header parser named 'nosuch' for shorthand (#people)\n");
  EXPECT_NE(registry.field_parser_for_string("to.name"), nullptr);
  EXPECT_NE(registry.field_parser_for_string("#people.name"), nullptr);
  EXPECT_EQ(registry.apply_field_string("m.b", "ab"), "b");
}

TEST(FieldParsers, ParsersThatReferToThemselvesStop)
{
  specifiers_fixture_t fixture;
  ks::test::stderr_capture_t capture;
  auto& registry = fixture.load(R"plist({ parsers = {
    loop = { header = x; functions = ( { specifier = again; parsers = ( loop, other ); } ); };
    other = { functions = ( { specifier = more; parsers = ( loop ); } ); };
  }; })plist");

  EXPECT_NE(registry.field_parser_for_string("x.again.more"), nullptr);
  EXPECT_EQ(registry.field_parser_for_string("x.again.again"), nullptr);
  EXPECT_EQ(capture.text(),
    "Warning: The header parser named 'loop' refers to itself (at 'x.again').\n"
    "Warning: The header parser named 'loop' refers to itself (at 'x.again.more').\n");
}

TEST(FieldParsers, UserFileReplacesAndAddsParsersAndShorthands)
{
  specifiers_fixture_t fixture;
  auto& registry = fixture.load(R"plist({
    parsers = {
      a = { header = a; specifierRegex = '(\d+)'; specifierCaptures = { 1 = { specifier = number; }; }; };
      b = { header = b; specifierRegex = '(\w+)'; specifierCaptures = { 1 = { specifier = word; }; }; };
    };
    headers = ( kept );
    shorthands = { "#one" = { specifiers = ( a ); }; "#two" = { specifiers = ( b ); }; };
  })plist", R"plist({
    parsers = {
      b = { header = b; specifierRegex = '(\d+)'; specifierCaptures = { 1 = { specifier = digits; }; }; };
      c = { header = c; specifierRegex = '(.)'; specifierCaptures = { 1 = { specifier = letter; }; }; };
    };
    headers = ( ignored );
    shorthands = { "#two" = { specifiers = ( c ); }; "#three" = { formatString = '${a}-${b}'; }; };
  })plist");

  EXPECT_EQ(registry.apply_field_string("a.number", "x 42"), "42");
  EXPECT_EQ(registry.field_parser_for_string("b.word"), nullptr);
  EXPECT_EQ(registry.apply_field_string("b.digits", "x 42"), "42");
  EXPECT_EQ(registry.apply_field_string("c.letter", "xyz"), "x");
  EXPECT_EQ(registry.get_field_paths().count({ "kept" }), 1u);
  EXPECT_EQ(registry.get_field_paths().count({ "ignored" }), 0u);
  EXPECT_EQ(registry.get_field_paths_for_shorthand("#one"), (std::vector<field_path_t>{ { "a" } }));
  EXPECT_EQ(registry.get_field_paths_for_shorthand("#two"), (std::vector<field_path_t>{ { "c" } }));
  EXPECT_EQ(registry.shorthand_format_strings(), (std::map<std::string, std::string>{ { "#three", "${a}-${b}" } }));
  EXPECT_FALSE(registry.is_shorthand("#three"));
}

TEST(FieldParsers, UnreadableFiles)
{
  specifiers_fixture_t fixture;
  field_parsers_init missing;
  std::string const nowhere = fixture.folder() + "/nowhere.plist";
  EXPECT_DEATH(missing.init(nowhere, nowhere), HasSubstr("Unable to load or parse default specifiers plist (" + nowhere + ")\n"));

  std::string const broken = fixture.write("broken.plist", "{ parsers = { a = { header = a; }; ");
  field_parsers_init malformed;
  EXPECT_DEATH(malformed.init(broken, nowhere), HasSubstr("Error: Unable to parse '" + broken + "'; the file is left out\nFatal: Unable to load or parse default specifiers plist (" + broken + ")\n"));

  std::string const array = fixture.write("array.plist", "( a, b )");
  field_parsers_init not_a_dictionary;
  EXPECT_DEATH(not_a_dictionary.init(array, nowhere), HasSubstr("Unable to load or parse default specifiers plist (" + array + ")\n"));

  // A broken user file is reported and left out.
  std::string const shipped = fixture.write("shipped.plist", "{ parsers = { a = { header = a; specifierRegex = '(\\d+)'; specifierCaptures = { 1 = { specifier = n; }; }; }; }; }");
  field_parsers_init registry;
  ks::test::stderr_capture_t capture;
  registry.init(shipped, broken);
  EXPECT_EQ(capture.text(), "Error: Unable to parse '" + broken + "'; the file is left out\n");
  EXPECT_EQ(registry.apply_field_string("a.n", "a1"), "1");

  // A second init changes nothing.
  registry.init(nowhere, nowhere);
  EXPECT_TRUE(registry.initialised());
  EXPECT_EQ(registry.apply_field_string("a.n", "a1"), "1");
}

TEST(FieldParsers, RegularExpressionVariablesComeFromTheUserDefaults)
{
  vez::defaults::register_defaults({ { "KsSubaddressCharacterClass", "=" }, { "KsSubjectPrefixRegexp", "sv" } });
  specifiers_fixture_t fixture;
  auto& registry = fixture.load(R"plist({ parsers = {
    address = {
      header = address;
      specifierRegexFormatString = '\A([^@${KsSubaddressCharacterClass}]+)';
      specifierCaptures = { 1 = { specifier = base; }; };
    };
    subject = {
      header = subject;
      specifierRegexFormatString = '\A(?:(${KsSubjectPrefixRegexp}):\s*)?(.*)';
      specifierCaptures = { 1 = { specifier = prefix; }; };
    };
  }; })plist");
  vez::defaults::reset();

  EXPECT_EQ(registry.apply_field_string("address.base", "john=tag+x@example.org"), "john");
  EXPECT_EQ(registry.apply_field_string("subject.prefix", "sv: hej"), "sv");
  EXPECT_EQ(registry.apply_field_string("subject.prefix", "Re: hello"), no_header_value);
}
