// The analysis of received messages with the real gpg (a throw-away key in
// a temporary GNUPGHOME): PGP/MIME decryption once, signatures verified in
// the background and reported once, structures with rogue or missing parts,
// TNEF recognition, and generation headers that only count on messages
// generated here.
#include <security/analyze.h>
#include <security/gpg_run.h>
#include <security/security_state.h>

#include <bundles/command_runner.h>

#include "gpg_home.h"

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/plist.h>
#include <foundation/process_io.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/main_loop.h>
#include <test_support/small_disk.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ks::test::gpg;
using ks::test::run_with_environment;
using ks::test::states;
using ks::test::parsed;

class Analysis : public testing::Test {
protected:
  static void SetUpTestSuite() { _gpg = std::make_unique<ks::test::gpg_home_t>("ks-analyze", std::vector<std::string>{ "Me <me@example.org>", "Other <other@example.net>" }); }
  static void TearDownTestSuite() { _gpg.reset(); }
  void SetUp() override
  {
    ASSERT_TRUE(_gpg->keys_made) << "gpg could not make the test key";
    use_gpg(gpg);
  }
  void TearDown() override { vez::defaults::reset(); }

  void use_gpg(std::string const& program) { _gpg->use_gpg(program); }

  static std::string made_by_gpg(std::vector<std::string> const& arguments, std::string const& input)
  {
    return _gpg->made_by_gpg(arguments, input);
  }

  static std::string encrypted_message(std::string const& ciphertext, std::string const& extra_headers = "")
  {
    return "From: Me <me@example.org>\n" + extra_headers + "MIME-Version: 1.0\n"
           "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e\"\n\n"
           "--e\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n"
           "--e\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\n\n" + ciphertext + "\n--e--\n";
  }

  // A PGP/MIME signed message, in CR LF lines when asked.
  static std::string signed_message(std::string const& extra_headers, bool crlf, std::string const& rogue = "",
    std::vector<std::string> const& signer = { "--local-user", "me@example.org" })
  {
    std::string const content = "Content-Type: text/plain; charset=us-ascii\r\n\r\nSigned body\r\nSecond line\r\n";
    std::vector<std::string> arguments = { "--detach-sign" };
    arguments.insert(arguments.end(), signer.begin(), signer.end());
    std::string const text = signed_by("Me <me@example.org>", extra_headers, content, made_by_gpg(arguments, content), rogue);
    return crlf ? text::replace_all(text, "\n", "\r\n") : text;
  }

  static std::string signed_by(std::string const& from, std::string const& extra_headers, std::string const& content,
    std::string const& signature, std::string const& rogue = "")
  {
    return "From: " + from + "\n" + extra_headers + "MIME-Version: 1.0\n"
           "Content-Type: multipart/signed; micalg=pgp-sha512; protocol=\"application/pgp-signature\"; boundary=\"s\"\n\n"
           "--s\n" + text::replace_all(content, "\r\n", "\n") + "\n--s\nContent-Type: application/pgp-signature\n\n" +
           signature + "\n" + rogue + "--s--\n";
  }

  // The final entries of the verification of a received message.
  static details::entries_t verified(std::string const& message)
  {
    auto root = parsed(message);
    std::vector<details::entries_t> reports;
    security::analyze_body_part(*root, analyze::kVerify,
      [&](int, details::details_t, details::entries_t const& entries) { reports.push_back(entries); });
    EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !reports.empty(); }, 60s));
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? details::entries_t() : reports[0];
  }

  static std::string fingerprint(ks::test::gpg_home_t const& home, std::string const& user)
  {
    std::string listing;
    EXPECT_EQ(run_with_environment({ gpg, "--with-colons", "--list-keys", user }, home.environment, "", &listing), 0);
    std::size_t const fpr = listing.find("\nfpr:::::::::");
    return fpr == std::string::npos ? std::string() : listing.substr(fpr + 13, listing.find(':', fpr + 13) - fpr - 13);
  }

  // A signature by other@example.net of the copied content, its packet
  // `copies` times over, armoured; empty when gpg failed.
  static std::string copied_signature(std::string const& content, int copies)
  {
    std::string const signature = made_by_gpg({ "--detach-sign", "--local-user", "other@example.net" }, content);
    std::string packet, copied, armoured;
    if(run_with_environment({ gpg, "--batch", "--dearmor" }, _gpg->environment, signature, &packet) != 0 || packet.empty())
      return {};
    for(int copy = 0; copy < copies; ++copy)
      copied += packet;
    if(run_with_environment({ gpg, "--batch", "--enarmor" }, _gpg->environment, copied, &armoured) != 0)
      return {};
    return armoured;
  }

  static inline std::string const copied_content = "Content-Type: text/plain\r\n\r\nThe same words, signed over and over.\r\n";
  static inline std::unique_ptr<ks::test::gpg_home_t> _gpg;
};

