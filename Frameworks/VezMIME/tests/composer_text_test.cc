// The composer's text model and a draft's MIME parts: the shapes
// `_set_text_body` builds inside plain, mixed, signed and encrypted drafts,
// the HTML generation's results applied only for the model still attached,
// the text and embedded segments read back, asynchronous generation, and the
// Markdown fix-up of attachments.
#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <VezMIME/html_generator.h>
#include <VezMIME/html_segment.h>
#include <VezMIME/text_body.h>
#include <foundation/no_header_value.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "part_helpers.h"

#include <string>
#include <vector>

namespace {

using ks::test::generated;
using ks::test::header;
using ks::test::message;
using testing::ElementsAre;
using testing::HasSubstr;

// Each call makes a separate model, which lets tests tell an attached model from a replaced one by
// identity.
std::shared_ptr<text_body_t> model(std::string const& text, std::string const& markup = "none")
{
  auto body = std::make_shared<text_body_t>();
  body->text = text;
  body->markup = markup;
  return body;
}

// The result of text_body is dereferenced unchecked, so a part without text has to return an empty
// vector and not null. Passing nullptr asks for the text without collecting embedded segments.
std::string text_of(body_part_t& part)
{
  byte_vector_t const* text = part.text_body(nullptr);
  return std::string(text->begin(), text->end());
}

// The part tree as "type/subtype" lines, indented by depth.
void shape(body_part_t& part, std::string const& indent, std::string& out)
{
  // A part is written before its children, and each level adds two spaces, so one string compares
  // types, order and nesting together.
  out += indent + part.mime_type() + "\n";
  for(std::size_t i = 0; i < part.num_subparts(); ++i)
    shape(part.subpart(i), indent + "  ", out);
}

std::string shape(body_part_t& part)
{
  std::string out;
  shape(part, "", out);
  return out;
}

// A leaf text/plain root with no body yet. The subject set here is what the saving test looks for
// in the written message.
std::shared_ptr<body_part_t> draft()
{
  auto root = std::make_shared<body_part_t>();
  root->init();
  root->set_body("text", "plain", no_header_value, nullptr, nullptr, false);
  root->set_header("subject", "draft");
  return root;
}

// A generator that answers when the test says so.
class composer_text_test : public testing::Test {
protected:
  // One recorded call to the generator. Holding the model and the completion lets a test answer
  // later, out of order or more than once, even after the draft has moved on to another model.
  struct request_t {
    std::shared_ptr<text_body_t> body;
    html::generate_options_t options;
    html::completion_t completion;
  };

  void SetUp() override
  {
    // The callback records the request and returns without answering, so no conversion finishes
    // until a test calls the stored completion. It captures this, so TearDown has to uninstall it
    // before the fixture is destroyed.
    html::install_generator([this](event_callback_t const*, std::string const& name, std::shared_ptr<uuid_provider_t> const&,
                              std::shared_ptr<image_sizes_t> const&, std::string const&,
                              std::shared_ptr<text_body_t> const& body, html::generate_options_t options,
                              html::completion_t const& completion) {
      EXPECT_EQ(name, "canonical_to_html_alternative");
      requests.push_back({ body, options, completion });
    });
  }
  void TearDown() override { html::install_generator(nullptr); }

  // Tests pass no_header_value as html to stand for a conversion that yields no HTML, and leave
  // entries empty when there are no generation details.
  static html::result_t result(std::string const& html, details::entries_t const& entries = {})
  {
    html::result_t r;
    r.html = html;
    r.details = entries;
    return r;
  }

