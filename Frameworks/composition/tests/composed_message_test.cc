// The message model with the real HTML generator installed: a Markdown draft
// generated for saving becomes a multipart/alternative whose text part
// names its markup and whose HTML part holds the converted text.
#include <composition/html_generate.h>

#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <VezMIME/html_generator.h>
#include <VezMIME/text_body.h>
#include <foundation/no_header_value.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Builds a draft whose text comes from a provider callback, generates its bytes with the HTML
// generator installed, and parses those bytes into a second message that the checks read. The
// draft itself is not inspected, so what passes here has survived both writing and parsing.
TEST(ComposedMessage, MarkdownDraftGetsItsHtmlAlternative)
{
  composition::install_html_generator();
  auto const root = std::make_shared<body_part_t>();
  root->init();
  root->set_body("text", "plain", no_header_value, nullptr, nullptr, false);
  root->set_header("subject", "Notes");
  root->text_provider = [](body_part_t&, bool) {
    auto body = std::make_shared<text_body_t>();
    body->text = "Some **bold** words\n";
    body->markup = "markdown";
    body->markup_alternative = "html";
    return body;
  };
  root->text_dirty = true;

  std::string text;
  int completions = 0;
  root->generate_rfc822(generate::persistent | generate::re_sign_encrypt, nullptr,
    [&](body_part_t&, bool changed, std::shared_ptr<byte_vector_t> const& buffer) {
      ++completions;
      EXPECT_TRUE(changed);
      // A fatal assertion leaves only this lambda, not the test; text would then stay empty and
      // the checks on the parsed message would fail.
      ASSERT_NE(buffer, nullptr);
      text.assign(buffer->begin(), buffer->end());
    });
  // The generator is cleared before the first fatal assertion of the test body, because such an
  // assertion returns at once and would leave it installed for later tests in the process.
  html::install_generator({ });
  ASSERT_EQ(completions, 1);

  byte_vector_t bytes(text.begin(), text.end());
  auto const message = create_body_part(bytes, true);
  EXPECT_EQ(message->mime_type(), "multipart/alternative") << text;
  ASSERT_EQ(message->num_subparts(), 2u) << text;
  EXPECT_EQ(message->subpart(0).get_header("content-type.parameter.split.markup", ""), "markdown");
  EXPECT_EQ(message->text_body_string(), "Some **bold** words\n");
  byte_vector_t const* const html = message->subpart(1).text_body(nullptr);
  EXPECT_THAT(std::string(html->begin(), html->end()), testing::HasSubstr("<strong>bold</strong>"));
}

} // namespace
