// The signature, posting style and markup of new messages, derived from a
// scripted history of sent messages and a real signatures file.
#include "generation_fixture.h"
#include "scripted_history.h"

#include <composition/signatures.h>

#include <foundation/no_header_value.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using composition::headers_t;

// Checks which signature, posting style and markup `setup_signature` puts into a message's
// headers, and which searches it makes on the way. A test builds the signature list with `store`,
// enters past messages with `sent` and names the ids a query returns in `history.queries`; the
// call then adds to the headers, and `values` reads them back. Query texts are exact keys, so a
// text formed differently finds no messages and shows up as a wrong signature. The identifiers
// sort as kA, kB, kC, which decides the tie case.
char const* const kA = "AAAAAAAA-1111-4111-8111-111111111111";
char const* const kB = "BBBBBBBB-2222-4222-8222-222222222222";
char const* const kC = "CCCCCCCC-3333-4333-8333-333333333333";

// The scope of the "standard" searches: filters for recipient, sender and account are appended to
// it. The "messageType" method first narrows it by whether in-reply-to exists.
std::string const kAll = "$Msgs.filter(#signature-uuid exists)";

class signature_setup_test : public ::testing::Test {
protected:
  signature_setup_test() : folder(ks::test::make_temp_dir("ks-signature-setup")) { }
  ~signature_setup_test() override { ks::test::remove_tree(folder); }

  // Signatures as (uuid, text, glob).
  signatures::manager_t& store(std::vector<std::vector<std::string>> const& list)
  {
    // No test here saves the manager, so a new one holds just the entries added below. Replacing
    // it leaves references from an earlier `store` dangling, so each round of a table test must
    // use the one it has just been given.
    manager = std::make_unique<signatures::manager_t>(folder);
    for(auto const& entry : list)
    {
      plist::dictionary_t signature{ { "uuid", entry[0] }, { "string", entry[1] } };
      if(entry.size() > 2)
        signature["addressGlob"] = entry[2];
      // The html text has the fourth place, so an entry that wants it must fill the glob's place
      // too; an empty glob restricts nothing. Both keys are needed: html without htmlEnabled is
      // not handed out.
      if(entry.size() > 3)
      {
        signature["htmlEnabled"] = true;
        signature["html"] = entry[3];
      }
      manager->add(signature);
    }
    return *manager;
  }

  // Enters the headers of a message but makes no query return it: its id must also be listed in
  // `history.queries`. With an empty `style` the header is left out, so the history answers
  // no_header_value and the message has no say in the posting style.
  void sent(int32_t id, std::string const& uuid, std::string const& to, std::string const& style = "")
  {
    history.messages[id]["#signature-uuid"] = uuid;
    history.messages[id]["to.split.address"] = to;
    if(!style.empty())
      history.messages[id]["#posting-style"] = style;
  }

  // Gives the values in the order the headers hold them. A missing header yields an empty list and
  // one added twice yields two entries, so comparing the whole list catches both.
  static std::vector<std::string> values(headers_t const& headers, std::string const& name)
  {
    std::vector<std::string> result;
    auto [first, last] = headers.equal_range(name);
    for(auto it = first; it != last; ++it)
      result.push_back(it->second);
    return result;
  }

  // The #markup header follows this setting, hence "markdown" where a test sets nothing else.
  generation_test::defaults_t defaults{ { { "KsDefaultMarkupLanguage", "markdown" } } };
  composition_test::scripted_history_t history;
  std::unique_ptr<signatures::manager_t> manager;
  std::string folder;
};

TEST_F(signature_setup_test, a_given_signature_only_gets_its_texts_and_the_styles)
{
  auto& signatures = store({ { kA, "Alice\n", "", "<b>Alice</b>" } });
  // With the identifier already present there is nothing to search for; only its texts are looked
  // up. The text joins ###signature instead of replacing it, so the caller's value stays first.
  headers_t headers{ { "from", "Me <me@work.example>" }, { "#signature-uuid", kA }, { "###signature", "caller's" } };
  signatures.setup_signature(headers, composition::kReply, -1, history);
  EXPECT_TRUE(history.asked.empty()) << "no search";
  EXPECT_EQ(values(headers, "#signature-uuid"), std::vector<std::string>{ kA });
  EXPECT_EQ(values(headers, "###signature"), (std::vector<std::string>{ "caller's", "Alice\n" }));
  EXPECT_EQ(values(headers, "###html-signature"), std::vector<std::string>{ "<b>Alice</b>" });
  EXPECT_EQ(values(headers, "#posting-style"), std::vector<std::string>{ "top" });
  EXPECT_EQ(values(headers, "#markup"), std::vector<std::string>{ "markdown" });
}

