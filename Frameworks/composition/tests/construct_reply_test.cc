// Replies, forwards and new messages built from real messages and
// parameters, generated with their HTML alternative and read back by
// Python's email package. Attribution dates under TZ=UTC and LC_TIME=C.
#include "generation_fixture.h"
#include "message_fixtures.h"
#include <test_support/python_email.h>

#include <composition/construct_reply.h>
#include <composition/html_generate.h>

#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <VezMIME/html_generator.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/url.h>
#include <test_support/cpu_time.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>
#include <test_support/tz_pin.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <string>

#include <sys/stat.h>

namespace {

using namespace composition_test;
using ks::test::has_python;
using ks::test::python_prologue;
using ks::test::python_read;
using testing::HasSubstr;

// Parts, addresses and text as Python reads them, and its defects.
char const* const kConstructedReplyReader = R"(
for name in ('From', 'To', 'Cc', 'Subject', 'In-Reply-To', 'References'):
    for v in m.get_all(name, []):
        defects += v.defects
print('parts: ' + ' '.join(p.get_content_type() for p in m.walk()))
for p in m.walk():
    if p.get_content_type() == 'message/rfc822':
        inner = p.get_payload(0)
        defects += [d for q in inner.walk() for d in q.defects]
        print('attached: ' + str(inner['Subject']) + ' / ' + str(p['Content-Description']))
    elif p.get_filename():
        print('file: ' + p.get_filename())
body = m.get_body(('plain',))
print('text: ' + (body.get_content() if body is not None else '(none)'))
print('defects: %d' % len(defects))
)";

class construct_reply_test : public ::testing::Test {
protected:
  construct_reply_test() : saved_locale(setlocale(LC_TIME, nullptr))
  {
    setenv("LC_TIME", "C", 1);
    setlocale(LC_TIME, "C");
    composition::install_html_generator();
  }
  ~construct_reply_test() override
  {
    html::install_generator({ });
    setlocale(LC_TIME, saved_locale.c_str());
  }

  static std::shared_ptr<body_part_t> stored(std::string const& raw)
  {
    auto message = parse(raw);
    message->set_header("#date", "2024-03-05 09:07:00 +0100");
    return message;
  }

  std::shared_ptr<body_part_t> construct(reply::messages_t const& messages, reply::parameters_t& parameters,
                                         reply::options options)
  {
    std::shared_ptr<body_part_t> result;
    int calls = 0;
    reply::construct_reply(messages, parameters, { "me@example.org" }, options, nullptr, no_header_value,
                           [&](std::shared_ptr<body_part_t> const& message) {
                             ++calls;
                             result = message;
                           });
    EXPECT_EQ(calls, 1);
    return result;
  }

  std::shared_ptr<body_part_t> construct(reply::messages_t const& messages, composition::headers_t headers,
                                         reply::options options)
  {
    auto parameters = reply::parameters_t::from_application(std::move(headers));
    return construct(messages, parameters, options);
  }

  static std::string text_of(body_part_t& message)
  {
    return message.attributed_text ? message.attributed_text->text : std::string("(no text model)");
  }

  static std::string generated(body_part_t& message)
  {
    byte_vector_t bytes;
    message.generate_rfc822(generate::none, bytes);
    return std::string(bytes.begin(), bytes.end());
  }

  static std::string python(body_part_t& message)
  {
    return python_read(generated(message), std::string(python_prologue) + kConstructedReplyReader);
  }

  std::string saved_locale;
  ks::test::tz_pin_t utc{ "UTC" };
  ks::test::fixed_clock_t clock{ 1700000000 };
};

TEST_F(construct_reply_test, subjects_of_replies_and_forwards)
{
  auto const tagged = stored(kHeaders + "Subject: Re: [list] Plans\n\nx\n");
  auto const same = stored(kHeaders + "Subject: Fwd: [list] Plans\n\nx\n");
  auto const other_tag = stored(kHeaders + "Subject: [team] Budget\n\nx\n");
  auto const untagged = stored(kHeaders + "Subject: Budget\n\nx\n");
  EXPECT_EQ(reply::reply_subject({ tagged }, true), "Re: [list] Plans");
  EXPECT_EQ(reply::reply_subject({ tagged, same }, true), "Re: [list] Plans");
  EXPECT_EQ(reply::reply_subject({ tagged, other_tag }, true), "Re: [list] Plans; [team] Budget");
  EXPECT_EQ(reply::reply_subject({ tagged, untagged }, true), "Re: [list] Plans; Budget");
  EXPECT_EQ(reply::reply_subject({ untagged, stored(kPlain) }, false), "Fwd: Budget; Plans");
}

