// Display selection: the alternative shown, the parts a display walks, the
// inline-or-attachment decision, and what the displayed HTML looks like.
#include <test_support/cpu_time.h>
#include <test_support/defaults_pin.h>
#include "part_helpers.h"

#include <VezMIME/body_part.h>
#include <VezMIME/display_selection.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using defaults_t = ks::test::defaults_pin_t;

using ks::test::multipart;

using ks::test::message;

std::string const plain = "Content-Type: text/plain\n\nplain text";
// The body holds nothing but line breaks, which the selection treats as no text at all.
std::string const blank_plain = "Content-Type: text/plain\n\n\n\n";
std::string const html = "Content-Type: text/html\n\n<p>html</p>";
std::string const calendar = "Content-Type: text/calendar\n\nBEGIN:VCALENDAR";
std::string const signed_part = multipart("signed; protocol=\"application/pgp-signature\"",
  { plain, "Content-Type: application/pgp-signature\n\nsig" }, "s");
std::string const png_with_id = "Content-Type: image/png\nContent-ID: <one@x>\n\nPNG";

struct preferred_case_t {
  char const* name;
  std::string text;
  // The index of the chosen subpart, or the number of subparts when none is singled out: a mixed
  // part with two subparts expects 2, and a plain part without subparts expects 0.
  std::size_t preferred;
  std::string warnings;
};

// Parses the message before the capture starts, so only what the selection itself prints is
// compared. The whole text must match, which makes an empty warnings field a check for silence.
void check(preferred_case_t const& c, bool ignore_preference = false)
{
  auto const part = message(c.text);
  ks::test::stderr_capture_t capture;
  EXPECT_EQ(part->get_preferred_subpart(ignore_preference), c.preferred) << c.name;
  EXPECT_EQ(capture.text(), c.warnings) << c.name;
}

TEST(DisplaySelection, PreferredAlternative)
{
  std::string const calendar_warning = "Warning: Unable to handle alternative in multipart of MIME type: 'text/calendar'\n";
  // The last acceptable alternative wins, so the HTML at index 1 beats the text at index 0. Types
  // that cannot serve as an alternative are passed over and the choice falls back to an earlier
  // one; with two unknown types nothing is left, and the result is the count, 2. Blank bodies lose
  // to any alternative with content, but if all are blank the last is still taken.
  preferred_case_t const cases[] = {
    { "HTML wins", multipart("alternative", { plain, html }), 1, "" },
    { "a calendar is skipped", multipart("alternative", { plain, html, calendar }), 1, calendar_warning },
    { "a signed alternative wins", multipart("alternative", { plain, signed_part }), 1, "" },
    { "octet-stream is no alternative", multipart("alternative", { plain, "Content-Type: application/octet-stream\n\nx" }), 0, "" },
    { "nor TNEF", multipart("alternative", { plain, "Content-Type: application/ms-tnef\n\nx" }), 0, "" },
    { "an image with a Content-ID is a resource", multipart("alternative", { plain, png_with_id }), 0, "" },
    { "an image without one is shown", multipart("alternative", { plain, "Content-Type: image/png\n\nPNG" }), 1, "" },
    { "a PDF", multipart("alternative", { plain, "Content-Type: application/pdf\n\n%PDF" }), 1, "" },
    { "nothing acceptable", multipart("alternative", { "Content-Type: application/x-a\n\na", "Content-Type: application/x-b\n\nb" }), 2, "" },
    { "not a multipart", plain, 0, "" },
    { "an embedded message", "Content-Type: message/rfc822\n\nSubject: x\n\ny", 1, "" },
    { "mixed shows all", multipart("mixed", { plain, html }), 2, "" },
    { "no subparts", "Content-Type: multipart/alternative; boundary=b\n\n--b--\n", 0, "Warning: No subparts of multi part in message\n" },
    // A sender's empty HTML beside its text showed the reader a blank message.
    { "a blank HTML leaves the words to the text", multipart("alternative", { plain, "Content-Type: text/html\n\n\n \n" }), 0, "" },
    { "a blank text before an image", multipart("alternative", { "Content-Type: image/png\n\nPNG", blank_plain }), 0, "" },
    { "every alternative blank: the last", multipart("alternative", { blank_plain, "Content-Type: text/html\n\n\n" }), 1, "" },
  };
  for(auto const& c : cases)
    check(c);

  // Declared only after the first table has run, because the setting stays in force for the rest
  // of the function and would turn the "HTML wins" result from 1 to 0.
  defaults_t const prefer_plain({ { "KsPreferPlainText", true } });
  // The preference picks a plain text only if it has content. A signed alternative still beats it,
  // and without any plain text the first HTML is taken, index 0, not the last as in the table
  // above.
  preferred_case_t const plain_cases[] = {
    { "plain preferred", multipart("alternative", { plain, html }), 0, "" },
    { "blank plain text is no text", multipart("alternative", { blank_plain, html }), 1, "" },
    { "a signed alternative still wins", multipart("alternative", { plain, signed_part }), 1, "" },
    { "HTML first, nothing else", multipart("alternative", { html, "Content-Type: text/html\n\n<p>2</p>" }), 0, "" },
  };
  for(auto const& c : plain_cases)
    check(c);
  // With the preference still set, the argument true brings back 1 for the same message that gave
  // 0 in the first row.
  check({ "the preference ignored", multipart("alternative", { plain, html }), 1, "" }, true);
}

