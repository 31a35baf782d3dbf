// Signing and encryption while a draft is written, against a recording
// security layer: which structure each wanted level and protocol gives, what
// reaches the layer (the content as written, the gpg argument vector), and
// that every failure, skip or refusal leaves the header that stops sending
// while the success leaves none. The real layer (openssl, gpg) is tested in
// the security framework.
#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <VezMIME/security_services.h>
#include <foundation/no_header_value.h>
#include <foundation/notification_center.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "part_helpers.h"

#include <map>
#include <string>

namespace {

using ks::test::header;
using ks::test::message;

// One request to the layer, kept in the order it arrived. In a "gpg" call `sign` stays false and
// the operation has to be read from the last of `arguments`; in a "cms" call `sign` tells signing
// from encryption.
struct call_t {
  std::string kind; // "cms" or "gpg"
  std::string sender;
  bool sign = false;
  std::vector<std::string> arguments; // recipients for "cms"
  std::string content;
};

// Stands in for openssl and gpg: it notes each encryption or gpg request, then answers with fixed
// bytes or a fixed failure as `succeed` says. Nothing is really signed or encrypted, so the tests
// judge the arguments, the content handed over and the structure built around the answer.
class recording_layer_t : public security::services_t {
public:
  std::vector<call_t> calls;
  bool succeed = true;
  // Address to the name gpg is to be given for it. An address without an entry becomes
  // "<address>", so a test fills in just the names it wants to differ.
  std::map<std::string, std::string> gpg_names;

  // Gives no trust object and leaves the output as it was, and is not noted in `calls`. Clear text
  // that shows up again in a test therefore cannot come from decrypting through this layer.
  std::shared_ptr<security::trust_t> cms_decrypt(std::string const&, char const*, std::size_t, std::string const&, std::string&,
    details::entries_t&, bool, bool, bool) override
  {
    return nullptr;
  }

  bool cms_encrypt(std::string const& sender, bool sign, bool, std::vector<std::string> const& recipients,
    std::string const& content, std::string& output, details::entries_t& entries) override
  {
    // Noted before `succeed` is looked at, so a failing request still counts as one call. That
    // lets a test tell a layer that failed (1 call) from a message refused before the layer was
    // asked (0 calls).
    calls.push_back({ "cms", sender, sign, recipients, content });
    if(!succeed)
    {
      entries.push_back({ { "description", "S/MIME: failed" }, { "#priority", "high" } });
      return false;
    }
    // Bytes that are no text, as a binary answer would be. The length 13 is two leading bytes,
    // nine letters, \xff and the literal's closing NUL. The second literal is split after \x82
    // because the "e" of "enveloped" is a hex digit and would be read as part of the escape.
    output = sign ? std::string("\x30\x82signature\xff", 13) : std::string("\x30\x82" "enveloped\xff", 13);
    entries.push_back({ { "description", "S/MIME: done" }, { "#priority", sign ? "signed" : "encrypted" } });
    return true;
  }

  bool run_gpg(std::string const& sender, std::vector<std::string> const& arguments, std::string const& input,
    std::string const& detached_signature, std::string& output, std::string&, details::entries_t& entries) override
  {
    // Generation has no signature to check, so the argument for one must hold the marker for an
    // absent value; an empty string would not do unless it equals that marker.
    EXPECT_EQ(detached_signature, no_header_value);
    calls.push_back({ "gpg", sender, false, arguments, input });
    // The operation must be the last argument, after all options. This layer chooses its answer by
    // that, and the expected vectors in the tests end the same way.
    bool const signing = arguments.back() == "--detach-sign";
    if(!succeed)
    {
      entries.push_back({ { "description", "OpenPGP: failed" }, { "#priority", "high" } });
      return false;
    }
    output = signing ? "-----BEGIN PGP SIGNATURE-----\nsig\n-----END PGP SIGNATURE-----\n"
                     : "-----BEGIN PGP MESSAGE-----\nmsg\n-----END PGP MESSAGE-----\n";
    entries.push_back({ { "description", "OpenPGP: done" }, { "#priority", signing ? "signed" : "encrypted" } });
    // The digest is reported through the entry, not through the output. The generator has to carry
    // it into the structure: "sha512" here becomes micalg "pgp-sha512" in the multipart/signed
    // header.
    if(signing)
      entries.back()["#digest_algo"] = "sha512";
    return true;
  }

