#pragma once
// The state each transport keeps for an open connection. Internal to the
// network framework.
#include <network/net_link.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ks::detail {

// The stream transport: one link, plus the events the last wait saw.
struct stream_state_t {
  net::link_t link;
  std::string stream_error; // a read or write failure, reported by check_for_termination
};

// The framer transport: one attempt at a connection. Another thread cancels
// it through `cancel`, which also ends every wait of the job.
struct nw_data_t {
  nw_data_t();
  ~nw_data_t();
  nw_data_t(nw_data_t const&) = delete;
  nw_data_t& operator=(nw_data_t const&) = delete;

  // Any thread: ends the connection and wakes the job.
  void cancel();
  bool is_cancelled() const { return cancelled.load(); }
  // After a completed handshake: logs protocol and cipher suite and decides
  // about the certificate.
  void verify_handshake(std::string const& hostname);

  // Orders the verification against its reading (check_certificate_verification).
  std::mutex mutex;
  // Guards the descriptor's life: cancel() shuts the socket down from other
  // threads, and it must not find a descriptor closed and reused meanwhile.
  std::mutex fd_mutex;
  net::link_t link;
  int wake_fd = -1; // an eventfd, readable once cancelled
  bool framer_in_use = false;
  std::atomic<bool> terminate{ false };
  std::atomic<bool> cancelled{ false };
  std::shared_ptr<std::vector<std::string>> tls_log = std::make_shared<std::vector<std::string>>();
  int verification_result = 16; // 16: nothing verified yet; 2: running
  std::string verification_error;
  std::shared_ptr<bool> cancel_token;
};

} // namespace ks::detail
