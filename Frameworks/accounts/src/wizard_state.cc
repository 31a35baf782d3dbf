/*
 * Runs the discovery as a chain: continue_search() raises _search_type and starts the matching
 * method, whose end is report_result() or report_error(), and both log the outcome and call
 * continue_search() again. Network steps keep their operation in _data_task, _dns_query or
 * _probes; their handlers hold a weak pointer to the state, and the member must be free again
 * before the outcome is reported, because the next step may need it. Findings collect in _servers,
 * and the chain stops once both protocols have a host and a port. An MX answer can swap
 * _search_domain once and send the chain back to its start.
 */
#include "wizard_state.h"

#include "autoconfig_document.h"
#include "discovery_dns.h"
#include "discovery_http.h"
#include "discovery_probe.h"

#include <platform/main_thread.h>
#include <VezMIME/header_lookup.h>
#include <VezMIME/idn.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <network/oauth2_http.h>
#include <platform/dispatch_queue.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ks::wizard {

// The positions are tied to the switch in continue_search(): case n runs as search type n + 1, so
// case 3, the IMAP SRV lookup, is logged with the name at index 4. Moving a method means changing
// the cases, these names and the literals 4 and 9 in set_srv_hostname() and handle_probe()
// together.
std::vector<std::string> const search_type_strings = {
  "none",
  "Autoconfig (subdomain)",
  "Autoconfig (path)",
  "Autoconfig (database)",
  "SRV (IMAP)",
  "SRV (SMTP)",
  "Autodiscover (Exchange, https)",
  "Autodiscover (Exchange, http)",
  "MX Lookup Helper",
  "Guess (IMAP)",
  "Guess (SMTP)",
  "Manual",
};

namespace {

// For a step that begins while an operation of its kind is still out. Going on would replace the
// pointer to the old operation, and its late answer would then pass for the new one's.
[[noreturn]] void fatal(char const* message)
{
  std::fputs(message, stderr);
  std::abort();
}

// The first letter of every blank-separated word in upper case, the rest in
// lower case ("my-mail" gives "My-mail").
std::string capitalized(std::string const& text)
{
  std::string result;
  bool word_start = true;
  for(std::size_t at = 0; at < text.size(); )
  {
    unsigned char const lead = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length of a UTF-8 character, so that case mapping gets whole
    // characters: 0xC3 announces two bytes. A stray continuation byte (0x80 to 0xBF) counts as
    // one, which keeps the loop moving.
    std::size_t const length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::string const character = text.substr(at, length);
    at += length;
    bool const blank = character == " " || character == "\t" || character == "\n" || character == "\r";
    result += blank ? character : word_start ? text::uppercase(character) : text::lowercase(character);
    word_start = blank;
  }
  return result;
}

// The ASCII form of a name for a DNS question; empty when it has none.
std::string ascii_domain(std::string const& name)
{
  if(!is_host_name_text(name))
    return std::string();
  if(std::all_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x80; }))
    return name;
  // The converter takes addresses, so the name travels behind the local part x@, which is cut off
  // again below. A result under three characters holds no domain.
  std::string const address = idn::email_address_to_ascii("x@" + name);
  if(is_no_header_value(address) || address.size() < 3 || !address.starts_with("x@"))
    return std::string();
  std::string const ascii = address.substr(2);
  bool const converted = std::all_of(ascii.begin(), ascii.end(), [](unsigned char c) { return c < 0x80; });
  return converted ? ascii : std::string();
}

// Stricter than has_header_value() alone: an empty string is refused too, so an empty host name in
// a document cannot replace a server found before.
bool has_value(std::string const& text)
{
  return !text.empty() && has_header_value(text);
}

} // namespace

// The constructor is private, which rules out std::make_shared, and no weak pointer to the object
// exists while it is being constructed. So _self_ref is set here; notify() and the handlers depend
// on it.
std::shared_ptr<state_t> state_t::create(std::string const& name, std::string const& address)
{
  KS_MAIN_THREAD_ONLY();
  std::shared_ptr<state_t> state(new state_t(name, address));
  state->_self_ref = state;
  return state;
}

state_t::state_t(std::string const& name, std::string const& address) : _name(name), _address(address)
{
  _user = header_parser::parse_from_header("from.address.user", address);
  _domain = header_parser::parse_from_header("from.address.domain", address);
  std::string const label = header_parser::parse_from_header("from.address.domain.psl-second-level", address);
  _provider_name = has_header_value(label) ? capitalized(label) : address;
  _search_domain = _domain;
}

