// Replies built here, written as RFC 5322 text and read back by Python's
// email package: no defects, and the recipients and references as meant.
#include <composition/reply_headers.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/process_exec.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

char const* const kPython = "/usr/bin/python3";

// Prints the addresses of To and Cc as "name|address", the other threading
// fields as they stand, and the number of defects of the message and of its
// header values.
char const* const kReader = R"(
import sys, email, email.policy
with open(sys.argv[1], 'rb') as f:
    m = email.message_from_binary_file(f, policy=email.policy.default)
defects = [d for p in m.walk() for d in p.defects]
for name in ('To', 'Cc', 'In-Reply-To', 'References'):
    for v in m.get_all(name, []):
        defects += v.defects
        if name in ('To', 'Cc'):
            print(name + ': ' + '; '.join(a.display_name + '|' + a.addr_spec for a in v.addresses))
        else:
            print(name + ': ' + str(v))
print('defects: %d' % len(defects))
)";

std::shared_ptr<body_part_t> parse(std::string const& raw)
{
  return parse_body(raw.data(), raw.data() + raw.size(), true);
}

TEST(reply_python, replies_parse_back_without_defects)
{
  if(!std::filesystem::exists(kPython))
    GTEST_SKIP() << "needs python3";
  std::string const folder = ks::test::make_temp_dir("ks-reply-python");

  auto const input = parse("From: \"O'Neil, Ann\" <ann@example.org>\nTo: Me <me@example.org>, \"Bob \\\"B\\\" Smith\" <bob@example.org>\n"
    "Cc: =?utf-8?q?J=C3=BCrgen?= <juergen@example.org>\nMessage-ID: <m1@example.org>\nReferences: <r0@example.org>\n"
    "Subject: Plans\nContent-Type: text/plain\n\nHello\n");
  auto reply = parse("Subject: Re: Plans\nContent-Type: text/plain; charset=utf-8\n\n> Hello\n");
  composition::headers_t parameters;
  reply::construct_reply_headers(*reply, { input }, parameters, { "me@example.org" }, reply::kReplyAll);

  byte_vector_t bytes;
  reply->generate_rfc822(0, bytes);
  std::string const file = folder + "/reply.eml";
  path::set_content(file, std::string(bytes.begin(), bytes.end()));
  std::string const script = folder + "/read.py";
  path::set_content(script, kReader);
  std::string const output = process::exec(kPython, script.c_str(), file.c_str(), nullptr);
  EXPECT_EQ(output,
    "To: O'Neil, Ann|ann@example.org\n"
    "Cc: Bob \"B\" Smith|bob@example.org; Jürgen|juergen@example.org\n"
    "In-Reply-To: <m1@example.org>\n"
    "References: <r0@example.org> <m1@example.org>\n"
    "defects: 0\n") << std::string(bytes.begin(), bytes.end());
  ks::test::remove_tree(folder);
}

} // namespace
