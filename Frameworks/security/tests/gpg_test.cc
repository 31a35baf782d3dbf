// Running gpg and reading its status lines: every argument reaches the
// program as it was given (a stand-in program echoes its arguments), the
// environment comes from the settings, and status texts become the entries
// the details view and generation rely on.
#include "gpg_home.h"

#include <bundles/command_runner.h>
#include <security/gpg_run.h>
#include <security/gpg_status.h>
#include <security/security_state.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>
#include <platform/main_loop.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

using ks::test::states;

class Gpg : public testing::Test {
protected:
  void SetUp() override
  {
    _folder = ks::test::make_temp_dir("ks-gpg-run");
    // Prints each argument on a line of its own, then the signature file,
    // its environment's marker and its input; fails when asked to.
    _program = _folder + "/gpg";
    std::ofstream(_program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                               "for a in \"$@\"; do case \"$a\" in *.sig*) cat \"$a\"; echo;; esac; done\n"
                               "echo \"marker=$KS_TEST_MARKER\"\ncat\n"
                               "echo '[GNUPG:] END_ENCRYPTION' >&2\n"
                               "case \"$*\" in *--fail*) exit 2;; esac\n";
    ::chmod(_program.c_str(), 0700);
    configure(_program);
  }

  void TearDown() override
  {
    vez::defaults::reset();
    ks::test::remove_tree(_folder);
  }

  void configure(std::string const& program)
  {
    vez::defaults::reset();
    plist::array_t variables = {
      plist::dictionary_t{ { "name", "KS_GPG" }, { "value", program } },
      plist::dictionary_t{ { "name", "KS_TEST_MARKER" }, { "value", "on" } },
      plist::dictionary_t{ { "name", "KS_TEST_MARKER" }, { "value", "second" } },
      plist::dictionary_t{ { "name", "KS_DISABLED" }, { "value", "x" }, { "enabled", false } },
    };
    vez::defaults::register_defaults({ { "environmentVariables", variables }, { "KsOpenGPGComplianceString", "gnupg" } });
  }

  std::string _folder;
  std::string _program;
};

TEST_F(Gpg, ArgumentsReachTheProgramUnchanged)
{
  std::vector<std::string> const hostile = { "--recipient", "a b", "$(touch " + _folder + "/owned)", "`id`", "x'; rm -rf ~; '",
    "\"quoted\"", "back\\slash", "semi;colon|pipe&", "--encrypt" };
  std::string output, error;
  details::entries_t entries;
  EXPECT_TRUE(security::run_gpg(no_header_value, hostile, "the input\n", no_header_value, output, error, entries));
  std::vector<std::string> expected = { "--no-verbose", "--batch", "--no-tty", "--compliance", "gnupg", "--status-fd", "2" };
  expected.insert(expected.end(), hostile.begin(), hostile.end());
  std::vector<std::string> lines = text::split(output, "\n");
  ASSERT_GE(lines.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  // The first enabled variable of a name wins; disabled ones are left out.
  EXPECT_EQ(lines[expected.size()], "marker=on");
  EXPECT_EQ(lines[expected.size() + 1], "the input");
  EXPECT_FALSE(std::filesystem::exists(_folder + "/owned"));
  // The status lines became entries, the run's command text on the last of
  // them; an encryption that wrote no armoured message is a failure of its
  // own.
  ASSERT_EQ(states(entries), (std::vector<uint32_t>{ security::kEncrypted, security::kMissingEncryptedOutput }));
  EXPECT_THAT(entries[0].at("command"), testing::StartsWith(_program + " --no-verbose --batch"));
}

TEST_F(Gpg, DetachedSignaturesFailuresAndMissingProgram)
{
  std::string output, error;
  details::entries_t entries;
  EXPECT_FALSE(security::run_gpg("me@example.org", { "--verify", "--fail" }, "data", "SIGNATURE BYTES", output, error, entries));
  std::vector<std::string> const lines = text::split(output, "\n");
  auto const verify = std::find(lines.begin(), lines.end(), "--fail");
  ASSERT_NE(verify, lines.end());
  ASSERT_GE(lines.end() - verify, 3);
  EXPECT_THAT(verify[1], testing::HasSubstr("signature.sig"));
  EXPECT_EQ(verify[2], "-");
  EXPECT_THAT(output, testing::HasSubstr("SIGNATURE BYTES"));
  // The signature file is gone after the run.
  EXPECT_FALSE(std::filesystem::exists(verify[1]));
  // A failed run still reports its status lines.
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kEncrypted });