state_t::~state_t()
{
  if(_data_task)
    _data_task->cancel();
  if(_dns_query)
    _dns_query->end();
  // Let go: their handlers find the state gone.
  for(auto const& probe : _probes)
    probe->cancel();
}

// An entry without a port does not count as found, so the search goes on and a later method may
// overwrite it.
bool state_t::is_imap_ready() const
{
  KS_MAIN_THREAD_ONLY();
  auto const found = _servers.find("imap");
  return found != _servers.end() && has_header_value(found->second.hostname) && has_header_value(found->second.port);
}

bool state_t::is_smtp_ready() const
{
  KS_MAIN_THREAD_ONLY();
  auto const found = _servers.find("smtp");
  return found != _servers.end() && has_header_value(found->second.hostname) && has_header_value(found->second.port);
}

bool state_t::is_busy() const
{
  KS_MAIN_THREAD_ONLY();
  return _data_task || _dns_query || !_probes.empty();
}

// Nothing may be out when this is called, or the first download aborts the process on a _data_task
// still set. The log, the search domain and the MX flag start afresh, while _servers keeps its
// entries; if both protocols are ready already, the search completes at once.
void state_t::start_search(callback_t callback)
{
  KS_MAIN_THREAD_ONLY();
  _search_log.clear();
  _callback = std::move(callback);
  _search_type = search_not_started;
  _mx_restarted = false;
  _search_domain = _domain;
  continue_search();
}

// A step that fails or is skipped without waiting calls this method again from inside the switch.
// The inner call notifies first and the outer ones follow, so the callback can run several times
// in a row with the state already at its newest step.
void state_t::continue_search()
{
  // The callback may drop the last outside reference while a step that moved
  // straight on still has its own notification to give.
  std::shared_ptr<state_t> const keep_alive = _self_ref.lock();
  if(is_imap_ready() && is_smtp_ready())
    _search_type = search_complete;
  if(_search_type >= search_manual)
  {
    notify();
    return;
  }
  // The type is raised before the method runs, so case 0 works as type 1. Logging, the SRV and
  // guess methods rely on the raised value, and a nested call moves on from it instead of
  // repeating the step. After the last guess 10 becomes 11, which is search_manual.
  int const old = _search_type++;
  switch(old)
  {
    case 0:
      if(is_no_header_value(_search_domain))
        report_error("No domain available for downloading autoconfig based on subdomain.");
      else
        download_config_url(text::format("https://autoconfig.%s/mail/config-v1.1.xml?emailaddress=%s",
          _search_domain.c_str(), oauth2::form_escape(_address).c_str()));
      break;
    case 1:
      if(is_no_header_value(_search_domain))
        report_error("No domain available for downloading autoconfig based on path.");
      else
        download_config_url(text::format("https://%s/.well-known/autoconfig/mail/config-v1.1.xml", _search_domain.c_str()));
      break;
    case 2:
      if(is_no_header_value(_search_domain))
        report_error("No domain available for downloading autoconfig based on ISPDB.");
      else
        check_database();
      break;
    case 3:
      if(is_imap_ready())
        continue_search();
      else
        check_srv("imaps");
      break;
    case 4:
      if(is_smtp_ready())
        continue_search();
      else
        check_srv("submission");
      break;
    case 5: check_autodiscover("https"); break;
    // The request over plain HTTP is left out: its answer (and any redirect
    // it gives) could come from anyone on the path.
    case 6: continue_search(); break;
    case 7:
      // The first pass sets the flag and asks for the MX record. If the answer leads to another
      // domain, the methods run again and arrive here a second time; the flag then prevents an
      // endless loop, and guessing goes back to the address's own domain.
      if(_mx_restarted)
      {
        _search_domain = _domain;
        continue_search();
      }
      else
      {
        _mx_restarted = true;
        get_dns_record(_search_domain, dns::type_mx);
      }
      break;
    case 8:
      if(is_imap_ready())
        continue_search();
      else
        guess("imap");
      break;
    case 9:
      if(is_smtp_ready())
        continue_search();
      else
        guess("smtp");
      break;
    default: break; // 10: every method has been tried
  }
  notify();
}