TEST(DisplaySelection, PreferredRelated)
{
  std::string const fixme = "Warning: Found multipart/related issues which are not currently displayed to the user (FIXME).\n";
  // Refers to both images by cid, so leaving either image without a matching Content-ID, or adding
  // one it does not mention, changes the outcome.
  std::string const referencing = "Content-Type: text/html\n\n<img src=\"cid:one@x\"><img src=\"cid:two@x\">";
  std::string const two = "Content-Type: image/png\nContent-ID: <two@x>\n\nPNG";
  // The root, index 0, is chosen only if its HTML refers to each of the other subparts by
  // Content-ID. One resource it does not reach makes the result the count, 3, so that everything
  // is shown, along with the warning. In the quoted-printable row "=3D" and the soft line break
  // split the reference, so a search of the raw body would miss one@x. A root without HTML gives
  // the count, 2, but no warning.
  preferred_case_t const cases[] = {
    { "every resource referenced", multipart("related", { referencing, png_with_id, two }), 0, "" },
    { "a resource without Content-ID", multipart("related", { referencing, png_with_id, "Content-Type: image/png\n\nPNG" }), 3, fixme },
    { "a resource not referenced", multipart("related", { "Content-Type: text/html\n\n<img src=\"cid:one@x\">", png_with_id, two }), 3, fixme },
    { "a quoted-printable root is read decoded",
      multipart("related", { "Content-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n<img src=3D\"cid:one@=\nx\">", png_with_id }), 0, "" },
    { "an alternative as root", multipart("related", { multipart("alternative", { plain, referencing }, "a"), png_with_id, two }), 0, "" },
    { "a root that is no HTML", multipart("related", { plain, png_with_id }), 2, "" },
  };
  for(auto const& c : cases)
    check(c);

  // With HTML never displayed the result is the count again, now without the warning that the same
  // message caused above.
  defaults_t const never_html({ { "KsNeverDisplayHTML", true } });
  check({ "HTML never displayed", multipart("related", { referencing, png_with_id, "Content-Type: image/png\n\nPNG" }), 3, "" });
}

