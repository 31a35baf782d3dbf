// What the HTML generation of a composed message asks of the message: the
// trust of its quoted text and the widths of its inline images.
#include "part_helpers.h"

#include <VezMIME/body_part.h>
#include <VezMIME/image_sizes.h>
#include <VezMIME/quoted_trust.h>
#include <VezMIME/text_body.h>
#include <VezMIME/transfer_codecs.h>
#include <foundation/no_header_value.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ks::test::message;

// Builds one attribute run by hand; passing no_header_value as html yields a run that carries no
// HTML.
text_attribute_t run(std::string const& name, std::string const& html)
{
  text_attribute_t attribute;
  attribute.name = name;
  attribute.html = html;
  return attribute;
}

TEST(QuotedTrust, RulesInOrder)
{
  std::string const reply = "References: <a@x>\nContent-Type: text/plain\n\n> quoted";
  std::string const fresh = "Content-Type: text/plain\n\nnew";
  std::string const markdown_reply = "References: <a@x>\nContent-Type: text/plain; markup=markdown\n\n> quoted";
  text_attribute_t const segment = run("KsHTMLSegmentUUID", "<p>embedded</p>");
  text_attribute_t const signature = run("KsSignatureUUID", "<p>sig</p>");
  text_attribute_t const plain_run = run("KsSignatureUUID", no_header_value);

  // An empty quoted_markup means the header is left out altogether, which differs from the
  // explicit value "none".
  struct case_t {
    std::string message, quoted_markup;
    std::vector<text_attribute_t> runs;
    bool trusted;
  };
  // With no markup given, a message without References is trusted, while a reply needs a reason.
  // The signature run gives one, and a neighbouring run without HTML does not spoil it, but adding
  // the KsHTMLSegmentUUID run does. Markdown, from the header or the content type, trusts even
  // that segment, and "none" overrides the content type's markdown.
  case_t const cases[] = {
    { fresh, "", { }, true },
    { fresh, "none", { }, false },
    { reply, "markdown", { segment }, true },
    { markdown_reply, "", { segment }, true },
    { markdown_reply, "none", { }, false },
    { reply, "", { }, false },
    { reply, "", { plain_run }, false },
    { reply, "", { signature, segment }, false },
    { reply, "", { plain_run, signature }, true },
    { reply, "html", { signature }, true },
  };
  for(auto const& c : cases)
  {
    auto const part = message(c.message);
    if(!c.quoted_markup.empty())
      part->add_header("#quoted-markup", c.quoted_markup);
    text_body_t body;
    body.attributes = c.runs;
    EXPECT_EQ(derive_trust_quoted(*part, body), c.trusted) << c.message << " / " << c.quoted_markup << " / " << c.runs.size();
  }
}

// A PNG header of the given pixel width, base64.
std::string png(uint32_t width)
{
  // The explicit length of 16 is needed because the literal contains NUL bytes, at which a plain C
  // string would end.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // PNG stores the width big-endian, so the highest byte goes first: 640 becomes 00 00 02 80.
  for(int shift : { 24, 16, 8, 0 })
    bytes += static_cast<char>(width >> shift);
  // No checksum or pixel data follows the header fields, so the width has to come from the header
  // alone.
  bytes += std::string("\0\0\0\x10\x08\x06\0\0\0", 9);
  std::string encoded;
  return encode_base64(bytes.begin(), bytes.end(), encoded);
}

// An empty id omits the Content-ID line instead of writing an empty one.
std::string image(std::string const& id, std::string const& data, std::string const& type = "image/png")
{
  return "Content-Type: " + type + "\n" + (id.empty() ? "" : "Content-ID: <" + id + ">\n")
    + "Content-Transfer-Encoding: base64\n\n" + data;
}

TEST(ImageSizes, WidthsByContentId)
{
  std::string const mixed = "Content-Type: multipart/mixed; boundary=m\n\n"
    "--m\nContent-Type: text/plain\n\ntext\n"
    "--m\n" + image("one@x", png(640)) + "\n"
    "--m\n" + image("two@x", png(100)) + "\n"
    "--m\n" + image("one@x", png(320)) + "\n"       // the later one counts
    "--m\n" + image("", png(50)) + "\n"             // no Content-ID
    "--m\n" + image("zero@x", "bm90IGFuIGltYWdl") + "\n"  // no image: width 0
    "--m\n" + image("pdf@x", png(10), "application/pdf") + "\n"
    "--m--\n";
  auto const sizes = get_image_sizes(*message(mixed));
  // The image without Content-ID is filed under no_header_value; the zero-width image and the PDF
  // get no entry.
  EXPECT_EQ(*sizes, (image_sizes_t{ { "one@x", 320 }, { "two@x", 100 }, { no_header_value, 50 } }));

  // An image that is itself the root, not a subpart, yields an empty map.
  EXPECT_TRUE(get_image_sizes(*message("Content-Type: image/png\nContent-Transfer-Encoding: base64\n\n" + png(10)))->empty());
}

} // namespace
