/*
 * Starts libcurl once however many threads ask, and gathers a reply into a string up to a fixed
 * size.
 */
#include "curl_support.h"

#include <curl/curl.h>

#include <mutex>
#include <string>

namespace ks::http {

void global_init_once()
{
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t collect_reply(char* data, std::size_t size, std::size_t count, void* body)
{
  auto* text = static_cast<std::string*>(body);
  std::size_t const bytes = size * count;
  // A body of exactly max_reply bytes still passes; one byte more fails.
  if(text->size() + bytes > max_reply)
    return 0; // ends the transfer with an error
  text->append(data, bytes);
  return bytes;
}

} // namespace ks::http