  std::string map_address_to_gpg_name(std::string const& address) override
  {
    auto const found = gpg_names.find(address);
    return found == gpg_names.end() ? "<" + address + ">" : found->second;
  }
};

// The body has 8bit letters and two blanks before the line end, both of which transport may alter
// and so break a signature. It makes the signing rows show that the text is re-encoded. The
// literal is split before "e" so that the \x9F escape ends there.
std::string const draft_text = "From: Me <me@example.org>\nTo: You <you@example.net>\nSubject: s\n"
                               "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\nGr\xC3\xBC\xC3\x9F" "e  \n";

class SecurityGeneration : public testing::Test {
protected:
  // The layer is installed for the whole process, not handed to a part, so each test puts in a
  // fresh one with no calls, no names and `succeed` true.
  void SetUp() override
  {
    _layer = std::make_shared<recording_layer_t>();
    security::install_services(_layer);
  }

  // Undoes what outlives the fixture object: the installed layer, and the defaults, of which one
  // test registers the switch that turns the Bcc check off.
  void TearDown() override
  {
    security::install_services(nullptr);
    vez::defaults::reset();
  }

  // The wanted level and protocol are set on the parsed message as headers whose names start with
  // "#", the way the generator is told what to build. Unknown words are passed on as they are,
  // which the blocking test relies on.
  std::shared_ptr<body_part_t> draft(std::string const& level, std::string const& protocol, std::string const& text = draft_text)
  {
    auto root = message(text);
    root->set_header("#security", level);
    root->set_header("#security-protocol", protocol);
    return root;
  }

  // Returns the generated message, but generation also changes `part`: its MIME type, its security
  // entries and its problem header. Tests therefore look at the part after this call, and may call
  // it again on the same part to see what a second save does.
  static std::string written(body_part_t& part, unsigned options = generate::re_sign_encrypt)
  {
    byte_vector_t out;
    part.generate_rfc822(options, out);
    return std::string(out.begin(), out.end());
  }

  static bool has_problem_header(body_part_t& part) { return !is_no_header_value(header(part, "security-generation-detail")); }