  // In order of arrival. Tests clear it between rounds so that the first index again means the
  // newest round.
  std::vector<request_t> requests;
};

TEST_F(composer_text_test, ShapesOfAPlainDraft)
{
  auto const root = draft();
  text_body_t const text = *model("Hello\n");
  root->_set_text_body(text, no_header_value, no_header_value, no_header_value);
  EXPECT_EQ(shape(*root), "text/plain\n");
  EXPECT_EQ(text_of(*root), "Hello\n");

  // HTML turns the leaf into an alternative. The segment list becomes a header of the alternative
  // itself, while the parameters go to the Content-Type of the text child.
  root->_set_text_body(text, "<p>Hello</p>", "[{\"plain\":[0,5],\"uuid\":\"U\"}]", "markup=markdown");
  EXPECT_EQ(shape(*root), "multipart/alternative\n  text/plain\n  text/html\n");
  EXPECT_EQ(header(root->subpart(0), "content-type.parameter.split.markup"), "markdown");
  EXPECT_EQ(header(*root, "embedded-html"), "[{\"plain\":[0,5],\"uuid\":\"U\"}]");

  // Again with HTML: both parts in place.
  body_part_t const* const first = &root->subpart(0);
  // The comparison is by address: updating must reuse the existing text part and not build a new
  // one. Passing no_header_value for the segment list also removes the earlier Embedded-HTML
  // header, which would otherwise describe text that is gone.
  root->_set_text_body(*model("Changed\n"), "<p>Changed</p>", no_header_value, no_header_value);
  EXPECT_EQ(&root->subpart(0), first);
  EXPECT_EQ(text_of(*root), "Changed\n");
  EXPECT_EQ(text_of(root->subpart(1)), "<p>Changed</p>");
  EXPECT_EQ(header(*root, "embedded-html"), no_header_value);

  // Without HTML the alternative collapses into its text part.
  root->_set_text_body(*model("Plain again\n"), no_header_value, no_header_value, no_header_value);
  EXPECT_EQ(shape(*root), "text/plain\n");
  EXPECT_EQ(text_of(*root), "Plain again\n");
  EXPECT_THAT(generated(*root), HasSubstr("\n\nPlain again\n"));
}

TEST_F(composer_text_test, OnlyTheTextPartOfContainersAndSecuredDraftsChanges)
{
  auto const mixed = message("Subject: s\nContent-Type: multipart/mixed; boundary=b\n\n"
                             "--b\nContent-Type: text/plain\n\nold\n"
                             "--b\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERg==\n--b--\n");
  // The text child alone is replaced by an alternative; the PDF keeps its place as the second
  // child.
  mixed->_set_text_body(*model("new\n"), "<p>new</p>", no_header_value, no_header_value);
  EXPECT_EQ(shape(*mixed), "multipart/mixed\n  multipart/alternative\n    text/plain\n    text/html\n  application/pdf\n");
  EXPECT_EQ(text_of(*mixed), "new\n");
  // Generating and parsing again shows that the nested structure survives being written out and
  // that the untouched attachment still decodes to its bytes.
  auto const again = message(generated(*mixed));
  EXPECT_EQ(shape(*again), shape(*mixed));
  EXPECT_EQ(ks::test::decoded(again->subpart(1)), "%PDF");

  auto const signed_draft = draft();
  // Signing comes before the text is set, so the new text has to land inside the signed wrapper,
  // and the inner part must keep its to_be_signed mark.
  signed_draft->sign("OpenPGP");
  signed_draft->_set_text_body(*model("signed text\n"), no_header_value, no_header_value, no_header_value);
  EXPECT_TRUE(signed_draft->subpart(0).to_be_signed);
  EXPECT_EQ(text_of(*signed_draft), "signed text\n");

  for(std::string const protocol : { "OpenPGP", "S/MIME" })
  {
    auto const encrypted = draft();
    // Same order for encryption: the text is set on an already encrypted draft and must be
    // readable from the root under both protocols.
    encrypted->encrypt(protocol);
    encrypted->_set_text_body(*model("secret\n"), no_header_value, no_header_value, no_header_value);
    EXPECT_EQ(text_of(*encrypted), "secret\n") << protocol;
  }
}

TEST_F(composer_text_test, OnlyTheAttachedModelsResultIsApplied)
{
  auto const root = draft();
  // The models start with markup "none"; attaching one copies this header's value into it, which
  // is why first->markup is "markdown" below and both requests carry kMarkup.
  root->add_header("#markup", "markdown");
  std::vector<unsigned long> first_calls, second_calls;
  auto const first = model("first\n");
  auto const second = model("second\n");
  // The two models are attached back to back with no answer in between, so both requests are
  // pending at once. Attaching the second detaches the first, and generate::persistent adds
  // kPersistent to the first request alone.
  root->set_text_body_with_attributes(first, generate::persistent, [&](unsigned long v) { first_calls.push_back(v); });
  root->set_text_body_with_attributes(second, 0, [&](unsigned long v) { second_calls.push_back(v); });
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(first->detached);
  EXPECT_EQ(first->markup, "markdown");
  EXPECT_EQ(requests[0].options, html::kPersistent | html::kMarkup | html::kQuotedTextTrusted);
  EXPECT_EQ(requests[1].options, html::kMarkup | html::kQuotedTextTrusted);

  requests[1].completion(false, result("<p>provisional</p>"));
  EXPECT_EQ(shape(*root), "text/plain\n") << "a provisional result changes nothing";
  // The answers arrive in reverse order. The first model's result comes last and must not
  // overwrite "second", yet its callback is still called, with 0, so whoever waits on it is not
  // left hanging. The second model's callback sees 1 and then 0 across its two answers.
  requests[1].completion(true, result("<p>second</p>"));
  requests[0].completion(true, result("<p>first</p>"));
  EXPECT_THAT(first_calls, ElementsAre(0u));
  EXPECT_THAT(second_calls, ElementsAre(1u, 0u));
  EXPECT_EQ(text_of(*root), "second\n");
  EXPECT_EQ(text_of(root->subpart(1)), "<p>second</p>");
  EXPECT_EQ(header(root->subpart(0), "content-type.parameter.split.markup"), "markdown");
}

TEST_F(composer_text_test, GenerationDetailsFollowTheResult)
{
  auto const root = draft();
  details::entries_t const entries = { { { "description", "Line one\nline two" }, { "#priority", "low" } } };
  // Runs one full round: a fresh model is attached and its request answered at once. Clearing
  // first makes front() the request of this round. The result has no HTML, so the details are what
  // differs between rounds.
  auto const install = [&](details::entries_t const& found) {
    requests.clear();
    root->set_text_body_with_attributes(model("x\n"), 0, [](unsigned long) { });
    requests.front().completion(true, result(no_header_value, found));
  };
  install(entries);
  std::string const value = header(*root, "html-generation-details");
  // The description contains a line break, which must be escaped in the JSON because the value is
  // stored in a header field.
  EXPECT_EQ(value.find('\n'), std::string::npos);
  EXPECT_EQ(value, details::to_json(entries));
  EXPECT_EQ(root->details[details::html_generation], entries);

  // Emptied so that the count below reflects the second round only; without this the first round's
  // write would still be listed.
  root->updated_headers.clear();
  install(entries);
  EXPECT_EQ(root->updated_headers.count("html-generation-details"), 0u) << "the same entries leave the field alone";
  // An empty list removes the header instead of storing an empty JSON value.
  install({});
  EXPECT_EQ(header(*root, "html-generation-details"), no_header_value);
}

TEST(ComposerText, ParametersString)
{
  struct case_t {
    bool trusted, markdown, math;
    std::string expected;
  };
  // The trusted flag gates the rest: the first row has both others set and still yields no
  // parameters. When both apply, they are joined with "; " and markup comes first.
  case_t const cases[] = {
    { false, true, true, no_header_value },
    { true, false, false, no_header_value },
    { true, true, false, "markup=markdown" },
    { true, false, true, "math=asciimath" },
    { true, true, true, "markup=markdown; math=asciimath" },
  };
  for(case_t const& c : cases)
    EXPECT_EQ(create_parameters_string(c.trusted, c.markdown, c.math), c.expected);
}

TEST(ComposerText, TextBodyOfReceivedShapes)
{
  EXPECT_EQ(text_of(*message("Content-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n")), "");

  auto const enveloped = message("Content-Type: application/pkcs7-mime; smime-type=enveloped-data\n\nMIAGCSqG\n");
  enveloped->decode_body();
  std::string const inner = "Content-Type: text/plain; charset=utf-8\n\ndecrypted caf\xC3\xA9\n";
  byte_vector_t bytes(inner.begin(), inner.end());
  // The decrypted content is attached as a child of the enveloped part, and asking the envelope
  // for its text must then reach into that child. The UTF-8 bytes come back unchanged.
  enveloped->add_body_part(bytes);
  EXPECT_EQ(text_of(*enveloped), "decrypted caf\xC3\xA9\n");

  // Each "plain" pair is a start and a length in the text part. In "Hello S1 S2 end", [6,2] covers
  // S1 and [9,2] covers S2. The other three entries must be dropped: [0,99] runs past the 15
  // characters and repeats S1, "x" is not a pair, and NONE matches nothing in the HTML.
  std::string const alternative = "Content-Type: multipart/alternative; boundary=a\n"
    "Embedded-HTML: [{\"plain\":[6,2],\"uuid\":\"S1\"},{\"plain\":[9,2],\"uuid\":\"S2\"},{\"plain\":[0,99],\"uuid\":\"S1\"},"
    "{\"plain\":\"x\",\"uuid\":\"S1\"},{\"plain\":[3,1],\"uuid\":\"NONE\"}]\n\n"
    "--a\nContent-Type: text/plain\n\nHello S1 S2 end\n"
    "--a\nContent-Type: text/html\n\n<p>Hello</p><div>S1<b>one</b></div><div>S2<i>two</i></div>\n--a--\n";
  auto const root = message(alternative);
  EXPECT_EQ(text_of(*root), "Hello S1 S2 end");
  std::vector<std::shared_ptr<html_segment_t>> segments;
  byte_vector_t const* const text = root->text_body(&segments);
  EXPECT_EQ(std::string(text->begin(), text->end()), "Hello S1 S2 end");
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0]->uuid, "S1");
  // The segment is the content of the div whose text begins with the uuid, marker included and the
  // div tags left out.
  EXPECT_EQ(segments[0]->html, "S1<b>one</b>");
  EXPECT_EQ(segments[0]->location, 6u);
  EXPECT_EQ(segments[1]->html, "S2<i>two</i>");
  EXPECT_EQ(segments[1]->length, 2u);
  EXPECT_EQ(root->text_body_string(), "Hello S1 S2 end");

  auto const broken = message("Content-Type: multipart/alternative; boundary=a\nEmbedded-HTML: [not json\n\n"
                              "--a\nContent-Type: text/plain\n\nt\n--a\nContent-Type: text/html\n\n<p>t</p>\n--a--\n");
  // Cleared first, since leftovers from the previous message would hide the outcome. Unparsable
  // JSON yields no segments instead of an error.
  segments.clear();
  broken->text_body(&segments);
  EXPECT_TRUE(segments.empty());
}

