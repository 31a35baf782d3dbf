// Drafts signed and encrypted while they are written, through the real
// security layer, and read by real peers: gpg (throw-away keys in a
// temporary GNUPGHOME, its agent stopped at the end) verifies and decrypts
// the OpenPGP messages, the openssl command the S/MIME ones. What cannot be
// done leaves the header that stops sending.
#include "smime_identities.h"

#include "gpg_home.h"

#include <security/cms_sign_encrypt.h>
#include <security/gpg_run.h>
#include <security/security_state.h>
#include <security/services.h>
#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <VezMIME/security_services.h>
#include <foundation/no_header_value.h>
#include <foundation/process_io.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <test_support/certificates.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

namespace {

// The body holds what a signature is easily broken by: bytes above 127, two spaces before a line
// end and a line that begins with "From ". The literal is split after \x9F because the hex escape
// would otherwise take the following "e" as one more digit.
std::string const body_text = "Gr\xC3\xBC\xC3\x9F" "e  \nFrom the start of a line.\n";

void write(std::string const& path, std::string const& text)
{
  std::ofstream(path, std::ios::binary) << text;
}

// CR LF is first folded to LF so that a line end already complete does not gain a second CR:
// "a\r\nb\n" becomes "a\nb\n" and then "a\r\nb\r\n".
std::string with_crlf(std::string const& text)
{
  return text::replace_all(text::replace_all(text, "\r\n", "\n"), "\n", "\r\n");
}

std::string without_cr(std::string const& text)
{
  return text::replace_all(text, "\r\n", "\n");
}

using ks::test::gpg;
using ks::test::run_with_environment;
using ks::test::states;
using ks::test::parsed;

// The two parts of a multipart/signed text as a reader splits them: the
// signed text (CR LF) and the signature part's body.
std::pair<std::string, std::string> signed_parts(std::string const& text)
{
  // The signed text is cut out of the raw message, not rebuilt from the parsed parts, since its
  // headers and encoded body count byte for byte. The message must have LF line ends: the search
  // is for the delimiter followed by "\n".
  auto const root = parsed(text);
  std::string const delimiter = "--" + root->get_header("content-type.parameter.split.boundary", "");
  std::size_t const first = text.find(delimiter + "\n");
  std::size_t const start = first + delimiter.size() + 1;
  // The line break before a delimiter belongs to the delimiter, so the signed text stops in front
  // of it. With "--b\nX\n--b" the start is 4 and the end 5, which leaves "X".
  std::size_t const end = text.find("\n" + delimiter, start);
  root->decode_body();
  body_part_t& signature = root->subpart(1);
  signature.decode_body();
  std::string const body(signature.decoded_body.begin(), signature.decoded_body.end());
  return { with_crlf(text.substr(start, end - start)), body };
}

// Sets up both kinds of identity around every test: the OpenPGP home is shared by the whole suite,
// while the certificate store, the defaults and the work directory are set up anew for each test.
// A test makes a draft(), passes it to written() and then reads the result with the gpg or openssl
// helpers.
class SigningWhileWriting : public testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // The digest preference is what makes the signature test's expected "sha256" and "pgp-sha256"
    // hold.
    _gpg = std::make_unique<ks::test::gpg_home_t>("ks-gpg",
      std::vector<std::string>{ "Me <me@example.org>", "You <you@example.net>" }, "personal-digest-preferences SHA256\n");
  }
  static void TearDownTestSuite() { _gpg.reset(); }

  void SetUp() override
  {
    ASSERT_TRUE(_gpg->keys_made) << "gpg could not make the test keys";
    _smime = ks::test::smime_identities();
    ASSERT_NE(_smime, nullptr) << "openssl could not make the test certificates";
    _store = std::make_unique<ks::test::smime_store_t>(*_smime);
    security::install_services();
    use_gpg(gpg);
    _work = ks::test::make_temp_dir("ks-signed-drafts");
  }

  void TearDown() override
  {
    // The services go first, so that none is installed while the store and the defaults behind it
    // are taken away.
    security::install_services(nullptr);
    _store.reset();
    vez::defaults::reset();
    ks::test::remove_tree(_work);
  }

  void use_gpg(std::string const& program)
  {
    // The extra GNUPGHOME is disabled and follows the real one. If the flag were ignored and this
    // value won, gpg would look in /elsewhere and the tests would not find their keys.
    _gpg->use_gpg(program, { plist::dictionary_t{ { "name", "GNUPGHOME" }, { "value", "/elsewhere" }, { "enabled", false } } });
  }
  std::shared_ptr<body_part_t> draft(std::string const& level, std::string const& protocol, std::string const& headers)
  {
    // The given headers must end in a line break, as Subject follows directly. The body is
    // declared 8bit, so a signed draft has to be re-encoded by the generator before it shows up as
    // quoted-printable.
    std::string const text = headers + "Subject: s\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
      + body_text;
    auto root = parsed(text);
    root->set_header("#security", level);
    root->set_header("#security-protocol", protocol);
    return root;
  }

  // Generating also fills the part's security_entries and, on failure, its detail header, so tests
  // call this before they look at either.
  static std::string written(body_part_t& part)
  {
    byte_vector_t out;
    part.generate_rfc822(generate::re_sign_encrypt, out);
    return std::string(out.begin(), out.end());
  }

  // A result equal to no_header_value means that nothing stops the message from being sent.
  static std::string detail(body_part_t& part) { return part.get_header("security-generation-detail", no_header_value); }

  // gpg's verdict on a multipart/signed text: its status lines.
  std::string gpg_verify(std::string const& text)
  {
    // The signature is detached: gpg takes it from a file and the signed text from standard input,
    // named by "-". Status lines go to descriptor 2 and so arrive in the error output, mixed with
    // gpg's ordinary messages.
    auto const [content, signature] = signed_parts(text);
    write(_work + "/signature.asc", signature);
    std::string status;
    EXPECT_EQ(run_with_environment({ gpg, "--batch", "--status-fd", "2", "--verify", _work + "/signature.asc", "-" }, _gpg->environment, content,
                nullptr, &status), 0) << status;
    return status;
  }

  // The body of the OpenPGP data part of a multipart/encrypted text.
  static std::string armoured_data(std::string const& text)
  {
    // Part 0 of a multipart/encrypted message is the control part with the version; the armoured
    // data is part 1.
    auto const root = parsed(text);
    root->decode_body();
    body_part_t& data = root->subpart(1);
    data.decode_body();
    return std::string(data.decoded_body.begin(), data.decoded_body.end());
  }

  // The whole message is handed over, headers included, because openssl reads S/MIME input by its
  // MIME headers. A failure is recorded with EXPECT, as ASSERT cannot be used in a function that
  // returns a value; the caller then goes on with whatever was output.
  std::string openssl_decrypt(std::string const& message, std::string const& certificate, std::string const& key)
  {
    write(_work + "/message.eml", message);
    std::string output, error;
    EXPECT_EQ(run_with_environment({ "/usr/bin/openssl", "cms", "-decrypt", "-in", _work + "/message.eml", "-recip", certificate, "-inkey", key },
                _gpg->environment, "", &output, &error), 0) << error;
    return output;
  }

  // Returns openssl's exit status and leaves the verdict to the caller; 0 means verified. The
  // signer must chain to the test root and its certificate must be fit for S/MIME signing. The
  // content, if asked for, is the signed entity with its own headers.
  int openssl_verify(std::string const& message, std::string* content = nullptr)
  {
    write(_work + "/signed.eml", message);
    std::string error;
    return run_with_environment({ "/usr/bin/openssl", "cms", "-verify", "-in", _work + "/signed.eml", "-CAfile", _smime->root, "-purpose",
                 "smimesign" }, _gpg->environment, "", content, &error);
  }

  // Static, so one set of keys serves all tests; resetting it after the last one runs the
  // destructor that stops the agent and removes the directory.
  static inline std::unique_ptr<ks::test::gpg_home_t> _gpg;
  ks::test::smime_identities_t const* _smime = nullptr;
  std::unique_ptr<ks::test::smime_store_t> _store;
  std::string _work;
};

