// The composer text around the quoted messages: signature, caret, embedded
// HTML segments and the text attributes that point at them.
#include "generation_fixture.h"
#include "message_fixtures.h"

#include <composition/reply_layout.h>
#include <composition/quoting.h>
#include <composition/text_parts.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace composition_test;

// Runs reply::layout_t through the stages of composing: the constructor reads the parameters,
// top() writes what precedes the quote, the quoted text is appended, place_segments() puts
// embedded HTML segments into the text, bottom() adds what follows, and attributes() reports where
// signature and segments ended up. One string carries the text through these calls, body_data_t
// carries the segments, and the parameters or the message carry the caret range. Attributes are
// byte offsets into the finished string, so the tests cut them out of it again and compare.
// Separate tests cover the choice whether to embed HTML at all and the fatal exit when a segment
// has no marker.
struct layout_case_t {
  char const* name;
  reply::options options;
  char const* posting_style; // null: not given
  char const* caret;
  char const* signature;
  bool with_quote;
  std::string text;
  std::string selected_range;   // of the message, as the construction copies it
  uint64_t signature_location;  // where the attribute points, when placed
};

// Ends in a line feed, so the one a row adds after it already makes a blank line. It is 28 bytes
// long: after "Hi" the quote ends at offset 30, which gives the range "30:0", and a signature two
// line feeds later starts at 32.
std::string const kQuote = "On day, Ann wrote:\n\n> Hello\n";

