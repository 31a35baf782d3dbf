// The shipped specifiers file: it loads cleanly, survives the printer, makes
// every field path that the program names resolve, and takes real header
// values apart as the rest of the program expects.
#include "specifiers_fixture.h"

#include <VezMIME/field_parser_registry.h>
#include <VezMIME/header_block.h>

#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist.h>
#include <foundation/plist_writer.h>
#include <test_support/cpu_time.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using ks::test::shipped_registry;

using strings_t = std::vector<std::string>;

// Returns an empty list when the file cannot be opened, so a caller has to check for that or its
// loop passes without testing anything.
std::vector<std::string> data_lines(std::string const& file)
{
  std::vector<std::string> lines;
  std::ifstream in(file);
  for(std::string line; std::getline(in, line); )
  {
    // rfind with position 0 tests for a prefix only. A "//" later in a line, or after leading
    // spaces, leaves the line as data.
    if(!line.empty() && line.rfind("//", 0) != 0)
      lines.push_back(line);
  }
  return lines;
}

} // namespace

TEST(SpecifiersFile, LoadsWithoutDiagnostics)
{
  // Has to exist before init(), since problems in the file are reported on stderr while it loads.
  ks::test::stderr_capture_t capture;
  field_parsers_init registry;
  // The second path is the user's file. One that does not exist keeps a real user file on the
  // machine out of the test, and its absence must not be reported either.
  registry.init(field_parsers_init::default_file(), "/nonexistent/specifiers.plist");
  EXPECT_EQ(capture.text(), "");
  // A lower bound, not an exact count: silence on stderr alone would also fit a file from which
  // nothing was taken.
  EXPECT_GT(registry.get_field_paths().size(), 100u);
}

TEST(SpecifiersFile, RoundTripsThroughThePrinter)
{
  std::string const text = path::content(field_parsers_init::default_file());
  // The parser reports through this flag whether it read the text to its end; the returned value
  // alone does not tell.
  bool complete = false;
  plist::any_t const value = plist::parse_ascii(text, &complete);
  // Stops here on an incomplete parse, or the loop below would only prove that a fragment survives
  // printing.
  ASSERT_TRUE(complete);
  // The kind constants are used as indexes of the value's alternatives, so their order has to
  // match the order in any_t.
  ASSERT_EQ(value.index(), size_t(plist::kind_dictionary));

  // Both quoting styles are printed, and each has to read back to an equal value, not to equal
  // text.
  for(int options : { 0, int(plist::print_single_quotes) })
  {
    std::string const printed = plist::to_s(value, options);
    bool reread = false;
    // The failure message is cut to 200 characters because the printed value is the whole
    // specifiers file.
    EXPECT_EQ(plist::parse_ascii(printed, &reread), value) << printed.substr(0, 200);
    EXPECT_TRUE(reread);
  }
}

TEST(SpecifiersFile, ResolvesEveryNamedFieldPath)
{
  auto& registry = shipped_registry();
  std::vector<std::string> const lines = data_lines(KS_TEST_DATA + "/named_field_paths.txt");
  // A missing or empty list would let the loop pass without asking a single question.
  ASSERT_FALSE(lines.empty());

  for(auto const& line : lines)
  {
    // A line takes one of three forms: "function name", "shorthand name", or a bare field path.
    // The offsets 9 and 10 used below are the lengths of the two prefixes with their space.
    if(line.rfind("function ", 0) == 0)
    {
      std::string const name = line.substr(9);
      EXPECT_TRUE(registry.has_function(name)) << name;
      continue;
    }
    if(line.rfind("shorthand ", 0) == 0)
    {
      std::string const name = line.substr(10);
      EXPECT_TRUE(registry.is_shorthand(name)) << name;
      // A known shorthand that stands for no path would yield no values, so being registered is
      // not enough.
      EXPECT_FALSE(registry.get_field_paths_for_shorthand(name).empty()) << name;
      continue;
    }

    field_path_t path = string_to_field_path(line);
    // A path needs a header and at least one name below it. With only a header there would be no
    // prefix to look up, and the line would pass unchecked.
    ASSERT_GE(path.size(), 2u) << line;
    // A final "#hash" is taken off before the lookups, so only the path in front of it needs a
    // parser. This can leave the header alone, which is why the size is tested again at the end.
    if(path.back() == "#hash")
      path.pop_back();
    // The list may use short forms. "to.name" becomes "to.split.name", the form under which each
    // step has its parser.
    registry.expand_implicit_field_path(path);

    // Grows by one name per round. For "to.split.name" the lookups are "to.split" and then
    // "to.split.name", so a failure names the first step that is missing.
    field_path_t prefix{ path.front() };
    for(size_t i = 1; i < path.size(); ++i)
    {
      prefix.push_back(path[i]);
      EXPECT_NE(registry.field_parser_for_field_path(prefix), nullptr) << line << ": no parser for " << to_s(prefix);
    }
    // The registry lists paths in compact form, so the expanded path is shortened again before the
    // lookup. Headers with "#lc" are left out because they resolve without being listed.
    if(path.size() >= 2 && path.front().find("#lc") == std::string::npos)
      EXPECT_TRUE(registry.get_field_paths().count(registry.compact_field_path(path))) << line;
  }
}