TEST_F(SigningWhileWriting, OpenPgpSignatureVerifiesWithGpg)
{
  auto root = draft("sign", "OpenPGP", "From: Me <me@example.org>\nTo: You <you@example.net>\n");
  std::string const text = written(*root);
  EXPECT_EQ(detail(*root), no_header_value);
  ASSERT_EQ(states(root->security_entries), std::vector<uint32_t>{ security::kSigned });
  EXPECT_EQ(root->security_entries[0].at("#digest_algo"), "sha256");
  EXPECT_EQ(root->get_header("content-type.parameter.split.micalg", ""), "pgp-sha256");
  std::string const status = gpg_verify(text);
  EXPECT_THAT(status, testing::HasSubstr("[GNUPG:] GOODSIG "));
  EXPECT_THAT(status, testing::HasSubstr("Me <me@example.org>"));

  // A changed signed text no longer verifies: the signature covers the text
  // as a reader splits it out of the message.
  std::string changed = text;
  // "=C3=BC" is the quoted-printable form of the body's first non-ASCII letter. The replacement
  // has the same length, so just the letter differs. Were the body not quoted-printable, find()
  // would return npos and replace() would throw.
  changed.replace(changed.find("=C3=BC"), 6, "=C3=BD");
  auto const [content, signature] = signed_parts(changed);
  write(_work + "/signature.asc", signature);
  // gpg is run directly here, since gpg_verify() expects exit status 0.
  EXPECT_NE(run_with_environment({ gpg, "--batch", "--verify", _work + "/signature.asc", "-" }, _gpg->environment, content), 0);
}

