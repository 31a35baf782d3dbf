#pragma once
// What every libcurl request of the program shares; curl's own header stays
// in the sources that make requests.
#include <cstddef>

namespace ks::http {

// Replies are read to 1 MiB at most.
inline constexpr std::size_t max_reply = std::size_t(1) << 20;

// curl_global_init, once per process, on any thread.
void global_init_once();

// A write callback (CURLOPT_WRITEFUNCTION) that appends to the std::string
// given as its data and ends the transfer with an error past `max_reply`.
std::size_t collect_reply(char* data, std::size_t size, std::size_t count, void* body);

} // namespace ks::http
