#pragma once
// A spam filter that records every request and answers from a script:
// `scores` are handed out in order (nothing = the filter gave no answer; an
// empty list answers nothing), `train_result` answers every training. Put it
// into controller_t::spam_filter.
#include <controller/spam_filter_client.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks::test {

class recording_spam_filter_t : public ks::spam_filter_client_t {
public:
  struct training_t {
    ks::spam_verdict_t verdict;
    std::string message;
    bool operator==(training_t const&) const = default;
  };

  bool train(ks::spam_verdict_t verdict, std::string_view raw_message) override
  {
    trainings.push_back({ verdict, std::string(raw_message) });
    return train_result;
  }

  std::optional<uint32_t> score(std::string_view raw_message) override
  {
    scored.emplace_back(raw_message);
    if(scores.empty())
      return std::nullopt;
    std::optional<uint32_t> const answer = scores.front();
    scores.pop_front();
    return answer;
  }

  std::vector<training_t> trainings;
  std::vector<std::string> scored;
  std::deque<std::optional<uint32_t>> scores;
  bool train_result = true;
};

} // namespace ks::test
