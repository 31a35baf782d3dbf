/*
 * Runs the generator over whole messages and checks which display parts come out, in what order,
 * at which level and with what HTML. A typical test parses a message from text, sets the mask, the
 * headers or the place of attachments on a generator, calls run and compares the type:id list from
 * summary. The ids follow from the numbering in message_t, root first and then down the tree, so
 * an expected list can be worked out from the message text. Decryption is imitated by hanging
 * clear text below the ciphertext part and setting is_decrypted. Some tests run one generator
 * twice, to show that it picks up changes and keeps no leftovers.
 */
#include "display_fixture.h"

#include <display/css_manager.h>
#include <display/generator.h>

#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

using ks::test::display_test;
using ks::test::message_t;
using ks::test::summary;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// The root is itself the attachment, so a run over this message has no text to show.
std::string const attachment_only =
  "From: Alice <alice@example.org>\n"
  "Subject: Report\n"
  "MIME-Version: 1.0\n"
  "Content-Type: application/octet-stream; name=\"data.bin\"\n"
  "Content-Disposition: attachment; filename=\"data.bin\"\n"
  "Content-Transfer-Encoding: base64\n"
  "\n"
  "AAECAwQF\n";

// 1 mixed, 2 text, 3 outer.pdf, 4 message/rfc822, 5 inner message, 6 inner
// text, 7 inner.zip.
std::string const attached_message =
  "From: Alice <alice@example.org>\n"
  "Subject: Forward\n"
  "MIME-Version: 1.0\n"
  "Content-Type: multipart/mixed; boundary=\"outer\"\n"
  "\n"
  "--outer\n"
  "Content-Type: text/plain; charset=utf-8\n"
  "\n"
  "Outer text\n"
  "--outer\n"
  "Content-Type: application/pdf; name=\"outer.pdf\"\n"
  "Content-Disposition: attachment; filename=\"outer.pdf\"\n"
  "\n"
  "%PDF-1.4\n"
  "--outer\n"
  "Content-Type: message/rfc822\n"
  "\n"
  "From: Bob <bob@example.net>\n"
  "Subject: Inner\n"
  "MIME-Version: 1.0\n"
  "Content-Type: multipart/mixed; boundary=\"inner\"\n"
  "\n"
  "--inner\n"
  "Content-Type: text/plain\n"
  "\n"
  "Inner text\n"
  "--inner\n"
  "Content-Type: application/zip; name=\"inner.zip\"\n"
  "Content-Disposition: attachment; filename=\"inner.zip\"\n"
  "\n"
  "PK\n"
  "--inner--\n"
  "--outer--\n";

// Adds nothing to display_test but a suite name of its own; the tests build the messages they
// need.
class generator_test : public display_test { };

TEST_F(generator_test, attachment_only_message_gets_an_empty_body_after_its_attachments)
{
  message_t message(attachment_only);
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  auto parts = generator.run(*message);
  // One MIME part yields three display parts, all under id 1. This is an assertion that stops the
  // test, since the lines below index into the list.
  ASSERT_THAT(summary(parts), ElementsAre("headers:1", "attachments:1", "body:1"));
  EXPECT_EQ(parts[1]->body_part, message.root.get());
  EXPECT_THAT(parts[2]->html, HasSubstr("\t\t<p></p>\n"));
  EXPECT_TRUE(parts[2]->complete);

  // With a details part the attachments move in front of it, and no empty
  // body follows.
  message->set_details(details::junk_and_phishing, { { { "description", "Odd" } } });
  // The same generator runs again, so the new details on the message have to be noticed without
  // any reset.
  parts = generator.run(*message);
  EXPECT_THAT(summary(parts), ElementsAre("headers:1", "attachments:1", "details:1"));
}

