// Replies built here, written as RFC 5322 text and read back by Python's
// email package: no defects, and the recipients and references as meant.
#include "message_fixtures.h"
#include <composition/reply_headers.h>

#include <test_support/python_email.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using composition_test::parse;

// Prints the addresses of To and Cc as "name|address", the other threading
// fields as they stand, and the number of defects of the message and of its
// header values.
char const* const kReplyReader = R"(
for name in ('To', 'Cc', 'In-Reply-To', 'References'):
    for v in m.get_all(name, []):
        defects += v.defects
        if name in ('To', 'Cc'):
            print(name + ': ' + '; '.join(a.display_name + '|' + a.addr_spec for a in v.addresses))
        else:
            print(name + ': ' + str(v))
print('defects: %d' % len(defects))
)";

TEST(reply_python, replies_parse_back_without_defects)
{
  if(!ks::test::has_python())
    GTEST_SKIP() << "needs python3";

  auto const input = parse("From: \"O'Neil, Ann\" <ann@example.org>\nTo: Me <me@example.org>, \"Bob \\\"B\\\" Smith\" <bob@example.org>\n"
    "Cc: =?utf-8?q?J=C3=BCrgen?= <juergen@example.org>\nMessage-ID: <m1@example.org>\nReferences: <r0@example.org>\n"
    "Subject: Plans\nContent-Type: text/plain\n\nHello\n");
  auto reply = parse("Subject: Re: Plans\nContent-Type: text/plain; charset=utf-8\n\n> Hello\n");
  composition::headers_t parameters;
  reply::construct_reply_headers(*reply, { input }, parameters, { "me@example.org" }, reply::kReplyAll);

  byte_vector_t bytes;
  reply->generate_rfc822(0, bytes);
  std::string const output = ks::test::python_read(std::string(bytes.begin(), bytes.end()),
    std::string(ks::test::python_prologue) + kReplyReader);
  EXPECT_EQ(output,
    "To: O'Neil, Ann|ann@example.org\n"
    "Cc: Bob \"B\" Smith|bob@example.org; Jürgen|juergen@example.org\n"
    "In-Reply-To: <m1@example.org>\n"
    "References: <r0@example.org> <m1@example.org>\n"
    "defects: 0\n") << std::string(bytes.begin(), bytes.end());
}

} // namespace