  // Encryption that exits with 0 without an armoured message.
  entries.clear();
  EXPECT_TRUE(security::run_gpg(no_header_value, { "--encrypt" }, "data", no_header_value, output, error, entries));
  EXPECT_EQ(states(entries), (std::vector<uint32_t>{ security::kEncrypted, security::kMissingEncryptedOutput }));

  for(std::string const& program : { _folder + "/missing", std::string("gpg") })
  {
    configure(program);
    entries.clear();
    EXPECT_FALSE(security::run_gpg(no_header_value, { "--encrypt" }, "data", no_header_value, output, error, entries)) << program;
    EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kMissingGPG }) << program;
  }
}

TEST_F(Gpg, AsynchronousRunsReportOnceOnTheMainQueue)
{
  using namespace std::chrono_literals;
  struct report_t {
    int calls = 0;
    std::string output;
    details::entries_t entries;
  };
  for(bool const failing : { false, true })
  {
    auto report = std::make_shared<report_t>();
    details::entries_t immediate;
    std::vector<std::string> arguments = { "--verify" };
    if(failing)
      arguments.push_back("--fail");
    ASSERT_TRUE(security::run_gpg2("me@example.org", arguments, "signed data", "SIG", immediate,
      [report](std::string const& output, details::entries_t const& entries) {
        ++report->calls;
        report->output = output;
        report->entries = entries;
      }));
    EXPECT_TRUE(immediate.empty());
    // Nothing is reported before the main queue turns.
    EXPECT_EQ(report->calls, 0);
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return report->calls > 0; }, 30s));
    vez::dispatch::main_loop::pump_until([] { return false; }, 50ms);
    EXPECT_EQ(report->calls, 1) << failing;
    EXPECT_THAT(report->output, testing::HasSubstr("signed data"));
    EXPECT_EQ(states(report->entries), std::vector<uint32_t>{ security::kEncrypted }) << failing;
    EXPECT_THAT(report->entries.back().at("command"), testing::StartsWith(_program + " --no-verbose"));
    // The signature file is gone once the run has been reported.
    std::vector<std::string> const lines = text::split(report->output, "\n");
    auto const signature = std::find_if(lines.begin(), lines.end(), [](std::string const& line) { return line.find("signature.sig") != std::string::npos; });
    ASSERT_NE(signature, lines.end());
    EXPECT_FALSE(std::filesystem::exists(*signature));
  }

  // A missing program: one entry at once, no completion ever.
  configure(_folder + "/missing");
  details::entries_t immediate;
  bool called = false;
  EXPECT_FALSE(security::run_gpg2("me@example.org", { "--verify" }, "x", "SIG", immediate,
    [&](std::string const&, details::entries_t const&) { called = true; }));
  EXPECT_EQ(states(immediate), std::vector<uint32_t>{ security::kMissingGPG });
  vez::dispatch::main_loop::pump_until([] { return false; }, 50ms);
  EXPECT_FALSE(called);
}