// A list that tags each post again puts its tag between the prefixes of a
// reply's subject; the answer kept the repeats, and an old "Re:" with them.
TEST_F(construct_reply_test, a_list_tag_between_prefixes_is_taken_once)
{
  struct case_t {
    char const* subject;
    char const* reply;
    char const* forward;
  };
  case_t const cases[] = {
    { "[list] Re: [list] Plans", "Re: [list] Plans", "Fwd: [list] Plans" },
    { "Re: [list] Re: [list] Re: [list] Plans", "Re: [list] Plans", "Fwd: [list] Plans" },
    { "Re: [list] Re: [team] Plans", "Re: [list] [team] Plans", "Fwd: [list] [team] Plans" },
  };
  for(case_t const& c : cases)
  {
    auto const message = stored(kHeaders + "Subject: " + c.subject + "\n\nx\n");
    EXPECT_EQ(reply::reply_subject({ message }, true), c.reply) << c.subject;
    EXPECT_EQ(reply::reply_subject({ message }, false), c.forward) << c.subject;
  }
}

TEST_F(construct_reply_test, reply_quotes_with_attribution_and_signature)
{
  generation_test::defaults_t const settings({ { "KsCaretPlacement", "aboveSignature" } });
  auto const input = stored(kPlain);
  auto const message = construct({ input },
    { { "from", "Me <me@example.org>" }, { "###signature", "-- \nMe" }, { "#posting-style", "bottom" } },
    reply::kReplySender);
  ASSERT_TRUE(message);
  std::string const quote = "On 5 Mar 2024, at 9:07, Ann Example wrote:\n\n> Hello Bob,\n>\n> the plans are ready.\n";
  EXPECT_EQ(text_of(*message), quote + "\n\n-- \nMe");
  EXPECT_EQ(message->get_header("#selected-range", ""), std::to_string(quote.size()) + ":0");
  EXPECT_EQ(message->get_header("#wrote-string", ""), "On 5 Mar 2024, at 9:07, Ann Example wrote:");
  EXPECT_EQ(message->get_header("subject", ""), "Re: Plans");
  EXPECT_EQ(message->get_header("in-reply-to", ""), "<m1@example.org>");

  if(!has_python())
    GTEST_SKIP() << "needs python3";
  EXPECT_EQ(python(*message),
    "parts: text/plain\n"
    "text: " + quote + "\n\n-- \nMe\n"
    "defects: 0\n") << generated(*message);
}

TEST_F(construct_reply_test, parameters_replace_computed_fields_of_a_reply)
{
  auto const message = construct({ stored(kPlain) },
    { { "to", "Other <other@example.org>" }, { "#security", "sign" }, { "##hidden", "x" }, { "#wrote-string", "W" } },
    reply::kReplySender);
  EXPECT_EQ(message->get_header("to", ""), "Other <other@example.org>");
  EXPECT_EQ(message->get_header("#security", ""), "sign");
  EXPECT_EQ(message->get_header("##hidden", no_header_value), no_header_value);
  EXPECT_EQ(message->get_header("#wrote-string", ""), "W");
  EXPECT_EQ(message->get_header("from", ""), "(no known identities)");
}

TEST_F(construct_reply_test, inline_forward_of_two_messages)
{
  auto const first = stored(kPlain);
  auto const second = stored(kMixed);
  auto const message = construct({ first, second }, { { "from", "Me <me@example.org>" } }, 0);
  EXPECT_EQ(message->get_header("subject", ""), "Fwd: Plans; Files");
  EXPECT_EQ(message->get_header("references", ""), "<m1@example.org> <m1@example.org>");
  std::string const text = text_of(*message);
  EXPECT_THAT(text, HasSubstr("> the plans are ready.\n\nForwarded message:\n\n> From: Ann Example <ann@example.org>\n"));
  EXPECT_THAT(text, HasSubstr("> See the files.\n"));
  EXPECT_EQ(message->number_of_attachments(), 3u);

  if(!has_python())
    GTEST_SKIP() << "needs python3";
  std::string const read = python(*message);
  EXPECT_THAT(read, HasSubstr("parts: multipart/mixed text/plain image/png application/pdf text/plain\n"));
  EXPECT_THAT(read, HasSubstr("file: dot.png\nfile: r.pdf\nfile: notes.txt\n"));
  EXPECT_THAT(read, HasSubstr("defects: 0\n")) << generated(*message);
}