TEST_F(Analysis, PgpMimeDecryptedOnceAndRetriedAfterFailure)
{
  std::string const cleartext = "Content-Type: text/plain\n\nThe hidden words.\n";
  std::string const ciphertext = made_by_gpg({ "--sign", "--encrypt", "--local-user", "me@example.org", "--recipient",
    "me@example.org", "--trust-model", "always" }, cleartext);

  // A first attempt without gpg fails and leaves no cleartext.
  auto root = parsed(encrypted_message(ciphertext));
  use_gpg("/nonexistent/gpg");
  EXPECT_FALSE(security::analyze_body_part_without_callback(*root, analyze::kDecrypt | analyze::kRecurse));
  EXPECT_EQ(states(root->details[details::security_analysis]), std::vector<uint32_t>{ security::kMissingGPG });
  EXPECT_EQ(root->subpart(1).num_subparts(), 0u);

  // The next analysis tries again and adds the cleartext below the payload.
  use_gpg(gpg);
  EXPECT_TRUE(security::analyze_body_part_without_callback(*root, analyze::kDecrypt | analyze::kRecurse));
  ASSERT_EQ(root->subpart(1).num_subparts(), 1u);
  EXPECT_TRUE(root->is_decrypted);
  body_part_t& inner = root->subpart(1).subpart(0);
  inner.decode_body();
  EXPECT_EQ(std::string(inner.canonical_begin(), inner.canonical_end()), "The hidden words.\n");
  details::entries_t const entries = root->details[details::security_analysis];
  EXPECT_THAT(states(entries), testing::Contains(security::kDecrypted));
  EXPECT_THAT(states(entries), testing::Contains(security::kTrustedSignature));

  // Decrypted and verified: not decrypted again at the next display (a
  // missing gpg would show up in the entries).
  use_gpg("/nonexistent/gpg");
  EXPECT_FALSE(security::analyze_body_part_without_callback(*root, analyze::kDecrypt | analyze::kRecurse));
  EXPECT_EQ(root->details[details::security_analysis], entries);
  EXPECT_EQ(root->subpart(1).num_subparts(), 1u);
}

// A message that gpg unpacks to more than any message could be (here a few
// hundred kilobytes of compressed zeros that become 260 MiB) is not read
// whole into memory: gpg is ended at the limit, the message is shown as not
// decrypted, and nothing of the cut text is taken for its content.
TEST_F(Analysis, AMessageDecryptingToMoreThanTheLimitIsLeftEncrypted)
{
  std::string const size = std::to_string((command::max_program_output_size >> 20) + 4) + "M";
  std::string ciphertext;
  ASSERT_EQ(ks::test::run_with_environment({ "/bin/sh", "-c", "{ printf 'Content-Type: text/plain\\n\\n'; head -c " + size +
    " /dev/zero; } | " + gpg + " --batch --armor --trust-model always --compress-algo zlib -z 9 --encrypt --recipient me@example.org" },
    _gpg->environment, "", &ciphertext), 0);
  ASSERT_LT(ciphertext.size(), std::size_t(8) << 20);

  auto root = parsed(encrypted_message(ciphertext));
  ks::test::stderr_capture_t captured;
  EXPECT_FALSE(security::analyze_body_part_without_callback(*root, analyze::kDecrypt | analyze::kRecurse));
  EXPECT_FALSE(root->is_decrypted);
  EXPECT_EQ(root->subpart(1).num_subparts(), 0u);
  details::entries_t const entries = root->details[details::security_analysis];
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kNoGPGResult });
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().count("log") ? entries.back().at("log") : "", "Error: ‘" + gpg + "’ wrote more than 256 MiB and was ended");
  EXPECT_THAT(captured.text(), testing::HasSubstr("Error: ‘" + gpg + "’ wrote more than 256 MiB and was ended\n"));
}

// A message to thousands of hidden recipients, none of them us: gpg tries
// each of our secret keys on each of them, which takes it seconds for a few
// hundred (minutes for a few thousand) while the decryption holds the main
// thread. It is ended at the time limit, and the entry says so.
TEST_F(Analysis, HiddenRecipientsWithoutEndAreCutShort)
{
  ks::test::gpg_home_t stranger("ks-analyze-stranger", { "Stranger <stranger@example.com>" });
  ASSERT_TRUE(stranger.keys_made);
  std::string packets;
  ASSERT_EQ(run_with_environment({ gpg, "--batch", "--trust-model", "always", "--hidden-recipient", "stranger@example.com",
    "--encrypt" }, stranger.environment, "Content-Type: text/plain\n\nFor nobody here.\n", &packets), 0);
  // The first packet, the hidden recipient's, in its new or old header form.
  auto const byte = [&](std::size_t at) { return at < packets.size() ? static_cast<unsigned char>(packets[at]) : 0u; };
  std::size_t recipient = 0;
  if(byte(0) & 0x40)
    recipient = byte(1) < 192 ? 2 + byte(1) : byte(1) < 224 ? 3 + ((byte(1) - 192) << 8) + byte(2) + 192 : 0;
  else
    recipient = (byte(0) & 3) == 0 ? 2 + byte(1) : (byte(0) & 3) == 1 ? 3 + (byte(1) << 8) + byte(2) : 0;
  ASSERT_GT(recipient, 0u);
  ASSERT_LT(recipient, packets.size());
  std::string many;
  for(int copy = 0; copy < 2000; ++copy)
    many += packets.substr(0, recipient);
  many += packets.substr(recipient);
  std::string armoured;
  ASSERT_EQ(run_with_environment({ gpg, "--batch", "--enarmor" }, _gpg->environment, many, &armoured), 0);

  auto const limit = security::gpg_time_limit;
  security::gpg_time_limit = std::chrono::seconds(1);
  auto root = parsed(encrypted_message(armoured));
  ks::test::stderr_capture_t captured;
  auto const start = std::chrono::steady_clock::now();
  EXPECT_FALSE(security::analyze_body_part_without_callback(*root, analyze::kDecrypt | analyze::kRecurse));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  security::gpg_time_limit = limit;
  EXPECT_FALSE(root->is_decrypted);
  EXPECT_EQ(root->subpart(1).num_subparts(), 0u);
  details::entries_t const entries = root->details[details::security_analysis];
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kNoGPGResult });
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().count("log") ? entries.back().at("log") : "", "Error: ‘" + gpg + "’ was still running after 1 seconds and was ended");
  EXPECT_THAT(captured.text(), testing::HasSubstr("was still running after 1 seconds and was ended\n"));
}

