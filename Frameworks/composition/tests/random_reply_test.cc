// Replies to all of messages whose senders and recipients are drawn at
// random (names with quotes, commas, backslashes, colons, non-ASCII and
// emoji, addresses with quoted local parts and international domains): the
// message is written and read back as it arrives, the reply is built from it,
// written and read back again, and its To and Cc name the same people, with
// the same names, as the message did (the user's own address left out).
//
// KS_REPLY_ROUND_SEED replays a run.
#include "message_fixtures.h"
#include <composition/reply_headers.h>

#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <VezMIME/header_lookup.h>
#include <VezMIME/name_format.h>
#include <foundation/no_header_value.h>
#include <test_support/header_addresses.h>
#include <test_support/run_seed.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

struct person_t {
  std::string name, email;
};

std::string show(std::vector<person_t> const& people)
{
  std::string out;
  for(auto const& person : people)
    out += "[" + person.name + "|" + person.email + "]";
  return out;
}

class draw_t {
public:
  explicit draw_t(unsigned seed) : random_(seed) { }

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  std::string name()
  {
    static char const* const words[] = { "Ann", "O'Neil", "Smith,", "\"JJ\"", "J\xC3\xBCrgen", "\xE4\xB8\xAD\xE6\x96\x87",
      "\xF0\x9F\x98\x80", "(work)", "<x>", "a@b", "Re:", "x;", ";", ":", "CORP\\jdoe", "=?utf-8?q?abc?=", "Dr.", "100%" };
    if(below(5) == 0)
      return "";
    std::string out;
    for(std::size_t i = 0, count = 1 + below(3); i < count; ++i)
      out += (i ? " " : "") + std::string(words[below(std::size(words))]);
    // Single quotes around a name are taken for quotes by the reader.
    while(!out.empty() && (out.front() == '\'' || out.back() == '\''))
      out = out.substr(out.front() == '\'' ? 1 : 0, out.size() - 1);
    return out;
  }

  // Every address of a message differs from the others, so that none is
  // left out as a repeat.
  std::string email(std::size_t index)
  {
    static char const* const locals[] = { "ann", "j.doe+tag", "\"john doe\"", "\"a,b\"", "o'neil", "\"q\\\"t\"" };
    static char const* const domains[] = { "example.com", ("b\xC3\xBC" "cher.example"), "\xE4\xBE\x8B\xE3\x81\x88.jp" };
    std::string local = locals[below(std::size(locals))];
    std::string const number = std::to_string(index);
    local.insert(local.back() == '"' ? local.size() - 1 : local.size(), number);
    return local + "@" + domains[below(std::size(domains))];
  }

  std::vector<person_t> people(std::size_t most, std::size_t& index)
  {
    std::vector<person_t> out(below(most + 1));
    for(auto& person : out)
      person = { name(), email(index++) };
    return out;
  }

private:
  std::mt19937 random_;
};

std::string address_list(std::vector<person_t> const& people)
{
  std::string out;
  for(auto const& person : people)
    out += (out.empty() ? "" : ", ") + format_name_and_address(person.name, person.email, rfc822_format);
  return out;
}

std::vector<person_t> read_people(body_part_t const& part, std::string const& name)
{
  return ks::test::header_addresses<person_t>(part, name);
}

std::string generated(body_part_t& part)
{
  byte_vector_t out;
  part.generate_rfc822(generate::none, out);
  return std::string(out.begin(), out.end());
}

TEST(random_reply, replies_to_all_name_the_people_the_message_named)
{
  unsigned const seed = ks::test::run_seed("KS_REPLY_ROUND_SEED", "random messages to reply to");
  draw_t draw(seed);
  std::string const me = "me@example.org";
  for(unsigned round = 0; round < 300 && !testing::Test::HasFailure(); ++round)
  {
    std::string const where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
    std::size_t index = 0;
    std::vector<person_t> const from{ { draw.name(), draw.email(index++) } };
    std::vector<person_t> to = draw.people(4, index), cc = draw.people(4, index);
    if(draw.below(2))
      to.insert(to.begin() + draw.below(to.size() + 1), { "Me", me });

    auto original = std::make_shared<body_part_t>();
    original->init();
    std::string const body = "Hello\n";
    original->set_body("text", "plain", no_header_value, body.data(), body.data() + body.size(), false);
    original->set_header("from", address_list(from));
    if(!to.empty())
      original->set_header("to", address_list(to));
    if(!cc.empty())
      original->set_header("cc", address_list(cc));
    original->set_header("message-id", "<m" + std::to_string(round) + "@example.org>");
    original->set_header("subject", "Plans");
    std::string const sent = generated(*original);
    auto const received = composition_test::parse(sent);

    auto reply = composition_test::parse("Subject: Re: Plans\nContent-Type: text/plain; charset=utf-8\n\n> Hello\n");
    composition::headers_t parameters;
    reply::construct_reply_headers(*reply, { received }, parameters, { me }, reply::kReplyAll);
    std::string const written = generated(*reply);
    auto const again = composition_test::parse(written);

    std::vector<person_t> others;
    for(auto const* list : { &to, &cc })
    {
      for(auto const& person : *list)
      {
        if(person.email != me)
          others.push_back(person);
      }
    }
    EXPECT_EQ(show(read_people(*again, "to")), show(from)) << where << "\n" << sent << "\n" << written;
    EXPECT_EQ(show(read_people(*again, "cc")), show(others)) << where << "\n" << sent << "\n" << written;
  }
}

} // namespace