TEST_F(construct_reply_test, forwards_that_attach_messages)
{
  auto const untitled = stored(kHeaders + "Content-Type: text/plain\n\nno subject here\n");
  auto const attached = construct({ untitled }, { { "from", "Me <me@example.org>" } }, reply::kForwardAsAttachment);
  EXPECT_EQ(text_of(*attached), "");
  EXPECT_EQ(attached->attachment_at_index(0).get_filename(false), "(no subject).eml");
  EXPECT_EQ(attached->attachment_at_index(0).get_header("content-description", ""), "(no subject)");

  auto const report = stored(kReport);
  auto const inline_report = construct({ report }, { { "from", "Me <me@example.org>" } }, 0);
  EXPECT_EQ(text_of(*inline_report), "");
  EXPECT_EQ(inline_report->attachment_at_index(0).mime_type(), "message/rfc822");

  if(!has_python())
    GTEST_SKIP() << "needs python3";
  EXPECT_THAT(python(*attached), HasSubstr("attached: None / (no subject)\n"));
  std::string const read = python(*inline_report);
  EXPECT_THAT(read, HasSubstr("attached: Undelivered Mail Returned to Sender / Undelivered Mail Returned to Sender\n"));
  EXPECT_THAT(read, HasSubstr("defects: 0\n")) << generated(*inline_report);
}

// The name of an attached message comes from its subject, which may be long
// and far from ASCII. A name whose percent-encoded form does not fit on one
// line was cut by the folding, in the middle of an escape, and other
// programs read another name.
TEST_F(construct_reply_test, attached_messages_keep_long_non_ascii_names)
{
  if(!has_python())
    GTEST_SKIP() << "needs python3";
  std::string long_subject;
  for(int i = 0; i < 120; ++i)
    long_subject += "\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82 "; // "Отчёт "
  long_subject += "end";
  for(std::string const& subject : { std::string("\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82 2024"), long_subject })
  {
    auto const input = stored(kHeaders + "Subject: " + subject + "\nContent-Type: text/plain; charset=utf-8\n\nx\n");
    auto const message = construct({ input }, { { "from", "Me <me@example.org>" } }, reply::kForwardAsAttachment);
    std::string const read = python_read(generated(*message), std::string(python_prologue) +
      "p = [p for p in m.walk() if p.get_content_type() == 'message/rfc822'][0]\n"
      "print(p.get_filename())\nprint(p['Content-Description'])\nprint('defects: %d' % len(defects))\n");
    EXPECT_EQ(read, subject + ".eml\n" + subject + "\ndefects: 0\n") << generated(*message).substr(0, 3000);
    // As the Sent copy is read again here.
    auto const again = parse(generated(*message));
    ASSERT_EQ(again->number_of_attachments(), 1u);
    EXPECT_EQ(again->attachment_at_index(0).get_filename(false), subject + ".eml");
  }
}

// A message attached to a forward goes as it came, but a server refuses a
// line beyond 998 octets anywhere in the data, and a sender may write a
// field of its header on one line far longer (References, recipients). Such
// lines of the attached header are folded before their blanks, with the
// line end the message has: a reader unfolding them finds the fields as
// they were.
TEST_F(construct_reply_test, an_attached_message_has_its_long_header_lines_folded)
{
  std::string references;
  for(int i = 0; i < 5000; ++i)
    references += " <id-" + std::to_string(i) + "@example.org>";
  std::string recipients;
  for(int i = 0; i < 300; ++i)
    recipients += (i ? ",\t" : "") + std::string("P") + std::to_string(i) + " <p" + std::to_string(i) + "@example.net>";
  for(char const* line_end : { "\n", "\r\n" })
  {
    SCOPED_TRACE(line_end[0] == '\r' ? "CR LF" : "LF");
    std::string const body = "The text.";
    std::string const raw = text::join({ "From: bob@example.org", "To: me@example.org, " + recipients, "Subject: chain",
      "References:" + references, "Message-ID: <chain@example.org>", "", body, "" }, line_end);
    auto const input = stored(raw);
    auto const message = construct({ input }, { { "from", "Me <me@example.org>" } }, reply::kForwardAsAttachment);
    ASSERT_TRUE(message);
    std::string const sent = generated(*message);
    std::string const attached_header = sent.substr(0, sent.find(body));
    std::size_t longest = 0;
    for(std::string const& line : text::split(attached_header, "\n"))
      longest = std::max(longest, line.size());
    EXPECT_LE(longest, 999u) << "with a CR at most";
    ASSERT_NE(sent.find(body), std::string::npos) << sent.substr(sent.size() > 1500 ? sent.size() - 1500 : 0);
    // The attached message unfolded is the message as it came.
    auto const again = parse(sent);
    ASSERT_EQ(again->number_of_attachments(), 1u);
    std::string const part = sent.substr(sent.find("From: bob@example.org"));
    std::string unfolded;
    for(std::size_t i = 0; i < part.size(); ++i)
    {
      std::size_t const end = part.compare(i, 2, "\r\n") == 0 ? 2 : part[i] == '\n' ? 1 : 0;
      if(end && i + end < part.size() && (part[i + end] == ' ' || part[i + end] == '\t') && i < part.find(body))
      {
        i += end - 1;
        continue;
      }
      unfolded += part[i];
    }
    EXPECT_TRUE(unfolded.starts_with(raw)) << unfolded.substr(0, 2000);
  }
}