void state_t::notify()
{
  // Throws (ending the process) when the state was not made by create().
  std::shared_ptr<state_t> const self(_self_ref);
  if(_callback)
    _callback(self);
}

void state_t::report_result()
{
  _search_log.push_back("Attempted method: " + search_type_strings.at(_search_type));
  _search_log.push_back("   Success");
  continue_search();
}

// A failed method does not end the search. Callers return right after this call, since the state
// may be several steps further by then.
void state_t::report_error(std::string const& message)
{
  _search_log.push_back("Attempted method: " + search_type_strings.at(_search_type));
  _search_log.push_back("   Error: " + message);
  continue_search();
}

// --- autoconfiguration documents -------------------------------------------------

void state_t::check_database()
{
  std::string base = get_cf_preferences_string(database_url_key, "");
  if(base.empty())
  {
    report_error(text::format("No autoconfig database is set (%s).", database_url_key));
    return;
  }
  while(!base.empty() && base.back() == '/')
    base.pop_back();
  if(!http::is_valid_url(base))
  {
    report_error("The autoconfig database URL is not an https URL (" + base + ").");
    return;
  }
  download_config_url(base + "/v1.1/" + _search_domain);
}

void state_t::download_config_url(std::string const& url)
{
  if(_data_task)
    fatal("Fatal: Unexpectedly not ready for autoconfig check.\n");
  // The callers put _search_domain into the URL unescaped. It is checked on its own because a URL
  // can be well formed and still lead to another host or path when the domain holds a slash.
  if(!is_host_name_text(_search_domain) || !http::is_valid_url(url))
  {
    report_error("Failed to parse malformed URL (" + url + ").");
    return;
  }
  std::weak_ptr<state_t> weak = _self_ref;
  // The outcome is computed on the worker from copies; the state is touched
  // on the main queue only.
  _data_task = http::start_get(url, [weak, user = _user, domain = _domain](http::response_t response) {
    // The parser gets the address's own domain, not _search_domain, which after an MX restart
    // names the mail host's domain.
    autoconfig_t outcome;
    if(!response.error.empty())
      outcome.error = response.error;
    else if(response.status < 200 || response.status > 299)
      outcome.error = http::status_text(response.status);
    else
      outcome = parse_autoconfig(response.body, user, domain);
    // Work posted here runs after the current turn of the main thread, so _data_task is assigned
    // before apply_config() tests it.
    vez::dispatch::main_queue().async([weak, outcome = std::move(outcome)] {
      if(std::shared_ptr<state_t> const state = weak.lock())
        state->apply_config(outcome.error, outcome.imap, outcome.smtp, outcome.display_name);
    });
  });
}

void state_t::apply_config(std::string const& error, server_settings_t const& imap, server_settings_t const& smtp,
  std::string const& display_name)
{
  if(!_data_task)
    return; // not this state's request any more
  // Released before either report, since both start the next step at once: the subdomain document
  // is followed by the path document, and that download aborts on a task still set.
  _data_task->cancel();
  _data_task.reset();
  if(!error.empty())
  {
    report_error(error);
    return;
  }
  if(has_value(imap.hostname))
    _servers["imap"] = imap;
  if(has_value(smtp.hostname))
    _servers["smtp"] = smtp;
  if(has_header_value(display_name))
    _provider_name = display_name;
  report_result();
}

// --- DNS -----------------------------------------------------------------------

void state_t::check_srv(std::string const& service)
{
  if(_dns_query)
    fatal("Fatal: Unexpectedly not ready for SRV check.\n");
  get_dns_record("_" + service + "._tcp." + _search_domain, dns::type_srv);
}

void state_t::get_dns_record(std::string const& name, int type)
{
  std::string const question = ascii_domain(name);
  if(question.empty())
  {
    report_error("DNS setup error (-1)");
    return;
  }
  std::weak_ptr<state_t> weak = _self_ref;
  _dns_query = dns::start(question, type, [weak](dns::answer_t const& answer) {
    if(std::shared_ptr<state_t> const state = weak.lock())
      state->apply_dns_answer(answer);
  });
}

