// Recipients, In-Reply-To and References of replies to real messages.
#include <composition/reply_headers.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

std::shared_ptr<body_part_t> message_with_headers(std::string const& headers)
{
  std::string const raw = headers + "Content-Type: text/plain\n\nHello\n";
  byte_vector_t bytes(raw.begin(), raw.end());
  return create_body_part(bytes, true);
}

struct built_t {
  std::string to, cc, bcc, from, in_reply_to, references, hidden_cc, type;
};

built_t build(reply::messages_t const& messages, reply::options options, composition::headers_t parameters = { })
{
  body_part_t message;
  message.init();
  reply::construct_reply_headers(message, messages, parameters, { "me@example.org" }, options);
  auto header = [&](char const* name) { return message.get_header(name, no_header_value); };
  return { header("to"), header("cc"), header("bcc"), header("from"), header("in-reply-to"), header("references"),
           composition::first_value(parameters, "#cc"), composition::first_value(parameters, "#reply-type") };
}

std::string const none = no_header_value;

TEST(reply_headers, recipients_by_kind)
{
  auto const plain = message_with_headers("From: Sam Sender <sam@example.com>\nTo: Me <me@example.org>, r1@example.com\n"
    "Cc: \"R, Two\" <R2@example.com>, R1@EXAMPLE.com\nMessage-ID: <a@x>\n");
  auto const reply_to = message_with_headers("From: Sam <sam@example.com>\nReply-To: list@Example.net\nTo: me@example.org\n"
    "Cc: Ann-Marie_O Neil <LIST@example.net>\nMessage-ID: <b@x>\nReferences: <r1@x> <r2@x>\n");
  auto const list = message_with_headers("From: Sam <sam@example.com>\nTo: The List <List-Post@Example.net>\nCc: c@x\nBcc: b@x\n"
    "List-Post: <mailto:LIST-POST@EXAMPLE.NET>\n");
  auto const own = message_with_headers("From: Me <me@example.org>\nTo: Bob <bob@example.com>\n");

  struct { char const* name; reply::messages_t messages; reply::options options; built_t expected; } const cases[] = {
    { "reply: others go to #cc only", { plain }, reply::kReplySender,
      { "Sam Sender <sam@example.com>", none, none, none, "<a@x>", "<a@x>", "r1@example.com, \"R, Two\" <R2@example.com>", "reply" } },
    { "reply to all: own address left out, duplicates once", { plain }, reply::kReplyAll,
      { "Sam Sender <sam@example.com>", "r1@example.com, \"R, Two\" <R2@example.com>", none, none, "<a@x>", "<a@x>",
        "r1@example.com, \"R, Two\" <R2@example.com>", "reply-all" } },
    { "reply-to without name takes the name shown for it", { reply_to }, reply::kReplySender,
      { "Ann-Marie_O Neil <list@Example.net>", none, none, none, "<b@x>", "<r1@x> <r2@x> <b@x>", none, "reply" } },
    { "list reply", { list }, reply::kReplyList,
      { "The List <list-post@example.net>", none, none, none, none, none, none, "reply-list" } },
    { "list reply without List-Post is a reply", { plain }, reply::kReplyList,
      { "Sam Sender <sam@example.com>", none, none, none, "<a@x>", "<a@x>", "r1@example.com, \"R, Two\" <R2@example.com>", "reply" } },
    { "follow-up copies the fields", { list }, reply::kFollowUp | reply::kReplyAll,
      { "The List <List-Post@Example.net>", "c@x", "b@x", "Me <me@example.org>", none, none, none, "follow-up" } },
    { "reply to one's own message", { own }, reply::kReplySender,
      { "Me <me@example.org>", none, none, none, none, none, "Bob <bob@example.com>", "reply" } },
    { "two messages: In-Reply-To of both, no References", { plain, reply_to }, reply::kReplySender,
      { "Sam Sender <sam@example.com>, list@Example.net", none, none, none, "<a@x> <b@x>", none,
        "r1@example.com, \"R, Two\" <R2@example.com>", "reply" } },
  };
  for(auto const& c : cases)
  {
    built_t const got = build(c.messages, c.options, { { "from", "Me <me@example.org>" } });
    EXPECT_EQ(got.to, c.expected.to) << c.name;
    EXPECT_EQ(got.cc, c.expected.cc) << c.name;
    EXPECT_EQ(got.bcc, c.expected.bcc) << c.name;
    EXPECT_EQ(got.from, c.expected.from) << c.name;
    EXPECT_EQ(got.in_reply_to, c.expected.in_reply_to) << c.name;
    EXPECT_EQ(got.references, c.expected.references) << c.name;
    EXPECT_EQ(got.hidden_cc, c.expected.hidden_cc) << c.name;
    EXPECT_EQ(got.type, c.expected.type) << c.name;
  }
}

TEST(reply_headers, names_and_expansion)
{
  auto const message = message_with_headers("From: Sam <sam@example.com>\nTo: \"\" <Bob@example.com>, Bobby <bob@example.com>\n");
  EXPECT_EQ(reply::get_name_for_address(*message, "bob@example.com"), "Bobby");
  EXPECT_EQ(reply::get_name_for_address(*message, "sam@example.com"), "Sam");
  EXPECT_EQ(reply::get_name_for_address(*message, "nobody@example.com"), no_header_value);

  std::vector<reply::recipient_t> const entries = { { { "address", "a@x" } }, { { "address", "b@x" }, { "name", "B" } } };
  EXPECT_EQ(reply::expand("${name:?${name} <${address}>:${address}}", entries, ", "), "a@x, B <b@x>");
  EXPECT_EQ(reply::expand("${address}", { }, ", "), "");
}

