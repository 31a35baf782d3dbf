#pragma once
// Plain messages of the synchronisation benchmarks: the same text for the
// same index in every run, so peers and runs see the same mail.
#include <foundation/text.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

namespace ks::bench {

// A message of about `size` bytes; `id_prefix` keeps the Message-IDs of two
// benchmarks apart.
inline std::string sync_message(std::uint64_t index, std::size_t size, char id_prefix)
{
  std::string text = text::format(
    "From: Sender %llu <sender%llu@bench.example>\r\nTo: bench@bench.example\r\nSubject: Message %llu of the benchmark\r\n"
    "Date: Tue, 15 Dec 2026 10:%02llu:%02llu +0000\r\nMessage-ID: <%c%llu@bench.example>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n\r\n",
    static_cast<unsigned long long>(index % 500), static_cast<unsigned long long>(index % 500),
    static_cast<unsigned long long>(index), static_cast<unsigned long long>(index / 60 % 60),
    static_cast<unsigned long long>(index % 60), id_prefix, static_cast<unsigned long long>(index));
  static char const* const words[] = { "mail", "store", "server", "message", "quick", "synchronise", "flag", "body",
    "account", "window", "delivery", "archive", "reply", "thread", "header", "folder" };
  std::uint64_t state = index * 6364136223846793005ULL + 1442695040888963407ULL;
  std::size_t column = 0;
  while(text.size() < size)
  {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    char const* const word = words[(state >> 33) % std::size(words)];
    text += word;
    column += std::strlen(word) + 1;
    if(column > 68)
    {
      text += "\r\n";
      column = 0;
    }
    else
      text += ' ';
  }
  return text + "\r\n";
}

} // namespace ks::bench