TEST(DisplaySelection, TheUsersChoice)
{
  auto const alternative = message(multipart("alternative", { plain, html }));
  // Index 0 is the plain text, which would lose to the HTML without this explicit choice.
  alternative->preferred_subpart = 0;
  EXPECT_EQ(alternative->get_preferred_subpart(false), 0u);

  // A choice that no longer fits is reported, not followed.
  alternative->preferred_subpart = 5;
  // Collects the visited parts by address, so the comparison shows which object was visited and
  // not merely one of the same type.
  std::vector<body_part_t*> visited;
  ks::test::stderr_capture_t capture;
  alternative->apply_to_displayed_mime_parts(no_header_value, no_header_value, false, false, [&](body_part_t& part) { visited.push_back(&part); });
  // Neither subpart is visited; the walk stops at the multipart itself.
  EXPECT_EQ(visited, std::vector<body_part_t*>{ alternative.get() });
  EXPECT_EQ(capture.text(), "Warning: Preferred subpart (5) does not exist (#2)\n");

  auto const mixed = message(multipart("mixed", { plain, html }));
  mixed->preferred_subpart = 0; // only alternatives and related parts are chosen from
  EXPECT_EQ(mixed->get_preferred_subpart(false), 2u);

  auto const headers_only = message("Content-Type: multipart/mixed; boundary=b\n\n");
  // Missing subparts are expected when only the headers were loaded, so the warning about a
  // multipart without subparts must not appear.
  headers_only->headers_only = true;
  ks::test::stderr_capture_t quiet;
  EXPECT_EQ(headers_only->get_preferred_subpart(false), 0u);
  EXPECT_EQ(quiet.text(), "");
}

// The text/plain subparts displayed, named by their bodies.
std::vector<std::string> displayed_texts(body_part_t& root, bool all_parts)
{
  std::vector<std::string> texts;
  // decode_body has to run first, since it is what fills decoded_body.
  root.apply_to_displayed_mime_parts("text", "plain", all_parts, false, [&](body_part_t& part) {
    part.decode_body();
    texts.emplace_back(part.decoded_body.begin(), part.decoded_body.end());
  });
  return texts;
}

TEST(DisplaySelection, DisplayedParts)
{
  std::string const body = "Content-Type: text/plain\n\nbody";
  std::string const footer = "Content-Type: text/plain\n\nfooter";
  std::string const attached_footer = "Content-Type: text/plain\nContent-Disposition: attachment\n\nfooter";
  // Holds two expectations for the same message: shown for all_parts false, all_shown for
  // all_parts true.
  struct case_t {
    char const* name;
    std::string text;
    std::vector<std::string> shown;
    std::vector<std::string> all_shown;
  };
  // Without all_parts, a mixed part with two texts yields the first alone, and with three texts,
  // or a second one marked as attachment, it yields none. With all_parts each text of a mixed part
  // is visited. The flag does not bring back an alternative that was not chosen, nor the signature
  // of a signed part. The digest goes the other way: its messages are entered only without the
  // flag.
  case_t const cases[] = {
    { "a list footer", multipart("mixed", { body, footer }), { "body" }, { "body", "footer" } },
    { "an attached footer", multipart("mixed", { body, attached_footer }), {}, { "body", "footer" } },
    { "three parts", multipart("mixed", { body, footer, footer }), {}, { "body", "footer", "footer" } },
    { "the chosen alternative", multipart("alternative", { body, html }), {}, {} },
    { "signed content, not the signature", multipart("signed", { body, "Content-Type: text/plain\n\nsignature" }), { "body" }, { "body" } },
    { "one subpart", multipart("mixed", { body }), { "body" }, { "body" } },
    { "a digest", multipart("digest", { "Content-Type: message/rfc822\n\nSubject: 1\n\none", "Content-Type: message/rfc822\n\nSubject: 2\n\ntwo" }),
      { "one", "two" }, {} },
    { "an embedded message", "Content-Type: message/rfc822\n\nSubject: x\n\ninner", { "inner" }, { "inner" } },
  };
  for(auto const& c : cases)
  {
    auto const root = message(c.text);
    EXPECT_EQ(displayed_texts(*root, false), c.shown) << c.name;
    EXPECT_EQ(displayed_texts(*root, true), c.all_shown) << c.name;
  }

  // The decrypted content below an encrypted part, as security analysis
  // leaves it.
  auto const encrypted = message(multipart("encrypted", { "Content-Type: application/pgp-encrypted\n\nVersion: 1", "Content-Type: application/octet-stream\n\n-----BEGIN PGP MESSAGE-----" }));
  std::string const decrypted = "Content-Type: text/plain\n\nsecret";
  // Hangs the clear text below the second subpart, the one that held the encrypted data; the walk
  // must descend into it from there.
  encrypted->subpart(1).add_body_part(decrypted.data(), decrypted.data() + decrypted.size());
  EXPECT_EQ(displayed_texts(*encrypted, false), std::vector<std::string>{ "secret" });

  auto const visits = message(multipart("mixed", { multipart("alternative", { body, html }, "a"), footer }));
  std::vector<std::string> types;
  // This walk ignores what is displayed: both alternatives are visited, depth first and in order
  // of appearance. no_header_value as subtype matches any subtype.
  visits->apply_to_mime_parts("text", no_header_value, [&](body_part_t& part) { types.push_back(part.mime_type()); });
  EXPECT_EQ(types, (std::vector<std::string>{ "text/plain", "text/html", "text/plain" }));

  EXPECT_TRUE(message(multipart("alternative", { plain, html }))->displays_mime_part("text", "html"));
  // The first alternative would now be chosen for display, yet the HTML still counts as displayed:
  // the user's preference does not enter this question.
  defaults_t const prefer_plain({ { "KsPreferPlainText", true } });
  EXPECT_TRUE(message(multipart("alternative", { plain, html }))->displays_mime_part("text", "html"));
  EXPECT_FALSE(message(multipart("mixed", { plain, plain }))->displays_mime_part("text", "html"));
}