// Each attachment of a forward looked at every attachment before it twice
// (the message's security level, the multipart's transfer encoding): a
// forward of a message with 10,000 attachments, of thousands of messages as
// attachments, or a new message given thousands of files, held the window
// for many seconds. They take time in proportion to the attachments now,
// and every attachment is there in order.
TEST_F(construct_reply_test, thousands_of_attachments_are_added_in_proportional_time)
{
  std::string const folder = ks::test::make_temp_dir("ks-many-attachments");
  struct input_t {
    reply::messages_t messages;
    composition::headers_t parameters{ { "from", "Me <me@example.org>" } };
  };
  auto const with_attachments = [](int count) {
    std::string text = kHeaders + "Subject: Files\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n\nSee them.\n";
    for(int i = 0; i < count; ++i)
      text += "--b\nContent-Type: text/plain; name=\"a" + std::to_string(i) + ".txt\"\nContent-Disposition: attachment\n\n" +
        std::to_string(i) + "\n";
    input_t input;
    input.messages = { stored(text + "--b--\n") };
    return input;
  };
  auto const messages = [](int count) {
    input_t input;
    for(int i = 0; i < count; ++i)
      input.messages.push_back(stored(kHeaders + "Subject: note " + std::to_string(i) + "\n\nnote " + std::to_string(i) + "\n"));
    return input;
  };
  auto const files = [&folder](int count) {
    input_t input;
    for(int i = 0; i < count; ++i)
    {
      std::string const file = folder + "/f" + std::to_string(i) + ".txt";
      EXPECT_TRUE(path::set_content(file, "file " + std::to_string(i) + "\n"));
      input.parameters.emplace("attachment-url", "file://" + file);
    }
    return input;
  };
  struct case_t {
    char const* what;
    std::function<input_t(int)> inputs;
    reply::options options;
    std::string first_name;
    std::string last_name;
  };
  int const small = 400;
  int const large = 8 * small;
  case_t const cases[] = {
    { "inline forward of one message", with_attachments, 0, "a0.txt", "a" + std::to_string(large - 1) + ".txt" },
    { "forward of messages as attachments", messages, reply::kForwardAsAttachment, "note 0.eml",
      "note " + std::to_string(large - 1) + ".eml" },
    { "new message with files", files, 0, "f0.txt", "f" + std::to_string(large - 1) + ".txt" },
  };
  for(case_t const& each : cases)
  {
    SCOPED_TRACE(each.what);
    // The faster of two runs of each size.
    double seconds[2] = { 1e9, 1e9 };
    for(int const round : { 0, 1, 0, 1 })
    {
      int const count = round == 0 ? small : large;
      input_t input = each.inputs(count);
      double const start = ks::test::thread_seconds();
      auto const message = construct(input.messages, input.parameters, each.options);
      seconds[round] = std::min(seconds[round], ks::test::thread_seconds() - start);
      ASSERT_TRUE(message);
      ASSERT_EQ(message->number_of_attachments(), size_t(count));
      if(count == large)
      {
        EXPECT_EQ(message->attachment_at_index(0).get_filename(false), each.first_name);
        EXPECT_EQ(message->attachment_at_index(size_t(count - 1)).get_filename(false), each.last_name);
      }
    }
    // Eight times the attachments: about eight times the time, sixty-four
    // when each one goes over those before it.
    EXPECT_LT(seconds[1], 24 * seconds[0]) << seconds[0] << " s for " << small << ", " << seconds[1] << " s for " << large;
  }
  ks::test::remove_tree(folder);
}