TEST_F(generator_test, attachments_are_grouped_per_message_level)
{
  message_t message(attached_message);
  struct case_t {
    html::attachments_location_t location;
    // Attachment 7 belongs to the inner message and 3 to the outer one. With last, the inner group
    // ends first, so 7 comes before 3; with first, each follows the headers of its own message;
    // in_place keeps the order of the tree.
    std::vector<std::string> expected;
  } const cases[] = {
    { html::attachments_location_t::last, { "headers:1", "body:2", "headers:5", "body:6", "attachments:7", "attachments:3" } },
    { html::attachments_location_t::first, { "headers:1", "attachments:3", "body:2", "headers:5", "attachments:7", "body:6" } },
    { html::attachments_location_t::in_place, { "headers:1", "body:2", "attachments:3", "headers:5", "body:6", "attachments:7" } },
  };
  for(auto const& c : cases)
  {
    html::generator_t generator;
    generator.details_mask = ks::test::viewer_details_mask;
    generator.attachments_location = c.location;
    auto const parts = generator.run(*message);
    EXPECT_EQ(summary(parts), c.expected) << static_cast<int>(c.location);
    // Ids from 5 up are the inner message and its parts, which are indented once. Part 4, the
    // message/rfc822 wrapper, yields no display part of its own.
    for(auto const& part : parts)
      EXPECT_EQ(part->indentation_level, part->id >= 5 ? 1u : 0u) << part->id;
  }
}

TEST_F(generator_test, a_draft_keeps_the_tree_order)
{
  message_t message(attached_message);
  // The mark is set on the message, and run has to carry it over to the generator's draft flag,
  // checked at the end. No location is chosen here, yet the result equals the in_place row of the
  // test above.
  message->edit_mode = true;
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  EXPECT_THAT(summary(generator.run(*message)),
    ElementsAre("headers:1", "body:2", "attachments:3", "headers:5", "body:6", "attachments:7"));
  EXPECT_TRUE(generator.draft);
}

TEST_F(generator_test, levels_are_restored_and_a_second_run_gives_the_same_parts)
{
  message_t message(attached_message);
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  auto const first = generator.run(*message);
  // These members belong to the generator and outlive a run. A level left above 0, or a part left
  // in the list, would carry over into the second run.
  EXPECT_EQ(generator.level, 0u);
  EXPECT_EQ(generator.mime_depth, 0u);
  EXPECT_EQ(generator.message_level, 0u);
  EXPECT_TRUE(generator.parts.empty());
  auto const second = generator.run(*message);
  // Has to stop the test on a mismatch, because the loop indexes second with the size of first.
  ASSERT_EQ(summary(first), summary(second));
  for(std::size_t i = 0; i < first.size(); ++i)
  {
    EXPECT_EQ(first[i]->html, second[i]->html);
    EXPECT_EQ(first[i]->mime_level, second[i]->mime_level);
  }
  // The inner text lies three levels below the root: rfc822, inner message, text.
  auto const inner = std::find_if(first.begin(), first.end(), [](auto const& part) { return part->id == 6; });
  ASSERT_NE(inner, first.end());
  EXPECT_EQ((*inner)->mime_level, 3u);
}

// The ids here are 1 for the alternative itself, 2 plain text, 3 HTML and 4 calendar.
TEST_F(generator_test, calendar_alternative_is_shown_beside_the_preferred_one)
{
  message_t message(
    "Subject: Invitation\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\n"
    "\n"
    "--alt\n"
    "Content-Type: text/plain\n"
    "\n"
    "You are invited.\n"
    "--alt\n"
    "Content-Type: text/html\n"
    "\n"
    "<p>You are <b>invited</b>.</p>\n"
    "--alt\n"
    "Content-Type: text/calendar; method=REQUEST\n"
    "\n"
    "BEGIN:VCALENDAR\n"
    "END:VCALENDAR\n"
    "--alt--\n");
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  auto const parts = generator.run(*message);
  // Ids are collected apart from the types because the test leaves open as what type the calendar
  // part is shown.
  std::vector<int32_t> ids;
  for(auto const& part : parts)
    ids.push_back(part->id);
  // The plain alternative (2) yields nothing; the calendar part (4) is walked.
  EXPECT_THAT(summary(parts), testing::Contains("body:3"));
  EXPECT_THAT(ids, testing::Not(testing::Contains(2)));
  EXPECT_THAT(ids, testing::Contains(4));
}