// The runner gpg runs on: an outside program from its argument vector.
TEST(CommandRunner, ExitStatusDecidesWhatTheDelegateHears)
{
  using namespace std::chrono_literals;
  struct delegate_t : command::delegate_t {
    std::vector<std::string> calls;
    ng::ranges_t write_unit_to_fd(int fd, input::type, input::type, input_format::type, scope::selector_t const&,
      process::environment_t&, bool*) override
    {
      command::write_input(fd, "in");
      return {};
    }
    void accept_result(std::string const& output, output::type, output_format::type, output_caret::type,
      ng::ranges_t const&, process::environment_t const&) override
    {
      calls.push_back("result:" + output);
    }
    void show_error(bundle_command_t const&, int status, std::string const& output, std::string const& error) override
    {
      calls.push_back("error " + std::to_string(status) + ":" + output + "/" + error);
    }
    void done() override { calls.push_back("done"); }
  };
  struct row_t {
    int status;
    output::type output;
    std::vector<std::string> calls;
  };
  std::vector<row_t> const rows = {
    { 0, output::raw, { "result:in", "done" } },
    { 201, output::raw, { "result:in", "done" } },
    { 200, output::raw, { "done" } },
    { 0, output::discard, { "done" } },
    { 1, output::raw, { "error 1:in/e", "done" } },
    { 2, output::discard, { "error 2:in/e", "done" } },
  };
  for(row_t const& row : rows)
  {
    auto delegate = std::make_shared<delegate_t>();
    bundle_command_t command;
    command.name = "test";
    command.input = input::raw;
    command.output = row.output;
    auto runner = command::runner_t::create(command, { "/bin/sh", "-c", "cat; printf e >&2; exit " + std::to_string(row.status) },
      {}, no_header_value, delegate);
    ASSERT_TRUE(runner->launch(false));
    runner.reset(); // the run keeps itself alive
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !delegate->calls.empty() && delegate->calls.back() == "done"; }, 30s));
    EXPECT_EQ(delegate->calls, row.calls) << row.status;
  }
  // A program that cannot be started is reported too, and the run ends.
  auto delegate = std::make_shared<delegate_t>();
  bundle_command_t command;
  command.name = "missing";
  EXPECT_FALSE(command::runner_t::create(command, { "/nonexistent/program" }, {}, no_header_value, delegate)->launch(false));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !delegate->calls.empty() && delegate->calls.back() == "done"; }, 30s));
  ASSERT_EQ(delegate->calls.size(), 2u);
  EXPECT_TRUE(delegate->calls[0].starts_with("error -1:/Cannot start ‘missing’: No such file or directory")) << delegate->calls[0];
}

