// The header display formatter over a scripted values source: children and
// separators, values repeated per address with a limit, own values and their
// fallbacks, when elements are left out, the attributes attached to values,
// click searches and value lists, escaping, and descriptions written in the
// old-style text form.
#include <display/plist_formatter.h>

#include <VezMIME/field_path.h>
#include <VezMIME/values_data_source.h>

#include <foundation/distortion.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using text::attr2_string_t;

// Answers paths from a table (by their text form) and records what the
// formatter asked.
class source_t : public values_data_source_t {
public:
  using values_data_source_t::get_values_for_key;
  // The whole path text is the key, so "from" and "from.name" are separate entries. A path not in
  // the table gives an empty list, while an entry of { "" } gives one empty string. The tests use
  // both, as a missing header and an empty one. The options are ignored.
  std::vector<std::string> get_values_for_key(field_path_t const& path, plist::dictionary_t const*) const override
  {
    auto found = values.find(to_s(path));
    return found == values.end() ? std::vector<std::string>() : found->second;
  }
  // The colour is looked up under the same path text as the values and written into the caller's
  // dictionary before the values are returned. A path without a colour leaves the attributes
  // untouched.
  std::vector<std::string> get_values_and_attributes(field_path_t const& path, plist::dictionary_t const* options,
    plist::dictionary_t& attributes) const override
  {
    if(auto color = colors.find(to_s(path)); color != colors.end())
      attributes["foregroundColor"] = color->second;
    return get_values_for_key(path, options);
  }
  // A key matches unless a test lists it in failing_queries. The recursively flag is recorded as a
  // suffix of the key, so a single list of strings shows both arguments.
  bool matches_for_query_key(std::string const& key, bool recursively) const override
  {
    query_requests.push_back(key + (recursively ? " recursively" : ""));
    return !failing_queries.count(key);
  }
  bool is_expanded() const override { return expanded; }
  // The answer repeats the key, so the formatted text itself reveals which variable the formatter
  // chose. No entry in values is needed for it.
  std::string maximum_value_for_key(std::string const& key) const override
  {
    maximum_requests.push_back(key);
    return "max of " + key;
  }

  // Keyed by the text form of a path, such as "from.address". The vector holds one entry per
  // value, which is what a shared prefix repeats over.
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::string> colors;
  std::set<std::string> failing_queries;
  bool expanded = false;
  // Mutable because the overrides that append to these two lists are const. Requests stay in call
  // order and add up over the expansions made with the same source.
  mutable std::vector<std::string> query_requests;
  mutable std::vector<std::string> maximum_requests;
};

// Formats an old-style description and returns the plain text.
std::string plain(std::string const& description, source_t& source, bool printing = false)
{
  // The description is parsed anew on each call, so whatever carries over from one call to the
  // next, such as a lifted limit or the recorded requests, lives in the source.
  plist_formatter_t formatter(description);
  formatter.printing = printing;
  // Converting to std::string keeps the text and drops the attributes. Tests that look at
  // attributes keep the attr2_string_t instead.
  return formatter.internal_expand(source);
}

// Each test gets a new fixture object and so a new source: tables, limits and recorded requests do
// not reach the next test.
class PlistFormatter : public ::testing::Test {
protected:
  // Registered defaults are shared by the whole process. Resetting them here, even after a failed
  // assertion, keeps KsShowSubjectLine from staying on for later tests.
  ~PlistFormatter() override { vez::defaults::reset(); }

  source_t source;
};