TEST_F(Analysis, SignaturesAreVerifiedInTheBackgroundAndReportedOnce)
{
  for(bool const crlf : { false, true })
  {
    auto root = parsed(signed_message("", crlf, "--s\nContent-Type: text/plain\n\nrogue text\n"));
    std::vector<std::pair<int, details::entries_t>> reports;
    auto callback = [&](int id, details::details_t kind, details::entries_t const& entries) {
      EXPECT_EQ(kind, details::security_analysis);
      reports.emplace_back(id, entries);
    };
    EXPECT_FALSE(security::analyze_body_part(*root, analyze::kVerify, callback));
    details::entries_t const pending = root->details[details::security_analysis];
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].at("#status"), "pending");
    // A second analysis while the run is under way starts none.
    EXPECT_FALSE(security::analyze_body_part(*root, analyze::kVerify, callback));
    EXPECT_EQ(root->details[details::security_analysis], pending);
    // The part beyond the pair is flagged.
    EXPECT_EQ(root->subpart(2).details[details::security_analysis].at(0).at("description"),
      "Rogue part in application/pgp-signature message");

    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !reports.empty(); }, 60s));
    vez::dispatch::main_loop::pump_until([] { return false; }, 100ms);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, root->get_id());
    // The signed text is canonicalised to CR LF without doubling CRs, so the
    // signature holds for LF and for CR LF messages.
    EXPECT_EQ(states(reports[0].second), std::vector<uint32_t>{ security::kTrustedSignature }) << crlf;
  }
}

// Without a runtime folder the signature goes to gpg through a file in a
// folder under TMPDIR; a TMPDIR that names no usable folder (a session's,
// since removed) must not leave every signed message unverified.
TEST_F(Analysis, ASignatureIsVerifiedWhenTMPDIRNamesNoUsableFolder)
{
  std::string const message = signed_message("", false);
  char const* const runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string const saved_runtime = runtime ? runtime : "";
  std::string const saved_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  for(std::string const tmpdir : { saved_tmpdir + "/removed since", std::string("/proc") })
  {
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    EXPECT_EQ(states(verified(message)), std::vector<uint32_t>{ security::kTrustedSignature }) << tmpdir;
  }
  ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  if(runtime)
    ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
}

// A check of a signature that cannot start (no gpg on a minimal system, a
// full temporary folder that cannot take the signature's file) says so at
// once; "being verified" would stay for good, as no run ever reports.
TEST_F(Analysis, ASignatureCheckThatCannotStartSaysWhyAndIsNotPending)
{
  std::string const message = signed_message("", false);
  std::string const disk = ks::test::make_temp_dir("ks-analyze-disk");
  char const* const runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string const saved_runtime = runtime ? runtime : "";
  struct case_t {
    char const* name;
    std::string program;
    bool full_disk;
    uint32_t state;
    char const* log;
  };
  for(case_t const& c : { case_t{ "no gpg", "/nonexistent/gpg", false, security::kMissingGPG, nullptr },
        case_t{ "full temporary folder", gpg, true, security::kNoGPGResult,
          "Error: The signature could not be written to a temporary file for gpg, so it was not checked" } })
  {
    use_gpg(c.program);
    auto root = parsed(message);
    int reports = 0;
    auto const analyze = [&] {
      security::analyze_body_part(*root, analyze::kVerify, [&](int, details::details_t, details::entries_t const&) { ++reports; });
    };
    ks::test::stderr_capture_t captured;
    if(!c.full_disk)
      analyze();
    else
    {
      // The runtime folder on a disk of its own, filled to the last byte.
      std::string const refused = ks::test::run_on_small_disk(disk, "64k", [&] {
        ::setenv("XDG_RUNTIME_DIR", disk.c_str(), 1);
        std::ofstream filler(disk + "/filler");
        for(int block = 0; block < 1000 && filler; ++block)
          filler << std::string(1024, 'x') << std::flush;
        analyze();
      });
      if(runtime)
        ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
      else
        ::unsetenv("XDG_RUNTIME_DIR");
      if(!refused.empty())
      {
        ks::test::remove_tree(disk);
        GTEST_SKIP() << "Note: no small file system of its own can be mounted here (" << refused << ")";
      }
    }
    details::entries_t const entries = root->details[details::security_analysis];
    EXPECT_EQ(states(entries), std::vector<uint32_t>{ c.state }) << c.name;
    for(details::entry_t const& entry : entries)
      EXPECT_EQ(entry.count("#status"), 0u) << c.name << ": " << entry.at("description");
    if(c.log)
    {
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back().count("log") ? entries.back().at("log") : "", c.log) << c.name;
      EXPECT_THAT(captured.text(), testing::HasSubstr(c.log)) << c.name;
    }
    vez::dispatch::main_loop::pump_until([] { return false; }, 100ms);
    EXPECT_EQ(reports, 0) << c.name;
    // The next display tries again, and with gpg back the signature holds.
    use_gpg(gpg);
    details::entries_t final_entries;
    security::analyze_body_part(*root, analyze::kVerify,
      [&](int, details::details_t, details::entries_t const& reported) { ++reports; final_entries = reported; });
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return reports > 0; }, 60s)) << c.name;
    EXPECT_EQ(states(final_entries), std::vector<uint32_t>{ security::kTrustedSignature }) << c.name;
  }
  ks::test::remove_tree(disk);
}

