// A hostile sender's text in the documents the program writes: header values,
// file names, parameters, plain-text and enriched bodies. Every document of a
// run (the attachment tables included) is read back with the HTML parser, and
// no element or attribute may come from the message, and no link may lead
// anywhere but to a web, mail or internal address. The sender's text itself
// must still be shown, as text.
//
// The payloads use the element name "kxq" and attribute names starting with
// "kxq" or "on", which the program never writes itself.
#include "display_fixture.h"

#include <display/generator.h>

#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>
#include <foundation/html_reader.h>
#include <foundation/no_header_value.h>
#include <security/security_state.h>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using ks::test::display_test;
using ks::test::message_t;

namespace {

// Folds the ASCII letters and leaves other bytes alone, so UTF-8 text passes through whole and the
// result does not depend on the locale. The comparisons with "script", "href" or "javascript"
// further down are exact and rely on this folding.
std::string lower(std::string text)
{
  for(char& c : text)
    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// The scheme of a link target, lower-cased; empty for a relative one.
std::string scheme_of(std::string const& target)
{
  // The scheme is cut at the first colon and is not trimmed. A target such as " JaVaScRiPt:x"
  // gives " javascript", whose leading space keeps it from matching an allowed scheme, so it is
  // reported.
  std::size_t const colon = target.find(':');
  if(colon == std::string::npos)
    return { };
  std::string const scheme = target.substr(0, colon);
  if(scheme.find_first_of("/?#") != std::string::npos)
    return { };
  return lower(scheme);
}

// This is a list of what is allowed, not of what is forbidden: a scheme nobody thought of is
// reported too. The comparison is exact, so the argument must already be lower-cased, as scheme_of
// returns it. The empty entry lets relative targets pass.
bool harmless_scheme(std::string const& scheme)
{
  for(char const* allowed : { "", "http", "https", "ftp", "mailto", "kstn-internal", "kstn-action" })
    if(scheme == allowed)
      return true;
  return false;
}

// What in `html` is markup the sender made: one line per finding.
std::vector<std::string> foreign_markup(std::string const& html)
{
  std::vector<std::string> found;
  // The two flags keep the parser from adding a document type or html and body elements of its
  // own, so the walk below sees the elements the document itself holds.
  auto const document = html::read(html, HTML_PARSE_NODEFDTD | HTML_PARSE_NOIMPLIED);
  // A document that cannot be read gives no findings here. shown_text returns an empty string for
  // it as well, so its words are missing from the text that expect_no_foreign_markup searches.
  if(!document)
    return found;
  xmlNode* node = xmlDocGetRootElement(document.get());
  // The walk is a loop over the tree's own links instead of a recursion, so deeply nested input
  // costs no stack. It goes to children first, then siblings, then climbs; the root is kept to
  // know where the climb ends.
  xmlNode* const root = node;
  while(node)
  {
    if(node->type == XML_ELEMENT_NODE)
    {
      std::string const name = lower(reinterpret_cast<char const*>(node->name));
      // An element is reported for its name alone, whatever it contains. "kxq" counts anywhere in
      // the name, so a mangled form such as "xkxq" is caught too. A style element is accepted
      // directly under head, where a document may carry its own style sheet, and reported under
      // any other element.
      if(name.find("kxq") != std::string::npos || name == "script" || name == "iframe" || name == "object" ||
         name == "embed" || (name == "style" && node->parent && lower(reinterpret_cast<char const*>(node->parent->name)) != "head"))
        found.push_back("element <" + name + ">");
      for(xmlAttr* attribute = node->properties; attribute; attribute = attribute->next)
      {
        std::string const key = lower(reinterpret_cast<char const*>(attribute->name));
        // The content comes back with character references decoded, so "&#106;avascript:" is
        // judged as "javascript:". The returned buffer belongs to the caller: it is copied into
        // text before xmlFree, and a null result becomes an empty string.
        xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNode*>(attribute));
        std::string const text = value ? reinterpret_cast<char const*>(value) : "";
        xmlFree(value);
        // An enriched parameter's words are the attribute names of its
        // element by design; they must carry no value.
        bool const parameter_word = name == "param" && text.empty();
        // Names starting with "on" are event handlers in HTML. A quote character inside a name is
        // the trace of a value that ended too early, with the rest of the sender's text read as
        // attributes. The exemption for param needs an empty value: a bare word "onmouseover"
        // passes there, while "onmouseover=kxq()" is reported.
        if(!parameter_word && (key.find("kxq") != std::string::npos || key.starts_with("on") ||
                                key.find('"') != std::string::npos || key.find('\'') != std::string::npos))
          found.push_back("attribute " + key + " on <" + name + ">");
        // This check applies to param elements as well, since the exemption above does not cover
        // it. An empty value has no scheme and passes as a relative target.
        if((key == "href" || key == "src" || key == "action") && !harmless_scheme(scheme_of(text)))
          found.push_back("link " + key + "=\"" + text + "\" on <" + name + ">");
      }
      // The continue skips the climb below, so an element's children are visited before its next
      // sibling. Nodes that are not elements, such as text, go straight to the climb.
      if(node->children)
      {
        node = node->children;
        continue;
      }
    }
    // Climbs to the nearest ancestor that still has a sibling. In "<div><p>a</p><b>c</b></div>"
    // the text "a" leads up to p and from there to b; the text "c" leads up through b to div,
    // which is the root, and the walk ends.
    while(node && node != root && !node->next)
      node = node->parent;
    if(!node || node == root)
      break;
    node = node->next;
  }
  return found;
}

// The text a reader sees in `html`, markup left out.
std::string shown_text(std::string const& html)
{
  // The same flags as in foreign_markup, so the text is taken from the same tree that was searched
  // for markup.
  auto const document = html::read(html, HTML_PARSE_NODEFDTD | HTML_PARSE_NOIMPLIED);
  if(!document)
    return { };
  // Asking the document node rather than the root element takes in text beside the root as well.
  // References are decoded: a document holding "&lt;kxq&gt;" yields "<kxq>", which is why the
  // cases below write their expected text unescaped. A subject that itself reads "&lt;kxq&gt;"
  // must therefore have been escaped once more to be found.
  xmlChar* text = xmlNodeGetContent(reinterpret_cast<xmlNode*>(document.get()));
  std::string const result = text ? reinterpret_cast<char const*>(text) : "";
  xmlFree(text);
  return result;
}

// Every document of a run as the viewer asks for them: attachments first,
// each group of attachment parts as its table, the shipped header layout over
// the message's own values, plain text through the composition renderer.
std::vector<std::string> documents_of(std::string const& text, std::function<void(body_part_t&)> const& prepare = { })
{
  message_t message(text);
  // An empty function tests as false, so leaving the argument out renders the message as it
  // stands. The change is made before the generators are set up and run, so that they work on the
  // altered message.
  if(prepare)
    prepare(*message);
  ks::test::no_scripts_t scripts;
  // The generator below is given the addresses of scripts and values. Both are declared before it
  // and so outlive it; keep that order when adding another helper.
  body_part_values_data_source_generator_t values(*message, 0);
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  generator.event_callback = &scripts;
  generator.values_generator = &values;
  std::vector<std::string> documents;
  // Attachment parts do not go into the result one by one. They are gathered over the whole run
  // and rendered together after the loop, which puts their table last among the documents.
  mime::parts_t group;
  for(auto const& part : generator.run(*message))
  {
    if(part->type == html::type_t::attachments)
      group.push_back(part);
    else
      documents.push_back(part->html);
  }
  // Without attachments no table is asked for, so the result then holds just the documents of the
  // other parts.
  if(!group.empty())
    documents.push_back(generator.generate_attachments_html(group));
  return documents;
}

// The cases are written as brace lists, so the order of the fields matters: label, message,
// expected text and, where needed, a change to the message.
struct hostile_case_t {
  char const* what;
  std::string message;
  // Text the documents must show, so that the case is not passed by
  // dropping the sender's words.
  std::string shown;
  // Empty by default, so most cases leave it out. The detail tests use it to attach data that does
  // not come from the message text.
  std::function<void(body_part_t&)> prepare = { };
};

// Checks both directions: nothing of the sender's became markup, and the sender's words are still
// there. Either check alone could be passed by a wrong rendering, the first by dropping the text
// and the second by letting the markup through as well.
void expect_no_foreign_markup(hostile_case_t const& c)
{
  std::vector<std::string> const documents = documents_of(c.message, c.prepare);
  // A failed ASSERT returns from this function, not from the test, so the caller's loop goes on
  // with its next case. The findings below are added as non-fatal failures, so one run lists them
  // all.
  ASSERT_FALSE(documents.empty()) << c.what;
  std::string all_text;
  for(std::string const& document : documents)
  {
    for(std::string const& finding : foreign_markup(document))
      ADD_FAILURE() << c.what << ": " << finding << "\nin:\n" << document;
    // The texts of all documents are joined, because the expected words may stand in any of them:
    // a subject in the headers, a file name in the attachment table.
    all_text += shown_text(document);
  }
  EXPECT_NE(all_text.find(c.shown), std::string::npos) << c.what << ": \"" << c.shown << "\" not shown in:\n" << all_text;
}

// Adds nothing to display_test; it gives these tests a suite name of their own.
class hostile_markup_test : public display_test { };

// Takes one complete field without its line end and puts it among ordinary headers. The caller
// below passes a Message-ID, so that message carries two of them, the hostile one second.
std::string with_header(std::string const& field)
{
  return "From: Alice <alice@example.org>\nTo: Bob <bob@example.net>\nSubject: Hello\n"
         "Date: Tue, 1 Jul 2003 10:52:37 +0200\nMessage-ID: <m1@example.org>\n" +
    field + "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\nBody.\n";
}

TEST_F(hostile_markup_test, header_values_stay_text)
{
  // The markup follows the 20000 letters and is also the expected text, so the case fails if a
  // long value is cut before its end.
  std::string const long_name(20000, 'a');
  // The expected text is the decoded value: in the Q encoding "=3C" is "<", "_" a space and "=22"
  // a quote. Cases with malformed addresses, dates or bytes look just for "kxq" and leave the
  // exact form open. When adding bytes, mind that a \x escape takes in all hex digits after it:
  // "\xff<" ends at "<", but a following "a" would be swallowed.
  hostile_case_t const cases[] = {
    { "subject with markup", "Subject: <kxq kxqattr=1>x</kxq>\nFrom: Alice <alice@example.org>\n\nBody.\n", "<kxq kxqattr=1>x</kxq>" },
    { "subject closing the title", "Subject: </title><kxq>\nFrom: Alice <alice@example.org>\n\nBody.\n", "<kxq>" },
    { "subject breaking out of quotes", "Subject: \"><kxq kxqattr=\"1\nFrom: Alice <alice@example.org>\n\nBody.\n", "\"><kxq kxqattr=\"1" },
    { "subject breaking out of apostrophes", "Subject: '><kxq onmouseover='1\nFrom: Alice <alice@example.org>\n\nBody.\n", "'><kxq onmouseover='1" },
    { "encoded word to markup", "Subject: =?utf-8?Q?=3Ckxq_kxqattr=3D=221=22=3E?=\nFrom: Alice <alice@example.org>\n\nBody.\n", "<kxq kxqattr=\"1\">" },
    { "base64 encoded word to quotes", "Subject: =?utf-8?B?Iic+PGt4cSBvbmNsaWNrPTE+?=\nFrom: Alice <alice@example.org>\n\nBody.\n", "\"'><kxq onclick=1>" },
    { "entity stays an entity", "Subject: &lt;kxq&gt; &amp;\nFrom: Alice <alice@example.org>\n\nBody.\n", "&lt;kxq&gt; &amp;" },
    { "subject with a script URL", "Subject: see javascript://%0Akxq() now\nFrom: Alice <alice@example.org>\n\nBody.\n", "javascript://%0Akxq()" },
    { "display name with markup", "From: \"<kxq kxqattr=1>\" <alice@example.org>\nSubject: Hi\n\nBody.\n", "<kxq kxqattr=1>" },
    { "display name with quotes", "From: \"\\\"><kxq onmouseover=1 \" <alice@example.org>\nSubject: Hi\n\nBody.\n", "<kxq onmouseover=1" },
    { "encoded display name", "From: =?utf-8?Q?=22=3E=3Ckxq_kxqattr=3D1=3E?= <alice@example.org>\nSubject: Hi\n\nBody.\n", "\"><kxq kxqattr=1>" },
    { "address with markup", "From: <kxq kxqattr=1>@example.org\nSubject: Hi\n\nBody.\n", "kxq" },
    { "address with quotes", "From: Alice <\"><kxq\"@example.org>\nSubject: Hi\n\nBody.\n", "kxq" },
    { "recipient with markup", "From: Alice <alice@example.org>\nTo: \"<kxq>\" <b@example.net>, <kxq onclick=1>@x.example\nCc: =?utf-8?Q?=3Ckxq=3E?= <c@example.net>\nSubject: Hi\n\nBody.\n", "<kxq>" },
    { "reply-to with markup", "From: Alice <alice@example.org>\nReply-To: \"<kxq>\" <r\"kxqattr@example.org>\nSubject: Hi\n\nBody.\n", "kxq" },
    { "date that is markup", "From: Alice <alice@example.org>\nDate: <kxq kxqattr=1>\nSubject: Hi\n\nBody.\n", "kxq" },
    { "message id with markup", with_header("Message-ID: <\"><kxq kxqattr=1>@example.org>"), "Body." },
    { "control characters", "Subject: a\x01<kxq>\x7f\x1b[0m\nFrom: Alice <alice@example.org>\n\nBody.\n", "<kxq>" },
    { "invalid UTF-8", "Subject: \xff<kxq>\xc0\xbc kxq \xed\xa0\x80\nFrom: Alice <alice@example.org>\n\nBody.\n", "kxq" },
    { "encoded NUL and surrogate", "Subject: =?utf-8?Q?a=00=3Ckxq=3E=ED=A0=80?=\nFrom: Alice <alice@example.org>\n\nBody.\n", "kxq" },
    { "value that is a format string", "Subject: ${from.address} $(x) %s %n\nFrom: \"${subject}\" <alice@example.org>\n\nBody.\n", "${from.address} $(x) %s %n" },
    { "very long value", "Subject: " + long_name + "<kxq kxqattr=1>\nFrom: Alice <alice@example.org>\n\nBody.\n", "<kxq kxqattr=1>" },
  };
  for(auto const& c : cases)
    expect_no_foreign_markup(c);
}

// The caller passes header lines without a final line end, since the blank line that closes them
// is added here. A line starting with a space, as in the continued file name, carries on the field
// before it.
std::string with_attachment(std::string const& headers)
{
  return "From: Alice <alice@example.org>\nSubject: Files\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nSee the file.\n--b\n" +
    headers + "\n\nAAAA\n--b--\n";
}

TEST_F(hostile_markup_test, attachment_names_and_parameters_stay_text)
{
  // In the continued file name the first piece is percent-encoded and the second is plain, so
  // "<kxq" and " onclick=1>.txt" make a tag only once joined. Where the type is the hostile part,
  // the expected text is the harmless file name; the last case has no file name, so it expects the
  // word "Attachment".
  hostile_case_t const cases[] = {
    { "file name with markup", with_attachment("Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"<kxq kxqattr=1>.pdf\""), "<kxq kxqattr=1>.pdf" },
    { "file name breaking out of quotes", with_attachment("Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"\\\"><kxq onclick=1>\""), "\"><kxq onclick=1>" },
    { "RFC 2231 file name", with_attachment("Content-Type: application/octet-stream\nContent-Disposition: attachment; filename*=utf-8''%22%3E%3Ckxq%20kxqattr%3D1%3E.txt"), "\"><kxq kxqattr=1>.txt" },
    { "RFC 2231 continued file name", with_attachment("Content-Type: application/octet-stream\nContent-Disposition: attachment;\n filename*0*=utf-8''%3Ckxq;\n filename*1=\" onclick=1>.txt\""), "<kxq onclick=1>.txt" },
    { "encoded word file name", with_attachment("Content-Type: application/octet-stream; name=\"=?utf-8?Q?=3Ckxq_kxqattr=3D=271=27=3E.zip?=\"\nContent-Disposition: attachment"), "<kxq kxqattr='1'>.zip" },
    { "type with quotes", with_attachment("Content-Type: application/x\"kxqattr=1><kxq; name=a.bin\nContent-Disposition: attachment"), "a.bin" },
    { "subtype with markup", with_attachment("Content-Type: application/<kxq>\nContent-Disposition: attachment; filename=a.bin"), "a.bin" },
    { "name without type", with_attachment("Content-Type: \"><kxq>/x\nContent-Disposition: attachment"), "Attachment" },
  };
  for(auto const& c : cases)
    expect_no_foreign_markup(c);
}

// The content type is passed with its parameters, and no charset is added when the caller gives
// none. The body is appended as it is, without a line end, which the unended enriched parameter
// depends on.
std::string with_body(std::string const& content_type, std::string const& body)
{
  return "From: Alice <alice@example.org>\nSubject: Body\nMIME-Version: 1.0\nContent-Type: " + content_type + "\n\n" + body;
}

TEST_F(hostile_markup_test, header_blocks_shown_field_by_field_stay_text)
{
  // Markup stands in a value, in a field name and behind the semicolon of a typed value, so each
  // place a field is written out is tried. Three of the cases below use these lines as the body of
  // a part, not as headers of the mail itself.
  std::string const fields = "Reporting-MTA: dns; <kxq kxqattr=1>\nX-<kxq>: \"><kxq onclick=1>\n"
                             "Final-Recipient: rfc822; \"><kxq@example.org\n";
  // In the last case the blank line after message/rfc822 ends the headers of the part, and the
  // lines after it are the headers of the inner message. Its subject is the expected text, so the
  // inner headers must be shown too.
  hostile_case_t const cases[] = {
    { "delivery status", "From: MTA <mta@example.org>\nSubject: Failure\nMIME-Version: 1.0\n"
        "Content-Type: multipart/report; report-type=delivery-status; boundary=b\n\n--b\nContent-Type: text/plain\n\nFailed.\n"
        "--b\nContent-Type: message/delivery-status\n\n" + fields + "\n--b--\n", "\"><kxq onclick=1>" },
    { "header-only text part", with_body("text/rfc822-headers", fields), "<kxq kxqattr=1>" },
    { "embedded message that is no message", "From: Alice <alice@example.org>\nSubject: Fwd\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nSee below.\n"
        "--b\nContent-Type: message/partial; id=\"<kxq>\"\nContent-Disposition: inline\n\n" + fields + "\n--b--\n", "kxq" },
    { "embedded message headers", "From: Alice <alice@example.org>\nSubject: Fwd\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nSee below.\n"
        "--b\nContent-Type: message/rfc822\n\nFrom: \"<kxq>\" <m@example.org>\nSubject: <kxq kxqattr=1>\n\nInner <kxq>.\n--b--\n", "<kxq kxqattr=1>" },
  };
  for(auto const& c : cases)
    expect_no_foreign_markup(c);
}

TEST_F(hostile_markup_test, plain_text_bodies_stay_text_and_link_only_to_web_and_mail)
{
  hostile_case_t const cases[] = {
    { "markup", with_body("text/plain; charset=utf-8", "<kxq kxqattr=1>hi</kxq> & <script>x()</script>\n"), "<kxq kxqattr=1>hi</kxq>" },
    { "script address", with_body("text/plain", "Click javascript://%0Akxq(1) now.\n"), "javascript://%0Akxq(1)" },
    { "script address in capitals", with_body("text/plain", "Click JavaScript://%0Akxq(1) now.\n"), "JavaScript://%0Akxq(1)" },
    { "other script addresses", with_body("text/plain", "vbscript://kxq and data://text/html,kxq and file:///etc/kxq\n"), "vbscript://kxq" },
    { "quote in an address", with_body("text/plain", "http://a.example/\"onmouseover=\"kxq()\n"), "onmouseover=\"kxq()" },
    { "apostrophe in an address", with_body("text/plain", "http://a.example/'onmouseover='kxq()\n"), "onmouseover='kxq()" },
    { "markup in an address", with_body("text/plain", "http://a.example/<kxq>x\n"), "<kxq>" },
    { "mail address with quotes", with_body("text/plain", "mailto:\"onclick=\"kxq()@a.example\n"), "kxq()" },
    { "entity in an address", with_body("text/plain", "http://a.example/?a=1&quot;onclick=&quot;kxq\n"), "&quot;onclick=&quot;kxq" },
    { "flowed text", with_body("text/plain; format=flowed", "> <kxq kxqattr=1> \n> javascript://%0Akxq()\n"), "<kxq kxqattr=1>" },
    { "quoted levels", with_body("text/plain", ">> </blockquote><kxq>\n> x\n"), "<kxq>" },
  };
  for(auto const& c : cases)
    expect_no_foreign_markup(c);
}

TEST_F(hostile_markup_test, markdown_bodies_stay_text_and_link_only_to_web_and_mail)
{
  std::string const markdown = "text/plain; charset=utf-8; markup=markdown";
  // For links the expected text is often just the label, since the target need not be shown.
  // "&#106;" and "&#x73;" stand for "j" and "s", so both targets in that case read "javascript:"
  // once decoded. Quotes appear in targets, titles, image descriptions and the info string of a
  // code block.
  hostile_case_t const cases[] = {
    { "raw markup", with_body(markdown, "# Title\n\n<kxq kxqattr=1>x</kxq> <script>kxq()</script>\n\n<div onclick=\"kxq()\">d</div>\n"), "<kxq kxqattr=1>" },
    { "script link", with_body(markdown, "[one](javascript:kxq()) [two](JAVASCRIPT:kxq()) [three](vbscript:kxq)\n"), "one" },
    { "script link with references", with_body(markdown, "[one](&#106;avascript:kxq()) [two](java&#x73;cript:kxq())\n"), "one" },
    { "script link in angle brackets", with_body(markdown, "<javascript:kxq()> [x](<javascript:kxq()>)\n"), "x" },
    { "reference link", with_body(markdown, "[one][r]\n\n[r]: javascript:kxq() \"t\\\" onclick=\\\"x\"\n"), "one" },
    { "data and file links", with_body(markdown, "[one](data:text/html,kxq) ![two](file:///etc/kxq) ![three](data:image/svg+xml,kxq)\n"), "one" },
    { "quotes in a link", with_body(markdown, "[one](http://a.example/\"onmouseover=\"kxq()) [two](http://a.example/ 'x\" onclick=\"kxq()')\n"), "one" },
    { "image title", with_body(markdown, "![a\" onerror=\"kxq()](http://a.example/i.png \"t\\\" onerror=\\\"kxq()\")\n"), "a" },
    { "code", with_body(markdown, "`<kxq>`\n\n```kxq\\\" onclick=\"x\n<kxq>\n```\n"), "<kxq>" },
  };
  for(auto const& c : cases)
  {
    expect_no_foreign_markup(c);
    std::vector<std::string> const documents = documents_of(c.message);
    // Without this a case could pass because the body was shown as plain text, where Markdown
    // links mean nothing. The message is rendered a second time because expect_no_foreign_markup
    // returns no documents.
    EXPECT_TRUE(std::any_of(documents.begin(), documents.end(),
      [](std::string const& document) { return document.find("<div class=\"markdown\">") != std::string::npos; }))
      << c.what << ": not rendered as Markdown";
  }
}

TEST_F(hostile_markup_test, detail_entries_stay_text)
{
  std::string const message = "From: \"<kxq>\" <\"><kxq>@example.org>\nSubject: Signed\n\nBody.\n";
  // Builds the change for one case. The inner function copies both strings, because it is called
  // later from documents_of, when the parameters of this call are gone.
  auto const signed_by = [](std::string sender, std::string signer) {
    return [=](body_part_t& root) {
      root.set_details(details::security_analysis,
        { security::detail_for_security_state(security::kSignedNotBySender, security::kOpenPGP, sender, signer, "") });
    };
  };
  // Markup is put into the keys as well as the values, and one value has two lines, so that each
  // way an entry may be written out is covered.
  details::entry_t entry = { { "description", "<kxq kxqattr=1>" }, { "#priority", "high\"><kxq kxqattr=\"1" },
    { "1:<kxq>", "\"><kxq onclick=1>\nsecond line" }, { "2:subject", "' onclick='1" } };
  // The copy differs just in its priority, so the hostile keys and values are tried under an
  // ordinary priority as well as under a hostile one.
  details::entry_t shown_entry = entry;
  shown_entry["#priority"] = "high";
  // The expected certificate text stops in the middle of the signer's name, so the case does not
  // depend on how the rest of the subject is shown.
  hostile_case_t const cases[] = {
    { "signer and sender with markup", message, "<kxq kxqattr=1>", signed_by("<kxq>@example.org", "\"><kxq kxqattr=1>") },
    { "certificate subject with quotes", message, "CN=\"'><kxq", signed_by("a@example.org", "CN=\"'><kxq onclick=1>,O=x") },
    { "entry keys and values", message, "\"><kxq onclick=1>",
      [=](body_part_t& root) { root.set_details(details::display_generation, { entry, shown_entry }); } },
  };
  for(auto const& c : cases)
    expect_no_foreign_markup(c);
}

TEST_F(hostile_markup_test, collapsed_quotes_stay_text)
{
  // Must be set before the messages are rendered. The text below tries to close the quote and the
  // collapsible element around it from inside.
  set_default("KsShowQuotedTextLimit", 0);
  hostile_case_t const cases[] = {
    { "quote markers in text", with_body("text/plain", "> </blockquote></details><kxq>\n>> <blockquote x=\">\"><kxq>\nend\n"), "<kxq>" },
  };
  for(auto const& c : cases)
  {
    expect_no_foreign_markup(c);
    std::vector<std::string> const documents = documents_of(c.message);
    // Confirms that the quotes really were collapsed; otherwise the case would pass without trying
    // the markup around collapsed quotes.
    EXPECT_TRUE(std::any_of(documents.begin(), documents.end(),
      [](std::string const& document) { return document.find("<details><summary></summary>") != std::string::npos; }))
      << c.what << ": the quotes were not collapsed";
  }
}

// With HTML never shown as sent, a body's markup reaches the document only
// through the sanitised rendering.
TEST_F(hostile_markup_test, sanitised_html_bodies_make_no_foreign_elements_or_attributes)
{
  set_default("KsNeverDisplayHTML", true);
  std::string const html = "text/html; charset=utf-8";
  // The expected words are the harmless text beside the forbidden parts. An img or svg element is
  // no finding by itself, but its handlers and its links to other schemes are. In the last case
  // escaped markup and Markdown syntax are ordinary text of the page and must not turn into
  // elements or links.
  hostile_case_t const cases[] = {
    { "script and handlers", with_body(html, "<p onclick=\"kxq()\">Hello</p><script>kxq()</script><img src=x onerror=kxq()><kxq kxqattr=1>k</kxq>\n"), "Hello" },
    { "script links", with_body(html, "<a href=\"javascript:kxq()\">one</a> <a href=\" JaVaScRiPt:kxq()\">two</a> <a href=\"&#106;avascript:kxq()\">three</a>\n"), "one" },
    { "data and file links", with_body(html, "<a href=\"data:text/html,kxq\">one</a> <img src=\"file:///etc/kxq\"> <a href=\"vbscript:kxq\">two</a>\n"), "one" },
    { "frames and styles", with_body(html, "<iframe src=\"http://a.example/\"></iframe><style>p{}</style><object data=x></object><svg onload=kxq()></svg>done\n"), "done" },
    { "quotes in attributes", with_body(html, "<a href='http://a.example/\" onmouseover=\"kxq()'>one</a> <img alt='\" onerror=\"kxq()' src=\"http://a.example/i.png\">\n"), "one" },
    { "markdown in text", with_body(html, "<p>[one](javascript:kxq()) &lt;kxq kxqattr=1&gt; ![i](x \"\\\" onerror=\\\"kxq()\")</p>\n"), "<kxq kxqattr=1>" },
  };
  for(auto const& c : cases)
    expect_no_foreign_markup(c);
}

TEST_F(hostile_markup_test, enriched_bodies_make_no_foreign_elements_or_attributes)
{
  // The words of a parameter end up as attribute names, so these cases try to give one a value or
  // to close a quote early. The exemption in foreign_markup covers the param element alone; the
  // same words on a color element would be reported. With an unended parameter the text before it
  // must still be shown.
  hostile_case_t const cases[] = {
    { "script command", with_body("text/enriched", "<script>kxq()</script>done\n"), "done" },
    { "unknown command", with_body("text/enriched", "<kxq>inside</kxq>\n"), "inside" },
    { "frame commands", with_body("text/enriched", "<iframe>a</iframe><object>b</object><embed>c</embed>done\n"), "done" },
    { "style command", with_body("text/enriched", "<style>body{}</style>done\n"), "done" },
    { "command with attributes", with_body("text/enriched", "<kxq kxqattr=1>done\n"), "done" },
    { "parameter with an attribute", with_body("text/enriched", "<color><param>red onmouseover=kxq()</param>red</color>\n"), "red" },
    { "parameter breaking out", with_body("text/enriched", "<color><param>\" kxqattr=\"1</param>red</color>\n"), "red" },
    { "parameter with apostrophes", with_body("text/enriched", "<color><param>' kxqattr='1</param>red</color>\n"), "red" },
    { "stray parameter end", with_body("text/enriched", "</param><color><param>\" kxqattr=\"1</param>red</color>\n"), "red" },
    { "unended parameter", with_body("text/enriched", "done<color><param>red"), "done" },
    { "richtext", with_body("text/richtext", "<kxq>x</kxq><script>kxq()</script>done\n"), "done" },
  };
  for(auto const& c : cases)
    expect_no_foreign_markup(c);
}

} // namespace