TEST_F(generator_test, non_preferred_related_alternative_contributes_only_its_attachments)
{
  // Settles the choice for the text/plain alternative, part 6. The related group, part 2, then
  // loses: its HTML, part 3, gives no body, but the image 4 and the archive 5 are still listed, so
  // that no attachment is lost with the group.
  set_default("KsPreferPlainText", true);
  message_t message(
    "Subject: Related\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\n"
    "\n"
    "--alt\n"
    "Content-Type: multipart/related; boundary=\"rel\"\n"
    "\n"
    "--rel\n"
    "Content-Type: text/html\n"
    "\n"
    "<p><img src=\"cid:logo\"></p>\n"
    "--rel\n"
    "Content-Type: image/png\n"
    "Content-ID: <logo>\n"
    "\n"
    "png\n"
    "--rel\n"
    "Content-Type: application/zip; name=\"terms.zip\"\n"
    "Content-Disposition: attachment; filename=\"terms.zip\"\n"
    "\n"
    "PK\n"
    "--rel--\n"
    "--alt\n"
    "Content-Type: text/plain\n"
    "\n"
    "Plain words.\n"
    "--alt--\n");
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  // Keeps the order of the tree, so the attachments of the group that lost come before the body.
  generator.attachments_location = html::attachments_location_t::in_place;
  EXPECT_THAT(summary(generator.run(*message)), ElementsAre("headers:1", "attachments:4", "attachments:5", "body:6"));
}

// Numbered 1 for the signed layer, 2 for the text and 3 for the signature.
std::string const signed_message =
  "Subject: Signed\n"
  "MIME-Version: 1.0\n"
  "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; boundary=\"sig\"\n"
  "\n"
  "--sig\n"
  "Content-Type: text/plain\n"
  "\n"
  "Signed text\n"
  "--sig\n"
  "Content-Type: application/pgp-signature; name=\"signature.asc\"\n"
  "Content-Disposition: attachment; filename=\"signature.asc\"\n"
  "\n"
  "-----BEGIN PGP SIGNATURE-----\n"
  "-----END PGP SIGNATURE-----\n"
  "--sig--\n";

TEST_F(generator_test, signed_layers_show_their_content_unless_security_is_off)
{
  message_t message(signed_message);
  {
    // The scope ends this generator before the default changes, so the second half starts with a
    // new one.
    html::generator_t generator;
    generator.details_mask = ks::test::viewer_details_mask;
    generator.attachments_location = html::attachments_location_t::in_place;
    EXPECT_THAT(summary(generator.run(*message)), ElementsAre("headers:1", "body:2"));
  }
  // With the protocols off, the signature is treated as an ordinary attachment and part 3 is
  // listed. The destructor of display_test resets the default afterwards.
  set_default("KsSecurityProtocolsEnabled", false);
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  generator.attachments_location = html::attachments_location_t::in_place;
  EXPECT_THAT(summary(generator.run(*message)), ElementsAre("headers:1", "body:2", "attachments:3"));
}

// The two parts of a PGP/MIME encrypted body below its boundary "enc".
#define PGP_ENCRYPTED_PARTS \
  "--enc\n" \
  "Content-Type: application/pgp-encrypted\n" \
  "\n" \
  "Version: 1\n" \
  "--enc\n" \
  "Content-Type: application/octet-stream\n" \
  "\n" \
  "-----BEGIN PGP MESSAGE-----\n" \
  "-----END PGP MESSAGE-----\n" \
  "--enc--\n"

// The same parts as the whole of a message or of one of its parts.
#define PGP_ENCRYPTED_ENTITY \
  "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"enc\"\n" \
  "\n" \
  PGP_ENCRYPTED_PARTS

TEST_F(generator_test, decrypted_content_sits_one_level_deeper)
{
  message_t message(
    "Subject: Secret\n"
    "MIME-Version: 1.0\n"
    PGP_ENCRYPTED_ENTITY);
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  // Before decryption, neither the control part 2 nor the data part 3 shows up, as a body or as an
  // attachment.
  EXPECT_THAT(summary(generator.run(*message)), ElementsAre("headers:1"));

  // What the analysis leaves behind: the clear text as a subpart of the
  // ciphertext part, and the decrypted mark on the encrypted part.
  std::string clear = "Content-Type: text/plain\n\nThe clear text\n";
  byte_vector_t bytes(clear.begin(), clear.end());
  // subpart(1) is the data part 3. The new part is given 4, the next free id, by hand, because
  // message_t numbered the tree before this part was there.
  message->subpart(1).add_body_part(bytes).unique_id = 4;
  message->is_decrypted = true;
  auto const parts = generator.run(*message);
  ASSERT_THAT(summary(parts), ElementsAre("headers:1", "body:4"));
  EXPECT_EQ(parts[1]->indentation_level, 1u);
  EXPECT_THAT(parts[1]->html, HasSubstr("The clear text"));
}

