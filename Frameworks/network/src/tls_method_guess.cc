/*
 * Counts how often each TLS method worked or failed for a host and port, and picks the method for
 * the next attempt. did_succeed feeds the counts and choose_direct_tls reads them, unless the port
 * alone settles the choice. One lock guards both maps.
 */
#include "tls_method_guess.h"

namespace ks {

std::string tls_method_guess_t::key(std::string const& host, std::string const& port, bool tls)
{
  return host + ":" + port + (tls ? ":TLS" : ":STARTTLS");
}

void tls_method_guess_t::did_succeed(std::string const& host, std::string const& port, bool tls, int result)
{
  std::lock_guard<std::mutex> lock(_lock);
  ++(result == 0 ? _successes : _failures)[key(host, port, tls)];
}

std::uint64_t tls_method_guess_t::num_failures(std::string const& host, std::string const& port, bool tls)
{
  std::lock_guard<std::mutex> lock(_lock);
  auto const found = _failures.find(key(host, port, tls));
  return found == _failures.end() ? 0 : found->second;
}

bool tls_method_guess_t::choose_direct_tls(std::string const& host, std::string const& port)
{
  if(!port.empty() && port.back() == 'p')
    return false;
  if((!port.empty() && port.back() == 's') || port == "993")
    return true;

  std::lock_guard<std::mutex> lock(_lock);
  std::string const tls_key = key(host, port, true);
  std::string const starttls_key = key(host, port, false);
  if(_successes.count(tls_key))
    return true;
  if(_successes.count(starttls_key))
    return false;
  if(!_failures.count(tls_key) && !_failures.count(starttls_key))
    return port == "465";
  // A missing count reads as 0. Fewer failures win and a tie goes to direct TLS: 2 STARTTLS and 2
  // TLS failures give true, 1 and 2 give false.
  return _failures[starttls_key] >= _failures[tls_key];
}

tls_method_guess_t* get_tls_method_guesser()
{
  static tls_method_guess_t guesser;
  return &guesser;
}

} // namespace ks
