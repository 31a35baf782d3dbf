// The query texts built over sets of values: exact form, and that a value
// holding quotes selects exactly the messages whose field has that value.
#include <accounts/query_builders.h>

#include <query/query.h>
#include <query/query_manager.h>
#include <store/database.h>

#include <VezMIME/body_part.h>
#include <test_support/store_home.h>

#include <gtest/gtest.h>

namespace ks::test {
namespace {

TEST(query_builders, texts_join_the_values_in_set_order)
{
  struct case_t {
    std::string text;
    std::string expected;
  };
  case_t const cases[] = {
    { generate_query_for_values("$Msgs", "#source.server", { }), "$Msgs.filter()" },
    { generate_query_for_values("$Msgs.filter(#source.protocol =[c] 'imap')", "#source.server", { "b.example", "a.example" }),
      "$Msgs.filter(#source.protocol =[c] 'imap').filter(#source.server =[c] 'a.example' or #source.server =[c] 'b.example')" },
    { generate_query_for_mailboxes({ }), "$EmptySet" },
    { generate_query_for_mailboxes({ "imap://a@h/B", "imap://a@h/A" }),
      "$NonExpunge.filter(#source =[c] 'imap://a@h/A' or #source =[c] 'imap://a@h/B')" },
    { generate_query_for_mailboxes({ "imap://a@h/Bob's' or 1" }), "$NonExpunge.filter(#source =[c] 'imap://a@h/Bob''s'' or 1')" },
  };
  for(case_t const& c : cases)
    EXPECT_EQ(c.text, c.expected);
}

class query_builders_store_t : public testing::Test, protected store_home_t {
protected:
  query_builders_store_t() : store_home_t("ks-query-builders") { open_store(); }

  int32_t add(std::string const& subject)
  {
    std::string const text = "From: a@example.com\nSubject: " + subject + "\n\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", "imap://a%40example.com@h.example/INBOX");
    return store->add_message(message, database::add_none);
  }
};

// A quote in a value neither ends the literal early nor widens the
// selection; the comparison keeps letter case.
TEST_F(query_builders_store_t, a_quoted_value_selects_only_its_messages)
{
  std::string const quoted = "Bob's' or subject = 'x";
  int32_t const with_quotes = add(quoted);
  int32_t const plain = add("plain");
  add("x");
  add("bob's' or subject = 'x");
  std::string const text = generate_query_for_values("$Msgs", "subject", { quoted, "plain" });
  ASSERT_TRUE(store->query_manager.verify_query_string(text)) << text;
  EXPECT_EQ(store->query_manager.query_for_query_string(text)->current_set(), (id_set_t{ with_quotes, plain }));
}

} // namespace
} // namespace ks::test