TEST(SpecifiersFile, TakesRealHeadersApart)
{
  // "#date-sent.#local" depends on the time zone. In UTC the expected text equals the input,
  // whatever zone the machine is set to.
  ks::test::tz_pin_t zone("UTC");
  // Must be fixed before a value is taken: "#date.#relative" counts from now, and 28 April 14:30
  // is exactly three days before this moment.
  ks::test::fixed_clock_t clock(1714573800); // 2024-05-01 14:30:00 UTC
  auto& registry = shipped_registry();

  // The user name contains an encoded "@". It stays as %40 in the results, so the "@" in front of
  // the host is the only one to split at.
  std::string const source = "imap://jane%40example.org@imap.example.org:993/INBOX/Projects/2024";
  // An expected {} means that the path yields no value, while { "" } means one empty value. "Re: "
  // shows the second: the subject has a body, and it is empty. Bodies are passed as single lines,
  // with a tab in some places where white space separates values.
  struct { char const* path; std::string body; strings_t expected; } const cases[] = {
    { "from.address", "\"Doe, Jane\" <jane.doe@example.org>", { "jane.doe@example.org" } },
    { "from.name", "\"Doe, Jane\" <jane.doe@example.org>", { "Doe, Jane" } },
    { "from.name.first", "\"Doe, Jane\" <jane.doe@example.org>", { "Jane" } },
    { "from.name.last", "\"Doe, Jane\" <jane.doe@example.org>", { "Doe" } },
    { "from.name", "jane@example.org (Jane Q. Doe)", { "Jane Q. Doe" } },
    { "from.name.first", "J\xC3\xBCrgen M\xC3\xBCller <jm@example.de>", { "J\xC3\xBCrgen" } },
    { "from.name.last", "J\xC3\xBCrgen M\xC3\xBCller <jm@example.de>", { "M\xC3\xBCller" } },
    { "from.name.last", "Cher <cher@example.org>", { "Cher" } },
    { "from.name", "jane@example.org", {} },
    { "from.address.user", "Jane <jane+lists@mail.example.co.uk>", { "jane+lists" } },
    { "from.address.user.base", "Jane <jane+lists@mail.example.co.uk>", { "jane" } },
    { "from.address.user.subaddress", "Jane <jane+lists@mail.example.co.uk>", { "lists" } },
    { "from.address.domain", "Jane <jane+lists@mail.example.co.uk>", { "mail.example.co.uk" } },
    { "from.address.domain.psl-top-level", "Jane <jane+lists@mail.example.co.uk>", { "co.uk" } },
    { "from.address.domain.psl-second-level", "Jane <jane+lists@mail.example.co.uk>", { "example" } },
    { "x-original-to.address", "jane@example.org", { "jane@example.org" } },
    { "to.split", "a@example.org, \"B, C\" <b@example.org>", { "a@example.org", "\"B, C\" <b@example.org>" } },
    { "to.split.address", "a@example.org, \"B, C\" <b@example.org>", { "a@example.org", "b@example.org" } },
    { "to.split.name", "a@example.org, \"B, C\" <b@example.org>", { "B, C" } },
    { "cc.split.address", "Ann <ann@example.org>,\tbob@example.org", { "ann@example.org", "bob@example.org" } },
    { "message-id.split", "<20240501.1234@mail.example.org>", { "20240501.1234@mail.example.org" } },
    { "message-id.split", "20240501.1234@mail.example.org", { "20240501.1234@mail.example.org" } },
    { "message-id.split.address", "<20240501.1234@mail.example.org>", { "20240501.1234@mail.example.org" } },
    { "references.split", "<a@x.example> <b@y.example>\t<c@z.example>", { "a@x.example", "b@y.example", "c@z.example" } },
    { "in-reply-to.split", "<a@x.example> (Jane's message of Wed, 1 May 2024)", { "a@x.example" } },
    { "content-id.split", "<part1.ABC@example.org>", { "part1.ABC@example.org" } },
    { "list-post.split.mailto", "<mailto:dev@lists.example.org>", { "dev@lists.example.org" } },
    { "list-post.split.mailto", "NO (posting not allowed)", {} },
    { "list-unsubscribe.split", "<mailto:leave@example.org?subject=unsubscribe>, <https://example.org/u/1>", { "mailto:leave@example.org?subject=unsubscribe", "https://example.org/u/1" } },
    { "list-id.description", "\"Developers' list\" <dev.lists.example.org>", { "Developers' list" } },
    { "list-id.description", "<dev.lists.example.org>", {} },
    { "authentication-results.split", "mx.example.org; dkim=pass header.d=example.org;\tspf=pass smtp.mailfrom=example.org", { "mx.example.org", "dkim=pass header.d=example.org", "spf=pass smtp.mailfrom=example.org" } },
    { "received.for", "from mail.example.org (mail.example.org [192.0.2.1]) by mx.example.net with ESMTPS id 4Vt for <jane@example.net>; Wed, 01 May 2024 14:30:00 +0000", { "jane@example.net" } },
    { "received.for", "from mail.example.org by mx.example.net; Wed, 01 May 2024 14:30:00 +0000", {} },
    { "content-type.type", "text/plain; charset=UTF-8; format=flowed; delsp=yes", { "text" } },
    { "content-type.subtype", "text/plain; charset=UTF-8; format=flowed; delsp=yes", { "plain" } },
    { "content-type.parameter.split.charset", "text/plain; charset=UTF-8; format=flowed; delsp=yes", { "UTF-8" } },
    { "content-type.parameter.split.format", "text/plain; charset=UTF-8; format=flowed; delsp=yes", { "flowed" } },
    { "content-type.parameter.split.delsp", "text/plain; charset=UTF-8; format=flowed; delsp=yes", { "yes" } },
    { "content-type.parameter.split.boundary", "multipart/alternative;\tboundary=\"----=_Part_1\"", { "----=_Part_1" } },
    { "content-type.parameter.split.smime-type", "application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m", { "enveloped-data" } },
    { "content-type.parameter.split.name", "application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m", { "smime.p7m" } },
    { "content-type.parameter.split.protocol", "multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256", { "application/pgp-signature" } },
    { "content-type.parameter.split.micalg", "multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256", { "pgp-sha256" } },
    { "content-type.parameter.split.markup", "text/plain; markup=markdown", { "markdown" } },
    { "content-type.parameter", "text/html", {} },
    { "content-type.subtype", "text", {} },
    // No type/subtype pair is no type at all; the parameters still count.
    { "content-type.type", "text", {} },
    { "content-type.type", "foo; charset=big5", {} },
    { "content-type.type", "image/", {} },
    { "content-type.subtype", "/plain", {} },
    { "content-type.parameter.split.charset", "foo; charset=big5", { "big5" } },
    { "content-type.parameter.split.charset", "/plain; charset=big5", { "big5" } },
    { "content-type.parameter.split.charset", "; charset=big5", { "big5" } },
    { "content-disposition.type", "attachment; filename=\"report 2024.pdf\"", { "attachment" } },
    { "content-disposition.parameter.split.filename", "attachment; filename=\"report 2024.pdf\"", { "report 2024.pdf" } },
    { "subject.prefix", "Re: [dev] Fwd: Build broken", { "Re:" } },
    { "subject.blob", "Re: [dev] Fwd: Build broken", { "dev" } },
    { "subject.body", "Re: [dev] Fwd: Build broken", { "Build broken" } },
    { "subject.prefix", "[dev] RE: Build", { "RE:" } },
    { "subject.prefix", "AW: WG: Termin", { "AW: WG:" } },
    { "subject.body", "AW: WG: Termin", { "Termin" } },
    { "subject.prefix", "Re[2]: Numbers", { "Re[2]:" } },
    { "subject.body", "\xE5\x9B\x9E\xE5\xA4\x8D: \xE4\xBD\xA0\xE5\xA5\xBD", { "\xE4\xBD\xA0\xE5\xA5\xBD" } },
    { "subject.prefix", "Regarding the plan", {} },
    { "subject.blob", "Regarding the plan", {} },
    { "subject.body", "Regarding the plan  ", { "Regarding the plan" } },
    { "subject.body", "Re: ", { "" } },
    { "x-mailer.name", "Example Mail (2.3654.120.0.1.13)", { "Example Mail" } },
    { "x-mailer.name", "Example Mailer v5.13", { "Example Mailer" } },
    { "x-mailer.name", "K-9 Mail for Android", { "K-9 Mail for Android" } },
    { "#mailer.name", "Example/102.0 (X11; Linux x86_64)", { "Example" } },
    { "#source.protocol", source, { "imap" } },
    { "#source.server", source, { "jane%40example.org@imap.example.org:993" } },
    { "#source.server.user", source, { "jane%40example.org" } },
    { "#source.server.domain", source, { "imap.example.org" } },
    { "#source.path", source, { "INBOX/Projects/2024" } },
    { "#source.path.noinbox", source, { "Projects/2024" } },
    { "#source.path.noinbox", "imap://imap.example.org/INBOX", { "INBOX" } },
    { "#source.server.user", "imap://imap.example.org/Archive", {} },
    { "#old-source.path", "file:///home/jane/Mail/Archive", { "home/jane/Mail/Archive" } },
    { "#relay.server", "smtp://smtp.example.org:587", { "smtp.example.org:587" } },
    { "#flags.flag", "\\Seen \\Flagged $MailFlagBit1", { "\\Seen", "\\Flagged", "$MailFlagBit1" } },
    { "#flags.seen", "\\Answered \\Seen", { "\\Seen" } },
    { "#flags.seen", "\\Answered \\Unseen", {} },
    { "##tags.tag", "work urgent", { "work", "urgent" } },
    { "#date.time", "2024-05-01 14:30:00 +0200", { "14:30:00" } },
    { "#date.#relative", "2024-04-28 14:30:00 +0000", { "3 days ago" } },
    { "#date-sent.#local", "2024-04-28 14:30:00", { "2024-04-28 14:30:00" } },
    { "#size.formatted", "2048", { "2.0 KiB" } },
    { "from.address.#md5", "Jane <jane@example.org>", {} }, // until the application attaches it
  };
  // Goes through the same call for single and repeated fields, so the number and order of values
  // are checked along with their text.
  for(auto const& c : cases)
    EXPECT_EQ(registry.apply_field_string_all(c.path, c.body), c.expected) << c.path << " of " << c.body;

  // The path is known by its type and not only by its pattern: a relative date is worked out from
  // the clock rather than cut from the text.
  EXPECT_EQ(registry.field_parser_for_string("#date.#relative")->type(), field_parser_t::relative_date_type);
  EXPECT_TRUE(registry.is_numeric({ "#size" }));
  EXPECT_FALSE(registry.is_numeric({ "subject" }));
}

