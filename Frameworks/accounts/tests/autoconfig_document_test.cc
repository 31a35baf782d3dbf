// Autoconfiguration documents as they come from providers, and as a hostile
// server could send them.
#include <accounts/autoconfig_document.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using ks::wizard::autoconfig_t;
using ks::wizard::parse_autoconfig;
using ks::wizard::ResolvePlaceholders;

// The error for a document that parses as XML but yields no usable IMAP or SMTP host, as opposed
// to "XML parser error." for input refused before that. The tests compare the text exactly, so a
// change of wording in the parser has to be made here too.
std::string const no_settings = "No IMAP or SMTP settings found in autoconfiguration file.";

// Wraps the body in one clientConfig and emailProvider, so the body must be a run of complete
// child elements. The address is fixed as jane at example.org, which is what the place holders in
// a body resolve to.
autoconfig_t parse(std::string const& provider_body)
{
  return parse_autoconfig("<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\"><emailProvider id=\"example.org\">" +
      provider_body + "</emailProvider></clientConfig>",
    "jane", "example.org");
}

TEST(AutoconfigDocument, ReadsTheFirstServerOfEachWantedType)
{
  // The POP3 entry stands first so that the type, not the position, has to select the server. The
  // second IMAP entry, with port 143, must not overwrite what the first one gave.
  autoconfig_t const config = parse(R"(
    <displayName>Example Mail</displayName><displayShortName>Example</displayShortName>
    <incomingServer type="pop3"><hostname>pop.example.org</hostname><port>995</port></incomingServer>
    <incomingServer type="imap">
      <hostname>imap.%EMAILDOMAIN%</hostname><port>993</port><socketType>SSL</socketType>
      <username>%EMAILADDRESS%</username>
      <authentication>password-cleartext</authentication><authentication>OAuth2</authentication>
    </incomingServer>
    <incomingServer type="imap"><hostname>second.example.org</hostname><port>143</port></incomingServer>
    <outgoingServer type="smtp"><hostname>smtp.example.org</hostname><port>465</port>
      <username>%EMAILLOCALPART%</username></outgoingServer>)");
  EXPECT_EQ(config.error, "");
  EXPECT_EQ(config.imap.hostname, "imap.example.org");
  EXPECT_EQ(config.imap.port, "993");
  EXPECT_EQ(config.imap.username, "jane@example.org");
  // Repeated authentication elements are collected, not overwritten by the last. The setting is a
  // set, so their order in the document does not matter.
  EXPECT_EQ(config.imap.authentication, (std::set<std::string>{ "OAuth2", "password-cleartext" }));
  EXPECT_EQ(config.smtp.hostname, "smtp.example.org");
  EXPECT_EQ(config.smtp.port, "465");
  EXPECT_EQ(config.smtp.username, "jane");
  EXPECT_TRUE(config.smtp.authentication.empty());
  // The full name wins over displayShortName when both are there; the next test has only the short
  // one and gets "Ex" from it.
  EXPECT_EQ(config.display_name, "Example Mail");
}

TEST(AutoconfigDocument, FirstMatchingServerCountsEvenWithoutHost)
{
  // The first "imap" entry has no host: it is still the one used, so the
  // document names only its SMTP server; without a host, user and port are
  // not taken either.
  autoconfig_t const config = parse(R"(
    <displayShortName>Ex</displayShortName>
    <incomingServer type="imap"><username>u</username><port>993</port></incomingServer>
    <incomingServer type="imap"><hostname>imap.example.org</hostname><port>993</port></incomingServer>
    <outgoingServer type="smtp"><hostname>smtp.example.org</hostname><port>587</port></outgoingServer>)");
  // One usable server is enough for a document to count as found: the missing IMAP host alone is
  // no error.
  EXPECT_EQ(config.error, "");
  EXPECT_EQ(config.imap.hostname, no_header_value);
  EXPECT_EQ(config.imap.username, no_header_value);
  EXPECT_EQ(config.imap.port, no_header_value);
  EXPECT_EQ(config.smtp.hostname, "smtp.example.org");
  EXPECT_EQ(config.smtp.username, no_header_value);
  EXPECT_EQ(config.display_name, "Ex");
}

