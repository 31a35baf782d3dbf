// The account setup discovery against real peers on this machine: nginx
// serves the documents and redirects over https, dnsmasq answers SRV, MX and
// CNAME questions, Dovecot and small scripted servers answer the probes.
// Every host name and port is mapped to the loopback, so nothing leaves it.
#include "discovery_peers.h"

#include <test_support/fake_server.h>

#include <accounts/discovery_network.h>
#include <accounts/wizard_state.h>
#include <accounts/wizard_status.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/user_defaults.h>
#include <platform/input_event.h>
#include <platform/main_loop.h>
#include <test_support/certificates.h>
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ks::test {
namespace {

using namespace std::chrono_literals;
using wizard::CurrentWizardStatus;
using wizard::network_overrides_t;
using wizard::state_t;
using lines_t = std::vector<std::string>;

std::string joined(lines_t const& lines)
{
  std::string text;
  for(std::string const& line : lines)
    text += (text.empty() ? "" : "\n") + line;
  return text;
}

// The details block of a status text.
std::string details(lines_t const& log)
{
  std::string text = "Details:";
  for(std::string const& line : log)
    text += "\n   " + line;
  return text;
}

// The lines the probes' servers received, to show that no login follows.
class received_t {
public:
  void add(std::string const& line)
  {
    std::lock_guard lock(_mutex);
    _lines.push_back(line);
  }
  lines_t lines() const
  {
    std::lock_guard lock(_mutex);
    return _lines;
  }

private:
  mutable std::mutex _mutex;
  lines_t _lines;
};

// nginx writes a request's access-log line after it sent the answer, so the
// line may come a moment after the search went on: waits (10 s at most) until
// every line is there, and gives the log as it then is.
std::string access_log_with(discovery_peers_t const& peers, lines_t const& expected)
{
  auto const deadline = std::chrono::steady_clock::now() + 10s;
  for(;;)
  {
    std::string const log = peers.access_log();
    bool const all = std::all_of(expected.begin(), expected.end(),
      [&](std::string const& line) { return log.find(line) != std::string::npos; });
    if(all || std::chrono::steady_clock::now() >= deadline)
      return log;
    std::this_thread::sleep_for(20ms);
  }
}

void record_rest(fake_peer_t& peer, received_t& received)
{
  for(std::string line = peer.read_line(); !line.empty(); line = peer.read_line())
    received.add(line);
}

class Discovery : public testing::Test {
protected:
  static void SetUpTestSuite()
  {
    if(!field_parsers_singleton.initialised())
      field_parsers_singleton.init();
  }

  void TearDown() override
  {
    state.reset();
    wizard::set_network_overrides_for_testing(std::nullopt);
    vez::set_current_event_provider(nullptr);
    vez::defaults::reset();
  }

  // The documents' world: every scenario host on the https server, the DNS
  // server of the run, and the probe ports closed.
  static network_overrides_t document_world(discovery_peers_t const& peers)
  {
    network_overrides_t world;
    for(char const* domain : { "alpha.test", "bravo.test", "charlie.test", "delta.test", "echo.test", "provider.co.uk" })
    {
      for(char const* prefix : { "", "autoconfig.", "autodiscover." })
        world.hosts[std::string(prefix) + domain] = "127.0.0.1";
    }
    for(char const* host : { "o365.test", "o365-denied.test", "ispdb.test" })
      world.hosts[host] = "127.0.0.1";
    world.ports[443] = peers.https_port();
    for(std::uint16_t const port : { 993, 143, 465, 587 })
      world.ports[port] = closed_port();
    world.ca_file = peers.ca_file();
    world.nameserver = "127.0.0.1";
    world.nameserver_port = peers.dns_port();
    return world;
  }

  void search(std::string const& address)
  {
    state = state_t::create("Jane Doe", address);
    state->start_search([this](std::shared_ptr<state_t> const& current) {
      ++calls;
      statuses.push_back(CurrentWizardStatus(*current).text);
    });
    bool const ended = vez::dispatch::main_loop::pump_until(
      [this] { return state->search_type() >= wizard::search_manual && !state->is_busy(); }, 60s);
    ASSERT_TRUE(ended) << joined(state->search_log());
  }

  std::string server(std::string const& key) const
  {
    auto const found = state->servers().find(key);
    if(found == state->servers().end())
      return "none";
    return found->second.hostname + ":" + found->second.port + " " +
      header_value_or(found->second.username, "(no user)");
  }

  void hold_option(bool held)
  {
    vez::set_current_event_provider([held] {
      return vez::input_event_t{ vez::input_event_t::kind_t::key, held ? vez::option_key_mask : vez::shift_key_mask };
    });
  }

  temp_home_t home;
  std::shared_ptr<state_t> state;
  int calls = 0;
  lines_t statuses;
};

TEST_F(Discovery, DocumentThenSrvCompleteTheSearch)
{
  KS_REQUIRE_DISCOVERY_PEERS(peers);
  wizard::set_network_overrides_for_testing(document_world(*peers));
  vez::defaults::register_defaults({ { wizard::database_url_key, std::string("https://ispdb.test/") } });

  search("jane&doe@alpha.test");
  // The autoconfig host names IMAP only: the path and the database are still
  // asked, SRV (IMAP) is skipped, SRV (SMTP) completes the search before
  // autodiscover.
  EXPECT_EQ(state->search_log(), (lines_t{
    "Attempted method: Autoconfig (subdomain)", "   Success",
    "Attempted method: Autoconfig (path)", "   Error: not found",
    "Attempted method: Autoconfig (database)", "   Error: not found",
    "Attempted method: SRV (SMTP)", "   Success" }));
  EXPECT_EQ(state->search_type(), wizard::search_complete);
  EXPECT_EQ(server("imap"), "imap.alpha.test:993 jane&doe@alpha.test");
  EXPECT_EQ(server("smtp"), "smtp.alpha.test:587 (no user)");
  EXPECT_EQ(state->provider_name(), "Alpha Mail");
  // The address travels percent-encoded; the database is asked for the domain.
  std::string const requests = access_log_with(*peers,
    { "GET /mail/config-v1.1.xml?emailaddress=jane%26doe%40alpha.test HTTP/1.1 autoconfig.alpha.test",
      "GET /v1.1/alpha.test HTTP/1.1 ispdb.test" });
  EXPECT_NE(requests.find("GET /mail/config-v1.1.xml?emailaddress=jane%26doe%40alpha.test HTTP/1.1 autoconfig.alpha.test"),
    std::string::npos) << requests;
  EXPECT_NE(requests.find("GET /v1.1/alpha.test HTTP/1.1 ispdb.test"), std::string::npos) << requests;

  // While it ran, the status named the method and the log so far.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(),
              "Result:\n   IMAP:\timap.alpha.test:993 (jane&doe@alpha.test)\n"
              "Current search method: Autoconfig (path)\nDetails:\n   Attempted method: Autoconfig (subdomain)\n"
              "      Success\n   ..."), statuses.end()) << joined(statuses);
  EXPECT_EQ(statuses.front(), "Current search method: Autoconfig (subdomain)\n   ...");
  std::string const result = "Result:\n   IMAP:\timap.alpha.test:993 (jane&doe@alpha.test)\n"
                             "   SMTP:\tsmtp.alpha.test:587 (jane&doe@alpha.test)";
  EXPECT_EQ(statuses.back(), result);
  hold_option(false);
  EXPECT_EQ(CurrentWizardStatus(*state).text, result);
  hold_option(true);
  EXPECT_EQ(CurrentWizardStatus(*state).text, result + "\n" + details(state->search_log()));
}