TEST_F(PlistFormatter, ChildrenSeparatorsAndFirstMatch)
{
  // Three states are needed: subject has text, date is present but empty, and cc is absent. The
  // firstMatch case passes over cc and date alike, takes "first" and stops before "second".
  source.values = { { "subject", { "Hello" } }, { "from.name", { "Ann" } }, { "date", { "" } } };
  struct { char const* description; char const* text; } const cases[] = {
    // Empty children add no separator; an empty separator concatenates.
    { "{ children = ( { formatString = '${subject}'; }, { formatString = '${cc}'; }, { string = x; } ); separatorString = ' | '; }", "Hello | x" },
    { "{ children = ( { formatString = '${subject}'; }, { string = x; } ); }", "Hellox" },
    // The separator as an element of its own.
    { "{ children = ( { string = a; }, { string = b; } ); separator = { string = ' - '; prefixString = '['; suffixString = ']'; }; }", "a[ - ]b" },
    // Entries that are not dictionaries are skipped; a separator key of the wrong type is absent.
    { "{ children = ( text, { string = a; }, ( ), { string = b; } ); separatorString = ( x ); }", "ab" },
    { "{ type = firstMatch; children = ( { formatString = '${cc}'; }, { formatString = '${date}'; }, { string = first; }, { string = second; } ); }", "first" },
    { "{ children = ( { formatString = '${cc}'; } ); prefixString = '<'; placeholderString = none; suffixString = '>'; }", "<none>" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(plain(c.description, source), c.text) << c.description;
}

TEST_F(PlistFormatter, OwnValuesAndFallbacks)
{
  source.values = { { "subject", { "Hello" } }, { "from", { "Ann <ann@example.org>" } } };
  // A default inside the variable, ${cc:-none}, fills the value itself, whereas placeholderString
  // steps in once the own value has come out empty. ifExists tests another header than the one
  // shown: cc is missing and hides the subject, from is present and lets it through.
  struct { char const* description; char const* text; } const cases[] = {
    { "{ formatString = '${from.name} <${from.address}>'; prefixString = 'From: '; suffixString = '.'; }", "From: Ann <ann@example.org>." },
    // A value that is missing leaves the element empty, and so its prefix and suffix.
    { "{ formatString = '${cc}'; prefixString = 'Cc: '; suffixString = '.'; }", "" },
    { "{ formatString = '${cc}'; prefixString = 'Cc: '; placeholderString = nobody; suffix = { string = '!'; }; }", "Cc: nobody!" },
    { "{ formatString = '${cc:-none}'; }", "none" },
    // A prefix element is expanded after the prefix text.
    { "{ string = x; prefixString = a; prefix = { formatString = '${subject}'; }; }", "aHellox" },
    // Without glyph symbols switched on, the old literal is shown.
    { "{ string = '\u2709'; oldString = 'Mail'; }", "Mail" },
    { "{ string = '\u2709'; }", "\u2709" },
    // A value of the wrong type counts as absent.
    { "{ string = ( x ); placeholderString = missing; }", "missing" },
    { "{ formatString = '${subject}'; ifExists = cc; }", "" },
    { "{ formatString = '${subject}'; ifExists = from; }", "Hello" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(plain(c.description, source), c.text) << c.description;
}

TEST_F(PlistFormatter, ElementsLeftOut)
{
  source.values = { { "subject", { "Hello" } } };
  source.failing_queries = { "unread" };
  // The same description is expanded twice, and just the printing flag differs. This shows that
  // the key has no effect on screen.
  char const* const skipped = "{ formatString = '${subject}'; skipWhenPrinting = 1; }";
  EXPECT_EQ(plain(skipped, source), "Hello");
  EXPECT_EQ(plain(skipped, source, true), "");

  // A default that was never registered counts as off, so the element is empty until the variable
  // is registered as true.
  char const* const switched = "{ formatString = '${subject}'; defaultsVariableEnabled = KsShowSubjectLine; }";
  EXPECT_EQ(plain(switched, source), "");
  vez::defaults::register_defaults({ { "KsShowSubjectLine", true } });
  EXPECT_EQ(plain(switched, source), "Hello");

  // The source starts collapsed. Setting expanded changes the answer for the same description, so
  // the state is read from the source at expansion.
  char const* const collapsed = "{ formatString = '${subject}'; onlyIfCollapsed = 1; }";
  EXPECT_EQ(plain(collapsed, source), "Hello");
  source.expanded = true;
  EXPECT_EQ(plain(collapsed, source), "");

  // A failed query empties the own value only: the placeholder still applies.
  EXPECT_EQ(plain("{ formatString = '${subject}'; matchQuery = unread; recursively = 1; placeholderString = '-'; }", source), "-");
  // "flagged" is not among the failing queries, so it matches and the subject is shown.
  EXPECT_EQ(plain("{ formatString = '${subject}'; matchQuery = flagged; }", source), "Hello");
  // Two entries in all: the earlier expansions had no matchQuery and asked nothing, and these two
  // asked once each. The suffix appears just where the description set recursively.
  EXPECT_EQ(source.query_requests, (std::vector<std::string>{ "unread recursively", "flagged" }));
}

TEST_F(PlistFormatter, MaximumValueOfTheOneVariableOrTheArrivalDate)
{
  // A format that is exactly one variable asks for the maximum of that variable. Literal text
  // beside it, as in 'on ${#date-sent}', or a second variable makes the formatter ask for
  // #date-received instead, and the literal "on " does not appear in the result.
  EXPECT_EQ(plain("{ formatString = '${#date-sent}'; maximumValue = 1; }", source), "max of #date-sent");
  EXPECT_EQ(plain("{ formatString = 'on ${#date-sent}'; maximumValue = 1; }", source), "max of #date-received");
  EXPECT_EQ(plain("{ formatString = '${a}${b}'; maximumValue = 1; }", source), "max of #date-received");
  EXPECT_EQ(source.maximum_requests, (std::vector<std::string>{ "#date-sent", "#date-received", "#date-received" }));
}

char const* const to_list =
  "{ sharedPrefix = 'to.split'; separatorString = ', '; limitString = '%llu more'; "
  "  children = ( { formatString = '${to.split.name:-${to.split.address}}'; isAddress = 1; } ); }";

TEST_F(PlistFormatter, SharedPrefixWithLimit)
{
  source.values = { { "to.split", { "Ann <a@x.org>", "b@x.org", "Carl <c@x.org>", "Dora <d@x.org>", "e@x.org" } } };
  source.header_limit = 3;
  plist_formatter_t formatter(to_list);
  attr2_string_t const limited = formatter.internal_expand(source);
  EXPECT_EQ(static_cast<std::string const&>(limited), "Ann, b@x.org, Carl2 more");
  // The limit text carries a click naming the header, the same string that
  // disable_limit_for_header takes below.
  EXPECT_EQ(limited.dictionary_for_key("singleClick"), plist::any_t(plist::dictionary_t{ { "limitHeader", "to.split" } }));
  // The address items of the shown values are those of each value.
  std::vector<plist::any_t> addresses;
  for(text::attr_t const& attribute : limited.attributes())
  {
    if(attribute.key == "address")
      addresses.push_back(attribute.value);
  }
  EXPECT_EQ(addresses, (std::vector<plist::any_t>{
    plist::dictionary_t{ { "name", "Ann" }, { "emailAddress", "a@x.org" } },
    plist::dictionary_t{ { "emailAddress", "b@x.org" } },
    plist::dictionary_t{ { "name", "Carl" }, { "emailAddress", "c@x.org" } },
  }));

  // The limit is lifted in the source and not in the formatter, so the new formatter that plain()
  // builds shows all five.
  source.disable_limit_for_header("to.split");
  EXPECT_EQ(plain(to_list, source), "Ann, b@x.org, Carl, Dora, e@x.org");

  // Without a limit text every value is shown, whatever the source's limit.
  source_t other;
  // A second source is needed because the fixture's one no longer limits to.split. Copying just
  // the table leaves the limit of 1 in force, which the description without limitString must
  // ignore.
  other.values = source.values;
  other.header_limit = 1;
  EXPECT_EQ(plain("{ sharedPrefix = 'to.split'; separatorString = '; '; children = ( { formatString = '${to.split.address}'; } ); }", other),
    "a@x.org; b@x.org; c@x.org; d@x.org; e@x.org");
}

TEST(PlistFormatterLimit, OnlyTheNumberConversionIsInterpreted)
{
  // The format comes from a layout description, so it cannot go to printf as it stands: %s and %n
  // would read arguments that were never passed. They stay as text here. One number conversion is
  // replaced, with its flags and width kept ("%03d" gives "007"), a second one stays literal, and
  // "%%" becomes "%".
  struct { char const* format; char const* text; } const cases[] = {
    { "%llu more", "7 more" },
    { "+%lu", "+7" },
    { "%u%%", "7%" },
    { "(%03d)", "(007)" },
    { "%s and %n", "%s and %n" },
    { "%llu and %llu", "7 and %llu" },
    { "%", "%" },
    { "no number", "no number" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(format_limit_string(c.format, 7), c.text) << c.format;
}

using click_t = std::pair<std::string, plist::any_t>;

TEST_F(PlistFormatter, ClickSearches)
{
  // The subject ends in a full stop that belongs to the sentence; the address expected in
  // clicks[1] ends at "b=1". The empty list-id makes setFormatting expand to nothing, so clicks[0]
  // gains no key for it.
  source.values = { { "from.name", { "Ann O'Neil" } }, { "from.address", { "ann@example.org" } },
    { "subject", { "See https://example.org/a?b=1." } }, { "list-id", { "" } } };
  plist_formatter_t formatter(
    "{ children = ("
    "  { formatString = '${from.name}'; singleClick = { type = person; operator = or; extra = 1;"
    "      titleFormatting = { formatString = 'Mail from ${from.name}'; };"
    "      queryFormatting = { formatString = 'from.address =[c] \\'${from.address}\\''; escapeSingleQuotes = 1; };"
    "      setFormatting = { formatString = '${list-id}'; }; }; },"
    "  { formatString = '${subject}'; singleClick = { titleFormatting = { string = t; }; queryFormatting = { string = q; }; }; },"
    "  { formatString = '${from.address}'; doubleClick = { titleFormatting = { string = t; }; queryFormatting = { formatString = '${cc}'; }; }; },"
    "  { formatString = '${from.address}'; doubleClick = { selector = 'openAddress:'; }; }"
    "); separatorString = '|'; }");
  attr2_string_t const result = formatter.internal_expand(source);
  std::vector<std::pair<std::string, plist::any_t>> clicks;
  for(text::attr_t const& attribute : result.attributes())
  {
    if(attribute.key == "singleClick" || attribute.key == "doubleClick")
      clicks.emplace_back(attribute.key, attribute.value);
  }
  // Four children but three clicks, because the third one's query is ${cc}, which is empty. This
  // is an ASSERT since the lines below index the vector.
  ASSERT_EQ(clicks.size(), 3u) << text::to_s(result);
  // Keys the formatter does not expand, such as type and extra, are carried over, and the
  // formatting dictionaries stay beside the title and filter made from them. The operator comes
  // out as "and" although the description says "or".
  EXPECT_EQ(clicks[0], click_t("singleClick", plist::dictionary_t{
    { "type", "person" }, { "operator", "and" }, { "extra", "1" },
    { "title", "Mail from Ann O'Neil" }, { "filter", "from.address =[c] 'ann@example.org'" },
    { "titleFormatting", plist::dictionary_t{ { "formatString", "Mail from ${from.name}" } } },
    { "queryFormatting", plist::dictionary_t{ { "formatString", "from.address =[c] '${from.address}'" }, { "escapeSingleQuotes", "1" } } },
    { "setFormatting", plist::dictionary_t{ { "formatString", "${list-id}" } } } }));
  // A value holding a web address opens it instead of searching.
  EXPECT_EQ(clicks[1], click_t("singleClick", plist::dictionary_t{ { "URL", "https://example.org/a?b=1" } }));
  // An empty query gives no search; a selector passes unchanged.
  EXPECT_EQ(clicks[2], click_t("doubleClick", plist::dictionary_t{ { "selector", "openAddress:" } }));
}

// A click opens only addresses that a body would link: a value naming a
// script or file address searches as any other value does.
TEST_F(PlistFormatter, ClicksOpenOnlyWebAndMailAddresses)
{
  struct case_t {
    std::string subject;
    // Holds what differs between the cases. The formatting dictionaries that a search also carries
    // are added in the loop.
    plist::dictionary_t click;
  } const cases[] = {
    { "Run javascript://%0Aalert(1)", { { "title", "t" }, { "filter", "q" }, { "operator", "and" } } },
    { "See file:///etc/passwd", { { "title", "t" }, { "filter", "q" }, { "operator", "and" } } },
    { "javascript://x or https://a.example/", { { "URL", "https://a.example/" } } },
  };
  // One formatter serves all cases, so an expansion must not leave anything behind from the
  // previous subject.
  plist_formatter_t formatter("{ formatString = '${subject}'; singleClick = { titleFormatting = { string = t; }; queryFormatting = { string = q; }; }; }");
  for(auto const& c : cases)
  {
    source.values = { { "subject", { c.subject } } };
    attr2_string_t const result = formatter.internal_expand(source);
    // Stays a default value when no click was attached, so a missing attribute shows up as a
    // failed comparison.
    plist::any_t click;
    for(text::attr_t const& attribute : result.attributes())
    {
      if(attribute.key == "singleClick")
        click = attribute.value;
    }
    plist::dictionary_t expected = c.click;
    // A click that opens an address holds the URL alone, while a search keeps both formatting
    // dictionaries. In the third case the javascript address is passed over and the https one
    // after it is found.
    if(!expected.contains("URL"))
    {
      expected["titleFormatting"] = plist::dictionary_t{ { "string", "t" } };
      expected["queryFormatting"] = plist::dictionary_t{ { "string", "q" } };
    }
    EXPECT_EQ(click, plist::any_t(expected)) << c.subject << ": " << plist::to_s(click);
  }
}

TEST_F(PlistFormatter, SearchWithoutFormattingsWarns)
{
  source.values = { { "subject", { "Hello" } } };
  // Set up before the formatter is built, so a warning is caught whether it comes from parsing or
  // from expanding.
  ks::test::stderr_capture_t const capture;
  plist_formatter_t formatter("{ formatString = '${subject}'; singleClick = { titleFormatting = { string = t; }; }; }");
  attr2_string_t const result = formatter.internal_expand(source);
  // to_s would list attribute names in braces after the text. Plain "Hello" therefore shows that
  // the incomplete search attached no click, while the value is still displayed.
  EXPECT_EQ(text::to_s(result), "Hello");
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Missing titleFormatting or queryFormatting for searchDictionary: {"));
}

TEST_F(PlistFormatter, QueryHoldsRealValuesInScreenshotMode)
{
  source.values = { { "from.address", { "ann@example.org" } } };
  plist_formatter_t formatter("{ string = x; singleClick = { titleFormatting = { string = t; }; queryFormatting = { formatString = '${from.address}'; }; }; }");
  // The switch is global. A filler for "word" is drawn before the expansion and again after it:
  // had the formatter reset the distortion to get at the real values, the two could differ.
  distortion_singleton.set_enabled(true);
  std::string const before = distortion_singleton.distort("word");
  attr2_string_t const result = formatter.internal_expand(source);
  bool const still_on = distortion_singleton.enabled();
  std::string const after = distortion_singleton.distort("word");
  // Switched off before the first assertion, because a failing ASSERT leaves the test at once and
  // the mode would stay on for later tests. The results are kept in locals for that reason.
  distortion_singleton.set_enabled(false);
  EXPECT_TRUE(still_on);
  EXPECT_EQ(before, after) << "the fillers chosen so far are kept";
  plist::dictionary_t click;
  ASSERT_TRUE(plist::convert_to(result.dictionary_for_key("singleClick").value_or(false), click));
  EXPECT_EQ(click["filter"], plist::any_t("ann@example.org"));
}

TEST_F(PlistFormatter, ToolTipsValueListsAndStyles)
{
  source.values = { { "subject", { "Hello" } }, { "from.address", { "ann@example.org" } } };
  // The bare word "text" in copyValues is skipped because it is no dictionary. The entry titled
  // Empty is kept with an empty value, unlike an empty element, which disappears from the text.
  plist_formatter_t formatter(
    "{ formatString = '${subject}'; toolTip = { formatString = 'Sent by ${from.address}'; };"
    "  copyValues = ( { title = Subject; valueFormatting = { formatString = '${subject}'; }; }, text, { title = Empty; valueFormatting = { formatString = '${cc}'; }; } );"
    "  relatedSearches = ( { title = Sender; } );"
    "  fontStyle = bold; color = red; selectedColor = white; prefixString = '>'; }");
  attr2_string_t const result = formatter.internal_expand(source);
  // The names run from the innermost wrapper to the outermost, so toolTip, attached first, comes
  // last. The prefix stays outside all of them, which is why the HTML below starts with ">".
  EXPECT_EQ(text::to_s(result), ">Hello{selectedColor,color,fontStyle,relatedSearches,copyValues,toolTip}");
  EXPECT_EQ(result.dictionary_for_key("toolTip"), plist::any_t("Sent by ann@example.org"));
  EXPECT_EQ(result.dictionary_for_key("copyValues"), plist::any_t(plist::array_t{
    plist::dictionary_t{ { "title", "Subject" }, { "value", "Hello" }, { "valueFormatting", plist::dictionary_t{ { "formatString", "${subject}" } } } },
    plist::dictionary_t{ { "title", "Empty" }, { "value", "" }, { "valueFormatting", plist::dictionary_t{ { "formatString", "${cc}" } } } } }));
  EXPECT_EQ(result.dictionary_for_key("relatedSearches"), plist::any_t(plist::array_t{ plist::dictionary_t{ { "title", "Sender" } } }));
  // The attribute attached first is the outermost wrapper.
  EXPECT_THAT(formatter.expand_html(source), ::testing::StartsWith("><span title=\"Sent by ann@example.org\"><span class=\"copyValues\" data=\""));
  EXPECT_THAT(formatter.expand_html(source), HasSubstr("<strong><span class=\"color\" data=\"InJlZCI=\"><span class=\"selectedColor\" data=\"IndoaXRlIg==\">Hello</span></span></strong>"));
}

TEST_F(PlistFormatter, EscapedValuesInHtmlAndRawValuesInAttributes)
{
  source.values = { { "subject", { "<script>alert(1)</script> & 'x'" } } };
  plist_formatter_t formatter(
    "{ formatString = '${subject}'; escapeHTML = 1; prefixString = ': '; toolTip = { formatString = '${subject}'; escapeHTML = 1; };"
    "  singleClick = { titleFormatting = { formatString = '${subject}'; escapeHTML = 1; };"
    "    queryFormatting = { formatString = 'subject = \\'${subject}\\''; escapeHTML = 1; escapeSingleQuotes = 1; }; }; }");
  attr2_string_t const result = formatter.internal_expand(source);
  // escapeHTML replaces the angle brackets and the ampersand but leaves single quotes alone, as
  // the text stands between tags and not inside an attribute.
  EXPECT_EQ(static_cast<std::string const&>(result), ": &lt;script&gt;alert(1)&lt;/script&gt; &amp; 'x'");
  // Attribute values are written by the renderer in their own encoding, so
  // they hold the value itself.
  EXPECT_EQ(result.dictionary_for_key("toolTip"), plist::any_t("<script>alert(1)</script> & 'x'"));
  plist::dictionary_t click;
  ASSERT_TRUE(plist::convert_to(result.dictionary_for_key("singleClick").value_or(false), click));
  // escapeSingleQuotes doubles the quotes of the value: 'x' becomes ''x'', and the quote that
  // closes the query string makes three at the end.
  EXPECT_EQ(click["filter"], plist::any_t("subject = '<script>alert(1)</script> & ''x'''"));
  EXPECT_EQ(click["title"], plist::any_t("<script>alert(1)</script> & 'x'"));

  std::string const html = formatter.expand_html(source);
  EXPECT_THAT(html, Not(HasSubstr("<script>")));
  // The renderer escapes once, single quotes included. Had the tool tip been escaped already, its
  // "&lt;" would appear here as "&amp;lt;".
  EXPECT_THAT(html, HasSubstr("title=\"&lt;script&gt;alert(1)&lt;/script&gt; &amp; &apos;x&apos;\""));

  // Without escapeHTML the value enters as it is: layouts for HTML set it.
  EXPECT_EQ(plain("{ formatString = '${subject}'; }", source), "<script>alert(1)</script> & 'x'");
}

TEST_F(PlistFormatter, ColourOnlyFromTheSourcesAttributes)
{
  // x-color is an ordinary header whose text happens to be a colour name. It must come out as the
  // word "red" and style nothing, while the entry in colors, passed as foregroundColor, becomes
  // the style of the subject.
  source.values = { { "subject", { "Hello" } }, { "x-color", { "red" } } };
  source.colors = { { "subject", "#7f7f7f" } };
  plist_formatter_t formatter("{ children = ( { formatString = '${subject}'; escapeHTML = 1; }, { formatString = '${x-color}'; escapeHTML = 1; } ); separatorString = ' '; }");
  EXPECT_EQ(formatter.expand_html(source), "<span style=\"color: #7f7f7f\">Hello</span> red");
}

TEST_F(PlistFormatter, OldStyleTextWithSingleQuotesAndBackslashEscapes)
{
  source.values = { { "from.name", { "Ann" } }, { "subject", { "Hi" } } };
  std::string const description =
    "// a layout\n"
    "{\n"
    "\tchildren = (\n"
    "\t\t{ formatString = '${from.name}\\'s note'; prefixString = 'It\\'s from: '; },\n"
    "\t\t{ formatString = '${subject}'; prefixString = 'Sub\\\\ject: '; },\n"
    "\t\t{ string = \"tab\\there\"; },\n"
    "\t);\n"
    "\tseparatorString = '\\n';\n"
    "}\n";
  EXPECT_EQ(plain(description, source), "It's from: Ann's note\\nSub\\ject: Hi\\ntab\there");
}

TEST_F(PlistFormatter, DescriptionThatIsNoDictionary)
{
  for(char const* text : { "", "( a, b )", "{ unterminated" })
  {
    // Braces are needed: with parentheses, formatter(std::string(text)) would declare a function
    // taking a string named text.
    plist_formatter_t formatter{ std::string(text) };
    // An unusable description does not throw. Both ways of expanding return the same fixed text,
    // for an empty string, for an array and for a dictionary that is never closed.
    EXPECT_EQ(static_cast<std::string const&>(formatter.internal_expand(source)), "<failed to create formatter>") << text;
    EXPECT_EQ(formatter.expand_html(source), "<failed to create formatter>");
  }
  // A dictionary can be passed directly, without going through the text form.
  plist_formatter_t from_dictionary(plist::dictionary_t{ { "string", "x" } });
  EXPECT_EQ(from_dictionary.expand(source).text, "x");
}

} // namespace