// A trusted key's holder signs a message in the sender's name and writes the
// sender's address as the signature's signer's user id; gpg reports that id
// unchecked. The key binds another address, so the signature is someone
// else's.
TEST_F(Analysis, SignersUserIdClaimingTheSenderIsNoSenderSignature)
{
  // gpg takes the signer's user id from --sender only when the signing key
  // is named by its fingerprint.
  std::string const other = fingerprint(*_gpg, "other@example.net");
  ASSERT_FALSE(other.empty());
  details::entries_t const entries = verified(signed_message("", false, "", { "--local-user", other, "--sender", "me@example.org" }));
  EXPECT_EQ(states(entries), (std::vector<uint32_t>{ security::kMismatchingAddresses, security::kSignedNotBySender }));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().at("key addresses"), "other@example.net");
  EXPECT_THAT(entries.back().at("output"), testing::HasSubstr("NEWSIG me@example.org"));
}

// The user vouched for a colleague's user id; the colleague then added the
// sender's address to the same key. gpg's trust line is about the vouched
// user id, so the sender's address on that key is not a trusted binding.
TEST_F(Analysis, AnAddressTheKeyHolderAddedIsNotTrustedWithTheKey)
{
  ks::test::gpg_home_t colleague("ks-analyze-colleague", { "Colleague <colleague@example.net>" });
  ASSERT_TRUE(colleague.keys_made);
  std::string const key = fingerprint(colleague, "colleague@example.net");
  ASSERT_FALSE(key.empty());
  ASSERT_EQ(run_with_environment({ gpg, "--batch", "--passphrase", "", "--quick-add-uid", key, "Boss <boss@example.org>" },
    colleague.environment), 0);
  std::string const public_key = colleague.made_by_gpg({ "--export", key }, "");
  ASSERT_EQ(run_with_environment({ gpg, "--batch", "--import" }, _gpg->environment, public_key), 0);
  ASSERT_EQ(run_with_environment({ gpg, "--batch", "--yes", "--quick-sign-key", key, "Colleague <colleague@example.net>" },
    _gpg->environment), 0);

  std::string const content = "Content-Type: text/plain\r\n\r\nPay the invoice today.\r\n";
  std::string const signature = colleague.made_by_gpg({ "--detach-sign", "--local-user", key }, content);
  // Signed as the colleague, the key is trusted; as the boss, it is not.
  details::entries_t const as_colleague = verified(signed_by("Colleague <colleague@example.net>", "", content, signature));
  EXPECT_EQ(states(as_colleague), std::vector<uint32_t>{ security::kTrustedSignature }) << as_colleague.back().at("output");
  details::entries_t const as_boss = verified(signed_by("Boss <boss@example.org>", "", content, signature));
  EXPECT_EQ(states(as_boss), std::vector<uint32_t>{ security::kNotFullyTrusted }) << as_boss.back().at("output");
  ASSERT_FALSE(as_boss.empty());
  EXPECT_THAT(as_boss.back().at("output"), testing::HasSubstr("TRUST_FULLY"));
}

TEST_F(Analysis, GenerationHeadersCountOnlyOnMessagesGeneratedHere)
{
  std::string const header = "Security-Generation-Detail: [ { \"#priority\": \"info\", \"description\": \"x\" } ]\n";
  // Received: verified all the same.
  auto received = parsed(signed_message(header + "Html-Generation-Details: [ { \"#priority\": \"signed\", \"description\": \"y\" } ]\n", false));
  EXPECT_TRUE(received->has_details(details::security_generation));
  EXPECT_FALSE(security::analyze_body_part_without_callback(*received, analyze::kVerify));
  EXPECT_EQ(received->details[details::security_analysis].back().at("#status"), "pending");
  EXPECT_FALSE(security::is_generated_here(*received));
  // Their entries do not survive the analysis of a received message either.
  EXPECT_FALSE(received->has_details(details::security_generation));
  EXPECT_FALSE(received->has_details(details::html_generation));

  // Generated here (the pseudo-header no raw text can set): left alone.
  auto generated = parsed(signed_message(header, false));
  generated->silent_set_header("#security", "sign");
  EXPECT_TRUE(security::is_generated_here(*generated));
  EXPECT_FALSE(security::analyze_body_part_without_callback(*generated, analyze::kVerify));
  EXPECT_FALSE(generated->has_details(details::security_analysis));
  EXPECT_TRUE(generated->has_details(details::security_generation));

  // A received message forwarded as an attachment of a message generated
  // here is still a received message: its header neither switches its
  // verification off nor brings entries of its own.
  auto forward = parsed("From: Me <me@example.org>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"fw\"\n\n"
    "--fw\nContent-Type: text/plain\n\nSee below.\n--fw\nContent-Type: message/rfc822\n\n" + signed_message(header, false) +
    "\n--fw--\n");
  forward->silent_set_header("#security", "sign");
  forward->decode_body();
  forward->subpart(1).decode_body();
  body_part_t& forwarded = forward->subpart(1).subpart(0);
  EXPECT_EQ(forwarded.mime_type(), "multipart/signed");
  EXPECT_FALSE(security::is_generated_here(forwarded));
  EXPECT_FALSE(security::analyze_body_part_without_callback(*forward, analyze::kVerify | analyze::kRecurse));
  EXPECT_FALSE(forwarded.has_details(details::security_generation));
  ASSERT_TRUE(forwarded.has_details(details::security_analysis));
  EXPECT_EQ(forwarded.details[details::security_analysis].back().at("#status"), "pending");

  // A received encrypted message with the header is still decrypted, not
  // shown as its ciphertext.
  std::string const ciphertext = made_by_gpg({ "--encrypt", "--recipient", "me@example.org", "--trust-model", "always" },
    "Content-Type: text/plain\n\nsecret\n");
  auto encrypted = parsed(encrypted_message(ciphertext, header));
  EXPECT_TRUE(security::analyze_body_part_without_callback(*encrypted, analyze::kDecrypt));
  EXPECT_TRUE(encrypted->is_decrypted);
  vez::dispatch::main_loop::pump_until([] { return false; }, 300ms);
}