TEST_F(composer_text_test, AsynchronousGeneration)
{
  auto const root = draft();
  int provided = 0;
  // Called to fetch the current text when text_dirty is set. The counter shows later that a
  // preview of an unchanged draft does not ask again.
  root->text_provider = [&](body_part_t&, bool dirty) {
    ++provided;
    EXPECT_TRUE(dirty);
    return model("from the composer\n");
  };
  root->text_dirty = true;
  auto const buffer = std::make_shared<byte_vector_t>();
  std::vector<bool> changes;
  // Generation has two stages: the model is fetched and sent to the generator during this call,
  // and the message is written to the buffer once that request is answered. The dirty flag is
  // therefore already cleared while the callback is still outstanding.
  root->generate_rfc822(generate::preview, buffer, [&](body_part_t&, bool changed, std::shared_ptr<byte_vector_t> const& out) {
    changes.push_back(changed);
    EXPECT_EQ(out, buffer);
  });
  EXPECT_FALSE(root->text_dirty);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(changes.empty()) << "the text model is still being converted";
  requests[0].completion(true, result(no_header_value));
  EXPECT_THAT(changes, ElementsAre(true));
  EXPECT_THAT(std::string(buffer->begin(), buffer->end()), HasSubstr("\n\nfrom the composer\n"));

  // A preview without a change: nothing generated, nothing reported as changed.
  changes.clear();
  // With nothing to convert, the callback runs before the call returns, and the null buffer is
  // passed through as it is.
  root->generate_rfc822(generate::preview, nullptr, [&](body_part_t&, bool changed, std::shared_ptr<byte_vector_t> const& out) {
    changes.push_back(changed);
    EXPECT_EQ(out, nullptr);
  });
  EXPECT_THAT(changes, ElementsAre(false));
  EXPECT_EQ(provided, 1);

  // Saving: a new buffer even without one given.
  std::shared_ptr<byte_vector_t> written;
  // Saving writes the message and reports a change even though the text is not dirty, unlike the
  // preview above.
  root->generate_rfc822(generate::re_sign_encrypt, nullptr, [&](body_part_t&, bool changed, std::shared_ptr<byte_vector_t> const& out) {
    EXPECT_TRUE(changed);
    written = out;
  });
  ASSERT_NE(written, nullptr);
  EXPECT_THAT(std::string(written->begin(), written->end()), HasSubstr("Subject: draft\n"));

  // A result for a model replaced meanwhile completes nothing.
  root->text_dirty = true;
  requests.clear();
  bool completed = false;
  root->generate_rfc822(generate::none, buffer, [&](body_part_t&, bool, std::shared_ptr<byte_vector_t> const&) { completed = true; });
  // The generation is waiting for requests[0] when this replaces its model. Answering that request
  // afterwards must not finish the generation, as the draft now holds text the answer does not
  // belong to.
  root->set_text_body_with_attributes(model("newer\n"), 0, [](unsigned long) { });
  ASSERT_EQ(requests.size(), 2u);
  requests[0].completion(true, result(no_header_value));
  EXPECT_FALSE(completed);
}