// The store never holds decrypted content: the analysis' clear text keeps
// the temporary ids it was parsed with, and is shown (and printed) all the
// same, under those ids.
TEST_F(generator_test, decrypted_content_is_shown_under_its_temporary_ids)
{
  message_t message(
    "Subject: Secret\n"
    "MIME-Version: 1.0\n"
    PGP_ENCRYPTED_ENTITY);
  std::string clear = "Content-Type: multipart/mixed; boundary=in\n\n--in\nContent-Type: text/plain\n\nThe clear text\n"
    "--in\nContent-Type: text/plain\n\nMore clear text\n--in--\n";
  byte_vector_t bytes(clear.begin(), clear.end());
  // No id is assigned this time, so the temporary ones from parsing stay in place.
  body_part_t& inner = message->subpart(1).add_body_part(bytes);
  message->is_decrypted = true;
  // Splits the clear text into its two subparts now, so that their ids can be read and checked
  // before the run.
  inner.decode_body();
  ASSERT_EQ(inner.num_subparts(), 2u);
  // Has to lie below -1, because -1 means that a part has no id at all: the generator skips such a
  // part with a warning, as a later test shows.
  ASSERT_LT(inner.subpart(1).unique_id, -1);
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  auto const parts = generator.run(*message);
  // The root's headers and the two texts; the multipart that holds the texts yields nothing of its
  // own.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1]->id, inner.subpart(0).unique_id);
  EXPECT_THAT(parts[1]->html, HasSubstr("The clear text"));
  EXPECT_EQ(parts[2]->id, inner.subpart(1).unique_id);
  EXPECT_THAT(parts[2]->html, HasSubstr("More clear text"));
}

// The header values of the viewer come from the store's columns, which hold
// the stored parts only: a part the store does not hold has none.
class stored_values_t : public values_data_source_generator_t {
public:
  explicit stored_values_t(body_part_t& root) : _stored(root, 0) { }
  // Temporary ids are negative and get the empty source, so no value for them can come from
  // _stored. The reference returned for them points into this object, which therefore has to
  // outlive the run that uses it.
  values_data_source_t& get_for_id(int id) override { return id > 0 ? _stored.get_for_id(id) : _nothing; }

private:
  body_part_values_data_source_generator_t _stored;
  // Must stay declared before _nothing, which is initialised from it: members are built in the
  // order of their declaration.
  body_part_t _empty;
  body_part_values_data_source_t _nothing{ _empty };
};

// A message that arrived encrypted, whose clear text is a whole message
// (how a sender protects its headers too): its headers block shows that
// message's headers, though the store holds none of them.
TEST_F(generator_test, a_decrypted_message_shows_its_own_headers)
{
  // The outer Subject is a mere placeholder, so finding the real subject later proves that it was
  // read from the clear text.
  message_t message(
    "From: Alice <alice@example.org>\n"
    "Subject: ...\n"
    "MIME-Version: 1.0\n"
    PGP_ENCRYPTED_ENTITY);
  std::string clear = "Content-Type: message/rfc822\n\nFrom: Bob <bob@example.net>\nSubject: The real subject\n\n"
    "Inner text\n";
  byte_vector_t bytes(clear.begin(), clear.end());
  // Left with its temporary ids, so stored_values_t has nothing for the inner message, and the
  // headers checked below have to come from the part itself.
  message->subpart(1).add_body_part(bytes);
  message->is_decrypted = true;
  stored_values_t values(*message);
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  generator.values_generator = &values;
  auto const parts = generator.run(*message);
  // Checks the count and not the ids, since those of the last two parts are temporary.
  ASSERT_THAT(summary(parts), testing::SizeIs(3));
  EXPECT_EQ(parts[0]->type, html::type_t::headers);
  EXPECT_THAT(parts[0]->html, HasSubstr("alice@example.org"));
  EXPECT_EQ(parts[1]->type, html::type_t::headers);
  EXPECT_THAT(parts[1]->html, HasSubstr("<strong>The real subject</strong>"));
  EXPECT_THAT(parts[1]->html, HasSubstr("bob@example.net"));
  EXPECT_THAT(parts[2]->html, HasSubstr("Inner text"));
}