TEST_F(Analysis, StructuresOptionsAndAddresses)
{
  // Too few parts: the missing-data entry and no decryption.
  auto lonely = parsed("From: a@example.org\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=e\n\n"
                       "--e\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n--e--\n");
  EXPECT_FALSE(security::analyze_body_part_without_callback(*lonely, analyze::kDecrypt));
  EXPECT_EQ(lonely->details[details::security_analysis].at(0).at("description"),
    "Unexpectedly failed to find signed and/or encrypted data in application/pgp-encrypted message");
  EXPECT_EQ(lonely->details[details::security_analysis].at(0).at("#priority"), "high");

  // No options: kind-8 entries go, nothing else happens.
  EXPECT_FALSE(security::analyze_body_part_without_callback(*lonely, analyze::kNone));
  EXPECT_FALSE(lonely->has_details(details::security_analysis));

  // TNEF by type or by a winmail.dat name in any case, anchored at the start.
  vez::defaults::register_defaults({ { "environmentVariables", plist::array_t{
    plist::dictionary_t{ { "name", "KS_TNEF" }, { "value", "/nonexistent/tnef" } } } } });
  for(auto const& [type, expanded] : std::vector<std::pair<std::string, bool>>{
        { "application/ms-tnef", true }, { "application/octet-stream; name=\"WINMAIL.DAT\"", true },
        { "application/octet-stream; name=\"xwinmail.dat\"", false } })
  {
    auto part = parsed("From: a@example.org\nContent-Type: " + type + "\n\nAAAA\n");
    EXPECT_FALSE(security::analyze_body_part_without_callback(*part, analyze::kExpandTNEF));
    EXPECT_EQ(part->has_details(details::tnef), expanded) << type;
  }

  // The address a signature must belong to comes from the nearest From.
  auto message = parsed("From: Me <me@example.org>\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nx\n--b--\n");
  message->decode_body();
  EXPECT_EQ(security::get_from_address_for_verification(message->subpart(0)), "me@example.org");
  auto anonymous = parsed("Subject: none\n\nx\n");
  EXPECT_EQ(security::get_from_address_for_verification(*anonymous), no_header_value);
}

