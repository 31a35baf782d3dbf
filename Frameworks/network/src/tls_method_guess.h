#pragma once
// What the framer transport has learnt, during this process, about whether a
// host and port speak TLS from the first byte or start plain and upgrade with
// STARTTLS. Counts per host, port and method; never saved.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ks {

class tls_method_guess_t {
public:
  void did_succeed(std::string const& host, std::string const& port, bool tls, int result);
  std::uint64_t num_failures(std::string const& host, std::string const& port, bool tls);
  // True for direct TLS, false for STARTTLS.
  bool choose_direct_tls(std::string const& host, std::string const& port);

private:
  static std::string key(std::string const& host, std::string const& port, bool tls);
  std::mutex _lock;
  std::map<std::string, std::uint64_t> _successes;
  std::map<std::string, std::uint64_t> _failures;
};

tls_method_guess_t* get_tls_method_guesser();

} // namespace ks