// Each text part read made the whole text collected so far canonical
// again, so replying to or forwarding a digest of 9,600 text parts, or a
// message of thousands of text parts, took about ten seconds. Only what a
// part adds is read now; the text is the same. A digest of messages is
// forwarded as its messages, attached, in proportional time too.
TEST_F(construct_reply_test, thousands_of_text_parts_are_quoted_in_proportional_time)
{
  auto const digest_of = [](int count, std::string const& part_header) {
    std::string text = kHeaders + "Subject: Digest\nContent-Type: multipart/digest; boundary=\"b\"\n\n";
    for(int i = 0; i < count; ++i)
      text += "--b\n" + part_header + "\nFrom: a" + std::to_string(i) + "@example.org\nSubject: item " + std::to_string(i) +
        "\n\nItem " + std::to_string(i) + " of the digest.\n";
    return stored(text + "--b--\n");
  };
  auto const digest = [&](int count) { return digest_of(count, "Content-Type: text/plain\n"); };
  auto const messages = [&](int count) { return digest_of(count, ""); };
  auto const mixed = [](int count) {
    std::string text = kHeaders + "Subject: Parts\nContent-Type: multipart/mixed; boundary=\"b\"\n\n";
    for(int i = 0; i < count; ++i)
      text += "--b\nContent-Type: text/plain\n\n> Line " + std::to_string(i) + " of the text.  \r\n\n";
    return stored(text + "--b--\n");
  };
  // The parts' text is joined as it stands, without line feeds between.
  auto const digest_end = [](int n) {
    return "> Item " + std::to_string(n - 2) + " of the digest.From: a" + std::to_string(n - 1) + "@example.org\n> Subject: item " +
      std::to_string(n - 1) + "\n>\n> Item " + std::to_string(n - 1) + " of the digest.\n";
  };
  auto const mixed_end = [](int n) {
    return ">> Line " + std::to_string(n - 2) + " of the text.\n>> Line " + std::to_string(n - 1) + " of the text.\n";
  };
  auto const stripped_end = [](int n) {
    return ">> Line " + std::to_string(n - 2) + " text.\n>> Line " + std::to_string(n - 1) + " text.\n";
  };
  auto const no_lines = [](int) { return std::string(); };
  // The user's stripping rules read the whole text after each part: one
  // that never matches, and one that takes something out of every part.
  plist::array_t const unmatched = { "^Unsubscribe: .*$", "(?i)tracking id [0-9]+" };
  plist::array_t const matched = { " of the" };
  // Rules that read across lines ("\s" takes line feeds), matching nowhere.
  plist::array_t const across = { "^--\\s*$", "Sent from my\\s+phone" };
  struct case_t {
    char const* what;
    std::function<std::shared_ptr<body_part_t>(int)> input;
    reply::options options;
    std::function<std::string(int)> last_lines;
    bool attaches;
    plist::array_t rules;
  };
  case_t const cases[] = {
    { "reply to a digest of text parts", digest, reply::kReplySender, digest_end, false, { } },
    { "forward of a digest of text parts", digest, 0, digest_end, false, { } },
    { "reply to text parts", mixed, reply::kReplySender, mixed_end, false, { } },
    { "forward of a digest of messages", messages, 0, no_lines, true, { } },
    { "reply to a digest with stripping rules", digest, reply::kReplySender, digest_end, false, unmatched },
    { "forward of a digest with stripping rules", digest, 0, digest_end, false, unmatched },
    { "reply to text parts that every rule strips", mixed, reply::kReplySender, stripped_end, false, matched },
    { "reply to a digest with rules reading across lines", digest, reply::kReplySender, digest_end, false, across },
  };
  int const small = 600;
  int const large = 10 * small;
  ks::test::stderr_capture_t warnings;
  for(case_t const& each : cases)
  {
    SCOPED_TRACE(each.what);
    generation_test::defaults_t const rules({ { "KsPlainTextStrippingRegexps", each.rules } });
    // The faster of two runs of each size.
    double seconds[2] = { 1e9, 1e9 };
    for(int const round : { 0, 1, 0, 1 })
    {
      int const count = round == 0 ? small : large;
      auto const input = each.input(count);
      double const start = ks::test::thread_seconds();
      auto const message = construct({ input }, { { "from", "Me <me@example.org>" } }, each.options);
      seconds[round] = std::min(seconds[round], ks::test::thread_seconds() - start);
      ASSERT_TRUE(message);
      std::string const text = text_of(*message);
      EXPECT_EQ(message->number_of_attachments(), each.attaches ? size_t(count) : 0u);
      if(each.attaches && message->number_of_attachments() == size_t(count))
        EXPECT_EQ(message->attachment_at_index(size_t(count - 1)).mime_type(), "message/rfc822");
      EXPECT_TRUE(text.ends_with(each.last_lines(count))) << text.substr(text.size() > 400 ? text.size() - 400 : 0);
    }
    // Ten times the parts: about ten times the time, a hundred when each
    // part reads all the text before it.
    EXPECT_LT(seconds[1], 30 * seconds[0]) << seconds[0] << " s for " << small << ", " << seconds[1] << " s for " << large;
  }
}

