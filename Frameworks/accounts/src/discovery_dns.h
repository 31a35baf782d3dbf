#pragma once
// The DNS queries of the account setup discovery (libresolv): one question
// for one name and record type, class IN, asked on a worker; the first
// record of the answer decides. The answer is read as hostile: every record
// is parsed with the resolver's own bounds-checked parser.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ks::wizard::dns {

inline constexpr int type_cname = 5;
inline constexpr int type_mx = 15;
inline constexpr int type_srv = 33;

struct answer_t {
  // The query could not be made (a name too long, no resolver); the code.
  bool setup_failed = false;
  // Non-zero: the server's response code, or -1 when no usable answer came
  // (none in time, or every server refused).
  int error = 0;
  bool empty = false;      // an answer without records
  bool unparsable = false; // the first record is cut short or malformed
  int type = 0;            // of the first record
  std::string host;        // MX exchange or SRV target; "." is the root name
  std::uint16_t port = 0;  // SRV
};

// Blocking, on the calling thread; a few seconds at most.
answer_t query(std::string const& name, int type);

// A running query; ending it means its answer is no longer wanted.
class query_t {
public:
  void end() { _ended = true; }
  bool is_ended() const { return _ended; }

private:
  std::atomic<bool> _ended = false;
};

// Asks on a worker and delivers the answer on the main queue, unless the
// query was ended by then.
std::shared_ptr<query_t> start(std::string const& name, int type, std::function<void(answer_t const&)> on_main);

} // namespace ks::wizard::dns