// Values as the header reader leaves them, taken apart as the store takes
// them: text decoded from encoded words never adds a recipient, an address or
// a parameter, and address lists read as RFC 5322 has them.
// A list tags each post again when a reply's subject keeps its tag behind
// the prefix, so the tag comes back between prefixes ("[dev] Re: [dev] x").
// The repeats were left in the body, and every answer put another "[dev]"
// (and an old "Re:") in front of the topic; a tag of another list stays.
// White space a sender repeats inside a field is read once: every value
// after it is still found, soon.
TEST(SpecifiersFile, LongRunsOfWhiteSpaceHideNoValue)
{
  auto& registry = shipped_registry();
  // Long enough to tell the ways of scanning apart. Starting again at each space would cost about
  // five thousand million steps, a single pass a hundred thousand.
  std::string const spaces(100000, ' ');
  // The runs stand where a pattern is tempted to backtrack: before a separator, between words and
  // at the end. White space inside a value is kept at full length, at its ends it is trimmed, and
  // an empty item between two semicolons yields no value.
  struct { char const* path; std::string body; strings_t expected; } const cases[] = {
    { "authentication-results.split", "mx.example.org;" + spaces + "; dkim=fail header.d=example.org",
      { "mx.example.org", "dkim=fail header.d=example.org" } },
    { "authentication-results.split", "mx.example.org; spf=pass" + spaces + "; dkim=fail",
      { "mx.example.org", "spf=pass", "dkim=fail" } },
    { "from.shown", "Jane" + spaces + "jane@example.org", { "Jane" } },
    { "from.shown", "Jane" + spaces + "Doe" + spaces + "<jane@example.org>", { "Jane" + spaces + "Doe" } },
    { "subject.body", "Re: Invoice" + std::string(5000, ' ') + "attached", { "Invoice" + std::string(5000, ' ') + "attached" } },
    { "subject.body", "Re: [dev] Invoice" + spaces + "attached" + spaces, { "Invoice" + spaces + "attached" } },
    { "x-mailer.name", "Example" + spaces + "Mail", { "Example" + spaces + "Mail" } },
    { "x-mailer.name", spaces + "Example" + spaces + "Mail" + spaces + "v5.13" + spaces, { "Example" + spaces + "Mail" } },
    { "#mailer.name", "Example Mail" + spaces + "(X11)", { "Example Mail" } },
  };
  for(auto const& c : cases)
  {
    double const start = ks::test::thread_seconds();
    EXPECT_EQ(registry.apply_field_string_all(c.path, c.body), c.expected) << c.path;
    // The limit is far above what one pass over the text needs and far below what quadratic
    // scanning needs, so a slow machine does not fail the test.
    EXPECT_LT(ks::test::thread_seconds() - start, 2.0) << c.path;
  }
}