TEST(AutoconfigDocument, DocumentsWithoutServers)
{
  struct case_t {
    std::string document;
    std::string error;
  };
  // The types are matched by exact case, so an outgoing server of type "SMTP" is passed over like
  // the POP3 one. The unclosed HTML page and the JSON text fail earlier, as they are not
  // well-formed XML.
  case_t const cases[] = {
    { "<clientConfig version=\"1.1\"><other/></clientConfig>", no_settings },
    { "<clientConfig><emailProvider><incomingServer type=\"pop3\"><hostname>p</hostname></incomingServer>"
      "<outgoingServer type=\"SMTP\"><hostname>s</hostname></outgoingServer></emailProvider></clientConfig>", no_settings },
    // An empty host name is no host name.
    { "<clientConfig><emailProvider><incomingServer type=\"imap\"><hostname></hostname><port>1</port>"
      "</incomingServer></emailProvider></clientConfig>", no_settings },
    { "", "XML parser error." },
    { "<html><body>Not found", "XML parser error." },
    { "{\"json\": true}", "XML parser error." },
  };
  for(case_t const& each : cases)
    EXPECT_EQ(parse_autoconfig(each.document, "jane", "example.org").error, each.error) << each.document;
}

TEST(AutoconfigDocument, HostsAndPortsNoConnectionCanUseCountAsNone)
{
  // Without a usable host the server is as if it named none (and its port
  // and user are not taken); a port outside 1-65535 is no port, so the
  // search goes on to the methods that could still find one.
  struct case_t {
    std::string local_part;
    std::string hostname;
    std::string port;
    // Also decides the user name expected below: "u" with a host, none without. A bad port costs
    // only the port: "65536" keeps host and user, while "imap.example.org:25" loses all three
    // values although its port 993 is fine.
    std::string expected_host;
    std::string expected_port;
  };
  std::string const none = no_header_value;
  // White space around a value is trimmed, but inside a host name it rules the host out. The port
  // of twenty nines does not fit in 64 bits, so a conversion that wraps round or throws would show
  // here. The UTF-8 host literal is split before "cher" because its "c" would otherwise be read as
  // another digit of the hex escape.
  case_t const cases[] = {
    { "jane", "\n      imap.example.org\n    ", "\n      993\n    ", "imap.example.org", "993" },
    { "jane", "imap.example.org", "0", "imap.example.org", none },
    { "jane", "imap.example.org", "65536", "imap.example.org", none },
    { "jane", "imap.example.org", "99999999999999999999", "imap.example.org", none },
    { "jane", "imap.example.org", "993abc", "imap.example.org", none },
    { "jane", "imap.example.org", "-993", "imap.example.org", none },
    { "jane", "imap.example.org", "", "imap.example.org", none },
    { "jane", "imap.example.org", "65535", "imap.example.org", "65535" },
    { "jane", "imap.example.org:25", "993", none, none },
    { "jane", "evil.example/imap.example.org", "993", none, none },
    { "jane", "imap.example.org\r\nX", "993", none, none },
    { "jane", "imap example.org", "993", none, none },
    { "jane", "[::1]", "993", none, none },
    // A local part with characters no host name has, put in by a place holder.
    { "a/b?c", "%EMAILLOCALPART%.example.org", "993", none, none },
    { "jane", "%EMAILLOCALPART%.example.org", "993", "jane.example.org", "993" },
    { "jane", "imap.b\xC3\xBC" "cher.example", "143", "imap.b\xC3\xBC" "cher.example", "143" },
  };
  for(case_t const& each : cases)
  {
    // The SMTP server keeps the error empty in the rows whose IMAP host is refused; without it
    // they would end in no_settings. The values are pasted in unescaped, so a row with "<" or "&"
    // would change the document's structure.
    std::string const document = "<clientConfig><emailProvider><incomingServer type=\"imap\"><hostname>" +
      each.hostname + "</hostname><port>" + each.port + "</port><username>u</username></incomingServer>"
      "<outgoingServer type=\"smtp\"><hostname>smtp.example.org</hostname></outgoingServer>"
      "</emailProvider></clientConfig>";
    autoconfig_t const config = parse_autoconfig(document, each.local_part, "example.org");
    EXPECT_EQ(config.error, "") << each.hostname;
    EXPECT_EQ(config.imap.hostname, each.expected_host) << each.hostname << " " << each.port;
    EXPECT_EQ(config.imap.port, each.expected_port) << each.hostname << " " << each.port;
    EXPECT_EQ(config.imap.username, each.expected_host == none ? none : "u") << each.hostname;
  }
}

