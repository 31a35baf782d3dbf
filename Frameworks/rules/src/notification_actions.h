#pragma once
// The actions that talk to the user: "notify" shows a notification per
// message a rule matched (the mailbox as title, a formatted line as body,
// optionally a sound), "playSound" plays a sound. Both go through
// `queue_notification`, which spaces out sounds so that the sounds of
// messages that arrive together do not overlap: while a sound plays, a
// different sound waits for it to end, and the same sound is not queued
// twice (its notification shows without it).
//
// The desktop's notification service and sound lengths come through a
// `notifier_t` the interface installs; without one nothing is shown.
// Times come from vez::clock (tests pin it).
//
// Message text never reaches a log here.
//
// Main thread only.
#include "action.h"

#include <foundation/plist.h>

#include <memory>
#include <optional>
#include <string>

namespace notifications {

inline constexpr char const incoming_message_category[] = "com.zorvath.Kestrion.categoryIncomingMessage";
inline constexpr char const action_sound_category[] = "com.zorvath.Kestrion.categoryActionSound";

// One notification request.
struct content_t {
  std::string title;            // empty: none
  std::string body;
  std::string sound;            // a sound name; empty: silent
  std::string category;
  plist::dictionary_t user_info; // "msgID", and "mailboxUUID" for messages of a mailbox
  double delay = 0;             // seconds before it is delivered; 0: at once
};

class notifier_t {
public:
  virtual ~notifier_t() = default;
  virtual void post(content_t const& content) = 0;
  // How long the named sound plays, in seconds; nothing for an unknown sound.
  virtual std::optional<double> sound_duration(std::string const& name) = 0;
};

// Installs the notifier; returns the previous one.
std::shared_ptr<notifier_t> set_notifier(std::shared_ptr<notifier_t> notifier);

// Posts the content, giving it the sound (when named) at once or after the
// sound still playing; a content left with neither title nor sound is not
// posted.
void queue_notification(content_t content, std::optional<std::string> const& sound_name);
// Forgets the sounds scheduled and their lengths; for tests.
void reset_sound_queue();

} // namespace notifications

namespace action {

class notify_action_t : public action_t {
public:
  notify_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary);
  void perform_action(id_set_t const& ids, completion_t const& completion) override;
  std::string get_description() const override;
  std::string const& format_string() const { return _format; }

private:
  ks::controller_t* _controller;
  std::string _mailbox;
  std::string _format;
  std::string _sound;
};

class play_sound_action_t : public action_t {
public:
  play_sound_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary);
  void perform_action(id_set_t const& ids, completion_t const& completion) override;
  std::string get_description() const override;

private:
  std::string _path;
};

} // namespace action
