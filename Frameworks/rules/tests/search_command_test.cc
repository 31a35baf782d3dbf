/*
 * Checks how the shipped search command turns typed text into a query filter. The last bundle
 * folder is indexed before each test; the text goes into the shared command environment, the
 * command runs with no messages, and its answer is a list of actions. The filter in that answer is
 * either parsed back into comparisons or run against messages added to the database. Parsing it
 * back means that the tests depend on what the filter says and not on how the command quotes it.
 */
#include "rules_fixture.h"

#include <rules/command_on_messages.h>

#include <bundles/index.h>
#include <bundles/index_builder.h>
#include <bundles/locations.h>
#include <foundation/plist_cache.h>
#include <query/query_parser.h>
#include <query/query_text.h>
#include <store/database.h>

#include <VezMIME/body_part.h>

#include <variant>

namespace {

using ks::test::rules_test_t;
using ks::test::inbox;

char const* const search_command = "C5A1F699-D14A-4236-9E1F-2C9CF235EF8F";

class search_command_test_t : public rules_test_t {
protected:
  void SetUp() override
  {
    rules_test_t::SetUp();
    plist::cache_t cache(bundles::prune_dictionary);
    auto const [items, menus] = bundles::create_bundle_index({ bundles::bundle_folders().back() }, cache);
    bundles::set_index(items, menus);
  }