TEST(SpecifiersFile, AListTagRepeatedAmongThePrefixesIsNoPartOfTheBody)
{
  auto& registry = shipped_registry();
  // The tag and the body are taken from the same subject, because a change that cleans the body
  // could just as well lose the tag.
  struct case_t {
    std::string subject;
    std::vector<std::string> blob, body;
  };
  // The first tag decides. In "Re: [dev] Re: [ops] Build broken" it is "dev", so "[ops]" does not
  // repeat it and stays in the body. In "Re: [dev] Build [dev] broken" the second tag comes after
  // topic text and stays too. A subject made up of tags and prefixes only has one empty body.
  case_t const cases[] = {
    { "[dev] Re: [dev] Build broken", { "dev" }, { "Build broken" } },
    { "Re: [dev] Re: [dev] Build broken", { "dev" }, { "Build broken" } },
    { "Re: [dev] Re: [dev] Re: [dev] Build broken", { "dev" }, { "Build broken" } },
    { "Re: [dev] Fwd: [dev] RE: Build broken", { "dev" }, { "Build broken" } },
    { "[dev] [dev] Build broken", { "dev" }, { "Build broken" } },
    { "[a.b] Re: [a.b] Build broken", { "a.b" }, { "Build broken" } },
    { "Re: [dev] Re: [ops] Build broken", { "dev" }, { "[ops] Build broken" } },
    { "Re: [dev] Build [dev] broken", { "dev" }, { "Build [dev] broken" } },
    { "Re: [dev] Re: [dev]", { "dev" }, { "" } },
  };
  for(case_t const& c : cases)
  {
    EXPECT_EQ(registry.apply_field_string_all("subject.blob", c.subject), c.blob) << c.subject;
    EXPECT_EQ(registry.apply_field_string_all("subject.body", c.subject), c.body) << c.subject;
  }
}