// Parts a sender puts beside an encrypted part, before or after it, are not
// what was decrypted: the decrypted text sits deeper than they do, so that
// it never reads as one block with them.
TEST_F(generator_test, parts_beside_an_encrypted_part_sit_above_its_clear_text)
{
  // 1 mixed, 2 added, 3 encrypted, 4 control, 5 data, 6 after; 7 the clear text.
  message_t message(
    "Subject: Secret\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"mix\"\n"
    "\n"
    "--mix\n"
    "Content-Type: text/plain\n"
    "\n"
    "Added words\n"
    "--mix\n"
    PGP_ENCRYPTED_ENTITY
    "--mix\n"
    "Content-Type: text/plain\n"
    "\n"
    "After words\n"
    "--mix--\n");
  std::string clear = "Content-Type: text/plain\n\nThe clear text\n";
  byte_vector_t bytes(clear.begin(), clear.end());
  // subpart(1) of the mixed root is part 3, and its own subpart(1) is the data part 5. The mark
  // goes on the encrypted part and not on the root, which also holds the two plain texts.
  body_part_t& encrypted = message->subpart(1);
  encrypted.subpart(1).add_body_part(bytes).unique_id = 7;
  encrypted.is_decrypted = true;
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  generator.attachments_location = html::attachments_location_t::in_place;
  auto const parts = generator.run(*message);
  ASSERT_THAT(summary(parts), ElementsAre("headers:1", "body:2", "body:7", "body:6"));
  EXPECT_THAT(parts[2]->html, HasSubstr("The clear text"));
  // Compared with the neighbour on either side and not with fixed numbers, as what counts is that
  // the clear text is deeper than both.
  EXPECT_GT(parts[2]->indentation_level, parts[1]->indentation_level);
  EXPECT_GT(parts[2]->indentation_level, parts[3]->indentation_level);
}

TEST_F(generator_test, frame_title_is_the_escaped_subject)
{
  // subject_line is a whole header line with its newline, or empty to leave the header out. A
  // Subject without a value and a missing Subject give the same title.
  struct case_t {
    std::string subject_line, title;
  } const cases[] = {
    { "Subject: Fish & <Chips>\n", "<title>Fish &amp; &lt;Chips&gt;</title>" },
    { "Subject: \n", "<title>No subject</title>" },
    { "", "<title>No subject</title>" },
  };
  for(auto const& c : cases)
  {
    message_t message(c.subject_line + "Content-Type: image/png\nContent-Disposition: inline\n\npng\n");
    html::generator_t generator;
    generator.details_mask = ks::test::viewer_details_mask;
    // Turns the headers block off, so that the inline image is the one part left and its frame the
    // whole result.
    generator.headers = 0;
    auto const parts = generator.run(*message);
    ASSERT_EQ(parts.size(), 1u) << testing::PrintToString(summary(parts)) << parts[0]->html;
    // The tab and the newline tie the match to the full line, so stray text before or after the
    // title element would fail it.
    EXPECT_THAT(parts[0]->html, HasSubstr("\t" + c.title + "\n")) << c.subject_line;
  }
}

TEST_F(generator_test, frame_of_an_image_is_balanced_and_dark)
{
  message_t message("Subject: Picture\nContent-Type: image/png\nContent-Disposition: inline\n\npng\n");
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  generator.headers = 0;
  auto const parts = generator.run(*message);
  ASSERT_EQ(parts.size(), 1u);
  // Compares the whole document, so a tag left open or closed out of order fails. The stylesheet
  // is fetched from the manager with the arguments the generator is expected to use, which keeps
  // the test independent of the CSS text itself. The id in the image address is 1, the root's.
  EXPECT_EQ(parts[0]->html,
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "\t<meta http-equiv=\"Content-Type\" content=\"text/xhtml; charset=utf-8\">\n"
    "\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.5, shrink-to-fit=yes\">\n"
    "\t<meta name=\"color-scheme\" content=\"dark light\">\n"
    "\t<style>\n" +
    css::get_manager().get_stylesheet(html::type_t::body, "", "", 0, true) +
    "\t</style>\n"
    "\t<title>Picture</title>\n"
    "</head>\n"
    "<body>\n"
    "\t<div id=\"main\">\n"
    "\t\t<img src=\"kstn-internal://bodypart?id=1\" style=\"max-width:100%\"/>\n"
    "\t</div>\n"
    "</body>\n"
    "</html>\n");
  EXPECT_TRUE(parts[0]->general_stylesheet_used);
  EXPECT_EQ(parts[0]->origin, html::origin_t::program);
}

