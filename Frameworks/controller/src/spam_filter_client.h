#pragma once
// The client of the outside spam filter. The system never classifies spam
// itself: it asks a separate spam-filter application for a score per message
// (the spam filter bridge) and teaches it the user's junk verdicts (flag
// changes). Both talk to the filter only through this interface.
//
// On this platform no spam-filter application is asked: the controller's
// client is `unavailable_spam_filter_t`, which answers every request the way
// a filter that cannot be launched does. A future bridge will run the program
// whose absolute path the user sets under "KsSpamFilterProgram"; no program is
// ever looked up by name on PATH. Nothing reads the setting yet.
//
// Main thread only. Requests are synchronous: the caller waits for the
// filter's answer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace ks {

// The user default with the absolute path of the spam-filter bridge.
inline constexpr char const spam_filter_program_key[] = "KsSpamFilterProgram";
// The user default that switches scoring and training on; removed when the
// filter cannot be launched, so that it is not tried again and again.
inline constexpr char const spam_filter_enabled_key[] = "SpamSieveEnabled";
// A score of this or more means spam.
inline constexpr uint32_t spam_score_limit = 50;

enum class spam_verdict_t { spam, good };

class spam_filter_client_t {
public:
  virtual ~spam_filter_client_t() = default;
  // Teaches the filter that the message (its raw RFC 5322 text) is spam or
  // good. False when the filter did not take it; the reason is already on
  // standard error.
  virtual bool train(spam_verdict_t verdict, std::string_view raw_message) = 0;
  // The filter's score of the message (its raw text); nothing when the filter
  // gave no answer, the reason already on standard error.
  virtual std::optional<uint32_t> score(std::string_view raw_message) = 0;
};

// Every request fails as one to a filter that cannot be launched: a warning
// that the filter is being disabled, "SpamSieveEnabled" removed from the
// user's preferences (which switches scoring and training off), and the
// failed send reported. Nothing is started.
class unavailable_spam_filter_t : public spam_filter_client_t {
public:
  bool train(spam_verdict_t verdict, std::string_view raw_message) override;
  std::optional<uint32_t> score(std::string_view raw_message) override;

private:
  void fail_launch();
};

// The client for the controller: for now always the unavailable one.
std::shared_ptr<spam_filter_client_t> make_spam_filter_client();

} // namespace ks
