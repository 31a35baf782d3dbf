// The attachments container of a message and its attachments by index.
#include "part_helpers.h"

#include <VezMIME/body_part.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ks::test::multipart;

using ks::test::message;

std::string const text = "Content-Type: text/plain\n\nbody";
// The content id is how the tests recognise this part as the first attachment.
std::string const png_image = "Content-Type: image/png\nContent-ID: <i1@x>\n\npng";
std::string const pdf = "Content-Type: application/pdf\n\npdf";

TEST(Attachments, ContainerThroughSecurityLayers)
{
  struct case_t {
    std::string text;
    size_t count;
  };
  std::string const mixed = multipart("mixed", { text, png_image, pdf }, "m");
  // Attachments are the subparts behind the first one of a mixed or related container, so three
  // parts give 2. A signed message is looked through to the container in its content, provided it
  // has exactly a content and a signature. An alternative has none.
  case_t const cases[] = {
    { mixed, 2 },
    { multipart("related", { "Content-Type: text/html\n\n<img src=cid:i1@x>", png_image }, "r"), 1 },
    { multipart("signed; protocol=\"application/pgp-signature\"", { mixed, "Content-Type: application/pgp-signature\n\nsig" }, "s"), 2 },
    { multipart("signed", { mixed }, "s"), 0 },  // not two subparts
    { multipart("alternative", { text, "Content-Type: text/html\n\n<p>x</p>" }, "a"), 0 },
    { text, 0 },
    { multipart("mixed", { }, "e"), 0 },
  };
  for(auto const& c : cases)
  {
    auto const part = message(c.text);
    EXPECT_EQ(part->number_of_attachments(), c.count) << c.text;
    // Asked only when there is an attachment, as the call aborts otherwise. The value is read
    // without its angle brackets.
    if(c.count)
      EXPECT_EQ(part->attachment_at_index(0).get_header("content-id.split", "-"), "i1@x") << c.text;
  }

  auto const signed_part = message(cases[2].text);
  // The container is the mixed part inside the signature, not the root.
  EXPECT_EQ(signed_part->attachments_body_part(false), &signed_part->subpart(0));
  EXPECT_EQ(signed_part->attachment_at_index(1).mime_type(), "application/pdf");
}

TEST(AttachmentsDeathTest, IndexWithoutAttachment)
{
  auto const plain = message(text);
  EXPECT_DEATH(plain->attachment_at_index(0), testing::HasSubstr("Fatal: Requesting attachment in message with no available attachments.\n"));
  auto const mixed = message(multipart("mixed", { text, pdf }, "m"));
  // One attachment makes 0 the only valid index, although the multipart has two subparts.
  EXPECT_DEATH(mixed->attachment_at_index(1), testing::HasSubstr("Fatal: Requesting attachment with index 1 in message with 1 attachments.\n"));
}

TEST(Attachments, ClearingTheRawPointers)
{
  auto const part = message(multipart("mixed", { text, pdf }, "m"));
  // Shows that the pointers were set before, so the null checks below prove the clearing.
  EXPECT_NE(part->header_begin, nullptr);
  // Passing true clears the raw pointers of the container it returns, here the root itself.
  EXPECT_EQ(part->attachments_body_part(true), part.get());
  EXPECT_EQ(part->header_begin, nullptr);
  EXPECT_EQ(part->body_begin, nullptr);
}

} // namespace