TEST_F(SigningWhileWriting, OpenPgpEncryptionDecryptsWithGpg)
{
  for(std::string const level : { "encrypt", "signAndEncrypt" })
  {
    SCOPED_TRACE(level);
    auto root = draft(level, "OpenPGP", "From: Me <me@example.org>\nTo: You <you@example.net>\n");
    std::string const text = written(*root);
    EXPECT_EQ(detail(*root), no_header_value);
    // This phrase is plain ASCII and reads the same in 8bit and quoted-printable, so finding it
    // would mean the body was left in the clear.
    EXPECT_EQ(text.find("start of a line"), std::string::npos);
    std::string clear, status;
    ASSERT_EQ(run_with_environment({ gpg, "--batch", "--status-fd", "2", "--decrypt" }, _gpg->environment, armoured_data(text), &clear, &status), 0)
      << status;
    // Encrypted to the recipient and to the sender.
    EXPECT_EQ(security::lines_with_prefix(status, "[GNUPG:] ENC_TO ").size(), 2u) << status;
    auto const inner = parsed(clear);
    // With "encrypt" the decrypted entity is the text part itself and the round ends here;
    // "signAndEncrypt" goes on to check the signature inside.
    if(std::string(level) == "encrypt")
    {
      ASSERT_EQ(states(root->security_entries), std::vector<uint32_t>{ security::kEncrypted });
      inner->decode_body();
      EXPECT_EQ(std::string(inner->decoded_body.begin(), inner->decoded_body.end()), body_text);
      continue;
    }
    // The entries follow the order of work, signature before encryption. The decrypted text loses
    // its CRs for signed_parts(), which looks for LF delimiters and restores CR LF in what it
    // returns.
    ASSERT_EQ(states(root->security_entries), (std::vector<uint32_t>{ security::kSigned, security::kEncrypted }));
    ASSERT_EQ(inner->mime_type(), "multipart/signed");
    EXPECT_THAT(gpg_verify(without_cr(clear)), testing::HasSubstr("[GNUPG:] GOODSIG "));
  }
}

TEST_F(SigningWhileWriting, OpenPgpFailuresBlockSending)
{
  // A 0 among the expected states stands for an entry without "#security_state", as states()
  // reports it.
  struct row_t {
    std::string name, headers, program;
    std::vector<uint32_t> states;
  };
  // Reports the encryption done, as gpg does before it writes its output,
  // then dies.
  std::string const dying = _work + "/dying-gpg";
  // The script reads all of its input before it answers, so the writing side is not cut off, and
  // kills itself so that it ends by a signal. Hence two entries are expected: kEncrypted from the
  // status lines, then one without a state for the death.
  write(dying, "#!/bin/sh\ncat >/dev/null\necho '[GNUPG:] BEGIN_ENCRYPTION 2 9' >&2\necho '[GNUPG:] END_ENCRYPTION' >&2\n"
               "printf -- '-----BEGIN PGP MESSAGE-----\\n\\nx\\n-----END PGP MESSAGE-----\\n'\nkill -KILL $$\n");
  ::chmod(dying.c_str(), 0700);
  // In the last row the recipient starts with "-o", which gpg would take as its output option if
  // it reached the command line as an option.
  std::vector<row_t> const rows = {
    { "recipient without key", "From: me@example.org\nTo: nobody@example.com\n", gpg,
      { security::kRecipientFailure } },
    { "gpg died after its last status line", "From: me@example.org\nTo: you@example.net\n", dying, { security::kEncrypted, 0 } },
    { "no gpg", "From: me@example.org\nTo: you@example.net\n", "/nonexistent/gpg", { security::kMissingGPG } },
    { "address read as an option", "From: me@example.org\nTo: -ohidden@example.com\n", gpg, { 0 } },
  };
  for(auto const& row : rows)
  {
    SCOPED_TRACE(row.name);
    // Each round replaces the defaults, so the program of the row before does not linger.
    use_gpg(row.program);
    auto root = draft("encrypt", "OpenPGP", row.headers);
    written(*root);
    EXPECT_EQ(states(root->security_entries), row.states);
    details::entries_t stored;
    // The detail header carries the entries as JSON; reading it back must give exactly what the
    // part holds in memory.
    details::append_from_json(detail(*root), stored);
    EXPECT_EQ(stored, root->security_entries);
  }
}