TEST_F(construct_reply_test, new_messages_from_parameters)
{
  std::string const folder = ks::test::make_temp_dir("ks-new-message");
  std::string const kept = folder + "/plan one.txt";
  std::string const temporary = folder + "/scan.pdf";
  path::set_content(kept, "plan\n");
  path::set_content(temporary, "%PDF-1.4\n");

  auto const titled = construct({ }, { { "to", "a@example.org" }, { "to", "b@example.org" }, { "subject", "Hi" },
                                       { "body", "Text" }, { "##body", "ignored" } }, 0);
  std::vector<std::string> to;
  titled->get_header_bodies(field_path_t{ "to" }, to);
  EXPECT_EQ(to, (std::vector<std::string>{ "a@example.org", "b@example.org" }));
  EXPECT_EQ(titled->get_header("subject", ""), "Hi");
  EXPECT_EQ(text_of(*titled), "Text");
  EXPECT_EQ(titled->get_header("#selected-range", ""), "0:0");

  ks::test::stderr_capture_t const capture;
  auto const one = construct({ }, { { "attachment-url", "file://" + folder + "/plan%20one.txt" },
                                    { "attachment-url", "https://example.org/x.txt" },
                                    { "attachment-url", "file://" + folder + "/missing.txt" } }, 0);
  EXPECT_EQ(one->get_header("subject", ""), "plan one.txt");
  EXPECT_EQ(one->number_of_attachments(), 1u);
  EXPECT_TRUE(path::exists(kept));
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Only file: URLs are supported (https://example.org/x.txt).\n"));
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Attachment file does not exist (file://" + folder + "/missing.txt)\n"));

  auto const two = construct({ }, { { "attachment-url", "file://" + kept },
                                    { "temporary-attachment-url", "file://" + temporary } }, 0);
  EXPECT_EQ(two->get_header("subject", no_header_value), no_header_value);
  EXPECT_EQ(two->number_of_attachments(), 2u);
  EXPECT_FALSE(path::exists(temporary));
  EXPECT_TRUE(path::exists(kept));
  ks::test::remove_tree(folder);
}

// A file named to be attached that cannot be read (a folder, a named pipe
// in its place) is left out with a warning; its name was attached with the
// bytes of the missing-value marker as its content, and the message took
// that name as its subject.
TEST_F(construct_reply_test, an_attachment_that_cannot_be_read_is_left_out)
{
  std::string const folder = ks::test::make_temp_dir("ks-unreadable-attachment");
  ASSERT_EQ(::mkdir((folder + "/report.txt").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((folder + "/pipe.txt").c_str(), 0600), 0);
  for(char const* name : { "report.txt", "pipe.txt" })
  {
    SCOPED_TRACE(name);
    std::string const url = "file://" + folder + "/" + name;
    ks::test::stderr_capture_t const capture;
    auto const message = construct({ }, { { "attachment-url", url } }, 0);
    EXPECT_EQ(message->number_of_attachments(), 0u);
    EXPECT_EQ(message->get_header("subject", no_header_value), no_header_value);
    EXPECT_THAT(capture.text(), HasSubstr("Warning: Cannot read the attachment file (" + url + ")\n"));
  }
  ks::test::remove_tree(folder);
}

// A file whose name is not UTF-8 (a Latin-1 name from an old archive or a
// memory stick) is attached; the byte it has in place of a character made
// the decoded path another one, and the file was left out as one that does
// not exist. Its name goes out as text the recipient can read.
TEST_F(construct_reply_test, a_file_whose_name_is_not_utf8_is_attached)
{
  if(!has_python())
    GTEST_SKIP() << "needs python3";
  std::string const folder = ks::test::make_temp_dir("ks-latin1-name");
  std::string const file = folder + "/r\xE9sum\xE9.txt";
  ASSERT_TRUE(path::set_content(file, "cv\n"));
  // As a rule's action names it (escaped) and as "file://" and the path as it is.
  for(std::string const& value : { url::from_path(file), "file://" + file })
  {
    SCOPED_TRACE(value);
    ks::test::stderr_capture_t const capture;
    auto const message = construct({ }, { { "attachment-url", value } }, 0);
    ASSERT_EQ(message->number_of_attachments(), 1u) << capture.text();
    EXPECT_EQ(message->attachment_at_index(0).get_filename(false), "r\xC3\xA9sum\xC3\xA9.txt");
    EXPECT_EQ(message->get_header("subject", ""), "r\xC3\xA9sum\xC3\xA9.txt");
    std::string const read = python(*message);
    EXPECT_THAT(read, HasSubstr("file: r\xC3\xA9sum\xC3\xA9.txt\n"));
    EXPECT_THAT(read, HasSubstr("parts: multipart/mixed text/plain text/plain\n"));
  }
  EXPECT_TRUE(path::exists(file));
  ks::test::remove_tree(folder);
}

// A text file is labelled with the charset its bytes are in, so that the
// recipient reads what the person who attached it sees: a Latin-1 note went
// out labelled UTF-8, and a CSV file with any non-ASCII letter unlabelled,
// that is US-ASCII; both arrived as garbage.
TEST_F(construct_reply_test, attached_text_files_are_labelled_with_their_charset)
{
  if(!has_python())
    GTEST_SKIP() << "needs python3";
  struct {
    char const* name;
    std::string bytes;
    char const* charset;
    char const* text;
  } const cases[] = {
    { "notes.txt", "K\xf6ln\n", "windows-1252", "K\xc3\xb6ln" },
    { "prices.csv", "a;\x80 5\n", "windows-1252", "a;\xe2\x82\xac 5" },
    { "codes.txt", "\x81\xe9\n", "iso-8859-1", "\xc2\x81\xc3\xa9" },
    { "table.csv", "caf\xc3\xa9;1\n", "utf-8", "caf\xc3\xa9;1" },
    { "page.html", "<p>K\xf6ln</p>\n", "windows-1252", "<p>K\xc3\xb6ln</p>" },
    { "plain.csv", "a;b\n", "None", "a;b" },
  };
  std::string const folder = ks::test::make_temp_dir("ks-text-charset");
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string const file = folder + "/" + c.name;
    ASSERT_TRUE(path::set_content(file, c.bytes));
    auto const message = construct({ }, { { "attachment-url", url::from_path(file) } }, 0);
    ASSERT_EQ(message->number_of_attachments(), 1u);
    std::string const read = python_read(generated(*message), std::string(python_prologue) +
      "p = [p for p in m.walk() if p.get_filename()][0]\n"
      "print(str(p.get_param('charset')) + ': ' + p.get_content().rstrip('\\n'))\n"
      "print('bytes: ' + p.get_payload(decode=True).hex())\n");
    std::string hex;
    for(unsigned char byte : c.bytes)
      hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
    EXPECT_EQ(read, std::string(c.charset) + ": " + c.text + "\nbytes: " + hex + "\n");
  }
  ks::test::remove_tree(folder);
}

TEST_F(construct_reply_test, untrusted_urls_attach_and_delete_no_file)
{
  std::string const folder = ks::test::make_temp_dir("ks-untrusted");
  std::string const file = folder + "/secret.txt";
  path::set_content(file, "secret\n");
  std::string const url = "mailto:bob@example.org?subject=Hi&attachment-url=file://" + file +
    "&temporary-attachment-url=file://" + file + "&%23security=sign&%23%23body=x";

  auto untrusted = reply::parameters_t::from_url(url, false);
  auto const message = construct({ }, untrusted, 0);
  EXPECT_EQ(message->number_of_attachments(), 0u);
  EXPECT_TRUE(path::exists(file));
  EXPECT_EQ(message->get_header("#security", no_header_value), no_header_value);
  EXPECT_EQ(message->get_header("to", ""), "bob@example.org");
  EXPECT_EQ(message->get_header("subject", ""), "Hi");

  auto trusted = reply::parameters_t::from_url(url, true);
  auto const chosen = construct({ }, trusted, 0);
  EXPECT_EQ(chosen->number_of_attachments(), 2u);
  EXPECT_FALSE(path::exists(file));
  ks::test::remove_tree(folder);
}

TEST_F(construct_reply_test, reply_without_input_message_is_a_callers_error)
{
  EXPECT_DEATH(construct({ }, { }, reply::kReplySender),
               HasSubstr("Fatal: A reply needs at least one input message\n"));
}

TEST_F(construct_reply_test, headers_only_and_empty_texts)
{
  auto const headers = construct({ stored(kPlain) }, { { "#security", "sign" } }, reply::kReplyAll | reply::kHeadersOnly);
  EXPECT_EQ(headers->get_header("subject", ""), "Re: Plans");
  EXPECT_EQ(headers->get_header("#security", ""), "sign");
  EXPECT_EQ(headers->attributed_text, nullptr);

  generation_test::defaults_t const settings({ { "KsCaretPlacement", "alwaysOnTopWithNewlines" } });
  auto const empty = stored(kHeaders + "Subject: Empty\nContent-Type: text/plain\n\n");
  auto const message = construct({ empty }, { }, reply::kReplySender);
  EXPECT_EQ(text_of(*message), "");
}

// An HTML message at the end of a long reply chain nests the earlier ones
// hundreds of elements deep: the reply's quote ended where the HTML parser
// gave up (256 levels), without the oldest messages and the text below them.
TEST_F(construct_reply_test, a_reply_quotes_html_nested_hundreds_deep_to_its_end)
{
  std::string html = kHeaders + "Subject: Long thread\nContent-Type: text/html; charset=utf-8\n\n<html><body><p>Newest</p>";
  for(int i = 0; i < 120; ++i)
    html += "<div class=\"quote\"><div>On Monday, " + std::to_string(i) + " wrote:</div><blockquote type=\"cite\"><div>Reply " + std::to_string(i);
  html += "<p>The first message</p>";
  for(int i = 0; i < 120; ++i)
    html += "</div></blockquote></div>";
  html += "<p>Written below the quote</p></body></html>\n";
  auto const message = construct({ stored(html) }, { { "from", "Me <me@example.org>" } }, reply::kReplySender);
  ASSERT_TRUE(message);
  std::string const text = text_of(*message);
  EXPECT_THAT(text, HasSubstr(std::string(121, '>') + " The first message\n"));
  EXPECT_THAT(text, HasSubstr("> Written below the quote")) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
}

TEST_F(construct_reply_test, embedded_html_reply_keeps_the_html)
{
  auto const input = stored(kAlternative);
  auto const message = construct({ input }, { { "from", "Me <me@example.org>" } },
                                 reply::kReplySender | reply::kEmbedHTML | reply::kEmbedHTMLHeuristic);
  ASSERT_TRUE(message->attributed_text);
  auto const& attributes = message->attributed_text->attributes;
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(attributes[0].name, "KsHTMLSegmentUUID");
  std::string const text = text_of(*message);
  EXPECT_EQ(text.substr(attributes[0].location, attributes[0].length), "> Plain words\n> second line\n");
  EXPECT_EQ(message->mime_type(), "multipart/alternative");
  ASSERT_EQ(message->num_subparts(), 2u);
  byte_vector_t const* const html = message->subpart(1).text_body(nullptr);
  EXPECT_THAT(std::string(html->begin(), html->end()), HasSubstr("<td>second line</td>"));

  if(!has_python())
    GTEST_SKIP() << "needs python3";
  std::string const read = python(*message);
  EXPECT_THAT(read, HasSubstr("parts: multipart/alternative text/plain text/html\n"));
  EXPECT_THAT(read, HasSubstr("defects: 0\n")) << generated(*message);
}

// Every kind of construction over every fixture parses back without defects.
TEST_F(construct_reply_test, every_constructed_message_reads_back_without_defects)
{
  if(!has_python())
    GTEST_SKIP() << "needs python3";
  std::string const fixtures[] = { kPlain, kMarkdown, kHtml, kAlternative, kMixed, kRelated, kSmimeSigned,
                                   kSmimeEnveloped, kPgpEncrypted, kReport };
  reply::options const kinds[] = { reply::kReplySender, reply::kReplyAll | reply::kEmbedHTML, reply::kReplyList,
                                    reply::kFollowUp | reply::kReplyAll, 0, reply::kEmbedHTML,
                                    reply::kForwardAsAttachment };
  for(auto const& raw : fixtures)
  {
    for(reply::options kind : kinds)
    {
      auto const input = stored(raw);
      if(input->mime_type() == "multipart/encrypted")
        decrypt_into(input->subpart(1), "Content-Type: text/plain; charset=utf-8\n\nDecrypted words\n");
      auto const message = construct({ input },
        { { "from", "Me <me@example.org>" }, { "###signature", "-- \nMe" }, { "#markup", "markdown" } }, kind);
      std::string const read = python(*message);
      EXPECT_THAT(read, HasSubstr("defects: 0\n")) << "options " << kind << "\n" << raw << "\n" << generated(*message);
    }
  }
}

} // namespace