TEST_F(Discovery, AutodiscoverRecognisesOffice365)
{
  KS_REQUIRE_DISCOVERY_PEERS(peers);
  wizard::set_network_overrides_for_testing(document_world(*peers));
  vez::defaults::register_defaults({
    { wizard::office365_autodiscover_key, std::string("https://o365.test/autodiscover/autodiscover.xml") },
    { wizard::office365_imap_host_key, std::string("o365-imap.test") },
    { wizard::office365_smtp_host_key, std::string("o365-smtp.test") },
  });

  search("jane@bravo.test");
  EXPECT_EQ(state->search_log(), (lines_t{
    "Attempted method: Autoconfig (subdomain)", "   Error: not found",
    "Attempted method: Autoconfig (path)", "   Error: not found",
    "Attempted method: Autoconfig (database)", "   Error: No autoconfig database is set (KsAutoconfigDatabaseURL).",
    "Attempted method: SRV (IMAP)", "   Error: DNS callback error (3)",
    "Attempted method: SRV (SMTP)", "   Error: DNS callback error (3)",
    "Attempted method: Autodiscover (Exchange, https)", "   Success" }));
  EXPECT_EQ(state->search_type(), wizard::search_complete);
  EXPECT_EQ(state->provider_name(), "Bravo");
  EXPECT_EQ(CurrentWizardStatus(*state).text,
    "Result:\n   IMAP:\to365-imap.test:993 (jane@bravo.test, OAuth2 available)\n"
    "   SMTP:\to365-smtp.test:465 (jane@bravo.test, OAuth2 available)");
}