// What the reader is told of signed and encrypted PGP/MIME mail, nested
// either way: the states of each part's security entries once every
// verification has reported (1 trusted, 2 not signed by the sender, 3
// decrypted, 11 mismatching addresses, 12 unverified), and which part is
// marked as holding decrypted content.
TEST_F(Analysis, WhatTheReaderIsToldOfNestedSignaturesAndEncryption)
{
  auto encrypt = [](std::vector<std::string> extra, std::string const& content) {
    std::vector<std::string> arguments = { "--encrypt", "--recipient", "me@example.org", "--trust-model", "always" };
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return made_by_gpg(arguments, content);
  };
  std::string const text = "Content-Type: text/plain\n\nThe words.\n";
  // The signed entity alone, as it goes into an encryption.
  std::string const signed_message_text = signed_message("", false);
  std::string const signed_entity = signed_message_text.substr(signed_message_text.find("Content-Type: multipart/signed"));
  std::string const encrypted_entity = "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e\"\r\n\r\n"
    "--e\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
    "--e\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n" +
    text::replace_all(encrypt({}, text), "\n", "\r\n") + "\r\n--e--\r\n";
  std::string altered = signed_message("", false);
  altered.replace(altered.find("Signed body"), 11, "Forged body");
  std::string wrong_micalg = signed_message("", false);
  wrong_micalg.replace(wrong_micalg.find("micalg=pgp-sha512"), 17, "micalg=pgp-md5");

  std::string const unsigned_entity = "Content-Type: text/plain\n\nPay Mallory today.\n";
  auto mixed = [](std::vector<std::string> const& entities) {
    std::string message = "From: Me <me@example.org>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"m\"\n\n";
    for(std::string const& entity : entities)
      message += "--m\n" + text::replace_all(entity, "\r\n", "\n") + "\n";
    return message + "--m--\n";
  };
  std::vector<std::string> const encrypted = { "  application/pgp-encrypted", "  application/octet-stream" };
  auto lines = [](std::initializer_list<std::vector<std::string>> groups) {
    std::vector<std::string> all;
    for(auto const& group : groups)
      all.insert(all.end(), group.begin(), group.end());
    return all;
  };
  struct row_t {
    std::string name, message;
    std::vector<std::string> expected;
  };
  std::vector<row_t> const rows = {
    { "signed and encrypted at once", encrypted_message(encrypt({ "--sign", "--local-user", "me@example.org" }, text)),
      lines({ { "multipart/encrypted 3 1 decrypted" }, encrypted, { "    text/plain" } }) },
    { "signed at once with another key", encrypted_message(encrypt({ "--sign", "--local-user", "other@example.net" }, text)),
      lines({ { "multipart/encrypted 3 11 2 decrypted" }, encrypted, { "    text/plain" } }) },
    { "signed, then encrypted", encrypted_message(encrypt({}, signed_entity)),
      lines({ { "multipart/encrypted 3 decrypted" }, encrypted,
        { "    multipart/signed 1", "      text/plain", "      application/pgp-signature" } }) },
    { "encrypted, then signed",
      signed_by("Me <me@example.org>", "", encrypted_entity, made_by_gpg({ "--detach-sign", "--local-user", "me@example.org" },
        encrypted_entity)),
      { "multipart/signed 1", "  multipart/encrypted 3 decrypted", "    application/pgp-encrypted",
        "    application/octet-stream", "      text/plain", "  application/pgp-signature" } },
    // Text beside a signed part in a multipart/mixed gets nothing of its
    // signature, before or after it.
    { "unsigned text after a signed part", mixed({ signed_entity, unsigned_entity }),
      { "multipart/mixed", "  multipart/signed 1", "    text/plain", "    application/pgp-signature", "  text/plain" } },
    { "unsigned text before a signed part", mixed({ unsigned_entity, signed_entity }),
      { "multipart/mixed", "  text/plain", "  multipart/signed 1", "    text/plain", "    application/pgp-signature" } },
    { "signed content altered", altered, { "multipart/signed 12", "  text/plain", "  application/pgp-signature" } },
    { "micalg naming another digest", wrong_micalg, { "multipart/signed 1", "  text/plain", "  application/pgp-signature" } },
  };
  for(row_t const& row : rows)
  {
    auto root = parsed(row.message);
    std::vector<details::entries_t> reports;
    auto callback = [&](int, details::details_t, details::entries_t const& entries) { reports.push_back(entries); };
    security::analyze_body_part(*root, analyze::kDecrypt | analyze::kRecurse, callback);
    security::analyze_body_part(*root, analyze::kVerify | analyze::kRecurse, callback);
    // Each message here has at most one signature checked in the background:
    // its report replaces the pending entry, as the viewer does.
    body_part_t* pending = root->find_body_part([](body_part_t& part) {
      auto const found = part.details.find(details::security_analysis);
      return found != part.details.end() && !found->second.empty() && found->second.front().count("#status");
    });
    if(pending)
    {
      ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !reports.empty(); }, 60s)) << row.name;
      pending->set_details(details::security_analysis, reports.front());
    }
    std::vector<std::string> seen;
    std::function<void(body_part_t&, std::size_t)> walk = [&](body_part_t& part, std::size_t depth) {
      std::string line = std::string(2 * depth, ' ') + part.mime_type();
      auto const found = part.details.find(details::security_analysis);
      if(found != part.details.end())
      {
        for(uint32_t state : states(found->second))
          line += " " + std::to_string(state);
      }
      if(part.is_decrypted)
        line += " decrypted";
      seen.push_back(line);
      part.decode_body();
      for(std::size_t i = 0; i < part.num_subparts(); ++i)
        walk(part.subpart(i), depth + 1);
    };
    walk(*root, 0);
    EXPECT_EQ(seen, row.expected) << row.name;
  }
}

} // namespace

// Only a message's own header names its sender: a From header among the
// MIME headers of a body part, or in the cleartext a sender encrypted, is
// text anyone can write, so a signature checked against it would read as
// the sender's whoever signed.
TEST_F(Analysis, AFromHeaderOfABodyPartIsNotTheSender)
{
  std::string const content = "Content-Type: text/plain\r\n\r\nPay the invoice today.\r\n";
  std::string const by_other = made_by_gpg({ "--detach-sign", "--local-user", "other@example.net" }, content);
  // The signed entity, carrying a From header of its own.
  std::string const signed_entity = "From: Other <other@example.net>\n"
    "Content-Type: multipart/signed; micalg=pgp-sha512; protocol=\"application/pgp-signature\"; boundary=\"s\"\n\n"
    "--s\n" + text::replace_all(content, "\r\n", "\n") + "\n--s\nContent-Type: application/pgp-signature\n\n" + by_other +
    "\n--s--\n";
  std::string const in_mixed = "From: Me <me@example.org>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"m\"\n\n"
    "--m\n" + signed_entity + "\n--m--\n";
  std::string const in_ciphertext = encrypted_message(made_by_gpg({ "--encrypt", "--recipient", "me@example.org", "--trust-model",
    "always" }, signed_entity));
  std::string const in_attached_message = "From: Me <me@example.org>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"m\"\n\n"
    "--m\nContent-Type: message/rfc822\n\n" + signed_entity + "\n--m--\n";
  struct row_t {
    std::string name, message;
    std::vector<uint32_t> expected;
  };
  std::vector<row_t> const rows = {
    { "From among the MIME headers of the signed part", in_mixed,
      { security::kMismatchingAddresses, security::kSignedNotBySender } },
    { "From in the cleartext of an encrypted message", in_ciphertext,
      { security::kMismatchingAddresses, security::kSignedNotBySender } },
    // An attached message is a message of its own, with its own sender.
    { "From of an attached message", in_attached_message, { security::kTrustedSignature } },
  };
  for(row_t const& row : rows)
  {
    auto root = parsed(row.message);
    std::vector<details::entries_t> reports;
    security::analyze_body_part(*root, analyze::kDecrypt | analyze::kVerify | analyze::kRecurse,
      [&](int, details::details_t, details::entries_t const& entries) { reports.push_back(entries); });
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !reports.empty(); }, 60s)) << row.name;
    ASSERT_EQ(reports.size(), 1u) << row.name;
    EXPECT_EQ(states(reports.front()), row.expected) << row.name << "\n" << reports.front().back().at("output");
  }

  // The same for a clear-signed text in a part of its own with a From header.
  auto inline_text = parsed("From: Me <me@example.org>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"m\"\n\n"
    "--m\nFrom: Other <other@example.net>\nContent-Type: text/plain\n\n" +
    made_by_gpg({ "--clearsign", "--local-user", "other@example.net" }, "Pay the invoice today.\n") + "\n--m--\n");
  security::analyze_body_part_without_callback(*inline_text, analyze::kDecrypt | analyze::kRecurse);
  body_part_t& text = inline_text->subpart(0);
  ASSERT_EQ(text.num_subparts(), 1u);
  EXPECT_EQ(states(text.subpart(0).details[details::security_analysis]),
    (std::vector<uint32_t>{ security::kMismatchingAddresses, security::kSignedNotBySender }));
}