TEST(DisplaySelection, DisplayedHtml)
{
  // The tag is matched regardless of case.
  EXPECT_TRUE(message("Content-Type: text/html\n\n<HTML><body>x</body></HTML>")->uses_html_header());
  // The question is passed on to the chosen alternative, and white space before the doctype does
  // not matter.
  EXPECT_TRUE(message(multipart("alternative", { plain, "Content-Type: text/html\n\n  <!DOCTYPE html>\n<p>x</p>" }))->uses_html_header());
  // Two HTML documents side by side cannot share one header, so the answer is no although both
  // subparts begin with one.
  EXPECT_FALSE(message(multipart("mixed", { "Content-Type: text/html\n\n<html>", "Content-Type: text/html\n\n<html>" }))->uses_html_header());
  EXPECT_FALSE(message("Content-Type: text/html\n\n<p>no header</p>")->uses_html_header());

  // Either a style attribute or a style section is enough, in any case of letters.
  EXPECT_TRUE(message("Content-Type: text/html\n\n<p style=\"color: red\">x</p>")->has_styled_html());
  EXPECT_TRUE(message("Content-Type: text/html\n\n<STYLE>p {}</STYLE>")->has_styled_html());
  EXPECT_FALSE(message("Content-Type: text/html\n\n<p>plain</p>")->has_styled_html());
  // The same markup in a plain text part is just text and is not searched.
  EXPECT_FALSE(message("Content-Type: text/plain\n\n<p style=\"x\">")->has_styled_html());
}