TEST_F(Discovery, FailuresAreLoggedAndTheSearchGoesOn)
{
  KS_REQUIRE_DISCOVERY_PEERS(peers);
  wizard::set_network_overrides_for_testing(document_world(*peers));
  vez::defaults::register_defaults({
    { wizard::database_url_key, std::string("http://ispdb.test") },
    { wizard::office365_autodiscover_key, std::string("https://o365-denied.test/autodiscover/autodiscover.xml") },
    { wizard::office365_imap_host_key, std::string("o365-imap.test") },
    { wizard::office365_smtp_host_key, std::string("o365-smtp.test") },
  });

  search("jane@charlie.test");
  // A redirect to plain http is refused, endless redirects end, the
  // database must be https, the Office365 endpoint that answers 401 fails
  // the step, the plain-HTTP autodiscover step is left out, and an MX host
  // in the searched domain does not restart the search.
  lines_t const log = {
    "Attempted method: Autoconfig (subdomain)",
    "   Error: Refused to follow a redirect to a URL that is not https (http://autoconfig.charlie.test/mail/config-v1.1.xml).",
    "Attempted method: Autoconfig (path)", "   Error: Too many redirects.",
    "Attempted method: Autoconfig (database)", "   Error: The autoconfig database URL is not an https URL (http://ispdb.test).",
    "Attempted method: SRV (IMAP)", "   Error: DNS callback error (service specifically unavailable)",
    "Attempted method: SRV (SMTP)", "   Error: DNS callback error (CNAME record found)",
    "Attempted method: Autodiscover (Exchange, https)", "   Error: unauthorized",
    "Attempted method: MX Lookup Helper", "   Error: DNS callback error (MX record failed)",
    "Attempted method: Guess (IMAP)", "   Error: Failed to guess hostname/port.",
    "Attempted method: Guess (SMTP)", "   Error: Failed to guess hostname/port." };
  EXPECT_EQ(state->search_log(), log);
  EXPECT_EQ(state->search_type(), wizard::search_manual);
  EXPECT_TRUE(state->servers().empty());
  EXPECT_EQ(CurrentWizardStatus(*state).text, details(log));
  EXPECT_EQ(peers->access_log().find("o365-imap"), std::string::npos);
}

TEST_F(Discovery, SrvAnswerWithPortZeroNamesNoServer)
{
  KS_REQUIRE_DISCOVERY_PEERS(peers);
  wizard::set_network_overrides_for_testing(document_world(*peers));

  // Port 0 is no port a server listens on: taken, it made IMAP "ready" with
  // a server no connection reaches, and guessing was skipped for it.
  search("jane@delta.test");
  lines_t const& log = state->search_log();
  auto const srv = std::find(log.begin(), log.end(), "Attempted method: SRV (IMAP)");
  ASSERT_NE(srv, log.end()) << joined(log);
  ASSERT_NE(srv + 1, log.end()) << joined(log);
  EXPECT_EQ(*(srv + 1), "   Error: DNS callback error (SRV record failed)") << joined(log);
  EXPECT_EQ(server("imap"), "none");
  EXPECT_NE(std::find(log.begin(), log.end(), "Attempted method: Guess (IMAP)"), log.end()) << joined(log);
  EXPECT_EQ(CurrentWizardStatus(*state).text.find("imap.delta.test"), std::string::npos);
}