  // The shipped command run as the search field runs it: the text in the
  // environment, no messages.
  plist::dictionary_t search_for(std::string const& text)
  {
    bundles::item_ptr const item = bundles::lookup(vez::uuid_t(search_command));
    // A function that returns a value cannot use ASSERT, so the failure is recorded and an empty
    // answer returned.
    EXPECT_NE(item, nullptr);
    if(!item)
      return { };
    // These variables are shared by the commands that run after this, so the text is set right
    // before the run and removed right after it. clear() drops the other variables as well.
    command::command_environment()["KS_SEARCH_TEXT"] = text;
    plist::dictionary_t const result = command::run(controller.get(), item, id_set_t{});
    command::command_environment().clear();
    plist::array_t const* const actions = plist::get_array(result, "actions");
    // Anything but exactly one action gives an empty dictionary. The caller then reads empty
    // strings from it, and its comparisons fail.
    if(!actions || actions->size() != 1)
      return { };
    auto const* const action = std::get_if<plist::dictionary_t>(&actions->front());
    return action ? *action : plist::dictionary_t();
  }
};

std::string answer_text(plist::dictionary_t const& action, std::string const& key)
{
  // Stays empty when the key is missing, so a missing value and an empty one look the same to the
  // caller.
  std::string value;
  plist::get_key_path(action, key, value);
  return value;
}

// One comparison of the filter: its field, operator, options and literal.
struct search_term_t {
  std::string field;
  std::string op;
  std::string options;
  std::string value;
  bool operator==(search_term_t const&) const = default;
};

// The filter's alternatives when each is a single comparison (the shapes
// the command may answer with); nothing for any other structure.
std::optional<std::vector<search_term_t>> search_alternatives(std::string const& filter)
{
  query_parser::parsed_query_t parsed;
  query_parser::parse_error_t error;
  // A filter that does not parse is reported here with the parser's message. Other unexpected
  // shapes just give nothing, and the caller asserts on that.
  if(!query_parser::parse(filter, parsed, error))
  {
    ADD_FAILURE() << "does not read: " << filter << " " << error.describe();
    return std::nullopt;
  }
  auto const* const parsed_filter = std::get_if<query_parser::parsed_filter_t>(&parsed);
  if(!parsed_filter)
    return std::nullopt;
  std::vector<search_term_t> terms;
  for(auto const& xor_list : parsed_filter->alternatives)
  {
    // Both inner lists must have exactly one entry. If a quote in the typed text ended the literal
    // early and a further condition were joined on, one of the lists would be longer or the number
    // of alternatives would differ.
    if(xor_list.size() != 1 || xor_list.front().size() != 1)
      return std::nullopt;
    // A nested or negated group is not a comparison term and is turned down here, as is a field
    // with more than one path component.
    auto const* const term = std::get_if<query_parser::parsed_comparison_term_t>(&xor_list.front().front());
    if(!term || term->field_path.size() != 1)
      return std::nullopt;
    terms.push_back({ term->field_path.front(), term->op, term->options, term->value });
  }
  return terms;
}

// Whatever the typed text holds, the answer is one search whose filter has
// the command's fixed structure, with the text (after its field prefix)
// byte for byte as the one literal, and whose title is the text.
TEST_F(search_command_test_t, HostileTextsStayOneLiteral)
{
  // The fields searched when the text has no known prefix, in the order in which the filter has to
  // name them.
  std::vector<std::string> const any{ "subject", "from", "#recipient" };
  struct case_t {
    std::string typed;
    std::vector<std::string> fields;
    std::string literal;
  };
  std::vector<case_t> const cases{
    { "plans", any, "plans" },
    { "it's", any, "it's" },
    { "''", any, "''" },
    { "x' or subject ~ 'y", any, "x' or subject ~ 'y" },
    { "') or $Msgs.filter(from ~ '", any, "') or $Msgs.filter(from ~ '" },
    { "back\\slash \\' \\\\", any, "back\\slash \\' \\\\" },
    { "\"double\" \"", any, "\"double\" \"" },
    { "(((", any, "(((" },
    { "$(rm -rf ~) `id` $HOME ${PATH}", any, "$(rm -rf ~) `id` $HOME ${PATH}" },
    { "line one\nline two\n\n", any, "line one\nline two\n\n" },
    { "; filter = 'from ~ x'; } ); }", any, "; filter = 'from ~ x'; } ); }" },
    { "/* comment */ // line", any, "/* comment */ // line" },
    { "tab\tand %s %n %%", any, "tab\tand %s %n %%" },
    { "Grüße ✉", any, "Grüße ✉" },
    { "-n", any, "-n" },
    { "from:bob's \"x\")", { "from" }, "bob's \"x\")" },
    { "to:a@b.c' or '", { "#recipient" }, "a@b.c' or '" },
    { "subject:(quoted)\n", { "subject" }, "(quoted)\n" },
    { "body:'", { "#unquoted", "#quoted" }, "'" },
    { "From:capital", any, "From:capital" },
  };
  for(case_t const& test : cases)
  {
    SCOPED_TRACE(test.typed);
    plist::dictionary_t const action = search_for(test.typed);
    EXPECT_EQ(answer_text(action, "type"), "search");
    // The title keeps the prefix, unlike the literal.
    EXPECT_EQ(answer_text(action, "title"), test.typed);
    std::string const filter = answer_text(action, "filter");
    std::optional<std::vector<search_term_t>> const terms = search_alternatives(filter);
    ASSERT_TRUE(terms) << filter;
    std::vector<search_term_t> expected;
    // The body fields "#unquoted" and "#quoted" carry the option "a"; the header fields and
    // "#recipient" carry none.
    for(std::string const& field : test.fields)
      expected.push_back({ field, "~", field.starts_with("#") && field != "#recipient" ? "a" : "", test.literal });
    EXPECT_EQ(*terms, expected) << filter;
    // And the store's query manager takes it.
    query_parser::parse_error_t error;
    // The check above proves the syntax alone; this one proves that the store can build a query
    // from it.
    EXPECT_NE(query::query_for_text(controller->database->query_manager, filter, error), nullptr) << filter;
  }
}

// A word the person can read in a message's text finds that message with
// "body:", whatever form its text came in: a plain message, the plain half
// of an alternative, the text beside an attachment, a forwarded message;
// a message without the word is not found.
TEST_F(search_command_test_t, BodySearchesFindTheTextOfEveryPart)
{
  // Builds a raw message and adds it to the inbox. The headers passed in must end with a line
  // break, since the one added after them makes the empty line that starts the body. The name also
  // goes into the Message-ID, so it has to differ for each message.
  auto const add = [&](std::string const& name, std::string const& headers, std::string const& body) {
    std::string const text = "From: Anna <anna@example.com>\nTo: bernd@example.org\nSubject: " + name
      + "\nMessage-ID: <" + name + "@example.com>\nMIME-Version: 1.0\n" + headers + "\n" + body;
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> const message = copy_body_part(bytes);
    message->set_header("#source", inbox);
    return controller->database->add_message(message, database::add_none);
  };
  // The word stands in another place each time: in plain and in quoted lines, in both halves of an
  // alternative, beside an attachment, and in the last only within the inner message. Each has
  // "the budget" as a phrase too, in either case, so all three searches must find them all.
  std::vector<int32_t> const with_word{
    add("plain", "Content-Type: text/plain\n", "The budget is attached.\n\n> Which BUDGET?\n"),
    add("alternative", "Content-Type: multipart/alternative; boundary=alt\n",
      "--alt\nContent-Type: text/plain\n\nThe budget, in plain text.\n--alt\nContent-Type: text/html\n\n"
      "<p>The budget, in HTML.</p>\n--alt--\n"),
    add("mixed", "Content-Type: multipart/mixed; boundary=mix\n",
      "--mix\nContent-Type: text/plain\n\nSee the budget attached.\n--mix\nContent-Type: application/pdf\n"
      "Content-Disposition: attachment; filename=b.pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n--mix--\n"),
    add("forwarded", "Content-Type: multipart/mixed; boundary=fwd\n",
      "--fwd\nContent-Type: text/plain\n\nForwarded below.\n--fwd\nContent-Type: message/rfc822\n\n"
      "From: Carl <carl@example.net>\nSubject: Inner\n\nInner: the budget is overdue.\n--fwd--\n"),
  };
  // Has the same structure as the second message, so the missing word is the one reason for it not
  // to be found.
  int32_t const without = add("unrelated", "Content-Type: multipart/alternative; boundary=alt\n",
    "--alt\nContent-Type: text/plain\n\nLunch?\n--alt\nContent-Type: text/html\n\n<p>Lunch?</p>\n--alt--\n");
  for(char const* typed : { "body:budget", "body:BUDGET", "body:the budget" })
  {
    SCOPED_TRACE(typed);
    std::string const filter = answer_text(search_for(typed), "filter");
    query_parser::parse_error_t error;
    query::query_t* const query = query::query_for_text(controller->database->query_manager, filter, error);
    ASSERT_NE(query, nullptr) << filter;
    for(int32_t const id : with_word)
      EXPECT_TRUE(query->current_set().contains(id)) << "message " << id << " for " << filter;
    EXPECT_FALSE(query->current_set().contains(without)) << filter;
  }
}

// Nothing to search for answers no action at all.
TEST_F(search_command_test_t, EmptyTextsAnswerNoSearch)
{
  // search_for() would hide the difference that matters here, as it returns an empty dictionary
  // both for an empty list and for no list. So the command is run directly, and the list must
  // exist and be empty.
  bundles::item_ptr const item = bundles::lookup(vez::uuid_t(search_command));
  ASSERT_NE(item, nullptr);
  // A prefix with nothing after it counts as empty, just like no text.
  for(char const* typed : { "", "from:", "body:" })
  {
    command::command_environment()["KS_SEARCH_TEXT"] = typed;
    plist::dictionary_t const result = command::run(controller.get(), item, id_set_t{});
    command::command_environment().clear();
    plist::array_t const* const actions = plist::get_array(result, "actions");
    ASSERT_NE(actions, nullptr) << typed;
    EXPECT_TRUE(actions->empty()) << typed;
  }
}

} // namespace