TEST_F(signature_setup_test, the_last_signature_to_the_recipient_beats_the_most_used_one)
{
  auto& signatures = store({ { kA, "A\n" }, { kB, "B\n" } });
  // Messages to the recipient are tried from the newest: 9 names no stored signature and is passed
  // over, then 7 gives kB and its style. By use from this sender kA would win, with four distinct
  // recipients (messages 1 to 4), so the result shows that the recipient search comes first. The
  // key holds the apostrophe doubled, as the query must quote it.
  history.queries[kAll + ".filter(to.address = 'o''brien@x.example')"] = { 3, 7, 9 };
  history.queries[kAll + ".filter(from.address = 'me@work.example')"] = { 1, 2, 3, 4, 9 };
  sent(1, kA, "a@x"), sent(2, kA, "b@x"), sent(4, kA, "c@x");
  sent(3, kA, "o'brien@x.example");
  sent(7, kB, "o'brien@x.example", "bottom");
  sent(9, "unknown-uuid", "o'brien@x.example");
  // Only the first recipient is searched for; other@x has no part in the query.
  headers_t headers{ { "from", "Me <me@work.example>" }, { "to", "O'Brien <o'brien@x.example>, other@x" } };
  signatures.setup_signature(headers, composition::kReply, -1, history);
  EXPECT_EQ(values(headers, "#signature-uuid"), std::vector<std::string>{ kB });
  EXPECT_EQ(values(headers, "###signature"), std::vector<std::string>{ "B\n" });
  EXPECT_EQ(values(headers, "#posting-style"), std::vector<std::string>{ "bottom" }) << "taken from that message";

  // The message being set up is never its own example.
  headers_t again{ { "from", "Me <me@work.example>" }, { "to", "o'brien@x.example" } };
  // Leaving out 7 makes 3 the newest message with a stored signature, which gives kA.
  signatures.setup_signature(again, composition::kReply, 7, history);
  EXPECT_EQ(values(again, "#signature-uuid"), std::vector<std::string>{ kA });
}

TEST_F(signature_setup_test, most_used_signature_ranking_and_posting_style_score)
{
  struct case_t {
    char const* name;
    std::vector<std::tuple<std::string, std::string, std::string>> messages; // uuid, to, style
    bool top_setting;
    std::string winner;
    std::string style;
  };
  std::string const empty = signatures::empty_signature_uuid;
  // Signatures rank by distinct recipients, not messages: in the first case kA has three messages
  // but one recipient, kB two messages and two recipients. The style goes by the majority, so
  // three top against one bottom gives top although the setting says bottom; one against one falls
  // back to the setting. When the empty signature wins, the two bottoms on its messages do not
  // count and the setting's top comes out. In the last case kC leads two to one, but its glob has
  // a capital W and the sender has none.
  std::vector<case_t> const cases = {
    { "more distinct recipients win", { { kA, "a@x", "" }, { kA, "a@x", "" }, { kA, "a@x", "" }, { kB, "b@x", "" }, { kB, "c@x", "" } }, true, kB, "top" },
    { "a tie goes to the identifier sorting first", { { kB, "b@x", "" }, { kA, "a@x", "" } }, false, kA, "bottom" },
    { "three top and one bottom", { { kA, "a@x", "top" }, { kA, "b@x", "top" }, { kA, "c@x", "top" }, { kA, "d@x", "bottom" } }, false, kA, "top" },
    { "more bottom", { { kA, "a@x", "bottom" }, { kA, "b@x", "bottom" }, { kA, "c@x", "top" } }, true, kA, "bottom" },
    { "an even score leaves it to the setting", { { kA, "a@x", "top" }, { kA, "b@x", "bottom" } }, false, kA, "bottom" },
    { "the empty signature can win", { { empty, "a@x", "bottom" }, { empty, "b@x", "bottom" }, { kA, "c@x", "" } }, true, empty, "top" },
    { "a glob that does not fit is passed over", { { kC, "a@x", "" }, { kC, "b@x", "" }, { kA, "c@x", "" } }, true, kA, "top" },
  };
  for(auto const& c : cases)
  {
    generation_test::defaults_t setting{ { { "KsUseTopPosting", c.top_setting }, { "KsDefaultMarkupLanguage", "none" } } };
    auto& signatures = store({ { kA, "A\n" }, { kB, "B\n" }, { kC, "C\n", "*@Work.example" } });
    // Ids start at 1 again in each case, and `sent` does not clear an old style. Without this
    // reset, messages 1 and 2 of the last case would still carry "bottom" from the case before.
    history = { };
    std::vector<int32_t> ids;
    int32_t id = 1;
    for(auto const& [uuid, to, style] : c.messages)
    {
      sent(id, uuid, to, style);
      ids.push_back(id++);
    }
    history.queries[kAll + ".filter(from.address = 'me@work.example')"] = ids;
    // There is no recipient, so the ranking over the sender's messages decides.
    headers_t headers{ { "from", "me@work.example" } };
    signatures.setup_signature(headers, composition::kNewMessage, -1, history);
    EXPECT_EQ(values(headers, "#signature-uuid"), std::vector<std::string>{ c.winner }) << c.name;
    EXPECT_EQ(values(headers, "#posting-style"), std::vector<std::string>{ c.style }) << c.name;
    EXPECT_EQ(values(headers, "#markup"), std::vector<std::string>{ "none" }) << c.name;
  }
}