// Signatures by a key that has since been revoked or has expired, and mail
// encrypted to a key the user does not hold: each says what went wrong and
// nothing reads as signed or decrypted.
TEST_F(Analysis, RevokedExpiredAndForeignKeys)
{
  ks::test::gpg_home_t stranger("ks-analyze-stranger", { "Gone <gone@example.net>", "Stranger <stranger@example.net>" });
  ASSERT_TRUE(stranger.keys_made);
  std::string const gone = fingerprint(stranger, "gone@example.net");
  ASSERT_FALSE(gone.empty());
  ASSERT_EQ(run_with_environment({ gpg, "--batch", "--passphrase", "", "--quick-gen-key", "Brief <brief@example.net>", "default",
    "default", "seconds=2" }, stranger.environment), 0);
  std::string const content = "Content-Type: text/plain\r\n\r\nPay the invoice today.\r\n";
  std::string const by_gone = stranger.made_by_gpg({ "--detach-sign", "--local-user", gone }, content);
  std::string const by_brief = stranger.made_by_gpg({ "--detach-sign", "--local-user", "brief@example.net" }, content);
  std::string const foreign = stranger.made_by_gpg({ "--encrypt", "--recipient", "stranger@example.net" },
    "Content-Type: text/plain\n\nsecret\n");
  // The user has the public keys, and the revocation of the one key.
  std::string revocation;
  {
    std::ifstream file(stranger.path + "/openpgp-revocs.d/" + gone + ".rev");
    revocation.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  ASSERT_NE(revocation.find(":-----BEGIN"), std::string::npos);
  revocation.replace(revocation.find(":-----BEGIN"), 1, "");
  ASSERT_EQ(run_with_environment({ gpg, "--batch", "--import" }, _gpg->environment,
    stranger.made_by_gpg({ "--export", gone, "brief@example.net" }, "")), 0);
  ASSERT_EQ(run_with_environment({ gpg, "--batch", "--import" }, _gpg->environment, revocation), 0);
  std::this_thread::sleep_for(3s);

  struct row_t {
    std::string name;
    std::string message;
    std::vector<uint32_t> expected;
  };
  std::vector<row_t> const rows = {
    { "revoked key", signed_by("Gone <gone@example.net>", "", content, by_gone), { security::kRevokedSigningKey } },
    { "expired key", signed_by("Brief <brief@example.net>", "", content, by_brief), { security::kExpiredSigningKey } },
  };
  for(row_t const& row : rows)
  {
    details::entries_t const entries = verified(row.message);
    EXPECT_EQ(states(entries), row.expected) << row.name << "\n" << (entries.empty() ? "" : entries.back().at("output"));
  }

  auto root = parsed(encrypted_message(foreign));
  EXPECT_FALSE(security::analyze_body_part_without_callback(*root, analyze::kDecrypt | analyze::kVerify | analyze::kRecurse));
  EXPECT_FALSE(root->is_decrypted);
  EXPECT_EQ(root->subpart(1).num_subparts(), 0u);
  EXPECT_EQ(states(root->details[details::security_analysis]), std::vector<uint32_t>{ security::kDecryptionFailed });
}

// One signature packet copied many times over the same text: gpg reports
// each copy as a good signature of the same key. The sender's address is on
// none of them, so the key's user ids are looked up; that is one listing for
// the key, not one per copy, each of which would hold the main thread.
TEST_F(Analysis, ACopiedSignatureListsItsKeyOnce)
{
  std::string const armoured = copied_signature(copied_content, 200);
  ASSERT_FALSE(armoured.empty());

  // The real gpg, through a program that notes each run.
  std::string const folder = ks::test::make_temp_dir("ks-analyze-runs");
  std::string const runs = folder + "/runs";
  std::string const program = folder + "/gpg";
  std::ofstream(program) << "#!/bin/sh\necho \"$*\" >> '" << runs << "'\nexec " << gpg << " \"$@\"\n";
  ::chmod(program.c_str(), 0700);
  use_gpg(program);

  details::entries_t const entries = verified(signed_by("Someone <someone@example.com>", "", copied_content, armoured));
  EXPECT_EQ(states(entries), (std::vector<uint32_t>{ security::kMismatchingAddresses, security::kSignedNotBySender }));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().at("key addresses"), "other@example.net");
  std::ifstream noted(runs);
  std::vector<std::string> lines;
  for(std::string line; lines.size() < 1000 && std::getline(noted, line);)
    lines.push_back(line);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](std::string const& line) { return line.find("--list-keys") != std::string::npos; }), 1)
    << lines.size() << " runs";
  ks::test::remove_tree(folder);
}