  std::shared_ptr<recording_layer_t> _layer;
};

TEST_F(SecurityGeneration, EachLevelAndProtocolIsBuiltSignedAndEncrypted)
{
  struct row_t {
    std::string level, protocol, mime_type;
    std::vector<std::string> calls; // kind + (sign ? " sign" : "")
  };
  std::vector<row_t> const rows = {
    { "sign", "OpenPGP", "multipart/signed", { "gpg --detach-sign" } },
    { "encrypt", "OpenPGP", "multipart/encrypted", { "gpg --encrypt" } },
    { "signAndEncrypt", "OpenPGP", "multipart/encrypted", { "gpg --detach-sign", "gpg --encrypt" } },
    { "sign", "S/MIME", "multipart/signed", { "cms sign" } },
    { "encrypt", "S/MIME", "application/pkcs7-mime", { "cms encrypt" } },
    { "signAndEncrypt", "S/MIME", "application/pkcs7-mime", { "cms sign", "cms encrypt" } },
  };
  for(auto const& row : rows)
  {
    SCOPED_TRACE(row.level + " " + row.protocol);
    // The layer is shared by all rows, so the calls of the row before must go or they would be
    // counted here.
    _layer->calls.clear();
    auto root = draft(row.level, row.protocol);
    std::string const text = written(*root);
    EXPECT_EQ(root->mime_type(), row.mime_type);
    std::vector<std::string> calls;
    // Gives names such as "gpg --detach-sign" or "cms encrypt" in the order of arrival, so the
    // comparison also fails if encryption came before the signature it has to enclose.
    for(auto const& call : _layer->calls)
      calls.push_back(call.kind + " " + (call.kind == "gpg" ? call.arguments.back() : call.sign ? "sign" : "encrypt"));
    EXPECT_EQ(calls, row.calls);
    EXPECT_FALSE(has_problem_header(*root));
    ASSERT_FALSE(_layer->calls.empty());
    for(auto const& call : _layer->calls)
    {
      EXPECT_EQ(call.sender, "me@example.org");
      // The layer gets CR LF text; no bare LF is left.
      EXPECT_EQ(text::replace_all(call.content, "\r\n", "").find('\n'), std::string::npos);
    }
    // What was signed is what is written, byte for byte (as LF text), or
    // what was encrypted.
    call_t const& first = _layer->calls.front();
    // The layer got CR LF while the written message has LF, so the content is brought to LF before
    // it is searched for. The search includes the end of one boundary line and the start of the
    // next, so an added or lost blank line at either edge fails. The line break before the second
    // boundary belongs to the boundary, not to the signed content.
    std::string const signed_text = text::replace_all(first.content, "\r\n", "\n");
    if(row.level == "sign")
      EXPECT_NE(text.find("_=\n" + signed_text + "\n--=_"), std::string::npos);
    else if(row.level == "signAndEncrypt")
      EXPECT_NE(_layer->calls[1].content.find(first.content), std::string::npos);
    // The encrypted forms hold no clear text.
    if(row.level != "sign")
      EXPECT_EQ(text.find("Gr"), std::string::npos);

    // Read back, the message has the wanted security.
    auto const read = message(text);
    // From outside, a signed and encrypted message shows its encryption alone; the signature lies
    // within the encrypted content. Hence "signAndEncrypt" reads back as "encrypt".
    EXPECT_EQ(read->get_security_level(), row.level == "signAndEncrypt" ? "encrypt" : row.level);
    EXPECT_EQ(read->get_security_protocol(), row.protocol);
    if(row.protocol == "OpenPGP" && row.level == "sign")
      EXPECT_EQ(header(*read, "content-type.parameter.split.micalg"), "pgp-sha512");
    if(row.level == "sign")
    {
      // The text made safe to sign reads back as it was.
      read->decode_body();
      // The outer body is decoded first, then the first subpart, which is the signed text; the
      // signature follows it as the second.
      read->subpart(0).decode_body();
      EXPECT_EQ(ks::test::decoded(read->subpart(0)), "Gr\xC3\xBC\xC3\x9F" "e  \n");
      EXPECT_EQ(header(read->subpart(0), "content-transfer-encoding"), "quoted-printable");
    }
  }
}

TEST_F(SecurityGeneration, GpgArgumentVectors)
{
  // The sender is also the To address, and the Bcc address appears in neither To nor Cc, so the
  // rows show both the removal of a duplicate and the hidden form.
  std::string const text = "From: me@example.org\nTo: me@example.org\nBcc: hidden@example.com\nSubject: s\n\nbody\n";
  struct row_t {
    std::string level;
    bool trust_once;
    std::vector<std::string> arguments;
  };
  // The order of arguments counts, as whole vectors are compared. Trusting keys once adds
  // "--trust-model always" before the operation when encrypting; the signing row sets it too and
  // expects no such pair, since signing names no recipient keys.
  std::vector<row_t> const rows = {
    // The sender is the only To address: named once.
    { "encrypt", false, { "--textmode", "--armor", "--recipient", "<me@example.org>", "--hidden-recipient", "<hidden@example.com>", "--encrypt" } },
    { "encrypt", true, { "--textmode", "--armor", "--recipient", "<me@example.org>", "--hidden-recipient", "<hidden@example.com>",
                          "--trust-model", "always", "--encrypt" } },
    { "sign", true, { "--textmode", "--armor", "--local-user", "<me@example.org>", "--detach-sign" } },
  };
  for(auto const& row : rows)
  {
    _layer->calls.clear();
    auto root = draft(row.level, "OpenPGP", text);
    root->trust_keys_once = row.trust_once;
    written(*root);
    ASSERT_EQ(_layer->calls.size(), 1u) << row.level;
    EXPECT_EQ(_layer->calls[0].arguments, row.arguments) << row.level;
  }

  // Sign and encrypt: the inner signature by the sender, then encryption to
  // To, Cc, the sender (not among them) and Bcc hidden.
  _layer->calls.clear();
  // A mapped name replaces the "<address>" form wherever the sender is named: as the signer, and
  // as a recipient of the encryption. It stays one argument despite its blanks and parentheses.
  _layer->gpg_names["me@example.org"] = "Me Myself (work) <me@example.org>";
  auto root = draft("signAndEncrypt", "OpenPGP",
    "From: me@example.org\nTo: a@example.net, b@example.net\nCc: c@example.net\nBcc: d@example.net\nSubject: s\n\nbody\n");
  written(*root);
  ASSERT_EQ(_layer->calls.size(), 2u);
  EXPECT_EQ(_layer->calls[0].arguments,
    (std::vector<std::string>{ "--textmode", "--armor", "--local-user", "Me Myself (work) <me@example.org>", "--detach-sign" }));
  EXPECT_EQ(_layer->calls[1].arguments,
    (std::vector<std::string>{ "--textmode", "--armor", "--recipient", "<a@example.net>", "--recipient", "<b@example.net>",
      "--recipient", "<c@example.net>", "--hidden-recipient", "<d@example.net>", "--recipient",
      "Me Myself (work) <me@example.org>", "--local-user", "Me Myself (work) <me@example.org>", "--encrypt" }));
}

TEST_F(SecurityGeneration, AddressesGpgCouldMisreadAreRefused)
{
  struct row_t {
    std::string name, headers, mapped_address, mapped_name, refused;
  };
  std::vector<row_t> const rows = {
    { "leading dash", "From: me@example.org\nTo: -oevil@example.net\n", "", "", "-oevil@example.net" },
    { "mapped option", "From: me@example.org\nTo: you@example.net\n", "you@example.net", "--homedir=/tmp/x", "you@example.net" },
    { "mapped quote", "From: me@example.org\nTo: you@example.net\n", "you@example.net", "You \"x\" <you@example.net>", "you@example.net" },
    { "mapped apostrophe", "From: me@example.org\nTo: you@example.net\n", "you@example.net", "O'Brien <you@example.net>", "you@example.net" },
    { "mapped control", "From: me@example.org\nTo: you@example.net\n", "you@example.net", "you\x01<you@example.net>", "you@example.net" },
    { "sender", "From: me@example.org\nTo: you@example.net\n", "me@example.org", "-me", "me@example.org" },
  };
  for(auto const& row : rows)
  {
    SCOPED_TRACE(row.name);
    // The five recipient rows are refused when encrypting but go through when signing. The sender
    // row is refused both times, because the sender is the signing user and also one of those
    // encrypted to.
    for(std::string const level : { "sign", "encrypt" })
    {
      _layer->calls.clear();
      _layer->gpg_names.clear();
      if(!row.mapped_address.empty())
        _layer->gpg_names[row.mapped_address] = row.mapped_name;
      auto root = draft(level, "OpenPGP", row.headers + "Subject: s\n\nsecret body\n");
      std::string const text = written(*root);
      bool const sender_row = row.refused == "me@example.org";
      if(level == "sign" && !sender_row)
      {
        // Signing names no recipient.
        EXPECT_EQ(_layer->calls.size(), 1u) << level;
        continue;
      }
      // One refused name stops the whole operation; the message is not encrypted to the remaining
      // recipients instead. The sole entry says which address was at fault.
      EXPECT_TRUE(_layer->calls.empty()) << level;
      auto const& entries = root->security_entries;
      ASSERT_EQ(entries.size(), 1u) << level;
      EXPECT_EQ(entries[0].at("address"), row.refused) << level;
      EXPECT_EQ(entries[0].at("#priority"), "high") << level;
      EXPECT_TRUE(has_problem_header(*root)) << level;
      EXPECT_NE(text::lowercase(text).find("\nsecurity-generation-detail: "), std::string::npos) << level;
    }
  }
}

TEST_F(SecurityGeneration, WhatCannotBeDoneBlocksSending)
{
  // `calls` is 1 where the layer was asked and failed, and 0 where the generator gave up before
  // asking. `description` is compared with the last entry, so earlier ones may precede it.
  struct row_t {
    std::string name, level, protocol, headers;
    unsigned options;
    bool layer_fails;
    std::string description;
    std::size_t calls;
  };
  std::string const from_to = "From: me@example.org\nTo: you@example.net\n";
  std::vector<row_t> const rows = {
    { "no sender, S/MIME encryption", "encrypt", "S/MIME", "To: you@example.net\n", generate::re_sign_encrypt, false,
      "S/MIME: Failed to encrypt the message", 0 },
    { "no sender, S/MIME signing", "sign", "S/MIME", "To: you@example.net\n", generate::re_sign_encrypt, false,
      "S/MIME: Failed to sign the message", 0 },
    { "S/MIME failure", "encrypt", "S/MIME", from_to, generate::re_sign_encrypt, true, "S/MIME: failed", 1 },
    { "gpg failure", "encrypt", "OpenPGP", from_to, generate::re_sign_encrypt, true, "OpenPGP: failed", 1 },
    { "S/MIME Bcc", "encrypt", "S/MIME", from_to + "Bcc: b@example.com, c@example.com\n", generate::re_sign_encrypt, false,
      "Bcc recipients are not currently supported for S/MIME encrypted messages.", 0 },
    { "autosave S/MIME", "encrypt", "S/MIME", from_to, generate::re_sign_encrypt | generate::autosaving, false,
      "Skipped S/MIME encryption while autosaving", 0 },
    { "autosave S/MIME signing", "sign", "S/MIME", from_to, generate::re_sign_encrypt | generate::autosaving, false,
      "Skipped S/MIME signing while autosaving", 0 },
    { "autosave OpenPGP", "signAndEncrypt", "OpenPGP", from_to, generate::re_sign_encrypt | generate::autosaving, false,
      "Skipped OpenPGP signing and/or encrypting while autosaving", 0 },
    // A stored draft asking for something unknown is not sent as it is
    // (its raw text would otherwise be copied unchanged).
    { "unknown level", "encrypted", "S/MIME", from_to, generate::re_sign_encrypt, false,
      "The wanted security of the message is unknown", 0 },
    { "unknown protocol", "encrypt", "PEM", from_to, generate::re_sign_encrypt, false,
      "The wanted security of the message is unknown", 0 },
  };
  for(auto const& row : rows)
  {
    SCOPED_TRACE(row.name);
    _layer->calls.clear();
    // Set anew for each row, since the layer keeps the value of the row before.
    _layer->succeed = !row.layer_fails;
    auto root = draft(row.level, row.protocol, row.headers + "Subject: s\n\nsecret body\n");
    std::string const text = written(*root, row.options);
    EXPECT_EQ(_layer->calls.size(), row.calls);
    ASSERT_FALSE(root->security_entries.empty());
    EXPECT_EQ(root->security_entries.back().at("description"), row.description);
    EXPECT_TRUE(has_problem_header(*root)) << text;
    // The header carries the entries, one line, read back as they were.
    auto const read = message(text);
    // The same entries must be found in three places: the JSON in the written header, the details
    // of the draft, and the details the reader builds when it parses that header. A stored draft
    // thus still knows why it was blocked.
    details::entries_t stored;
    details::append_from_json(header(*read, "security-generation-detail"), stored);
    EXPECT_EQ(stored, root->details[details::security_generation]);
    EXPECT_EQ(read->details[details::security_generation], root->security_entries);
  }

  // The entry is copied into a static because `root`, which holds the original, ends with the
  // lambda while `bcc` is read after it.
  std::map<std::string, std::string> const& bcc = [&]() -> details::entry_t const& {
    static details::entry_t entry;
    auto root = draft("encrypt", "S/MIME", from_to + "Bcc: b@example.com, c@example.com\nSubject: s\n\nbody\n");
    written(*root);
    entry = root->security_entries.back();
    return entry;
  }();
  // The addresses are joined by a bare comma, whatever blanks the header had. The buttons are JSON
  // kept as text, as the values of an entry are strings.
  EXPECT_EQ(bcc.at("bcc"), "b@example.com,c@example.com");
  EXPECT_EQ(bcc.at("#buttons"), "[{\"action\":\"moveBccToCc:\",\"title\":\"Move to Cc\"}]");

  // With the check off, Bcc addresses are encrypted to like To addresses.
  _layer->calls.clear();
  _layer->succeed = true;
  vez::defaults::register_defaults({ { "KsBccEncryptionCheckDisabled", true } });
  auto root = draft("encrypt", "S/MIME", from_to + "Bcc: b@example.com\nSubject: s\n\nbody\n");
  // Has to exist before the message is written, as the warning goes to stderr during generation.
  ks::test::stderr_capture_t capture;
  written(*root);
  EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: Bcc recipients are not supported for S/MIME encrypted messages\n"));
  ASSERT_EQ(_layer->calls.size(), 1u);
  EXPECT_EQ(_layer->calls[0].arguments, (std::vector<std::string>{ "you@example.net", "b@example.com" }));
  EXPECT_FALSE(has_problem_header(*root));
}

TEST_F(SecurityGeneration, HeaderAndNotificationFollowTheEntries)
{
  // Declared before the observation, so it is destroyed after it; the callback holds a reference
  // to it.
  std::vector<std::string> posted;
  notification_center::observation_t const observation("KsDidChangeDetails",
    [&](std::string const&, plist::dictionary_t const& info) { posted.push_back(plist::get<std::string>(info.at("bodyPartID"))); });
  auto root = draft("sign", "S/MIME");
  _layer->succeed = false;
  written(*root);
  EXPECT_TRUE(has_problem_header(*root));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], std::to_string(root->unique_id));

  // The same outcome again: nothing posted, the header as it was.
  std::string const detail = header(*root, "security-generation-detail");
  // A repeated failure has to replace the entries, not add to them. If they piled up, the header
  // would grow with each save and every save would post a change.
  written(*root);
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_EQ(header(*root, "security-generation-detail"), detail);

  // Success: the header goes, the change is posted.
  _layer->succeed = true;
  // Success leaves an entry too ("S/MIME: done"), and it differs from the failure, so a second
  // notification is due. The header follows the outcome, not whether there are entries.
  std::string const text = written(*root);
  EXPECT_FALSE(has_problem_header(*root));
  EXPECT_EQ(text.find("security-generation-detail"), std::string::npos);
  EXPECT_EQ(posted.size(), 2u);
}