// Long runs of blank lines (or carriage returns and line feeds) before the
// document's first element hide none of it: the search started at every line
// of the run and read the rest of the run from each, until the time bound
// stopped it and the part was shown as a fragment.
TEST(DisplaySelection, HtmlHeaderIsFoundAfterLongRunsOfBlankLines)
{
  std::string const lines(200'000, '\n');
  std::string crlf;
  for(int i = 0; i < 100'000; ++i)
    crlf += "\r\n";
  // A document element counts only if nothing but white space precedes it on its line. The doctype
  // after a space and a tab is therefore found, while "x <html>" in the last row is not.
  struct { char const* name; std::string text; bool header; } const cases[] = {
    { "a paragraph, then the document", lines + "<p>x</p>\n<html><body>y</body></html>", true },
    { "text, then an indented doctype", lines + "x" + lines + " \t<!DOCTYPE html>\n<p>y</p>", true },
    { "line ends of both kinds", crlf + "x\r\n<BODY>y</BODY>", true },
    { "no document element", lines + "<p>x</p>" + lines, false },
    { "a document element inside a line", "<p>" + lines + "x <html>", false },
  };
  for(auto const& c : cases)
  {
    auto const part = message("Content-Type: text/html\n\n" + c.text);
    ks::test::stderr_capture_t capture;
    // Taken after parsing, so the limit covers the search alone.
    double const start = ks::test::thread_seconds();
    EXPECT_EQ(part->uses_html_header(), c.header) << c.name;
    EXPECT_LT(ks::test::thread_seconds() - start, 2.0) << c.name;
    // An aborted search would leave a message here, so silence is checked along with the result.
    EXPECT_EQ(capture.text(), "") << c.name;
  }
}

// Markup that never closes its tags is searched in one pass: before, each
// "<" had the search scan to the end and back (half a megabyte: minutes).
TEST(DisplaySelection, StyledHtmlIsFoundInLinearTime)
{
  std::string tags;
  // Both kinds of styling are begun but never closed by ">". The 50,000 repeats of 16 characters
  // make 800,000 bytes full of false starts.
  for(int i = 0; i < 50'000; ++i)
    tags += "<a style=x<style";
  // The empty tail leaves no ">" in the text, so nothing counts as styling. Either other tail
  // closes a tag and must be found at the very end.
  for(auto const& [tail, styled] : { std::pair{ "", false }, std::pair{ "<p style=x>", true }, std::pair{ "<style>", true } })
  {
    // Started before the message is built, so the five seconds include parsing.
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(message("Content-Type: text/html\n\n" + tags + tail)->has_styled_html(), styled) << tail;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5.0) << tail;
  }
}

// A tag of megabytes (many attributes, or a run of white space) before the
// message's own styling hides none of it: the search that went back over such
// a tag gave up, and the theme was put over the sender's layout.
TEST(DisplaySelection, StyledHtmlIsFoundAfterATagOfMegabytes)
{
  std::string attributes;
  // Each attribute takes six bytes, which gives two million of them in a single tag.
  while(attributes.size() < 12'000'000)
    attributes += " a=\"b\"";
  std::string const spaces(12'000'000, ' ');
  // The tag has to close before its style counts: the last row has a style attribute but no ">"
  // and expects false. In the row before it the first tag is left open, but the ">" after
  // "style=x" still makes the styling count.
  struct { char const* name; std::string text; bool styled; } const cases[] = {
    { "attributes, then a style attribute", "<p" + attributes + ">x</p><p style=\"color: red\">y</p>", true },
    { "white space, then a style section", "<div" + spaces + ">x</div><STYLE>p {}</STYLE>", true },
    { "a style attribute at the end of the tag", "<p" + attributes + " Style=\"color: red\">x</p>", true },
    { "white space, then no styling", "<p" + spaces + ">x</p><p>y</p>", false },
    { "a tag that never closes before a style attribute", "<p" + spaces + "<p style=x>", true },
    { "a style attribute in a tag that never closes", "<p" + attributes + " style=x", false },
  };
  for(auto const& c : cases)
  {
    auto const part = message("Content-Type: text/html\n\n" + c.text);
    double const start = ks::test::thread_seconds();
    EXPECT_EQ(part->has_styled_html(), c.styled) << c.name;
    EXPECT_LT(ks::test::thread_seconds() - start, 3.0) << c.name;
  }
}

// Two things together make the HTML suspicious: HTML among the parts and more than one secured
// region. The flags are set by hand because no security analysis runs here; the signatures and
// encrypted data are mere filler.
TEST(DisplaySelection, SuspiciousHtml)
{
  std::string const encrypted = multipart("encrypted", { "Content-Type: application/pgp-encrypted\n\nVersion: 1", "Content-Type: application/octet-stream\n\ndata" }, "e");
  auto const one_region = message(multipart("mixed", { html, signed_part }));
  // The signed part is the only secured region, so the HTML beside it raises no suspicion.
  one_region->subpart(1).is_security_processed = true;
  EXPECT_FALSE(one_region->has_suspicious_html_parts());

  auto const two_regions = message(multipart("mixed", { html, signed_part, encrypted }));
  two_regions->subpart(1).is_security_processed = true;
  two_regions->subpart(2).is_security_processed = true;
  // Signed and encrypted part make two regions next to the HTML.
  EXPECT_TRUE(two_regions->has_suspicious_html_parts());

  auto const no_html = message(multipart("mixed", { plain, signed_part, encrypted }));
  no_html->subpart(1).is_security_processed = true;
  no_html->subpart(2).is_security_processed = true;
  // The same two regions without any HTML are harmless to this check.
  EXPECT_FALSE(no_html->has_suspicious_html_parts());

  // HTML inside one secured region counts that region once.
  auto const inside = message(multipart("signed", { html, "Content-Type: application/pgp-signature\n\nsig" }));
  inside->is_security_processed = true;
  EXPECT_FALSE(inside->has_suspicious_html_parts());

  // HTML that is itself a secured region, beside another one.
  auto const secured_html = message(multipart("mixed", { html, signed_part }));
  secured_html->subpart(0).is_security_processed = true;
  secured_html->subpart(1).is_security_processed = true;
  EXPECT_TRUE(secured_html->has_suspicious_html_parts());
}

TEST(DisplaySelection, MarkdownRendering)
{
  std::string const markdown = "Content-Type: text/plain; markup=markdown\n\n*x*";
  EXPECT_TRUE(message(markdown)->do_markdown_to_html());
  EXPECT_FALSE(message(plain)->do_markdown_to_html());
  auto const alternative = message(multipart("alternative", { markdown, html }));
  // The HTML is the chosen alternative here, so the markdown text beside it is not rendered by
  // default.
  EXPECT_FALSE(alternative->subpart(0).do_markdown_to_html());
  // An explicit "yes" or "no" on the part goes before both the content type and the choice of
  // alternative.
  alternative->subpart(0).markdown_to_html = "yes";
  EXPECT_TRUE(alternative->subpart(0).do_markdown_to_html());
  auto const refused = message(markdown);
  refused->markdown_to_html = "no";
  EXPECT_FALSE(refused->do_markdown_to_html());

  // Comes last because it reverses the default for the alternative: with plain text preferred the
  // markdown part is the chosen one and is rendered.
  defaults_t const prefer_plain({ { "KsPreferPlainText", true } });
  EXPECT_TRUE(message(multipart("alternative", { markdown, html }))->subpart(0).do_markdown_to_html());
}

struct disposition_case_t {
  char const* name;
  // Each header line must end in a line break, since check() adds just one more to form the blank
  // line before the body.
  std::string headers;
  std::string body;
  std::string disposition;
  std::string warnings;
};

// As in the other check(), parsing is done before the capture begins, so the warnings come from
// get_disposition alone.
void check(disposition_case_t const& c, bool related_inline = false)
{
  auto const part = message(c.headers + "\n" + c.body);
  ks::test::stderr_capture_t capture;
  EXPECT_EQ(get_disposition(*part, related_inline), c.disposition) << c.name;
  EXPECT_EQ(capture.text(), c.warnings) << c.name;
}

TEST(DisplaySelection, Disposition)
{
  // Only page objects are to be counted: "/Type /Pages" is the page tree and must not be taken for
  // a page, or this document would count as two.
  std::string const one_page = "%PDF-1.4\n1 0 obj << /Type /Pages /Kids [2 0 R] >> endobj\n2 0 obj << /Type /Page >> endobj\n";
  // The added page is written "/Type/Page" without a space, which has to count as well.
  std::string const two_pages = one_page + "3 0 obj << /Type/Page >> endobj\n";
  // The sender's wish is followed only in part. An archive, a vCard or a PDF of two pages stays an
  // attachment even if marked inline, and an image or a one-page PDF needs the inline mark. An
  // embedded message and message headers stay inline even if marked attachment. Text defaults to
  // inline, except for a calendar or where a Removed-Attachment-Date header is present. An unknown
  // disposition is noted in lower case and then ignored.
  disposition_case_t const cases[] = {
    { "zip marked inline", "Content-Type: application/zip\nContent-Disposition: inline\n", "PK", "attachment", "" },
    { "an image", "Content-Type: image/jpeg\n", "", "attachment", "" },
    { "an image marked inline", "Content-Type: image/jpeg\nContent-Disposition: inline\n", "", "inline", "" },
    { "text", "Content-Type: text/plain\n", "x", "inline", "" },
    { "no type at all", "Subject: x\n", "x", "inline", "" },
    { "a one-page PDF", "Content-Type: application/pdf\n", one_page, "attachment", "" },
    { "a one-page PDF marked inline", "Content-Type: application/pdf\nContent-Disposition: inline\n", one_page, "inline", "" },
    { "a two-page PDF marked inline", "Content-Type: application/pdf\nContent-Disposition: inline\n", two_pages, "attachment", "" },
    { "a message marked attachment", "Content-Type: message/rfc822\nContent-Disposition: attachment\n", "Subject: x\n\ny", "inline", "" },
    { "a vCard marked inline", "Content-Type: text/x-vcard\nContent-Disposition: inline\n", "BEGIN:VCARD", "attachment", "Warning: Unknown MIME text subtype (x-vcard)\n" },
    { "a calendar", "Content-Type: text/calendar\n", "BEGIN:VCALENDAR", "attachment", "" },
    { "HTML", "Content-Type: text/html\n", "<p>", "inline", "" },
    { "a removed attachment", "Content-Type: text/plain\nRemoved-Attachment-Date: 2023-01-01\n", "x", "attachment", "" },
    { "an unknown disposition", "Content-Type: text/plain\nContent-Disposition: Shown\n", "x", "inline", "Note: Unknown disposition type encountered: shown\n" },
    { "headers of a message", "Content-Type: text/rfc822-headers\nContent-Disposition: attachment\n", "Subject: x", "inline", "" },
    { "text marked attachment", "Content-Type: text/plain\nContent-Disposition: attachment; filename=a.txt\n", "x", "attachment", "" },
    // A sender's control bytes reach the terminal as text, never as its commands.
    { "a subtype with an escape sequence", "Content-Type: text/x-\x1B[2J\x1B]0;t\x07\nContent-Disposition: inline\n", "x", "attachment",
      "Warning: Unknown MIME text subtype (x-\\x1B[2j\\x1B]0)\n" },
    { "a disposition with an escape sequence", "Content-Type: text/plain\nContent-Disposition: \x1B[31mshown\n", "x", "inline",
      "Note: Unknown disposition type encountered: \\x1B[31mshown\n" },
  };
  // In the escape sequence rows the warning spells out each control byte as the four characters
  // \x1B. The subtype ends at the semicolon, so what follows it does not show up in the warning.
  for(auto const& c : cases)
    check(c);

  // A base64 PDF is counted decoded.
  check({ "a two-page PDF in base64", "Content-Type: application/pdf\nContent-Disposition: inline\nContent-Transfer-Encoding: base64\n",
          "JVBERi0xLjQKL1R5cGUgL1BhZ2UgCi9UeXBlIC9QYWdlIAo=\n", "attachment", "" });

  {
    // The pin lives as long as this block, so the PDF check further down depends on its own
    // setting alone.
    defaults_t const never({ { "KsNeverInlineAttachments", true } });
    check({ "an inline image, never inline", "Content-Type: image/jpeg\nContent-Disposition: inline\n", "", "attachment", "" });
    // The setting concerns attachments; ordinary text remains inline.
    check({ "text stays", "Content-Type: text/plain\n", "x", "inline", "" });
  }
  {
    defaults_t const never({ { "KsNeverInlinePDF", true } });
    // The same part was inline in the table above, so the setting alone makes the difference.
    check({ "a one-page PDF, never inline", "Content-Type: application/pdf\nContent-Disposition: inline\n", one_page, "attachment", "" });
  }
}

TEST(DisplaySelection, DispositionOfRelatedImagesAndEnvelopes)
{
  // The three images differ in one respect each: subpart 1 has a Content-ID and no disposition,
  // subpart 2 is also marked attachment, and subpart 3 has no Content-ID.
  auto const related = message(multipart("related", { "Content-Type: text/html\n\n<img src=\"cid:one@x\">", png_with_id,
    "Content-Type: image/png\nContent-ID: <two@x>\nContent-Disposition: attachment\n\nPNG", "Content-Type: image/png\n\nPNG" }));
  EXPECT_EQ(get_disposition(related->subpart(1), false), "attachment");
  // related_inline turns just this image inline. An explicit attachment mark beats it, and an
  // image without Content-ID cannot be referred to by the HTML, so it stays an attachment.
  EXPECT_EQ(get_disposition(related->subpart(1), true), "inline");
  EXPECT_EQ(get_disposition(related->subpart(2), true), "attachment");
  EXPECT_EQ(get_disposition(related->subpart(3), true), "attachment");

  auto const envelope = message("Content-Type: application/pkcs7-mime; smime-type=enveloped-data\nContent-Disposition: attachment\n\nMIAG");
  EXPECT_EQ(get_disposition(*envelope, false), "attachment");
  std::string const content = "Content-Type: text/plain\n\nunwrapped";
  // Once the envelope has content below it, it is shown inline despite its attachment mark,
  // because the unwrapped text would otherwise be out of sight.
  envelope->add_body_part(content.data(), content.data() + content.size());
  EXPECT_EQ(get_disposition(*envelope, false), "inline");
}

TEST(DisplaySelection, SecurityLevel)
{
  struct case_t {
    std::string text;
    std::string level;
  };
  std::string const encrypted = multipart("encrypted", { "Content-Type: application/pgp-encrypted\n\nVersion: 1", "Content-Type: application/octet-stream\n\ndata" }, "e");
  // The level follows from the structure, not from any verification: the signature here is only
  // the text "sig". A signature nested two mixed parts deep is found, but one inside an embedded
  // message does not count for the outer message.
  case_t const cases[] = {
    { plain, "none" },
    { signed_part, "sign" },
    { encrypted, "encrypt" },
    { multipart("mixed", { plain, multipart("mixed", { plain, signed_part }, "i") }), "sign" },
    { "Content-Type: application/pkcs7-mime\n\nMIAG", "encrypt" },
    { "Content-Type: message/rfc822\n\n" + signed_part, "none" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(message(c.text)->get_security_level(), c.level) << c.text;

  auto const signed_inside = message(encrypted);
  std::string const inner = signed_part;
  // The signed content sits below the encrypted subpart, as after decryption, so both levels are
  // found and combined.
  signed_inside->subpart(1).add_body_part(inner.data(), inner.data() + inner.size());
  EXPECT_EQ(signed_inside->get_security_level(), "signAndEncrypt");
  auto const marked = message(encrypted);
  // Here no signed part exists in the tree; the flag alone lifts "encrypt" to "signAndEncrypt".
  marked->signed_before_encryption = true;
  EXPECT_EQ(marked->get_security_level(), "signAndEncrypt");
}

} // namespace