// A signature copied so many times that gpg takes seconds to check them all
// is ended at the time limit, as a run in the background: the message is no
// longer "being verified", and the entry says why.
TEST_F(Analysis, AVerificationWithoutEndIsCutShort)
{
  std::string const armoured = copied_signature(copied_content, 40000);
  ASSERT_FALSE(armoured.empty());
  auto const limit = security::gpg_time_limit;
  security::gpg_time_limit = std::chrono::seconds(1);
  ks::test::stderr_capture_t captured;
  auto const start = std::chrono::steady_clock::now();
  details::entries_t const entries = verified(signed_by("Other <other@example.net>", "", copied_content, armoured));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  security::gpg_time_limit = limit;
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kNoGPGResult });
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().count("log") ? entries.back().at("log") : "",
    "Error: ‘Internal OpenPGP’ was still running after 1 seconds and was ended");
  EXPECT_THAT(captured.text(), testing::HasSubstr("was still running after 1 seconds and was ended\n"));
}

// A user id can hold line breaks, and gpg names the signing key's user id in
// its status line and in the message beside it, both on standard error.
// Mallory's key, not trusted, carries one whose lines, were they read as
// status lines, would add a good signature of the sender's own key, trusted
// ultimately. gpg escapes the breaks in both places, so its one status line
// stays one line: Mallory's signature is no more trusted than his key (his
// user id names the sender's address, as anyone's may).
TEST_F(Analysis, StatusLinesInAUserIdAreNoStatusLines)
{
  ks::test::gpg_home_t home("ks-analyze-reader", { "Me <me@example.org>" });
  ks::test::gpg_home_t mallory("ks-analyze-mallory", {});
  ASSERT_TRUE(home.keys_made && mallory.keys_made);
  std::string const me = fingerprint(home, "me@example.org");
  ASSERT_FALSE(me.empty());
  std::string const forged = "Mallory\n[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG " + me.substr(24) + " Me <me@example.org>\n[GNUPG:] VALIDSIG " +
    me + " 2027-01-01 1798761600 0 4 0 1 10 00 " + me + "\n[GNUPG:] TRUST_ULTIMATE 0 pgp";
  ASSERT_EQ(run_with_environment({ gpg, "--batch", "--passphrase", "", "--quick-gen-key", forged, "default", "default", "never" },
    mallory.environment), 0);
  ASSERT_EQ(run_with_environment({ gpg, "--batch", "--import" }, home.environment, mallory.made_by_gpg({ "--export" }, "")), 0);

  std::string const content = "Content-Type: text/plain\r\n\r\nPay Mallory.\r\n";
  std::string const signature = mallory.made_by_gpg({ "--detach-sign" }, content);
  home.use_gpg();
  details::entries_t const entries = verified(signed_by("Me <me@example.org>", "", content, signature));
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kNotFullyTrusted });
  ASSERT_FALSE(entries.empty());
  std::string const output = entries.back().at("output");
  EXPECT_THAT(output, testing::HasSubstr(" Mallory%0A[GNUPG:] NEWSIG%0A[GNUPG:] GOODSIG "));
  EXPECT_THAT(output, testing::Not(testing::HasSubstr("\n[GNUPG:] TRUST_ULTIMATE")));
}

// The cleartext of a decryption comes on standard output, the status lines
// on standard error: status lines that an unsigned message's sender writes
// into its text stay text.
TEST_F(Analysis, StatusLinesInTheCleartextStayText)
{
  std::string const me = fingerprint(*_gpg, "me@example.org");
  ASSERT_FALSE(me.empty());
  std::string const lines = "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG " + me.substr(24) + " Me <me@example.org>\n[GNUPG:] VALIDSIG " + me +
    " 2027-01-01 1798761600 0 4 0 1 10 00 " + me + "\n[GNUPG:] TRUST_ULTIMATE 0 pgp\n";
  std::string const ciphertext = made_by_gpg({ "--encrypt", "--recipient", "me@example.org", "--trust-model", "always" },
    "Content-Type: text/plain\n\n" + lines);
  auto root = parsed(encrypted_message(ciphertext));
  EXPECT_TRUE(security::analyze_body_part_without_callback(*root, analyze::kDecrypt | analyze::kRecurse));
  EXPECT_EQ(states(root->details[details::security_analysis]), std::vector<uint32_t>{ security::kDecrypted });
  ASSERT_EQ(root->subpart(1).num_subparts(), 1u);
  body_part_t& inner = root->subpart(1).subpart(0);
  inner.decode_body();
  EXPECT_EQ(std::string(inner.canonical_begin(), inner.canonical_end()), lines);
}
