/*
 * Checks how source URLs are cut into protocol, server, path and mailbox, and how the address is
 * taken from a mailto URL. Everything goes through value_of, which also fails a function that
 * leaves its cursor short of the end.
 */
#include "value_functions.h"

#include <VezMIME/url_components.h>

#include <gtest/gtest.h>

using ks::test::value_of;

TEST(UrlPieces, PiecesOfSourceUrls)
{
  struct { char const* url; char const* protocol; char const* server; char const* path; char const* mailbox; } const cases[] = {
    { "imap://jane%40example.com@imap.example.com/Archive/2024", "imap", "jane%40example.com@imap.example.com", "Archive/2024", "2024" },
    { "imap://host/INBOX", "imap", "host", "INBOX", "INBOX" },
    { "imap://host", "imap", "host", "", "host" },
    { "file:///tmp/x", "file", "", "tmp/x", "x" },
    { "plain", "plain", "", "", "plain" },
    { "a:/", "a", "", "", "" },
    { "", "", "", "", "" },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(value_of(header::protocol_function, c.url), c.protocol) << c.url;
    EXPECT_EQ(value_of(header::server_function, c.url), c.server) << c.url;
    EXPECT_EQ(value_of(header::path_function, c.url), c.path) << c.url;
    EXPECT_EQ(value_of(header::mailbox_function, c.url), c.mailbox) << c.url;
  }
}

TEST(UrlPieces, MailtoNeedsTheExactScheme)
{
  EXPECT_EQ(value_of(header::mailto_function, "mailto:a@example.com?subject=x"), "a@example.com?subject=x");
  EXPECT_EQ(value_of(header::mailto_function, "MAILTO:a@example.com"), "");
  EXPECT_EQ(value_of(header::mailto_function, "mailto"), "");
  EXPECT_EQ(value_of(header::mailto_function, "mailto:"), "");
}
