/*
 * Puts a certificate that failed verification to one process-wide handler and blocks the calling
 * thread until an answer arrives. verify_certificates settles a verified trust itself; otherwise
 * it passes the host, trust and log through verify_certificate and sleeps on a semaphore that the
 * completion signals. Without an installed handler the completion runs at once with a refusal, so
 * the wait still ends.
 */
#include "certificate_verification.h"

#include "connection.h"

#include <foundation/no_header_value.h>
#include <platform/dispatch_semaphore.h>

#include <mutex>

namespace ks {
namespace {

std::mutex handler_mutex;
certificate_handler_t installed_handler;

} // namespace

certificate_handler_t set_certificate_handler(certificate_handler_t handler)
{
  std::lock_guard<std::mutex> lock(handler_mutex);
  // After the swap the parameter holds the previous handler, which is what gets returned.
  std::swap(installed_handler, handler);
  return handler;
}

void verify_certificate(std::shared_ptr<verification_data_t> const& data, verification_completion_t completion)
{
  certificate_handler_t handler;
  {
    std::lock_guard<std::mutex> lock(handler_mutex);
    // Copied so that the handler runs without the lock: it may take long, or install another
    // handler itself, which would deadlock otherwise.
    handler = installed_handler;
  }
  if(!handler)
  {
    // Nobody was shown the certificate: the explanation is all the user
    // learns, so it names the host and what is wrong with the certificate.
    std::string const problem = data->trust && !data->trust->failure.empty() ? data->trust->failure : "no certificate was received";
    completion(false, "The certificate of " + data->hostname + " could not be verified: " + problem +
      " (no certificate handler found)");
    return;
  }
  handler(data, std::move(completion));
}

void verify_certificates(std::string const& hostname, std::shared_ptr<net::trust_t const> const& trust, int& result,
  std::shared_ptr<std::vector<std::string>> const& log, std::string& error)
{
  if(trust && trust->verified())
  {
    if(log)
      log->push_back("Certificate verified for " + hostname);
    result = result_code::success;
    return;
  }

  auto data = std::make_shared<verification_data_t>();
  data->hostname = hostname;
  data->trust = trust;
  // The handler can append lines without a null check, even when the caller keeps no log.
  data->log = log ? log : std::make_shared<std::vector<std::string>>();
  if(trust)
    data->log->push_back("Certificate not verified (" + trust->failure + "); asking the certificate handler");

  struct answer_t {
    std::mutex mutex;
    int result = result_code::certificate_rejected;
    std::string error = no_header_value;
    bool answered = false;
  };
  // Shared with the completion, so an answer that comes after this function returned still writes
  // to live memory.
  auto answer = std::make_shared<answer_t>();
  vez::dispatch::semaphore_t done;
  verify_certificate(data, [answer, done](bool accepted, std::string const& explanation) {
    {
      std::lock_guard<std::mutex> lock(answer->mutex);
      if(answer->answered)
        return; // a second answer would decide for a later verification
      answer->answered = true;
      if(accepted)
        answer->result = result_code::success;
      else
        answer->error = explanation;
    }
    done.signal();
  });
  done.wait();

  std::lock_guard<std::mutex> lock(answer->mutex);
  result = answer->result;
  error = answer->error;
  // A cancelled prompt overrides the answer, even an accepting one.
  if(data->user_cancelled == 1)
  {
    result = result_code::certificate_cancelled;
    error = "Cancelled SSL certificate verification.";
  }
}

} // namespace ks
