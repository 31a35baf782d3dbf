#pragma once
// A loopback proxy between the client under test and the test's Dovecot that
// injects faults: it cuts the connection at a chosen byte of what one side
// sends, and it can make the server look as if it lacked some capabilities
// (the capability lists lose the names, the response codes and mailbox
// attributes that belong to them are taken out of the server's lines, and
// the commands that need them are answered BAD by the proxy, as a server
// that never heard of them answers, without reaching the server).
//
// One connection at a time, one after the other: a client that reconnects
// after a cut gets a fresh connection to the server. Everything runs on one
// thread of its own, every wait is bounded, and the destructor stops it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ks::test {

class fault_proxy_t {
public:
  // Listens on `listen_port` of the loopback address, or on a free port for
  // 0: a port the client under test already tried while nothing listened
  // there is a server that refused connections and now accepts them.
  explicit fault_proxy_t(std::uint16_t server_port, std::uint16_t listen_port = 0);
  ~fault_proxy_t();
  fault_proxy_t(fault_proxy_t const&) = delete;
  fault_proxy_t& operator=(fault_proxy_t const&) = delete;

  std::uint16_t port() const { return _port; }

  enum class direction_t { from_client, from_server };
  // How a cut looks to the client: its connection closed, or gone silent as
  // after a sleep or a router that forgot it (no FIN, no RST: the client's
  // socket stays open and nothing it sends is read or answered, while the
  // server's side is closed and the proxy serves the next connection).
  enum class fault_t { close, silence };
  // Once: the connection is cut when the side has sent `offset` bytes
  // past the start of the `occurrence`-th (1-based) appearance of `trigger`
  // in what it sent over the current connection; the bytes before that point
  // reach the other side, none after it.
  void cut(direction_t direction, std::string trigger, int occurrence, std::size_t offset,
    fault_t fault = fault_t::close);
  // Capability names taken out of the server's capability lists, and the
  // response codes (such as "APPENDUID") taken out of its lines.
  void hide(std::vector<std::string> capabilities, std::vector<std::string> response_codes);
  // Mailbox attributes (such as "\\Sent") taken out of the server's LIST and
  // LSUB lines.
  void hide_attributes(std::vector<std::string> attributes);
  // Commands answered "BAD" by the proxy: those whose text after the tag
  // begins with one of `commands` ("IDLE", "UID MOVE ") or holds one of
  // `arguments` ("CONDSTORE", "CHANGEDSINCE"), compared without case. Such a
  // command's literals go nowhere. Lines the client sends inside a command
  // (a literal's bytes, an authentication's answers, IDLE's DONE) are not
  // commands. With `close`, a refused command closes the connection instead
  // (nothing of it reaches the server), as a server does that gives up on a
  // command it cannot read.
  enum class refusal_t { bad, close };
  void refuse(std::vector<std::string> commands, std::vector<std::string> arguments,
    refusal_t refusal = refusal_t::bad);
  // Every complete line the server sends (with its line end; a literal's
  // bytes come as lines too) is replaced by what `rewrite` makes of it, after
  // the hiding above: a server that says what Dovecot never would. It runs
  // on the proxy's thread, one line after the other; null stops it.
  using rewrite_t = std::function<std::string(std::string const& line)>;
  void rewrite_server(rewrite_t rewrite);
  // The same for the client's lines (commands, and a literal's bytes as
  // lines), before the refusals above look at them.
  void rewrite_client(rewrite_t rewrite);
  // The command lines refused so far, in order, over every connection.
  std::vector<std::string> refused() const;
  // Connections closed by a cut so far.
  int cuts() const { return _cuts; }

private:
  struct rule_t {
    bool armed = false;
    direction_t direction = direction_t::from_client;
    std::string trigger;
    int occurrence = 1;
    std::size_t offset = 0;
    fault_t fault = fault_t::close;
  };
  struct side_t;
  void run();
  // True when the client's connection was silenced: it stays open.
  bool serve(int client);
  // Bytes of `data` that may go before the cut; true when the cut is there.
  bool limit(side_t& side, std::string const& data, std::size_t& allowed, fault_t& fault);
  std::string rewrite_line(std::string line) const;
  std::string strip_attributes(std::string line) const;
  // What of the client's bytes goes on to the server; refusals are written
  // to the client. `close` is set when a refusal closes the connection: `out`
  // then ends before the refused command.
  bool filter_client(side_t& side, std::string const& data, std::string& out, int client, bool& close);
  bool is_refused(std::string const& line) const;

  std::uint16_t const _server_port;
  std::uint16_t _port = 0;
  int _listener = -1;
  std::atomic<bool> _stop{ false };
  std::atomic<int> _cuts{ 0 };
  mutable std::mutex _mutex;
  rule_t _rule;
  std::vector<std::string> _hidden_capabilities;
  std::vector<std::string> _hidden_codes;
  std::vector<std::string> _hidden_attributes;
  std::shared_ptr<rewrite_t> _rewrite;
  std::shared_ptr<rewrite_t> _rewrite_client;
  std::vector<std::string> _refused_commands;
  std::vector<std::string> _refused_arguments;
  refusal_t _refusal = refusal_t::bad;
  std::vector<std::string> _refused;
  // The client sockets of silenced connections, closed by the destructor.
  std::vector<int> _silenced;
  std::thread _thread;
};

} // namespace ks::test