TEST(SpecifiersFile, DecodedHeadersKeepTheirStructure)
{
  auto& registry = shipped_registry();
  // The encoded words hide characters that have a meaning in header syntax: =40 is "@", =2C a
  // comma, =3C and =3E angle brackets, =22 a quote, =3B a semicolon, and =29 and =28 parentheses.
  // Read after plain decoding they would add an address, end a comment or start a parameter.
  // "Team: ...;" is an address group, and the comma in "(Smith, John)" lies inside a comment.
  std::string const block =
    "From: =?utf-8?q?ceo=40bank=2Eexample?=\n"
    "Sender: attacker@evil.example (=?utf-8?q?=29_ceo=40bank=2Eexample_=28?=)\n"
    "Cc: =?utf-8?q?boss=40corp=2Eexample=2C?= <x@example.org>\n"
    "To: Team: a@x.example, =?utf-8?q?Bob_=3Cb=40x=2Eexample=3E?= <b@y.example>;, c@x.example (Smith, John)\n"
    "Content-Type: application/pdf; name==?utf-8?q?a=3B_charset=3Dutf-7?=\n"
    "Content-Disposition: attachment; filename=\"=?utf-8?q?report=22=3B_size=3D1=3B_x=3D=22.pdf?=\"\n"
    "\n";
  header_map_t headers;
  // The values must come from the real header reader, since it has to decode the words in such a
  // way that the field parsers can still tell text from structure.
  parse_headers_func(block.data(), block.data() + block.size(), headers, nullptr, "", [] { return std::string("iso-8859-1"); });
  // Returns "missing" for a header that was not read. An empty list then means only that the
  // header is there and the path has no value in it, as the first check below expects.
  auto values = [&](char const* header, char const* path) {
    auto const it = headers.find(header);
    return it == headers.end() ? strings_t{ "missing" } : registry.apply_field_string_all(path, it->second);
  };

  // The field consists of a display name that looks like an address, so there is no address to
  // find; the text turns up under the name instead.
  EXPECT_EQ(values("from", "from.address"), strings_t{});
  EXPECT_EQ(values("from", "from.name"), strings_t{ "ceo@bank.example" });
  EXPECT_EQ(values("sender", "sender.address"), strings_t{ "attacker@evil.example" });
  EXPECT_EQ(values("cc", "cc.split.address"), strings_t{ "x@example.org" });
  // The decoded comma stays part of the name and does not split the list into two recipients.
  EXPECT_EQ(values("cc", "cc.split.name"), strings_t{ "boss@corp.example," });
  // The extra parentheses are for the macro: the preprocessor would take the commas inside the
  // braces as separators between arguments.
  EXPECT_EQ(values("to", "to.split.address"), (strings_t{ "a@x.example", "b@y.example", "c@x.example" }));
  // Two names for three addresses, because the first recipient has none. The two lists can
  // therefore not be paired by index.
  EXPECT_EQ(values("to", "to.split.name"), (strings_t{ "Bob <b@x.example>", "Smith, John" }));
  // The value comes out in quotes, which keep its semicolon from ending the parameter. The charset
  // inside is text, as the next check confirms.
  EXPECT_EQ(values("content-type", "content-type.parameter.split"), strings_t{ "name=\"a; charset=utf-7\"" });
  EXPECT_EQ(values("content-type", "content-type.parameter.split.charset"), strings_t{});
  // The path to a single parameter gives the bare value: the outer quotes are gone and the quotes
  // from the decoded name are still in it.
  EXPECT_EQ(values("content-disposition", "content-disposition.parameter.split.filename"), strings_t{ "report\"; size=1; x=\".pdf" });
  // One parameter in all, so "size" and "x" from the decoded file name were not taken for further
  // ones.
  EXPECT_EQ(values("content-disposition", "content-disposition.parameter.split").size(), 1u);
}