TEST_F(generator_test, printing_leaves_out_the_outer_headers_when_asked)
{
  // Touches the headers of the outer message alone: headers:1 is gone from the result, while
  // headers:5 of the attached message stays.
  set_default("KsPrintingIncludeMessageHeaders", false);
  message_t message(attached_message);
  html::generator_t generator;
  generator.printing = true;
  generator.attachments_location = html::attachments_location_t::in_place;
  // The entry yields no details part in the result, since printing leaves details out.
  message->set_details(details::junk_and_phishing, { { { "description", "Not printed" } } });
  EXPECT_THAT(summary(generator.run(*message)), ElementsAre("body:2", "attachments:3", "headers:5", "body:6", "attachments:7"));

  // Nothing displayable and no headers: an empty run, nothing regrouped.
  generator.headers = 0;
  generator.attachments_location = html::attachments_location_t::first;
  // The body is just the end boundary, so the root has no children to walk.
  message_t empty("Subject: Nothing\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b--\n");
  EXPECT_THAT(summary(generator.run(*empty)), ElementsAre());
}

TEST_F(generator_test, delivery_status_shows_its_fields_and_its_own_header_block)
{
  message_t report(ks::test::read_file(ks::test::source_path("Frameworks/VezMIME/tests/data/mime/dsn_bounce.eml")));
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  generator.attachments_location = html::attachments_location_t::in_place;
  auto const parts = generator.run(*report);
  // Part 3 gives two headers parts: the first holds the fields of its body, the second its own
  // MIME header. Both have the same type and id, so their order is what tells them apart.
  EXPECT_THAT(summary(parts), ElementsAre("headers:1", "body:2", "headers:3", "headers:3", "headers:4"));
  ASSERT_EQ(parts.size(), 5u);
  // The report's body: its two blocks of fields, each a division.
  EXPECT_THAT(parts[2]->html, HasSubstr("Reporting-MTA"));
  EXPECT_THAT(parts[2]->html, HasSubstr("Final-Recipient"));
  EXPECT_EQ(parts[2]->indentation_level, 1u);
  // Its own header block.
  EXPECT_THAT(parts[3]->html, HasSubstr("Content-Description"));
  EXPECT_THAT(parts[3]->html, testing::Not(HasSubstr("Final-Recipient")));
  // The returned headers.
  EXPECT_THAT(parts[4]->html, HasSubstr("hello"));
}

TEST_F(generator_test, a_digest_shows_each_of_its_messages_with_its_headers)
{
  // 1 digest, 2 first message/rfc822, 3 its message, 4 second, 5 its
  // message. Read as text, each message was shown as a block of raw header
  // lines and body, its subject and sender not as headers.
  message_t digest(
    "From: List <list@example.org>\nSubject: Digest 7\nMIME-Version: 1.0\n"
    "Content-Type: multipart/digest; boundary=d\n\n"
    "--d\n\nFrom: Ann <ann@example.org>\nSubject: First topic\n\nBody one\n"
    "--d\n\nFrom: Bob <bob@example.org>\nSubject: Second topic\n\nBody two\n"
    "--d--\n");
  // Unlike decrypted content, the messages of a digest are stored parts with ids above 0, so their
  // values do come from _stored.
  stored_values_t values(*digest);
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  generator.values_generator = &values;
  auto const parts = generator.run(*digest);
  // Each part of the digest opens with an empty header block, which in multipart/digest means
  // message/rfc822 and not text/plain. The wrappers 2 and 4 yield nothing, and the messages 3 and
  // 5 give headers and a body each.
  ASSERT_THAT(summary(parts), ElementsAre("headers:1", "headers:3", "body:3", "headers:5", "body:5"));
  EXPECT_THAT(parts[1]->html, HasSubstr("<strong>First topic</strong>"));
  EXPECT_THAT(parts[1]->html, HasSubstr("ann@example.org"));
  EXPECT_THAT(parts[2]->html, HasSubstr("Body one"));
  // The message's header lines belong in the headers part and must not turn up again in the body.
  EXPECT_THAT(parts[2]->html, testing::Not(HasSubstr("Subject:")));
  EXPECT_THAT(parts[3]->html, HasSubstr("<strong>Second topic</strong>"));
  EXPECT_EQ(parts[4]->indentation_level, 1u);
}