TEST_F(SigningWhileWriting, SmimeMessagesReadByOpenssl)
{
  auto root = draft("sign", "S/MIME", "From: Me <me@example.org>\nTo: You <you@example.net>\n");
  std::string text = written(*root);
  EXPECT_EQ(detail(*root), no_header_value);
  EXPECT_EQ(states(root->security_entries), std::vector<uint32_t>{ security::kSigned });
  std::string content;
  ASSERT_EQ(openssl_verify(text, &content), 0);
  // The draft said 8bit, so this header inside the verified content shows that the re-encoding
  // came before the signing.
  EXPECT_THAT(without_cr(content), testing::HasSubstr("Content-Transfer-Encoding: quoted-printable\n"));

  root = draft("encrypt", "S/MIME", "From: Me <me@example.org>\nTo: You <you@example.net>\n");
  text = written(*root);
  EXPECT_EQ(detail(*root), no_header_value);
  EXPECT_EQ(text.find("start of a line"), std::string::npos);
  // The sender must be able to read the sent message too, so the same text is decrypted once with
  // each key pair.
  for(auto const& [certificate, key] : { std::pair{ _smime->you_certificate, _smime->you_key },
                                         std::pair{ _smime->me_certificate, _smime->me_key } })
  {
    std::string const clear = without_cr(openssl_decrypt(text, certificate, key));
    auto const part = parsed(clear);
    part->decode_body();
    EXPECT_EQ(std::string(part->decoded_body.begin(), part->decoded_body.end()), body_text);
  }

  // Signed, then encrypted: the decrypted entity is a signed message that
  // verifies.
  root = draft("signAndEncrypt", "S/MIME", "From: Me <me@example.org>\nTo: You <you@example.net>\n");
  text = written(*root);
  EXPECT_EQ(states(root->security_entries), (std::vector<uint32_t>{ security::kSigned, security::kEncrypted }));
  std::string const inner = openssl_decrypt(text, _smime->you_certificate, _smime->you_key);
  EXPECT_THAT(inner, testing::HasSubstr("multipart/signed"));
  EXPECT_EQ(openssl_verify(inner), 0);
}

TEST_F(SigningWhileWriting, SmimeFailuresBlockSending)
{
  struct row_t {
    std::string name, level, headers;
    std::vector<uint32_t> states;
  };
  // The first two rows lack a certificate for one party and name the step that failed; without a
  // sender the entry has no state, hence 0.
  std::vector<row_t> const rows = {
    { "recipient without certificate", "encrypt", "From: me@example.org\nTo: nobody@example.com\n", { security::kEncryptionFailed } },
    { "sender without identity", "sign", "From: you@example.net\nTo: me@example.org\n", { security::kSigningFailed } },
    { "no sender", "encrypt", "To: you@example.net\n", { 0 } },
  };
  for(auto const& row : rows)
  {
    SCOPED_TRACE(row.name);
    auto root = draft(row.level, "S/MIME", row.headers);
    std::string const text = written(*root);
    EXPECT_EQ(states(root->security_entries), row.states);
    EXPECT_NE(detail(*root), no_header_value);
    // Read back, the stored header gives the same entries.
    auto const read = parsed(text);
    // The comparison goes through the generated text, so it also shows that the header is written
    // into the message and not just set on the part.
    EXPECT_EQ(read->details[details::security_generation], root->security_entries);
  }
}

} // namespace