TEST(MarkdownAttachments, ReferencedPartsAreInlineTheOthersAttachments)
{
  // Two images that differ in what they carry: the first has a disposition with a file name, the
  // second has only a Content-ID. Both IDs are what cid: links in the Markdown refer to.
  std::string const images = "--r\nContent-Type: image/png\nContent-ID: <one@x>\nContent-Disposition: inline; filename=one.png\n"
    "Content-Transfer-Encoding: base64\n\niVBORw0KGgo=\n"
    "--r\nContent-Type: image/png\nContent-ID: <two@x>\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n--r--\n";
  auto const generate_with = [&](std::string const& markdown) {
    auto const root = message("Subject: s\nContent-Type: multipart/related; boundary=r\n\n"
                              "--r\nContent-Type: text/plain; markup=markdown\n\n" + markdown + "\n" + images);
    root->set_header("subject", "changed");
    // The output is parsed again so that the checks look at the written headers and not at the
    // draft in memory.
    return message(generated(*root));
  };

  // One image is linked and the other is not, so the container becomes mixed. The unlinked image
  // turns into an attachment and loses its Content-ID.
  auto const one_only = generate_with("![one](cid:one@x)");
  EXPECT_EQ(one_only->mime_type(), "multipart/mixed");
  EXPECT_EQ(header(one_only->subpart(1), "content-disposition"), "inline; filename=one.png");
  EXPECT_EQ(header(one_only->subpart(2), "content-disposition"), "attachment");
  EXPECT_EQ(header(one_only->subpart(2), "content-id"), no_header_value);

  // With both linked, the container stays related and keeps its boundary. The second image had no
  // disposition and gains a plain "inline", along with its existing Content-ID.
  auto const both = generate_with("![one](cid:one@x) ![two](cid:two@x)");
  EXPECT_EQ(both->mime_type(), "multipart/related");
  EXPECT_EQ(header(both->subpart(1), "content-disposition"), "inline; filename=one.png");
  EXPECT_EQ(header(both->subpart(2), "content-disposition"), "inline");
  EXPECT_EQ(header(both->subpart(2), "content-id.split"), "two@x");
  EXPECT_EQ(header(*both, "content-type.parameter.split.boundary"), "r");

  // An image that arrived as inline is switched to attachment when no link uses it, and its file
  // name is kept.
  auto const none = generate_with("no images");
  EXPECT_EQ(header(none->subpart(1), "content-disposition"), "attachment; filename=one.png");
}

} // namespace