TEST_F(generator_test, an_external_body_shows_where_its_content_lies_and_nothing_is_fetched)
{
  // The reference is in the part's own Content-Type, its body only the
  // header of the content it names: the table of the body's fields alone
  // showed "Content-Type: text/plain" and nothing of where the content lies.
  message_t message(
    "From: Alice <alice@example.org>\nSubject: Report\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=b\n\n"
    "--b\nContent-Type: text/plain\n\nThe report lies elsewhere.\n"
    "--b\nContent-Type: message/external-body; access-type=URL;\n URL=\"http://127.0.0.1:9/report.pdf\"; size=1234\n\n"
    "Content-Type: application/pdf\nContent-ID: <report@example.org>\n\n"
    "--b--\n");
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  auto const parts = generator.run(*message);
  // Part 3 yields two display parts: headers, with the reference from its own Content-Type, and
  // raw, with the header lines that make up its body.
  ASSERT_THAT(summary(parts), ElementsAre("headers:1", "body:2", "headers:3", "raw:3"));
  EXPECT_THAT(parts[2]->html, HasSubstr("access-type=URL"));
  EXPECT_THAT(parts[2]->html, HasSubstr("http://127.0.0.1:9/report.pdf"));
  EXPECT_THAT(parts[3]->html, HasSubstr("Content-Type: application/pdf"));
  // Shown as text: no element that a view would load it through.
  for(auto const& part : parts)
  {
    // The address was found as text above; here it must not be the start of a link or a source in
    // any of the parts.
    EXPECT_THAT(part->html, testing::Not(HasSubstr("href=\"http://127.0.0.1")));
    EXPECT_THAT(part->html, testing::Not(HasSubstr("src=\"http://127.0.0.1")));
  }
}

TEST_F(generator_test, a_part_nested_too_deeply_to_be_split_still_shows_its_text)
{
  // At the nesting limit the parser keeps a part whole; the walk showed
  // nothing of it, so the words at the bottom of the message were lost.
  int const levels = body_part_t::max_nesting_depth;
  // The root declares boundary b0, and step i opens a part in b(i) that declares b(i+1). The steps
  // thus reach down to depth max_nesting_depth, and the text part lies one level deeper.
  std::string multiparts = "Subject: Deep\nContent-Type: multipart/mixed; boundary=\"b0\"\n\n";
  for(int i = 0; i < levels; ++i)
    multiparts += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i + 1) + "\"\n\n";
  multiparts += "--b" + std::to_string(levels) + "\nContent-Type: text/plain\n\nWords at the bottom\n--b" + std::to_string(levels) + "--\n";
  // The innermost end boundary is already written, so the others follow from the inside out.
  for(int i = levels - 1; i >= 0; --i)
    multiparts += "--b" + std::to_string(i) + "--\n";
  std::string messages = "Subject: Deep\n";
  // Runs up to and including levels, one message more than the large text below. Each step ends
  // the header before it with a blank line and begins the next; the last header is ended by the
  // newline in front of the words.
  for(int i = 0; i <= levels; ++i)
    messages += "Content-Type: message/rfc822\n\nSubject: level " + std::to_string(i) + "\n";
  messages += "\nWords at the bottom\n";

  // A large message is kept whole higher up, so that it is not held once
  // per level; its words are shown all the same.
  std::string large = "Subject: Deep\n";
  for(int i = 0; i < levels; ++i)
    large += "Content-Type: message/rfc822\n\nSubject: level " + std::to_string(i) + "\n";
  // The filler of 1,048,576 letters comes after the words and lies in the innermost message, so
  // each message around it is at least that large.
  large += "\nWords at the bottom\n" + std::string(1 << 20, 'x') + "\n";

  for(std::string const& text : { multiparts, messages, large })
  {
    message_t message(text);
    html::generator_t generator;
    generator.details_mask = ks::test::viewer_details_mask;
    auto const parts = generator.run(*message);
    // Which display part holds the words is left open. The failure text is cut to 120 characters
    // because the large message is over a megabyte long.
    EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [](auto const& part) { return part->html.find("Words at the bottom") != std::string::npos; }))
      << text.substr(0, 120);
  }
}