TEST(GpgStatus, StatusTextsBecomeEntries)
{
  vez::defaults::reset();
  vez::defaults::register_defaults({ { "environmentVariables",
    plist::array_t{ plist::dictionary_t{ { "name", "KS_GPG" }, { "value", "/nonexistent/gpg" } } } } });
  struct row_t {
    std::string name, status;
    std::vector<uint32_t> expected;
    std::string last_key, last_value;
  };
  std::string const p = "[GNUPG:] ";
  std::vector<row_t> const rows = {
    { "nothing", "gpg: something\n", { security::kNoGPGResult }, "output", "gpg: something\n" },
    { "signed", p + "SIG_CREATED D 1 8 00 1700000000 ABCDEF\n", { security::kSigned }, "#digest_algo", "sha256" },
    { "encryption failed", p + "END_ENCRYPTION\n" + p + "FAILURE encrypt 1\n", { security::kFailureDetected }, "", "" },
    { "failure elsewhere", p + "DECRYPTION_OKAY\n" + p + "FAILURE x 1\n", { security::kDecrypted }, "", "" },
    { "untrusted recipient", p + "INV_RECP 10 Y <you@example.net>\n", { security::kUntrustedRecipientKey }, "", "" },
    { "no such recipient", p + "INV_RECP 0 you@example.net\n", { security::kRecipientFailure }, "", "" },
    { "no such signer", p + "INV_SGNR 9 <me@example.org>\n", { security::kSenderFailure }, "address", "me@example.org" },
    { "missing key", p + "ERRSIG 1 1 8 00 1700000000 9 F\n" + p + "NO_PUBKEY 1\n", { security::kNoPublicKey }, "", "" },
    { "other error", p + "ERRSIG 1 1 8 00 1700000000 4 F\n" + p + "NO_PUBKEY 1\n",
      { security::kVerificationError, security::kNoPublicKey }, "", "" },
    // The trust line is about the key; without a listing of the key that
    // shows the sender's user id valid, the address is not vouched for.
    { "trusted key, user id unconfirmed", p + "NEWSIG me@example.org\n" + p + "GOODSIG 1 Me <ME@Example.org>\n" + p
        + "TRUST_UNDEFINED 0\n" + p + "TRUST_ULTIMATE 0\n", { security::kNotFullyTrusted }, "0:signature address", "me@example.org" },
    // The signer's user id of NEWSIG is the signer's own claim, bound to no key.
    { "claims the sender", p + "NEWSIG me@example.org\n" + p + "GOODSIG 1 Other <other@example.net>\n" + p + "TRUST_FULLY 0\n",
      { security::kMismatchingAddresses, security::kSignedNotBySender }, "0:signature address", "me@example.org" },
    { "marginal", p + "GOODSIG 1 Me <me@example.org>\n" + p + "TRUST_MARGINAL 0\n", { security::kNotFullyTrusted }, "", "" },
    { "bad", p + "BADSIG 1 Me <me@example.org>\n" + p + "TRUST_ULTIMATE 0\n", { security::kUnverifiedSignature }, "", "" },
    { "someone else", p + "GOODSIG 1 Other <other@example.net>\n" + p + "VALIDSIG ABCDEF 2024-01-01 1700000000 0 4 0 1 10 00 ABCDEF\n" + p
        + "TRUST_FULLY 0\n", { security::kMismatchingAddresses, security::kSignedNotBySender }, "digest algorithm", "sha512" },
  };
  for(auto const& row : rows)
  {
    details::entries_t entries;
    security::convert_to_security_details("me@example.org", "gpg --run", row.status, entries);
    EXPECT_EQ(states(entries), row.expected) << row.name;
    ASSERT_FALSE(entries.empty()) << row.name;
    EXPECT_EQ(entries.back().at("command"), "gpg --run") << row.name;
    EXPECT_EQ(entries.back().at("output"), row.status) << row.name;
    if(!row.last_key.empty())
      EXPECT_EQ(entries.back().at(row.last_key), row.last_value) << row.name;
  }

  // The mismatch names the key's address and fingerprint.
  details::entries_t entries;
  security::convert_to_security_details("me@example.org", "c", rows.back().status, entries);
  EXPECT_EQ(entries[0].at("key addresses"), "other@example.net");
  EXPECT_EQ(entries[0].at("fingerprint"), "ABCDEF");
  EXPECT_EQ(entries[0].at("from address"), "me@example.org");
  EXPECT_EQ(entries[1].at("description"), security::detail_for_security_state(security::kSignedNotBySender, security::kOpenPGP,
    "me@example.org", "other@example.net", no_header_value).at("description"));

  // A weak hash of our own signature warns with a button, until ignored.
  entries.clear();
  security::convert_to_security_details("me@example.org", "c", p + "SIG_CREATED D 1 2 00 1 F\n", entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("#digest_algo"), "sha1");
  EXPECT_EQ(entries[1].at("#priority"), "medium");
  EXPECT_EQ(entries[1].at("#buttons"), "[{\"action\":\"ignoreWeakOpenPGPAlgorithm:\",\"title\":\"ignore\"}]");
  openpgp::ignore_hash_algorithm_issue = true;
  entries.clear();
  security::convert_to_security_details("me@example.org", "c", p + "SIG_CREATED D 1 2 00 1 F\n", entries);
  EXPECT_EQ(entries.size(), 1u);
  openpgp::ignore_hash_algorithm_issue = false;

  // An unknown algorithm is named sha256 with a warning line.
  ks::test::stderr_capture_t capture;
  details::entries_t warnings;
  EXPECT_EQ(security::verify_digest_algorithm(5, warnings, false), "sha256");
  EXPECT_TRUE(warnings.empty());
  EXPECT_THAT(capture.text(), testing::HasSubstr("Unknown hash algorithm (5)"));

  // Status text that is not UTF-8 is kept as ISO-8859-1.
  entries.clear();
  security::convert_to_security_details("me@example.org", "c", "caf\xE9\n", entries);
  EXPECT_EQ(entries.back().at("output"), "caf\xC3\xA9\n");
  // So is an overlong form, which is no UTF-8 either.
  entries.clear();
  security::convert_to_security_details("me@example.org", "c", "\xC1\xB1", entries);
  EXPECT_EQ(entries.back().at("output"), "\xC3\x81\xC2\xB1");
  vez::defaults::reset();
}