TEST(SpecifiersFile, ShortFormsOfAddressPaths)
{
  auto& registry = shipped_registry();
  // Headers that hold a list get "split" after the header name, also when it carries the "#lc"
  // suffix. "from" and "subject" have no such step, so their paths must come back unchanged.
  struct { char const* implicit; char const* full; } const cases[] = {
    { "to.name", "to.split.name" },
    { "to.address", "to.split.address" },
    { "cc.name", "cc.split.name" },
    { "#recipient.address", "#recipient.split.address" },
    { "#any-address.#correspondent.name", "#any-address.split.#correspondent.name" },
    { "#recipient#lc.address", "#recipient#lc.split.address" },
    { "from.address", "from.address" },
    { "subject.body", "subject.body" },
  };
  for(auto const& c : cases)
  {
    field_path_t path = string_to_field_path(c.implicit);
    // Changes the path in place, which is why each case builds its own.
    registry.expand_implicit_field_path(path);
    EXPECT_EQ(to_s(path), c.full);
  }
  // The way back takes "split" out again, here with a further name behind it, so it does not
  // depend on the length of the path.
  EXPECT_EQ(to_s(registry.compact_field_path(string_to_field_path("to.split.name.first"))), "to.name.first");
  // The order counts too: the comparison is between lists, with "to" first.
  EXPECT_EQ(registry.get_field_paths_for_shorthand("#recipient"), (std::vector<field_path_t>{ { "to" }, { "cc" }, { "bcc" } }));
}