TEST_F(signature_setup_test, defaults_without_history)
{
  std::vector<std::vector<std::string>> const three = { { kA, "A\n" }, { kB, "B\n", "*@home.example" }, { kC, "C\n", "{*@Work.example,x@y}" } };
  struct case_t {
    char const* name;
    std::vector<std::vector<std::string>> signatures;
    char const* method;
    composition::message_type_t type;
    std::string from;
    std::vector<std::string> expected;
  };
  std::vector<case_t> const cases = {
    { "glob of the third beats the first without glob", three, "newAndReplies", composition::kReply, "me@Work.example", { kC } },
    { "globs match case-sensitively", three, "newAndReplies", composition::kReply, "me@work.example", { kA } },
    { "no from: the first signature", three, "newAndReplies", composition::kNewMessage, "", { kA } },
    { "nothing fits: no signature by choice", { { kB, "B\n", "*@home.example" } }, "newAndReplies", composition::kNewMessage, "me@work.example", { signatures::empty_signature_uuid } },
    { "newMessagesOnly: a forward gets none", three, "newMessagesOnly", composition::kForwarding, "me@Work.example", { } },
    { "newMessagesOnly: a new message gets one", three, "newMessagesOnly", composition::kNewMessage, "me@Work.example", { kC } },
    { "newMessagesAndForwardings: a reply gets none", three, "newMessagesAndForwardings", composition::kReply, "me@Work.example", { } },
    { "newMessagesAndForwardings: a forward gets one", three, "newMessagesAndForwardings", composition::kForwarding, "me@Work.example", { kC } },
    { "none", three, "none", composition::kNewMessage, "me@Work.example", { } },
    { "an unknown method counts as none", three, "sometimes", composition::kNewMessage, "me@Work.example", { } },
    { "an empty list gives nothing", { }, "newAndReplies", composition::kNewMessage, "me@Work.example", { } },
  };
  for(auto const& c : cases)
  {
    generation_test::defaults_t setting{ { { "KsDefaultSignatureMethod", c.method }, { "KsDefaultMarkupLanguage", "markdown" } } };
    auto& signatures = store(c.signatures);
    headers_t headers;
    if(!c.from.empty())
      headers.emplace("from", c.from);
    signatures.setup_signature(headers, c.type, -1, history);
    EXPECT_EQ(values(headers, "#signature-uuid"), c.expected) << c.name;
    // The empty signature also adds its one ###signature header, so the counts agree in that case
    // as well.
    EXPECT_EQ(headers.count("###signature"), c.expected.size()) << c.name;
    // Posting style and markup are set even where the message gets no signature.
    EXPECT_EQ(values(headers, "#posting-style"), std::vector<std::string>{ "top" }) << c.name;
    EXPECT_EQ(values(headers, "#markup"), std::vector<std::string>{ "markdown" }) << c.name;
  }
}

TEST_F(signature_setup_test, searches_by_method_and_message_type)
{
  std::string const replies = kAll + ".filter(in-reply-to exists)";
  std::string const others = kAll + ".filter(in-reply-to !exists)";
  struct case_t {
    char const* method;
    char const* fallback;
    composition::message_type_t type;
    std::vector<std::string> asked;
  };
  auto to = [](std::string const& q) { return q + ".filter(to.address = 'bob@x')"; };
  auto from = [](std::string const& q) { return q + ".filter(from.address = 'me@x')"; };
  auto account = [](std::string const& q) { return q + ".filter(#source.server =[c] 'me@imap.example')"; };
  // "messageType" searches the message's own kind first, then the other: replies before the rest
  // for a reply, the reverse for a new message. "newMessagesOnly" asks nothing for a reply and
  // leaves replies out for a forward. With the fallback "none" the account search is dropped over
  // all messages and over replies, but stays over messages that are not replies.
  std::vector<case_t> const cases = {
    { "standard", "newAndReplies", composition::kReply, { to(kAll), from(kAll), account(kAll) } },
    { "standard", "none", composition::kReply, { to(kAll), from(kAll) } },
    { "messageType", "newAndReplies", composition::kReply,
      { to(replies), from(replies), account(replies), to(others), from(others), account(others) } },
    { "messageType", "none", composition::kNewMessage, { to(others), from(others), account(others), to(replies), from(replies) } },
    { "newMessagesOnly", "newAndReplies", composition::kReply, { } },
    { "newMessagesOnly", "newAndReplies", composition::kForwarding, { to(others), from(others), account(others) } },
    { "none", "newAndReplies", composition::kNewMessage, { } },
  };
  for(auto const& c : cases)
  {
    generation_test::defaults_t setting{ { { "KsDynamicSignatureMethod", c.method }, { "KsDefaultSignatureMethod", c.fallback } } };
    // With no stored signatures and no scripted ids every search comes back empty, so the call
    // runs through its whole chain of queries.
    auto& signatures = store({ });
    history = { };
    history.messages[5]["#source"] = "imap://me@imap.example/INBOX";
    headers_t headers{ { "from", "me@x" }, { "to", "bob@x" } };
    signatures.setup_signature(headers, c.type, 5, history);
    EXPECT_EQ(history.asked, c.asked) << c.method << " " << c.fallback << " " << c.type;
  }
}

} // namespace
