// Real messages with malformed MIME header values (data/messages/odd), read
// as the viewer reads them: whatever shape a sender's Content-Type,
// Content-Transfer-Encoding, charset or file name takes, the text of the
// message is shown as text and only real attachments are offered as files.
#include "display_fixture.h"

#include <display/generator.h>

#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using ks::test::display_test;
using ks::test::message_t;
using testing::HasSubstr;

namespace {

std::string const odd_data = std::string(KS_TEST_DATA) + "/messages/odd/";

struct odd_case_t {
  char const* file;
  char const* text_type;   // the MIME type the part holding the text reads as
  char const* shown;       // what the body documents show of it
  std::vector<std::string> attachments; // the names offered as files, in order
};

// The first part below `part` (itself included) that is not a container.
body_part_t& first_leaf(body_part_t& part)
{
  return part.subparts.empty() ? part : first_leaf(part.subparts.front());
}

class odd_header_values_test : public display_test { };

TEST_F(odd_header_values_test, the_text_is_shown_and_only_attachments_are_offered)
{
  // The Big5 line reads "中文 minutes." only when its charset parameter
  // counts: read as ISO-8859-1 it would be "¤¤¤å".
  std::string const big5_text = "\xE4\xB8\xAD\xE6\x96\x87 minutes.";
  odd_case_t const cases[] = {
    // A Content-Type that is no type/subtype pair is text/plain, as MIME
    // reads it; its parameters still count.
    { "type_without_slash", "text/plain", "the minutes are below.", {} },
    { "type_without_slash_in_mixed", "text/plain", "the minutes are below.", { "minutes.pdf" } },
    { "type_without_subtype", "text/plain", "the minutes are below.", {} },
    { "subtype_without_type", "text/plain", big5_text.c_str(), {} },
    { "empty_type", "text/plain", "the minutes are below.", {} },
    { "only_parameters", "text/plain", big5_text.c_str(), {} },
    // The first of two fields counts.
    { "duplicated_type", "text/html", "the minutes are below.", {} },
    // A multipart that cannot be split is shown as the one part it holds.
    { "multipart_without_boundary", "text/plain", "the minutes are below.", {} },
    { "boundary_never_used", "text/plain", "the minutes are below.", {} },
    // ... and when its body opens with no header field, all of it is text.
    { "multipart_without_boundary_text", "text/plain", "Hello Bob,\nthe minutes are below.\n\nAgenda: none.", {} },
    { "boundary_never_used_text", "text/plain", "Agenda: the minutes are below.\nHello Bob,\n\nSee you.", {} },
    // A part or an embedded message whose first line is no header field has
    // no header block: all of it is text.
    { "part_without_blank_line", "text/plain", "Hello Bob,\nthe minutes are below.", { "minutes.pdf" } },
    { "message_without_header_block", "text/plain", "Hello Bob,\nthe minutes are below.\n\nAlice", {} },
    // A multipart that holds its text only before or only after its closing
    // delimiter shows that text as its one part.
    { "text_before_closing_delimiter", "text/plain", "Hello Bob,\nthe minutes are below.", {} },
    { "text_after_closing_delimiter", "text/plain", "Hello Bob,\nthe minutes are below.\n\nAlice", {} },
    // Encodings: an unknown one leaves the bytes as they came, blanks around
    // a known one, its case and a parameter after it do not matter.
    { "encoding_x_uue", "text/plain", "begin 644 minutes.txt", {} },
    { "encoding_trailing_space", "text/plain", "the caf\xC3\xA9 minutes.", {} },
    { "encoding_in_capitals", "text/plain", "the caf\xC3\xA9 minutes.", {} },
    { "encoding_with_parameter", "text/plain", "Hello Bob,\nthe caf\xC3\xA9 minutes.", {} },
    // Charsets: an unknown label gives way to what the bytes are, an empty
    // one to the fallback.
    { "unknown_charset", "text/plain", "the caf\xC3\xA9 minutes.", {} },
    { "empty_charset", "text/plain", "the caf\xC3\xA9 minutes.", {} },
    // Broken RFC 2231 file names: sections joined as they stand, a name in an
    // unknown charset read as ISO-8859-1, one that cannot be decoded left to
    // the fallback name.
    { "filename_without_first_section", "text/plain", "the minutes are attached.", { "minutes.pdf" } },
    { "filename_bad_escape", "text/plain", "the minutes are attached.", { "Attachment.pdf" } },
    { "filename_unknown_charset", "text/plain", "the minutes are attached.", { "caf\xC3\xA9.pdf" } },
  };
  for(odd_case_t const& c : cases)
  {
    SCOPED_TRACE(c.file);
    std::string const text = ks::test::read_file(odd_data + c.file + ".eml");
    ASSERT_FALSE(text.empty());
    message_t message(text);
    decode_all_parts(*message);
    EXPECT_EQ(first_leaf(*message).mime_type(), c.text_type);

    body_part_values_data_source_generator_t values(*message, 0);
    html::generator_t generator;
    generator.details_mask = ks::test::viewer_details_mask;
    generator.values_generator = &values;
    std::string bodies;
    std::vector<std::string> attachments;
    for(auto const& part : generator.run(*message))
    {
      if(part->type == html::type_t::body)
        bodies += part->html.substr(std::min(part->html.find("<body>"), part->html.size()));
      else if(part->type == html::type_t::attachments && part->body_part)
        attachments.push_back(part->body_part->get_filename(true));
    }
    EXPECT_THAT(bodies, HasSubstr(c.shown));
    EXPECT_EQ(attachments, c.attachments);
  }
}

} // namespace