void state_t::apply_dns_answer(dns::answer_t const& answer)
{
  if(!_dns_query)
    return;
  // An empty message stands for success to the end. Failures are sorted out first, because host
  // and port have a meaning only in a parsed record. A host of a single dot is how DNS says that
  // the service is not offered, so it must not be stored as a name.
  std::string message;
  if(answer.setup_failed)
    message = text::format("DNS setup error (%d)", answer.error);
  else if(answer.error)
    message = text::format("DNS callback error (%d)", answer.error);
  else if(answer.empty)
    message = "DNS callback error (unexpected empty result)";
  else if(answer.unparsable)
    message = "DNS callback error (unable to parse DNS record)";
  else if(answer.type == dns::type_cname)
    message = "DNS callback error (CNAME record found)";
  else if((answer.type == dns::type_mx || answer.type == dns::type_srv) && answer.host == ".")
    message = "DNS callback error (service specifically unavailable)";
  else if(answer.type == dns::type_mx)
  {
    if(!set_mx_domain(answer.host))
      message = "DNS callback error (MX record failed)";
  }
  else if(answer.type == dns::type_srv)
  {
    if(!set_srv_hostname(answer.host, std::to_string(answer.port)))
      message = "DNS callback error (SRV record failed)";
  }
  else
    message = text::format("DNS callback error (unexpected resource record type %d)", answer.type);
  // Released before the report, because the IMAP lookup can be followed directly by the SMTP
  // lookup, and check_srv() aborts while a query is set.
  _dns_query->end();
  _dns_query.reset();
  if(message.empty())
    report_result();
  else
    report_error(message);
}

bool state_t::set_mx_domain(std::string const& exchange)
{
  if(exchange.empty())
    return false;
  // The header parser works on addresses, hence the made-up local part. With the label example and
  // the suffix net, the mail host mx1.example.net gives the candidate example.net.
  std::string const pseudo_address = "test@" + exchange;
  std::string const suffix = header_parser::parse_from_header("from.address.domain.psl-top-level", pseudo_address);
  std::string const label = header_parser::parse_from_header("from.address.domain.psl-second-level", pseudo_address);
  if(!has_value(suffix) || !has_value(label))
    return false;
  std::string const candidate = text::ascii_lowercase(label + "." + suffix);
  // The same domain would only repeat the methods that have just run, so the search goes on to
  // guessing instead. DNS names ignore case, hence the lowercase comparison.
  if(candidate == text::ascii_lowercase(_search_domain))
    return false;
  _search_domain = candidate;
  // Takes effect in the report_result() that apply_dns_answer() calls next: its continue_search()
  // starts at case 0 with the new domain.
  _search_type = search_not_started;
  return true;
}

bool state_t::set_srv_hostname(std::string const& target, std::string const& port)
{
  // The answer is not signed: a target that is no host name (the resolver
  // writes odd bytes as escapes) or port 0 would make a server no connection
  // can reach, and end the search before the methods that could find one.
  if(target.empty() || !is_host_name_text(target) || !is_port_text(port))
    return false;
  server_settings_t settings;
  settings.hostname = target;
  settings.port = port;
  _servers[_search_type == 4 ? "imap" : "smtp"] = settings;
  return true;
}

// --- Exchange autodiscover ---------------------------------------------------------

void state_t::check_autodiscover(std::string const& scheme)
{
  if(is_no_header_value(_search_domain))
  {
    report_error("No domain available for checking autodiscover path.");
    return;
  }
  if(_data_task)
    fatal("Fatal: Unexpectedly not ready for autodiscover check.\n");
  std::string const url = scheme + "://autodiscover." + _search_domain + "/autodiscover/autodiscover.xml";
  if(!is_host_name_text(_search_domain) || !http::is_valid_url(url))
  {
    report_error("Failed to parse malformed URL (" + url + ").");
    return;
  }
  std::weak_ptr<state_t> weak = _self_ref;
  std::string const endpoint = get_cf_preferences_string(office365_autodiscover_key, "");
  _data_task = http::start_get(url, [weak, endpoint](http::response_t response) {
    // The domain counts as Office365 when the request, after its redirects, ended exactly at the
    // configured endpoint. An unset endpoint matches nothing, and a 2xx answer from another URL is
    // reported as not detected.
    bool const detected = !endpoint.empty() && response.error.empty() && response.final_url == endpoint;
    std::string error;
    if(!detected && !response.error.empty())
      error = response.error;
    else if(response.status < 200 || response.status > 299)
      error = http::status_text(response.status);
    else if(!detected)
      error = "Office365 not detected";
    vez::dispatch::main_queue().async([weak, error] {
      if(std::shared_ptr<state_t> const state = weak.lock())
        state->apply_autodiscover(error);
    });
  });
}

