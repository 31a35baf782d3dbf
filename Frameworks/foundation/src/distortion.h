#pragma once
// The screenshot mode: shown text keeps its shape (length, case, punctuation,
// layout) while every word becomes a filler word and every number random
// digits. The same word gets the same filler for as long as the mode stays on,
// so a screenshot is consistent across views.
//
// The distorted HTML is written through an output buffer without an encoder:
// the text stays UTF-8 whatever charset a meta element names (the library's own
// dump would convert to that charset and stop at the first invalid sequence).
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A source of random numbers from 0 to 2^31 − 1, like random(3). Tests pass
// their own to get fixed results.
using distortion_random_t = std::function<long()>;

class distortion_t {
public:
  using replacements_t = std::map<std::string, std::string>;

  explicit distortion_t(distortion_random_t random = {});

  bool enabled() const { return _enabled; }

  // Off for the life of the object, and back to the previous state after it,
  // without forgetting the fillers: for text that must hold the real values
  // (the query of a click search) while the mode stays on for the rest.
  class pause_t {
  public:
    explicit pause_t(distortion_t& mode) : _mode(mode), _was_enabled(mode._enabled) { mode._enabled = false; }
    ~pause_t() { _mode._enabled = _was_enabled; }
    pause_t(pause_t const&) = delete;
    pause_t& operator=(pause_t const&) = delete;

  private:
    distortion_t& _mode;
    bool _was_enabled;
  };
  // Switching the mode off forgets the fillers chosen so far, so switching it on
  // again shows new ones.
  void set_enabled(bool on);
  bool toggle();

  // The text with its words and numbers replaced; the text itself when off.
  std::string distort(std::string const& text);
  // The HTML with the text of every text node distorted and the markup left
  // alone; the input itself when off or when it cannot be parsed.
  std::string distort_html(std::string const& html);

  replacements_t const& replacements() const { return _replacements; }

private:
  std::string const& replacement_for(std::string const& word, size_t characters);

  bool _enabled = false;
  std::map<uint64_t, std::vector<std::string>> _words_by_length;
  replacements_t _replacements;
  distortion_random_t _random;
};

// Appends [first, last) to `output` with each run of ASCII digits replaced by
// as many random digits, the same run always by the same digits.
void distort_numbers(distortion_t::replacements_t& replacements, char const* first, char const* last,
                     std::string& output, distortion_random_t const& random = {});

// The one instance the interface uses, from the main thread only.
extern distortion_t distortion_singleton;
