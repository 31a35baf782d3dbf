/*
 * Asks one DNS question through a resolver state of its own and reduces the reply to its first
 * answer record. query() opens the state, builds the packet, sends it and has the reply parsed
 * into either a failure or the record's type, host and port. start() runs that on the global queue
 * and returns a handle that is looked at on the main queue just before delivery.
 */
#include "discovery_dns.h"

#include "discovery_network.h"

#include <platform/dispatch_queue.h>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cerrno>
#include <cstring>

namespace ks::wizard::dns {
namespace {

// A private resolver state per query: the process-wide one is not safe
// across threads, and tests point this one at their own server.
class resolver_t {
public:
  resolver_t() { std::memset(&_state, 0, sizeof _state); }
  ~resolver_t()
  {
    if(_open)
      res_nclose(&_state);
  }
  resolver_t(resolver_t const&) = delete;
  resolver_t& operator=(resolver_t const&) = delete;

  bool open()
  {
    if(res_ninit(&_state) != 0)
      return false;
    // Set before the override is applied, so that a bad address that makes open() fail still gets
    // its state closed.
    _open = true;
    _state.retrans = 2;
    _state.retry = 2;
    if(std::optional<network_overrides_t> const overrides = network_overrides(); overrides && !overrides->nameserver.empty())
    {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(overrides->nameserver_port);
      if(inet_pton(AF_INET, overrides->nameserver.c_str(), &address.sin_addr) != 1)
        return false;
      _state.nsaddr_list[0] = address;
      // A count of one leaves the override as the only server asked.
      _state.nscount = 1;
    }
    return true;
  }
  res_state get() { return &_state; }

private:
  struct __res_state _state;
  bool _open = false;
};

std::string expand_name(ns_msg const& message, unsigned char const* at)
{
  char name[NS_MAXDNAME];
  if(dn_expand(ns_msg_base(message), ns_msg_end(message), at, name, sizeof name) < 0)
    return std::string();
  // dn_expand gives the root name as an empty text; "." keeps it apart from the empty result that
  // means failure.
  return name[0] ? name : ".";
}

void read_first_record(unsigned char const* data, int length, answer_t& answer)
{
  ns_msg message;
  if(ns_initparse(data, length, &message) != 0)
  {
    answer.unparsable = true;
    return;
  }
  // Tested before the record count: a name that does not exist (code 3) is an error, not an empty
  // answer.
  if(int const rcode = ns_msg_getflag(message, ns_f_rcode); rcode != ns_r_noerror)
  {
    answer.error = rcode;
    return;
  }
  if(ns_msg_count(message, ns_s_an) == 0)
  {
    answer.empty = true;
    return;
  }
  ns_rr record;
  if(ns_parserr(&message, ns_s_an, 0, &record) != 0)
  {
    answer.unparsable = true;
    return;
  }
  answer.type = ns_rr_type(record);
  unsigned char const* rdata = ns_rr_rdata(record);
  std::size_t const rdlength = ns_rr_rdlen(record);
  if(answer.type == type_mx)
  {
    // A 2-byte preference comes before the exchange, whose shortest form, the root name, takes one
    // byte: 3 in all.
    if(rdlength < 3 || (answer.host = expand_name(message, rdata + 2)).empty())
      answer.unparsable = true;
  }
  else if(answer.type == type_srv)
  {
    // Priority, weight and port take 2 bytes each, so the port is at offset 4 and the target at 6.
    if(rdlength < 7 || (answer.host = expand_name(message, rdata + 6)).empty())
      answer.unparsable = true;
    else
      answer.port = ns_get16(rdata + 4);
  }
}

} // namespace

answer_t query(std::string const& name, int type)
{
  answer_t answer;
  resolver_t resolver;
  if(!resolver.open())
  {
    answer.setup_failed = true;
    answer.error = errno ? errno : -1;
    return answer;
  }
  unsigned char question[NS_PACKETSZ];
  int const question_length = res_nmkquery(resolver.get(), ns_o_query, name.c_str(), ns_c_in, type, nullptr, 0,
    nullptr, question, sizeof question);
  if(question_length < 0)
  {
    answer.setup_failed = true;
    answer.error = -1;
    return answer;
  }
  unsigned char reply[NS_MAXMSG];
  int const reply_length = res_nsend(resolver.get(), question, question_length, reply, sizeof reply);
  if(reply_length < 0)
  {
    answer.error = -1;
    return answer;
  }
  read_first_record(reply, reply_length, answer);
  return answer;
}

std::shared_ptr<query_t> start(std::string const& name, int type, std::function<void(answer_t const&)> on_main)
{
  auto handle = std::make_shared<query_t>();
  vez::dispatch::global_queue().async([handle, name, type, on_main = std::move(on_main)] {
    answer_t answer = query(name, type);
    vez::dispatch::main_queue().async([handle, answer = std::move(answer), on_main] {
      // An end() called on the main thread before this block runs is sure to suppress the
      // callback.
      if(!handle->is_ended())
        on_main(answer);
    });
  });
  return handle;
}

} // namespace ks::wizard::dns