// A Reply-To that names no address to write to (an empty group, "<>") is
// no answer to where a reply goes: the reply goes to the sender, instead of
// to nobody.
TEST(reply_headers, a_reply_to_without_an_address_leaves_the_reply_to_the_sender)
{
  for(char const* reply_to : { "<>", "undisclosed-recipients:;", "" })
  {
    auto const message = message_with_headers(std::string("From: Sam <sam@example.com>\nTo: me@example.org, b@example.com\n"
      "Reply-To: ") + reply_to + "\nMessage-ID: <a@x>\n");
    built_t const built = build({ message }, reply::kReplyAll);
    EXPECT_EQ(built.to, "Sam <sam@example.com>") << reply_to;
    EXPECT_EQ(built.cc, "b@example.com") << reply_to;
  }
}

// A From may name several authors (a Sender then names the one who sent
// it); a reply goes to each of them. Only the first was answered, and a
// reply to all left the others out entirely.
TEST(reply_headers, a_reply_goes_to_every_author_the_from_names)
{
  struct { char const* from; char const* to; char const* others; } const cases[] = {
    { "Ann <ann@example.org>, Bob <bob@example.org>", "Ann <ann@example.org>, Bob <bob@example.org>", "Carl <carl@example.org>" },
    { "ann@example.org, bob@example.org", "ann@example.org, bob@example.org", "Carl <carl@example.org>" },
    { "\"Doe, Ann\" <ann@example.org>, me@example.org", "\"Doe, Ann\" <ann@example.org>, me@example.org",
      "Carl <carl@example.org>, bob@example.org" },
    { "Doe, Ann <ann@example.org>", "\"Doe, Ann\" <ann@example.org>", "Carl <carl@example.org>, bob@example.org" },
  };
  for(auto const& c : cases)
  {
    auto const message = message_with_headers(std::string("From: ") + c.from + "\nSender: ann@example.org\n"
      "To: me@example.org, Carl <carl@example.org>, bob@example.org\n");
    for(reply::options const options : { reply::kReplySender, reply::kReplyAll })
    {
      built_t const built = build({ message }, options);
      EXPECT_EQ(built.to, c.to) << c.from;
      EXPECT_EQ(built.hidden_cc, c.others) << c.from;
    }
  }
}

// A list reply goes to the address of the List-Post URL; the fields a
// mailto URL may carry after "?" and its percent escapes are no part of it
// (the reply once went to "list@example.org?subject=help").
TEST(reply_headers, a_list_reply_goes_to_the_address_of_the_mailto_url)
{
  struct { char const* list_post; char const* to; } const cases[] = {
    { "<mailto:List@Example.org?subject=help>", "The List <list@example.org>" },
    { "<https://lists.example.org/post>, <mailto:list@example.org>", "The List <list@example.org>" },
    { "<mailto:list%2Bpost@example.org>", "list+post@example.org" },
    { "<mailto:list@example.org>", "The List <list@example.org>" },
  };
  for(auto const& c : cases)
  {
    auto const message = message_with_headers(std::string("From: Sam <sam@example.com>\nTo: The List <list@example.org>\n"
      "List-Post: ") + c.list_post + "\n");
    built_t const built = build({ message }, reply::kReplyList);
    EXPECT_EQ(built.to, c.to) << c.list_post;
    EXPECT_EQ(built.type, "reply-list") << c.list_post;
  }
}

// Addresses are compared in lower case beyond ASCII, as the user's own
// addresses are kept: a domain written in capitals with a non-ASCII letter
// (as mail sent with UTF-8 headers carries it) once kept the user's own
// address in the Cc of a reply to all, and the same reader twice.
TEST(reply_headers, addresses_with_non_ascii_capitals_fold_like_the_users_own)
{
  auto const message = message_with_headers("From: Sam <sam@example.com>\n"
    "To: ME@B\xc3\x9c" "CHER.example, Ann <ANN@B\xc3\x9c" "CHER.example>\nCc: ann@b\xc3\xbc" "cher.example, me@xn--bcher-kva.example\n");
  body_part_t reply;
  reply.init();
  composition::headers_t parameters;
  reply::construct_reply_headers(reply, { message }, parameters, { "me@b\xc3\xbc" "cher.example" }, reply::kReplyAll);
  EXPECT_EQ(reply.get_header("to", ""), "Sam <sam@example.com>");
  EXPECT_EQ(reply.get_header("cc", ""), "Ann <ANN@B\xc3\x9c" "CHER.example>");
}

// A Reply-To of thousands of addresses without names: each name is looked up
// in the message's fields, which are read once for all of them (before,
// once per address: 8,000 took most of a minute).
TEST(reply_headers, a_reply_to_thousands_takes_the_names_shown_for_them_at_once)
{
  std::string reply_to, to;
  for(int i = 0; i < 8000; ++i)
  {
    reply_to += (i ? ", " : "") + std::string("r") + std::to_string(i) + "@example.com";
    if(i % 1000 == 0)
      to += (to.empty() ? "" : ", ") + std::string("\"Reader ") + std::to_string(i) + "\" <R" + std::to_string(i) + "@example.com>";
  }
  auto const message = message_with_headers("From: Sam <sam@example.com>\nReply-To: " + reply_to + "\nTo: " + to + "\n");
  auto const started = std::chrono::steady_clock::now();
  built_t const built = build({ message }, reply::kReplySender);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5.0);
  EXPECT_TRUE(built.to.starts_with("Reader 0 <r0@example.com>, r1@example.com, ")) << built.to.substr(0, 80);
  EXPECT_NE(built.to.find(", Reader 7000 <r7000@example.com>, r7001@example.com"), std::string::npos);
  EXPECT_TRUE(built.to.ends_with(", r7999@example.com"));
}

} // namespace