TEST_F(Discovery, MxHostOfAnotherProviderRestartsTheSearchUnderItsDomain)
{
  KS_REQUIRE_DISCOVERY_PEERS(peers);
  wizard::set_network_overrides_for_testing(document_world(*peers));
  vez::defaults::register_defaults({ { wizard::database_url_key, std::string("https://ispdb.test") } });

  search("jane@echo.test");
  EXPECT_EQ(state->search_log(), (lines_t{
    "Attempted method: Autoconfig (subdomain)", "   Error: not found",
    "Attempted method: Autoconfig (path)", "   Error: not found",
    "Attempted method: Autoconfig (database)", "   Error: not found",
    "Attempted method: SRV (IMAP)", "   Error: DNS callback error (3)",
    "Attempted method: SRV (SMTP)", "   Error: DNS callback error (3)",
    "Attempted method: Autodiscover (Exchange, https)", "   Error: not found",
    "Attempted method: none", "   Success",
    "Attempted method: Autoconfig (subdomain)", "   Success" }));
  EXPECT_EQ(state->search_type(), wizard::search_complete);
  EXPECT_EQ(state->search_domain(), "provider.co.uk");
  // The place holders stand for the typed address, not the provider's domain.
  EXPECT_EQ(server("imap"), "mail.echo.test:993 jane");
  EXPECT_EQ(server("smtp"), "smtp.provider.co.uk:465 (no user)");
  EXPECT_EQ(state->provider_name(), "Echo");
}

// Guessing under "localhost", the one name Dovecot's certificate carries:
// "mail.localhost" reaches the same servers but fails verification.
TEST_F(Discovery, GuessesCountOnlyVerifiedTls)
{
  KS_REQUIRE_DISCOVERY_PEERS(peers);
  KS_REQUIRE_DOVECOT(dovecot);
  test_certificates_t const* certificates = test_certificates();
  ASSERT_NE(certificates, nullptr);
  std::string const bundle = home.path() + "/ca-bundle.pem";
  std::ofstream(bundle) << read_text_file(peers->ca_file()) << read_text_file(dovecot->ca_file());

  received_t received;
  std::string const& certificate = certificates->localhost_certificate;
  std::string const& key = certificates->localhost_key;
  auto smtp_tls = [&](fake_peer_t& peer) {
    if(peer.start_tls(certificate, key))
    {
      peer.send("220 localhost ESMTP\r\n");
      record_rest(peer, received);
    }
  };
  auto smtp_starttls = [&](fake_peer_t& peer) {
    peer.send("220 localhost ESMTP\r\n");
    received.add(peer.read_line());
    peer.send("250-localhost\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n");
    received.add(peer.read_line());
    peer.send("220 Go ahead\r\n");
    if(peer.start_tls(certificate, key))
      record_rest(peer, received);
  };
  auto smtp_without_starttls = [&](fake_peer_t& peer) {
    peer.send("220 localhost ESMTP\r\n");
    received.add(peer.read_line());
    peer.send("250-localhost\r\n250 AUTH PLAIN LOGIN\r\n");
    record_rest(peer, received);
  };
  auto imap_without_starttls = [&](fake_peer_t& peer) {
    peer.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
    received.add(peer.read_line());
    peer.send("a1 BAD unknown command\r\n");
    record_rest(peer, received);
  };
  // A probe on the TLS port speaks TLS first: what it sends is a handshake,
  // read whole (its random bytes may hold a line end), never a line of IMAP.
  auto plain_on_tls_port = [&](fake_peer_t& peer) {
    peer.send("* OK ready\r\n");
    std::string const bytes = peer.read_bytes(std::size_t(1) << 16);
    if(!bytes.empty())
      received.add(bytes[0] == '\x16' ? "(TLS handshake)" : bytes);
  };
  // Two probes reach each port: "mail.localhost" and "localhost".
  fake_server_t smtp_tls_server(smtp_tls, 2);
  fake_server_t smtp_starttls_server(smtp_starttls, 2);
  fake_server_t smtp_plain_server(smtp_without_starttls, 2);
  fake_server_t imap_plain_server(imap_without_starttls, 2);
  fake_server_t plain_tls_port_server(plain_on_tls_port, 2);
  std::uint16_t const closed = closed_port();

  struct case_t {
    char const* name;
    std::map<std::uint16_t, std::uint16_t> ports;
    std::string imap;
    std::string smtp;
  };
  case_t const cases[] = {
    { "TLS ports", { { 993, dovecot->imaps_port() }, { 143, closed }, { 465, smtp_tls_server.port() }, { 587, closed } },
      "localhost:993 (no user)", "localhost:465 (no user)" },
    { "STARTTLS ports", { { 993, closed }, { 143, dovecot->imap_port() }, { 465, closed }, { 587, smtp_starttls_server.port() } },
      "localhost:143 (no user)", "localhost:587 (no user)" },
    { "no TLS", { { 993, plain_tls_port_server.port() }, { 143, imap_plain_server.port() }, { 465, closed },
        { 587, smtp_plain_server.port() } }, "none", "none" },
  };
  for(case_t const& each : cases)
  {
    SCOPED_TRACE(each.name);
    network_overrides_t world = document_world(*peers);
    world.hosts = { { "localhost", "127.0.0.1" }, { "mail.localhost", "127.0.0.1" } };
    world.ports = each.ports;
    world.ports[443] = closed;
    world.ca_file = bundle;
    wizard::set_network_overrides_for_testing(world);
    search("jane@localhost");
    EXPECT_EQ(server("imap"), each.imap);
    EXPECT_EQ(server("smtp"), each.smtp);
    lines_t const& log = state->search_log();
    ASSERT_GE(log.size(), 4u);
    bool const found = each.imap != "none";
    EXPECT_EQ(lines_t(log.end() - 4, log.end()), (lines_t{
      "Attempted method: Guess (IMAP)", found ? "   Success" : "   Error: Failed to guess hostname/port.",
      "Attempted method: Guess (SMTP)", found ? "   Success" : "   Error: Failed to guess hostname/port." }));
    EXPECT_EQ(state->search_type(), found ? wizard::search_complete : wizard::search_manual);
  }
  // The probes asked for TLS and nothing else: no login, no password.
  for(std::string const& line : received.lines())
    EXPECT_TRUE(line.empty() || line == "a1 STARTTLS" || line == "EHLO localhost" || line == "STARTTLS"
      || line == "(TLS handshake)") << "[" << line << "]";
}