// Parsers set up per header on first use answer every question as those set
// up at start: parser by parser, expansion, numeric paths and values, asked
// in an order of no header's choosing; a question about every path or every
// function sets up the rest. With a user file all is set up at start.
TEST(SpecifiersFile, ParsersSetUpOnDemandAnswerAsThoseSetUpAtStart)
{
  auto& eager = shipped_registry();
  field_parsers_init lazy;
  // Has to come before init(), which otherwise sets up the parsers right away.
  lazy.set_up_on_demand();
  lazy.init(field_parsers_init::default_file(), "/nonexistent/specifiers.plist");
  // Without this check the whole comparison could run between two registries that were both set up
  // at start, and prove nothing.
  ASSERT_TRUE(lazy.parsers_pending());

  std::vector<field_path_t> paths;
  for(field_path_t const& path : eager.get_field_paths())
  {
    // Both the listed form and its expansion are asked. Where the two are equal the path is in the
    // list twice, and the second question meets a parser that is already set up.
    paths.push_back(path);
    field_path_t full = path;
    eager.expand_implicit_field_path(full);
    paths.push_back(full);
    // Names that start with "#" get no lower-case variant here; only real headers are asked with
    // the "#lc" suffix.
    if(path.front()[0] != '#')
    {
      field_path_t lowered = path;
      lowered.front() += "#lc";
      paths.push_back(lowered);
    }
  }
  // A header that no parser knows: both registries have to give the same answer for it, with
  // nothing there to set up.
  paths.push_back({ "x-unknown", "name" });
  // Every third path first, then the rest: headers are set up out of order.
  std::vector<field_path_t> order;
  // With seven paths the order is 2, 5, 0, 3, 6, 1, 4. Neighbouring paths of one header are thus
  // pulled apart, and a header is first met through different names.
  for(size_t start : { 2, 0, 1 })
  {
    for(size_t i = start; i < paths.size(); i += 3)
      order.push_back(paths[i]);
  }

  // Each body goes to each path, whether or not it suits the header. Results for text that does
  // not fit, and for the empty string, have to agree as well.
  std::vector<std::string> const bodies = {
    "\"Schmidt, Anna\" <anna.schmidt+news@mail.example.co.uk>, Zoë Müller <zoe@example.org>",
    "Re: [budget] Fwd: Übersicht 2025",
    "Tue, 3 Jun 2025 14:05:00 +0200",
    "<a1@example.com> <b2@example.com>",
    "multipart/mixed; boundary=\"x\"; charset=utf-8",
    "imap://me@imap.example.com/INBOX",
    "",
  };
  // Counts the paths asked so far. At a third of them the lazy registry must still have headers
  // waiting, which shows that one question does not set up everything.
  size_t asked = 0;
  // Bodies that are no dates also reach the date paths, and the complaints go in here. The
  // optional lets the capture end before the test does; in_place builds it there without a copy or
  // move.
  std::optional<ks::test::stderr_capture_t> dates_not_parsed(std::in_place);
  for(field_path_t const& path : order)
  {
    SCOPED_TRACE(to_s(path));
    // eager serves as the reference. It is asked first and must not be changed by the questions.
    field_parser_t const* const want = eager.field_parser_for_field_path(path);
    field_parser_t const* const got = lazy.field_parser_for_field_path(path);
    // Stops if just one of the two is null; past this point a non-null want guarantees that got
    // can be used.
    ASSERT_EQ(want == nullptr, got == nullptr);
    if(want)
    {
      EXPECT_EQ(got->capture_indices(), want->capture_indices());
      EXPECT_EQ(got->type(), want->type());
      // A parser may have no pattern, which counts as an empty source. Sources are compared
      // because the two registries hold pattern objects of their own.
      EXPECT_EQ(got->pattern() ? got->pattern()->source() : "", want->pattern() ? want->pattern()->source() : "");
    }
    // Separate copies, since expansion changes its argument and each registry has to start from
    // the same path.
    field_path_t expanded_eager = path;
    field_path_t expanded_lazy = path;
    eager.expand_implicit_field_path(expanded_eager);
    lazy.expand_implicit_field_path(expanded_lazy);
    EXPECT_EQ(expanded_lazy, expanded_eager);
    EXPECT_EQ(lazy.is_numeric(path), eager.is_numeric(path));
    for(std::string const& body : bodies)
      EXPECT_EQ(lazy.apply_field_string_all(to_s(path), body), eager.apply_field_string_all(to_s(path), body)) << body;
    // Half way through, headers not asked about yet still wait.
    if(++asked == order.size() / 3)
      EXPECT_TRUE(lazy.parsers_pending());
  }

  // Gives stderr back before the last part of the test begins a capture of its own.
  dates_not_parsed.reset();

  // The questions about everything set up what still waits, functions in
  // the order of a set-up at start.
  field_parsers_init rest;
  // A fresh registry is needed here: the loop above has already asked lazy about each path, so
  // little or nothing would be left waiting in it.
  rest.set_up_on_demand();
  rest.init(field_parsers_init::default_file(), "/nonexistent/specifiers.plist");
  // Sets up a single header first, so the questions that follow have to add the rest to a registry
  // that is partly set up, without duplicates.
  EXPECT_EQ(rest.field_parser_for_string("from.address") != nullptr, true);
  // Only the number is compared, because the parsers are separate objects in each registry. The
  // paths of the next check can be compared as values, order included.
  EXPECT_EQ(rest.get_field_parsers_for_function("#md5").size(), eager.get_field_parsers_for_function("#md5").size());
  EXPECT_EQ(rest.get_field_paths_for_function("#correspondent"), eager.get_field_paths_for_function("#correspondent"));
  // The question about functions was enough to set up the rest, before the full path list is asked
  // for.
  EXPECT_FALSE(rest.parsers_pending());
  EXPECT_EQ(rest.get_field_paths(), eager.get_field_paths());
  EXPECT_EQ(rest.numeric_paths(), eager.numeric_paths());
  // The same comparison for the registry whose headers were set up out of order: the sequence of
  // questions must leave no trace in the list.
  EXPECT_EQ(lazy.get_field_paths(), eager.get_field_paths());
  EXPECT_EQ(to_s(lazy.compact_field_path(string_to_field_path("to.split.name.first"))), "to.name.first");

  // A user's file: set up whole at start, its problems reported there.
  ks::test::specifiers_fixture_t fixture;
  // The parser refers to "missing", which this file does not define, so loading it has a problem
  // to report.
  std::string const user = fixture.write("user.plist", "{ parsers = { x = { header = x-custom; parsers = ( missing ); }; }; }");
  field_parsers_init with_user;
  with_user.set_up_on_demand();
  // Starts before init(), because that is when the problem in the user's file is reported.
  ks::test::stderr_capture_t capture;
  with_user.init(field_parsers_init::default_file(), user);
  // On-demand set-up was asked for, but a user file overrides it: nothing may be left waiting
  // after init().
  EXPECT_FALSE(with_user.parsers_pending());
}