TEST_F(SecurityGeneration, ProtocolAndLevelChanges)
{
  auto root = draft("signAndEncrypt", "OpenPGP");
  written(*root);
  ASSERT_EQ(root->mime_type(), "multipart/encrypted");

  // OpenPGP to S/MIME: both layers are built again.
  _layer->calls.clear();
  // Changed on a part already built as OpenPGP, so the old structure must be taken off first. The
  // content of the second call has to hold an S/MIME signature, and the two entries are those of
  // this run; entries kept from the OpenPGP run would make four.
  root->set_header("#security-protocol", "S/MIME");
  std::string text = written(*root);
  EXPECT_EQ(root->mime_type(), "application/pkcs7-mime");
  EXPECT_EQ(root->get_security_protocol(), "S/MIME");
  ASSERT_EQ(_layer->calls.size(), 2u);
  EXPECT_TRUE(_layer->calls[0].sign);
  EXPECT_THAT(_layer->calls[1].content, testing::HasSubstr("application/pkcs7-signature"));
  EXPECT_EQ(root->security_entries.size(), 2u);

  // Down to encryption alone, then to nothing: the plain text comes back.
  _layer->calls.clear();
  // The signature made in the run before sits inside the encrypted content, so it must be removed
  // there as well; wrapping the old content again would still show "multipart/signed".
  root->set_header("#security", "encrypt");
  written(*root);
  ASSERT_EQ(_layer->calls.size(), 1u);
  EXPECT_FALSE(_layer->calls[0].sign);
  EXPECT_THAT(_layer->calls[0].content, testing::Not(testing::HasSubstr("multipart/signed")));
  root->set_header("#security", "none");
  _layer->calls.clear();
  text = written(*root);
  EXPECT_TRUE(_layer->calls.empty());
  EXPECT_EQ(root->mime_type(), "text/plain");
  EXPECT_EQ(root->get_security_level(), "none");
  EXPECT_NE(text.find("Gr"), std::string::npos);
  EXPECT_FALSE(has_problem_header(*root));
}

TEST_F(SecurityGeneration, ReceivedSignaturesAreKeptWhenNotSigning)
{
  // Parsed directly, not through draft(), so no wanted level is set and the signature comes from
  // the received text alone. Its body "abc" is no real signature, so finding it again in the
  // output shows it was carried over as it stood.
  std::string const received = "From: a@example.org\nSubject: s\nContent-Type: multipart/signed; micalg=pgp-sha256; "
                               "protocol=\"application/pgp-signature\"; boundary=s\n\n--s\nContent-Type: text/plain\n\nsigned text\n"
                               "--s\nContent-Type: application/pgp-signature\n\n-----BEGIN PGP SIGNATURE-----\nabc\n"
                               "-----END PGP SIGNATURE-----\n--s--\n";
  auto root = message(received);
  root->set_header("subject", "changed"); // written from the model now
  std::string const text = written(*root, generate::none);
  EXPECT_NE(text.find("-----BEGIN PGP SIGNATURE-----\nabc\n-----END PGP SIGNATURE-----"), std::string::npos);
  EXPECT_TRUE(_layer->calls.empty());
}

} // namespace