TEST_F(Discovery, DestroyedStateIgnoresTheLateCompletion)
{
  KS_REQUIRE_DISCOVERY_PEERS(peers);
  std::atomic<bool> closed = false;
  // Takes the request and never answers, until the client gives up.
  fake_server_t silent([&closed](fake_peer_t& peer) {
    peer.read_bytes(std::size_t(1) << 20);
    closed = true;
  });
  network_overrides_t world = document_world(*peers);
  world.hosts["autoconfig.hotel.test"] = "127.0.0.1";
  world.ports[443] = silent.port();
  wizard::set_network_overrides_for_testing(world);

  state = state_t::create("", "jane@hotel.test");
  state->start_search([this](std::shared_ptr<state_t> const&) { ++calls; });
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&silent] { return silent.accepted() == 1; }, 10s));
  int const calls_before = calls;
  ASSERT_TRUE(state->is_busy());
  state.reset();
  // The request is stopped rather than left to its time limit, and its
  // completion finds nothing to report to.
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&closed] { return closed.load(); }, 4s));
  vez::dispatch::main_loop::pump_until([] { return false; }, 300ms);
  EXPECT_EQ(calls, calls_before);
}

TEST_F(Discovery, StateDestroyedDuringAQueryOrProbesIgnoresTheirEvents)
{
  KS_REQUIRE_DISCOVERY_PEERS(peers);
  wizard::set_network_overrides_for_testing(document_world(*peers));
  // The DNS step (an SRV query) and the guessing step (its probes).
  for(int const step : { 4, 9 })
  {
    SCOPED_TRACE(step);
    calls = 0;
    state = state_t::create("", "jane@kilo.test");
    std::weak_ptr<state_t> const weak = state;
    state->start_search([this, step](std::shared_ptr<state_t> const& current) {
      ++calls;
      if(current->search_type() == step && current->is_busy())
        state.reset(); // from here on only the steps under way hold it
    });
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([this] { return !state; }, 30s));
    EXPECT_TRUE(weak.expired());
    int const calls_when_gone = calls;
    vez::dispatch::main_loop::pump_until([] { return false; }, 500ms);
    EXPECT_EQ(calls, calls_when_gone);
  }
}

} // namespace
} // namespace ks::test