// Several signatures on one text: a trust level vouches only for the
// signature whose lines it follows, and the sender's state is the state of
// the signature made by a key bound to the sender's address (by its status
// lines or by the key's user ids in the keyring). Every row is read in the
// line layouts gpg versions write (with NEWSIG, without it, VALIDSIG before
// the result line, other lines between) and, where the signature order does
// not matter, in both orders.
TEST(GpgStatus, TrustCountsOnlyForItsOwnSignature)
{
  std::string const folder = ks::test::make_temp_dir("ks-gpg-status");
  // The keyring's listing: the key 5E11DE56 also carries the sender's
  // address; the key C011EA6 carries it in a user id nobody vouched for (its
  // holder added it), F0E7 in a revoked one; other keys are not in the
  // keyring.
  std::string const program = folder + "/gpg";
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do last=\"$a\"; done\n"
                            "case \"$last\" in\n"
                            "  5E11DE55) echo 'uid:u::::1::H::Me <me@example.org>:';;\n"
                            "  5E11DE56) echo 'uid:u::::1::H::Me at work <me@work.example>:'; echo 'uid:u::::1::H::Me <me@example.org>:';;\n"
                            "  C011EA6) echo 'uid:f::::1::H::Colleague <colleague@example.net>:'; echo 'uid:-::::1::H::Me <me@example.org>:';;\n"
                            "  F0E7) echo 'uid:m::::1::H::Former <former@example.net>:'; echo 'uid:r::::1::H::Me <me@example.org>:';;\n"
                            "esac\n";
  ::chmod(program.c_str(), 0700);
  vez::defaults::reset();
  vez::defaults::register_defaults({ { "environmentVariables",
    plist::array_t{ plist::dictionary_t{ { "name", "KS_GPG" }, { "value", program } } } } });

  struct signature_t {
    std::string newsig;   // the user id NEWSIG names
    std::string result;   // "GOODSIG ..." or "BADSIG ..."
    std::string validsig; // fingerprint and hash algorithm
    std::string trust;    // "" for no trust line
  };
  signature_t const sender = { "me@example.org", "GOODSIG 5E11DE55 Me <me@example.org>",
    "VALIDSIG 5E11DE55 2024-01-01 1700000000 0 4 0 1 8 00 5E11DE55", "TRUST_UNDEFINED 0 pgp" };
  auto const with_trust = [](signature_t signature, std::string const& trust) {
    signature.trust = trust;
    return signature;
  };
  signature_t const other = { "other@example.net", "GOODSIG 07E4 Other <other@example.net>",
    "VALIDSIG 07E4 2024-01-01 1700000000 0 4 0 1 10 00 07E4", "TRUST_FULLY 0 pgp" };
  signature_t const third = { "third@example.com", "GOODSIG 7417D Third <third@example.com>",
    "VALIDSIG 7417D 2024-01-01 1700000000 0 4 0 1 9 00 7417D", "TRUST_UNDEFINED 0 pgp" };
  // Bound to the sender only by the keyring.
  signature_t const at_work = { "me@work.example", "GOODSIG 5E11DE56 Me at work <me@work.example>",
    "VALIDSIG 5E11DE56 2024-01-01 1700000000 0 4 0 1 11 00 5E11DE56", "TRUST_ULTIMATE 0 pgp" };
  signature_t const colleague = { "", "GOODSIG C011EA6 Colleague <colleague@example.net>",
    "VALIDSIG C011EA6 2024-01-01 1700000000 0 4 0 1 8 00 C011EA6", "TRUST_FULLY 0 pgp" };
  signature_t const former = { "", "GOODSIG F0E7 Former <former@example.net>",
    "VALIDSIG F0E7 2024-01-01 1700000000 0 4 0 1 8 00 F0E7", "TRUST_MARGINAL 0 pgp" };
  signature_t bad_sender = sender;
  bad_sender.result = "BADSIG 5E11DE55 Me <me@example.org>";
  bad_sender.validsig.clear();

  struct row_t {
    std::string name;
    std::vector<signature_t> signatures;
    bool either_order;
    std::vector<uint32_t> expected;
    std::string digest; // of the signature that decides
  };
  using namespace security;
  std::vector<row_t> const rows = {
    { "another's trusted key, then the sender's of unknown trust", { other, sender }, true, { kNotFullyTrusted }, "sha256" },
    { "the sender's key without trust line", { other, with_trust(sender, "") }, true, { kNotFullyTrusted }, "sha256" },
    { "the sender's key trusted, another's marginal", { with_trust(sender, "TRUST_FULLY 0 pgp"),
      with_trust(other, "TRUST_MARGINAL 0 pgp") }, true, { kTrustedSignature }, "sha256" },
    { "the sender's signature bad", { bad_sender, other }, true, { kUnverifiedSignature }, "" },
    { "three keys, the sender's in the middle", { other, sender, with_trust(third, "TRUST_ULTIMATE 0 pgp") }, true,
      { kNotFullyTrusted }, "sha256" },
    { "bound by the keyring, not trusted", { other, with_trust(at_work, "TRUST_MARGINAL 0 pgp") }, true, { kNotFullyTrusted },
      "sha224" },
    { "bound by the keyring, trusted", { third, at_work }, true, { kTrustedSignature }, "sha224" },
    { "none the sender's: the trusted one is named", { other, third }, true, { kMismatchingAddresses, kSignedNotBySender },
      "sha512" },
    { "none the sender's, none trusted", { with_trust(other, "TRUST_NEVER 0 pgp"), third }, false,
      { kMismatchingAddresses, kNotFullyTrusted }, "sha384" },
    { "the sender alone, trusted", { with_trust(sender, "TRUST_ULTIMATE 0 pgp") }, false, { kTrustedSignature }, "sha256" },
    // The trust line speaks of the result line's user id, not of another one
    // the key carries.
    { "bound by an unvouched user id of a trusted key", { colleague }, false, { kNotFullyTrusted }, "sha256" },
    { "bound by a revoked user id only", { former }, false, { kMismatchingAddresses, kNotFullyTrusted }, "sha256" },
  };

  enum layout_t { with_newsig, without_newsig, with_other_lines };
  std::string const p = "[GNUPG:] ";
  auto const status_text = [&](std::vector<signature_t> const& signatures, layout_t layout) {
    std::string text = p + "PLAINTEXT 62 0\n";
    for(signature_t const& signature : signatures)
    {
      if(layout == with_newsig || layout == with_other_lines)
        text += p + "NEWSIG" + (signature.newsig.empty() ? "" : " " + signature.newsig) + "\n";
      if(layout == with_other_lines)
        text += p + "KEY_CONSIDERED " + signature.result.substr(8, signature.result.find(' ', 8) - 8) + " 0\n" + p
          + "SIG_ID abc 2024-01-01 1700000000\n";
      text += p + signature.result + "\n";
      if(!signature.validsig.empty())
        text += p + signature.validsig + "\n";
      if(!signature.trust.empty())
        text += p + signature.trust + "\n";
    }
    return text;
  };

  for(row_t const& row : rows)
  {
    for(bool const reversed : { false, true })
    {
      if(reversed && !row.either_order)
        continue;
      std::vector<signature_t> const order = reversed ? std::vector<signature_t>(row.signatures.rbegin(), row.signatures.rend())
                                                      : row.signatures;
      for(layout_t const layout : { with_newsig, without_newsig, with_other_lines })
      {
        std::string const status = status_text(order, layout);
        SCOPED_TRACE(row.name + (reversed ? ", reversed" : "") + ", layout " + std::to_string(layout) + ":\n" + status);
        details::entries_t entries;
        security::convert_to_security_details("me@example.org", "c", status, entries);
        // Weak-hash warnings carry no state; none of these hashes is weak.
        EXPECT_EQ(states(entries), row.expected);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().count("digest algorithm") ? entries.back().at("digest algorithm") : "", row.digest);
        if(row.expected.back() == kSignedNotBySender)
          EXPECT_EQ(entries.back().at("description"), detail_for_security_state(kSignedNotBySender, kOpenPGP, "me@example.org",
            "other@example.net", no_header_value).at("description"));
      }
    }
  }

  // A trust line before any signature vouches for none.
  details::entries_t entries;
  security::convert_to_security_details("me@example.org", "c", p + "TRUST_ULTIMATE 0 pgp\n" + status_text({ with_trust(sender, "") },
    with_newsig), entries);
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ kNotFullyTrusted });
  vez::defaults::reset();
  ks::test::remove_tree(folder);
}

TEST(GpgStatus, LinesAddressesAndKeywords)
{
  EXPECT_EQ(security::lines_with_prefix("a x\r\nab\n\nb\na", "a"), (std::vector<std::string>{ " x\r", "b" }));
  EXPECT_EQ(security::lines_with_prefix("one\n\ntwo", ""), (std::vector<std::string>{ "one", "two" }));
  EXPECT_EQ(security::simple_parse_address("A <a@b> and <c@d> x"), "a@b> and <c@d");
  EXPECT_EQ(security::simple_parse_address("<>"), "");
  EXPECT_EQ(security::simple_parse_address("> <"), no_header_value);
  auto const keywords = security::parse_keywords({ "DECRYPTION_OKAY", "GOODSIG 1 Me", "GOODSIG 2 You" });
  EXPECT_EQ(keywords.at("DECRYPTION_OKAY"), "");
  EXPECT_EQ(keywords.at("GOODSIG"), " 2 You");
}

} // namespace
