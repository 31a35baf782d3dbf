#pragma once
// The account setup discovery: from an e-mail address, the IMAP and SMTP
// settings of a new account, method after method, until both are known or
// the methods run out. The setup view makes one state per address (held in
// shared ownership: create()), starts the search, is called back after every
// step and reads `servers`, `provider_name` and the status text
// (wizard_status.h).
//
// The methods, in order (search types 1 to 10): autoconfiguration documents
// on the domain's autoconfig host, under its well-known path and from the
// public database; DNS SRV records for IMAP and for submission; the Exchange
// autodiscover request, which recognises Office365; an MX lookup that starts
// once more under the mail host's own registrable domain; guessing by test
// connections. Results combine by overwriting per protocol.
//
// What the outside answers is trusted no further than the discovery rules
// allow: documents and redirects travel over https only (the plain-HTTP
// autodiscover request is left out), the address is percent-encoded where it
// enters a URL, the public database's base URL is an https setting, probes
// count only with a verified certificate (also on the plain ports, after
// STARTTLS), and no method sends a password.
//
// Main thread only. One asynchronous operation runs at a time (an HTTP
// request, a DNS query or the set of probes); its completion arrives on the
// main queue and does nothing once the state is gone.
#include <accounts/wizard_settings.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ks::wizard {

namespace http {
class task_t;
}
namespace dns {
class query_t;
struct answer_t;
}
class probe_t;

// Indexed by the search type; 12 names ("none" ... "Manual").
extern std::vector<std::string> const search_type_strings;

// The search types that name a state, not a method.
inline constexpr int search_not_started = 0;
inline constexpr int search_manual = 11;
inline constexpr int search_complete = 12;

// User defaults. The public database of autoconfiguration documents: its
// base URL, https only (unset: that method reports that no database is set).
inline constexpr char database_url_key[] = "KsAutoconfigDatabaseURL";
// The Office365 autodiscover endpoint (the https URL that autodiscover
// requests of its customers end at) and its IMAP and SMTP hosts; unset, no
// domain is recognised as Office365.
inline constexpr char office365_autodiscover_key[] = "KsOffice365AutodiscoverURL";
inline constexpr char office365_imap_host_key[] = "KsOffice365IMAPHost";
inline constexpr char office365_smtp_host_key[] = "KsOffice365SMTPHost";

class state_t {
public:
  using callback_t = std::function<void(std::shared_ptr<state_t> const&)>;

  static std::shared_ptr<state_t> create(std::string const& name, std::string const& address);
  ~state_t();
  state_t(state_t const&) = delete;
  state_t& operator=(state_t const&) = delete;

  // Starts from the first method; `callback` is called after every step.
  void start_search(callback_t callback);

  bool is_imap_ready() const;
  bool is_smtp_ready() const;

  std::string const& name() const { return _name; }
  std::string const& address() const { return _address; }
  std::string const& user() const { return _user; }
  std::string const& domain() const { return _domain; }
  std::string const& search_domain() const { return _search_domain; }
  std::map<std::string, server_settings_t> const& servers() const { return _servers; }
  std::string const& provider_name() const { return _provider_name; }
  int search_type() const { return _search_type; }
  std::vector<std::string> const& search_log() const { return _search_log; }
  // Whether a request, query or probe is still out.
  bool is_busy() const;

private:
  state_t(std::string const& name, std::string const& address);

  void continue_search();
  void notify();
  void report_result();
  void report_error(std::string const& message);

  void download_config_url(std::string const& url);
  void apply_config(std::string const& error, server_settings_t const& imap, server_settings_t const& smtp,
    std::string const& display_name);
  void check_srv(std::string const& service);
  void get_dns_record(std::string const& name, int type);
  void apply_dns_answer(dns::answer_t const& answer);
  bool set_mx_domain(std::string const& exchange);
  bool set_srv_hostname(std::string const& target, std::string const& port);
  void check_autodiscover(std::string const& scheme);
  void apply_autodiscover(std::string const& error);
  void guess(std::string const& protocol);
  void handle_probe(std::shared_ptr<probe_t> const& probe, int event);
  void check_database();

  std::weak_ptr<state_t> _self_ref;
  std::string _name;
  std::string _address;
  std::string _user;
  std::string _domain;
  std::map<std::string, server_settings_t> _servers;
  std::string _provider_name;
  int _search_type = search_not_started;
  bool _mx_restarted = false;
  std::string _search_domain;
  callback_t _callback;
  std::vector<std::string> _search_log;
  std::shared_ptr<http::task_t> _data_task;
  std::shared_ptr<dns::query_t> _dns_query;
  std::set<std::shared_ptr<probe_t>> _probes;
  std::string _guessed_hostname = no_header_value;
  std::string _guessed_port = no_header_value;
};

} // namespace ks::wizard