TEST(AutoconfigDocument, HostileDocumentsStayInTheirBox)
{
  // Entities that point outside are neither loaded nor expanded: no local
  // file and nothing from the network ends up in a setting.
  std::string const outside = R"(<?xml version="1.0"?>
<!DOCTYPE clientConfig [
  <!ENTITY file SYSTEM "file:///etc/passwd">
  <!ENTITY remote SYSTEM "http://127.0.0.1:1/x">
  <!ENTITY word "internal">
]>
<clientConfig><emailProvider><displayName>&file;&remote;&word;</displayName>
<incomingServer type="imap"><hostname>imap.&file;example.org&remote;</hostname><port>993</port></incomingServer>
</emailProvider></clientConfig>)";
  // The references drop out and the text around them stays: "imap.", "example.org" and nothing
  // else make up the host.
  autoconfig_t const config = parse_autoconfig(outside, "jane", "example.org");
  EXPECT_EQ(config.error, "");
  EXPECT_EQ(config.imap.hostname, "imap.example.org");
  // The name consists of references alone, so nothing is left of it; even the harmless internal
  // entity is not expanded.
  EXPECT_EQ(config.display_name, "");

  // Entities that multiply themselves are refused, as is a document too big
  // to be one.
  std::string const laughs = R"(<?xml version="1.0"?>
<!DOCTYPE clientConfig [
  <!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
  <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
  <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
  <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
]>
<clientConfig><emailProvider><incomingServer type="imap"><hostname>&d;</hostname></incomingServer>
</emailProvider></clientConfig>)";
  // Each level repeats the one below 16 times, so a single &d; would stand for 16 * 16 * 16 = 4096
  // copies of a.
  autoconfig_t const amplified = parse_autoconfig(laughs, "jane", "example.org");
  // Any error will do here: the test fixes that the document is refused, not with which message.
  EXPECT_NE(amplified.error, "");
  EXPECT_EQ(amplified.imap.hostname, no_header_value);

  // The host alone fills the limit, so the tags around it push the document over, whatever the
  // limit is set to. The XML is well-formed, which leaves the size as the reason for the refusal.
  std::string const huge = "<clientConfig><emailProvider><incomingServer type=\"imap\"><hostname>" +
    std::string(ks::wizard::max_autoconfig_size, 'x') + "</hostname></incomingServer></emailProvider></clientConfig>";
  EXPECT_EQ(parse_autoconfig(huge, "jane", "example.org").error, "XML parser error.");
}

TEST(AutoconfigDocument, PlaceholdersAreReplacedEverywhere)
{
  struct case_t {
    std::string text;
    std::string expected;
  };
  // Names match by exact case and in full, so %emaildomain% and %EMAIL% stay as they are. The
  // marker for a missing setting must come through unchanged, or a setting the document left out
  // would look like a given one.
  case_t const cases[] = {
    { "%EMAILADDRESS%", "jane@example.org" },
    { "%EMAILLOCALPART%.%EMAILLOCALPART%@%EMAILDOMAIN%", "jane.jane@example.org" },
    { "imap.%EMAILDOMAIN%", "imap.example.org" },
    { "%emaildomain% %EMAIL%", "%emaildomain% %EMAIL%" },
    { no_header_value, no_header_value },
  };
  for(case_t const& each : cases)
    EXPECT_EQ(ResolvePlaceholders(each.text, "jane", "example.org"), each.expected) << each.text;
}

} // namespace