TEST(reply_layout, signature_and_caret_placement)
{
  // Rows without a reply option place the signature above the quote whatever the caret setting.
  // For replies the posting style decides: "top" does the same, "bottom" puts the signature after
  // the quote, and another style places none. The caret setting then decides the gap before a
  // bottom signature, one line feed or two, and whether two line feeds open the quote.
  layout_case_t const cases[] = {
    { "new message with signature", 0, nullptr, "aboveSignature", "-- \nMe", false, "Hi\n\n-- \nMe", "0:0", 4 },
    { "new message without anything", 0, nullptr, "aboveSignature", "", false, "Hi", "0:0", 0 },
    { "forward", 0, nullptr, "alwaysOnTop", "-- \nMe", true, "Hi\n\n-- \nMe\n" + kQuote, "0:0", 4 },
    { "reply, bottom, above signature", reply::kReplySender, "bottom", "aboveSignature", "-- \nMe", true,
      "Hi" + kQuote + "\n\n-- \nMe", std::to_string(2 + kQuote.size()) + ":0", 2 + kQuote.size() + 2 },
    { "reply, bottom, empty signature", reply::kReplySender, "bottom", "aboveSignature", "", true, "Hi" + kQuote,
      std::to_string(2 + kQuote.size()) + ":0", 0 },
    { "reply, default style is bottom", reply::kReplyAll, nullptr, "alwaysOnTop", "S", true, "Hi" + kQuote + "\nS",
      "0:0", 2 + kQuote.size() + 1 },
    { "reply, top", reply::kReplySender, "top", "aboveSignature", "-- \nMe", true, "Hi\n\n-- \nMe\n" + kQuote, "0:0",
      4 },
    { "reply, bottom, caret on top with newlines", reply::kReplyList, "bottom", "alwaysOnTopWithNewlines", "S", true,
      "Hi\n\n" + kQuote + "\nS", "0:0", 4 + kQuote.size() + 1 },
    { "reply, other style, no signature", reply::kReplySender, "none", "aboveSignature", "S", true, "Hi" + kQuote,
      no_header_value, 0 },
    { "reply, other style, newlines", reply::kReplySender, "none", "alwaysOnTopWithNewlines", "S", true,
      "Hi\n\n" + kQuote, "0:0", 0 },
  };
  for(auto const& c : cases)
  {
    generation_test::defaults_t const settings({ { "KsCaretPlacement", c.caret } });
    composition::headers_t parameters{ { "###signature", c.signature }, { "#signature-uuid", "SIG" },
                                       { "###html-signature", "<p>Me</p>" } };
    // A null style leaves the key out altogether, so that the kReplyAll row shows the layout's own
    // choice, bottom.
    if(c.posting_style)
      parameters.emplace("#posting-style", c.posting_style);
    auto const message = parse(kPlain);
    composition::body_data_t data;

    reply::layout_t layout(parameters, c.options);
    std::string text = "Hi";
    layout.top(text, parameters, c.with_quote);
    if(c.with_quote)
      text += kQuote;
    // Goes before bottom(), because the caret and signature offsets found at the end of the text
    // must count the segments at their final length.
    layout.place_segments(text, data);
    layout.bottom(text, *message);
    // The construction copies the "#" parameters onto the message after the
    // top layout and before the bottom one.
    std::string range = message->get_header("#selected-range", no_header_value);
    // A range on the message wins, as bottom() runs last. Only the parameters hold one when the
    // caret was settled earlier, and a row where neither has it expects no_header_value.
    if(!has_header_value(range))
      range = composition::first_value(parameters, "#selected-range");

    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(range, c.selected_range) << c.name;
    auto const attributes = layout.attributes(parameters, data);
    // The search is reliable because neither "Hi" nor kQuote holds a capital S or the dashes. Such
    // rows still pass a UUID and an HTML signature, so the empty result shows that an attribute
    // depends on the signature having been placed.
    if(std::string(c.signature).empty() || text.find(c.signature) == std::string::npos)
    {
      EXPECT_TRUE(attributes.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(attributes.size(), 1u) << c.name;
    EXPECT_EQ(attributes[0].name, "KsSignatureUUID");
    EXPECT_EQ(attributes[0].value, "SIG");
    EXPECT_EQ(attributes[0].location, c.signature_location) << c.name;
    EXPECT_EQ(attributes[0].length, std::string(c.signature).size());
    EXPECT_EQ(text.substr(attributes[0].location, attributes[0].length), c.signature) << c.name;
    EXPECT_FALSE(attributes[0].needs_sanitizing);
  }
}

TEST(reply_layout, signature_is_canonicalised_and_styled_html_needs_sanitizing)
{
  composition::headers_t parameters{ { "###signature", "-- \r\nMe" }, { "#signature-uuid", "SIG" },
                                     { "###html-signature", "<style>p{}</style><p>Me</p>" } };
  // Starts before the layout is built, so that a warning given during construction is caught as
  // well.
  ks::test::stderr_capture_t const capture;
  reply::layout_t layout(parameters, 0);
  EXPECT_EQ(layout.signature(), "-- \nMe");
  EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: Canonicalizing plain text changed the signature used"));
  std::string text;
  layout.top(text, parameters, false);
  composition::body_data_t data;
  auto const attributes = layout.attributes(parameters, data);
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_TRUE(attributes[0].needs_sanitizing);

  // Without "###html-signature" there is nothing for an attribute to point at, so the signature is
  // placed as plain text only. Sharing data with the first half adds nothing, since it has no
  // segments.
  composition::headers_t without_html{ { "###signature", "S" }, { "#signature-uuid", "SIG" } };
  reply::layout_t plain(without_html, 0);
  std::string other;
  plain.top(other, without_html, false);
  EXPECT_TRUE(plain.attributes(without_html, data).empty());
}

TEST(reply_layout, embedding_decision)
{
  std::string const trivial_html = "<html><body><div><p>a<br>b</p></div></body></html>\n";
  std::string const table_html = "<html><body><p>a</p><TABLE><tr><td>b</td></tr></TABLE></body></html>\n";
  // The heuristic flag lets simple HTML go unembedded: for paragraphs and line breaks both
  // embedding flags are dropped, for a table both stay. TABLE is in capitals to show that the
  // tag's case does not matter. Without the flag even the trivial HTML is embedded.
  reply::options const heuristic = reply::kEmbedHTML | reply::kEmbedHTMLHeuristic;

  auto const trivial = parse(alternative("a\nb\n", trivial_html));
  EXPECT_EQ(reply::embedding_options(*trivial, heuristic), reply::kQuoteEmbeddedText);
  EXPECT_EQ(reply::embedding_options(*trivial, reply::kEmbedHTML), reply::kEmbedHTML | reply::kQuoteEmbeddedText);

  auto const table = parse(alternative("a\nb\n", table_html));
  EXPECT_EQ(reply::embedding_options(*table, heuristic), heuristic | reply::kQuoteEmbeddedText);

  auto const markdown = parse(kMarkdown);
  // A Markdown message loses kEmbedHTML even without the heuristic, while the unrelated
  // kReplySender passes through.
  EXPECT_EQ(reply::embedding_options(*markdown, reply::kEmbedHTML | reply::kReplySender),
            reply::kReplySender | reply::kQuoteEmbeddedText);
}

TEST(reply_layout, two_segments_are_placed_in_order)
{
  auto const first = parse(kAlternative);
  auto const second = parse(alternative("Other text\n", "<html><body><table><tr><td>x</td></tr></table></body></html>\n"));
  composition::headers_t parameters{ { "###signature", "S" }, { "#signature-uuid", "SIG" },
                                     { "###html-signature", "<p>S</p>" } };
  generation_test::defaults_t const settings({ { "KsCaretPlacement", "aboveSignature" } });
  reply::layout_t layout(parameters, reply::kReplyAll);
  composition::body_data_t data;
  std::string text;
  layout.top(text, parameters, true);
  for(auto const& message : { first, second })
  {
    // Only the text is cleared, to keep the first message out of the second quote. The segments
    // must pile up in data, since one place_segments() call handles both afterwards.
    data.text.clear();
    composition::get_text_body_parts("email.reply", *message, reply::kEmbedHTML | reply::kQuoteEmbeddedText, nullptr,
                                     data, false);
    text += "Someone wrote:\n\n";
    reply::quote_canonical_text(data.text, text, false, false);
  }
  ASSERT_EQ(data.segments.size(), 2u);
  layout.place_segments(text, data);
  // With the caret above the signature, bottom() adds two line feeds and "S". They follow the
  // segment's own line feed and the one ending the quote, hence four before the "S".
  layout.bottom(text, *first);

  // The Markdown of a quoted segment ends in a line feed of its own.
  EXPECT_EQ(text, "Someone wrote:\n\n> Plain words\n> second line\n\nSomeone wrote:\n\n> Other text\n\n\n\nS");
  auto const attributes = layout.attributes(parameters, data);
  // Segments come first, in the order they were collected, and the signature last.
  ASSERT_EQ(attributes.size(), 3u);
  EXPECT_EQ(attributes[0].name, "KsHTMLSegmentUUID");
  // The range covers the quote marks and the closing line feed, so the attribute spans whole
  // quoted lines.
  EXPECT_EQ(text.substr(attributes[0].location, attributes[0].length), "> Plain words\n> second line\n");
  EXPECT_EQ(text.substr(attributes[1].location, attributes[1].length), "> Other text\n");
  EXPECT_EQ(attributes[1].value, data.segments[1]->uuid);
  EXPECT_THAT(attributes[1].html, testing::HasSubstr("<td>x</td>"));
  EXPECT_TRUE(attributes[1].needs_sanitizing);
  EXPECT_EQ(attributes[2].name, "KsSignatureUUID");
  // "S" is one byte at the very end of the text, so its offset is the size less one.
  EXPECT_EQ(attributes[2].location, text.size() - 1);
}

TEST(reply_layout, missing_segment_marker_is_fatal)
{
  composition::body_data_t data;
  auto segment = std::make_shared<html_segment_t>();
  segment->uuid = "0C0FFEE0-0000-4000-8000-000000000000";
  data.segments.push_back(segment);
  composition::headers_t parameters;
  reply::layout_t const layout(parameters, reply::kReplySender);
  std::string text = "no marker here\n";
  // The statement runs in a child process, whose error output is matched against the message; text
  // and data here stay as they were.
  EXPECT_DEATH(layout.place_segments(text, data), testing::HasSubstr("Fatal: Unable to locate UUID for HTML segment.\n"));
}

} // namespace