TEST_F(generator_test, a_message_of_thousands_of_text_parts_is_shown_in_linear_time)
{
  // Every plain-text part asked for the widths of the message's images, and
  // each attachment was found by its index in the list of parts: a message
  // of 4,000 short parts (50 KB) took more than a minute to show.
  std::string text = "Subject: Many\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"m\"\n\n";
  // The blank line right after the boundary means a part without headers, so each of these is
  // text/plain by default.
  for(int i = 0; i < 4000; ++i)
    text += "--m\n\n" + std::to_string(i) + "\n";
  // The message needs an image, or the look-up of widths would have nothing to go through.
  text += "--m\nContent-Type: image/png\nContent-ID: <wide@x>\nContent-Disposition: inline\n\nPNG\n--m--\n";
  message_t message(text);
  // Declared before the generator, which is given a pointer to it, so that it is destroyed after
  // the generator.
  ks::test::no_scripts_t scripts;
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  generator.event_callback = &scripts;
  auto const started = std::chrono::steady_clock::now();
  auto const parts = generator.run(*message);
  // A loose bound: it separates linear growth from growth with the square of the number of parts,
  // and says nothing about small changes in speed.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 15.0);
  // Every text part is there, the last one too.
  EXPECT_EQ(std::count_if(parts.begin(), parts.end(), [](auto const& part) { return part->html.find("class=\"plaintext\"") != std::string::npos; }), 4000);
  // The > in front is the end of a tag, so the text has to begin with 3999 and not just contain
  // it.
  EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [](auto const& part) { return part->html.find(">3999\n") != std::string::npos; }));
}

TEST_F(generator_test, part_without_id_is_reported_and_skipped)
{
  message_t message(attached_message);
  // This is part 2, the outer text. It loses its id after the numbering, so the other parts keep
  // theirs.
  message->subpart(0).unique_id = -1;
  // Has to exist before run is called, since the warning is written during the walk.
  ks::test::stderr_capture_t capture;
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  generator.attachments_location = html::attachments_location_t::in_place;
  auto const parts = generator.run(*message);
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Encountered body part without proper id.\n"));
  EXPECT_THAT(summary(parts), ElementsAre("headers:1", "attachments:3", "headers:5", "body:6", "attachments:7"));
}

TEST_F(generator_test, temporary_ids_outside_a_draft_are_a_broken_invariant)
{
  // The lone root gets -5. Where -1 is skipped with a warning, a temporary id like this ends the
  // process when the message is no draft; below a decrypted part such ids are accepted, as shown
  // further up.
  message_t message(attachment_only, -5);
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  // A death test runs the statement in a child process, so the other tests go on after the abort.
  EXPECT_DEATH(generator.run(*message), HasSubstr("non-draft part without proper id (-5)"));
}

TEST_F(generator_test, group_merge_table)
{
  // Bare parts with a type and an id are enough here, because group_merge is called directly,
  // without a message or a generator.
  auto make = [](html::type_t type, int32_t id) {
    auto part = std::make_shared<mime::part_t>();
    part->type = type;
    part->id = id;
    return part;
  };
  auto const headers = make(html::type_t::headers, 1);
  auto const body = make(html::type_t::body, 2);
  auto const attachment = make(html::type_t::attachments, 3);
  // With first, the attachment goes behind headers that open the list, and to the very front when
  // something else opens it: in the second case the headers come after the body and do not draw
  // the attachment to them. An empty list leaves the attachment on its own, and last puts it at
  // the end.
  struct case_t {
    mime::parts_t other;
    html::attachments_location_t location;
    std::vector<std::string> expected;
  } const cases[] = {
    { { headers, body }, html::attachments_location_t::first, { "headers:1", "attachments:3", "body:2" } },
    { { body, headers }, html::attachments_location_t::first, { "attachments:3", "body:2", "headers:1" } },
    { { }, html::attachments_location_t::first, { "attachments:3" } },
    { { headers, body }, html::attachments_location_t::last, { "headers:1", "body:2", "attachments:3" } },
  };
  for(auto const& c : cases)
  {
    // The cases are const and share the same three parts, so each round gets lists of its own to
    // hand over and an empty result.
    mime::parts_t other = c.other, attachments{ attachment }, result;
    html::group_merge(other, attachments, result, c.location);
    EXPECT_EQ(summary(result), c.expected);
  }
}

} // namespace