void state_t::apply_autodiscover(std::string const& error)
{
  if(!_data_task)
    return;
  _data_task->cancel();
  _data_task.reset();
  if(!error.empty())
  {
    report_error(error);
    return;
  }
  std::string const imap_host = get_cf_preferences_string(office365_imap_host_key, "");
  std::string const smtp_host = get_cf_preferences_string(office365_smtp_host_key, "");
  // Both hosts or neither: with one missing, the servers found earlier stay. Otherwise both
  // entries are replaced, even one that an SRV record has filled in.
  if(imap_host.empty() || smtp_host.empty())
  {
    report_error(text::format("Office365 detected, but its hosts are not set (%s, %s).", office365_imap_host_key,
      office365_smtp_host_key));
    return;
  }
  _servers["imap"] = server_settings_t{ no_header_value, imap_host, "993", { "OAuth2" } };
  _servers["smtp"] = server_settings_t{ no_header_value, smtp_host, "465", { "OAuth2" } };
  report_result();
}

// --- guessing ------------------------------------------------------------------------

void state_t::guess(std::string const& protocol)
{
  // Cleared so that an SMTP round without success cannot report the host that the IMAP round
  // found.
  _guessed_hostname = no_header_value;
  _guessed_port = no_header_value;
  if(!is_host_name_text(_search_domain))
  {
    report_error("Failed to guess hostname/port.");
    return;
  }
  // Seven prefixes with two ports give 14 probes side by side. The null entry stands for the
  // protocol's own name and the empty one for the bare domain, so imap and example.org also try
  // imap.example.org and example.org.
  static char const* const prefixes[] = { "mail.", nullptr, "", "mail2.", "email.", "mx.", "mx1." };
  std::vector<std::uint16_t> const ports = protocol == "imap" ? std::vector<std::uint16_t>{ 993, 143 }
                                                              : std::vector<std::uint16_t>{ 465, 587 };
  std::weak_ptr<state_t> weak = _self_ref;
  // Events that arrive after the search has moved on are dropped: a late one from the IMAP round,
  // type 9, finds a different type.
  int const started_as = _search_type;
  for(char const* prefix : prefixes)
  {
    std::string const host = (prefix ? std::string(prefix) : protocol + ".") + _search_domain;
    for(std::uint16_t const port : ports)
    {
      _probes.insert(probe_t::start(host, port, protocol,
        [weak, started_as](std::shared_ptr<probe_t> const& probe, probe_t::event_t event) {
          std::shared_ptr<state_t> const state = weak.lock();
          if(state && state->_search_type == started_as)
            state->handle_probe(probe, static_cast<int>(event));
        }));
    }
  }
}

// A round ends when _probes is empty, and a probe leaves the set in its cancelled event. Success
// and failure therefore both go through cancel(), and the outcome is reported once, after the last
// probe is gone.
void state_t::handle_probe(std::shared_ptr<probe_t> const& probe, int event_number)
{
  if(!_probes.count(probe))
    return; // a probe of an earlier round
  switch(static_cast<probe_t::event_t>(event_number))
  {
    case probe_t::event_t::ready:
      _guessed_hostname = probe->host();
      _guessed_port = std::to_string(probe->port());
      // The loop relies on cancel() returning before the cancelled event is handled, since the
      // erase below would invalidate the iteration. Another probe that becomes ready in the
      // meantime overwrites host and port together, so the pair still matches.
      for(auto const& each : _probes)
        each->cancel();
      break;
    // Waiting counts as failure, because a probe left waiting would hold up the end of the round.
    case probe_t::event_t::waiting:
    case probe_t::event_t::failed: probe->cancel(); break;
    case probe_t::event_t::preparing: break;
    case probe_t::event_t::cancelled: _probes.erase(probe); break;
    default:
      std::fprintf(stderr, "Warning: Unexpected result for %s:%hu (%d)\n", probe->host().c_str(), probe->port(),
        event_number);
      break;
  }
  if(!_probes.empty())
    return;
  if(has_header_value(_guessed_hostname))
  {
    server_settings_t settings;
    settings.hostname = _guessed_hostname;
    settings.port = _guessed_port;
    _servers[_search_type == 9 ? "imap" : "smtp"] = settings;
    report_result();
  }
  else
    report_error("Failed to guess hostname/port.");
}

} // namespace ks::wizard
