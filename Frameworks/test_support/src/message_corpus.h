#pragma once
// Deterministic, realistic test messages: message `index` of a seed is
// always the same bytes, made on demand (nothing stored), so a test, a child
// process and a benchmark can all name the same message by its number.
//
// The mix, by index: about 55% plain text, 25% multipart/alternative (plain
// and HTML), 20% multipart/mixed with one or two base64 attachments (PDF-like
// bytes or a PNG-like image), some inside an alternative. Every message has
// the headers of delivered mail (Received, DKIM-Signature,
// Authentication-Results, Message-ID, Date, From, To, often Cc, List-Id);
// some subjects and names are RFC 2047 encoded, bodies have paragraphs and
// quoted text.
//
// Threads as in real mail: about a third are replies to an earlier index,
// with In-Reply-To the message answered, References the whole chain of its
// ancestors (oldest first) and the subject of the thread's first message
// after "Re: ". A reply picks any earlier message with the same chance, so
// thread sizes have a long tail (a few threads of dozens of messages in
// 100,000) and no thread takes in a share of the corpus. Dates run ten
// minutes apart from 1 January 2025 on, so a reply comes after what it
// answers.
#include <cstdint>
#include <optional>
#include <string>

namespace ks::test {

enum class message_kind_t { plain, alternative, attachment };

struct corpus_message_t {
  std::string text;     // the RFC 5322 text, LF line ends
  message_kind_t kind;
  std::string message_id; // without angle brackets
};

// Small messages (one or two paragraphs, attachments of a few hundred
// bytes) for tests that add thousands under the sanitizers; the same headers.
struct corpus_options_t {
  bool small = false;
};

corpus_message_t corpus_message(uint64_t seed, uint64_t index, corpus_options_t options = {});

// The kind of message `index` without making it.
message_kind_t corpus_kind(uint64_t seed, uint64_t index);

// The index message `index` answers, without making it; nullopt when it is
// no reply.
std::optional<uint64_t> corpus_parent(uint64_t seed, uint64_t index);

} // namespace ks::test
