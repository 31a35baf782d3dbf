// Notification and sound actions (notification_actions.h).
#include "notification_actions.h"

#include <controller/controller.h>

#include <display/plist_formatter.h>
#include <store/database.h>
#include <store/database_values.h>

#include <VezMIME/value_formatters.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/plist_writer.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/clock.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace notifications {

namespace {

// Turns rule matches into notifier posts. A notify action expands title and body from the
// message's stored values, a sound action carries only a sound name, and both hand their content
// to queue_notification, which decides whether the sound plays now, later or not at all. The
// schedule and the notifier are process-wide statics used without a lock, so callers must stay on
// one thread. `finished` is the time, in seconds since 1970, when the last scheduled sound ends,
// and `queued` lists the names scheduled since the queue was last quiet.
struct sound_queue_t {
  std::map<std::string, double> durations;
  std::vector<std::string> queued;
  std::optional<double> finished;
};

sound_queue_t& sound_queue()
{
  static sound_queue_t queue;
  return queue;
}

std::shared_ptr<notifier_t>& notifier_slot()
{
  static std::shared_ptr<notifier_t> notifier;
  return notifier;
}

} // namespace

std::shared_ptr<notifier_t> set_notifier(std::shared_ptr<notifier_t> notifier)
{
  // The swap leaves the previous notifier in the parameter, so a caller can put it back later.
  std::swap(notifier_slot(), notifier);
  return notifier;
}

void reset_sound_queue()
{
  sound_queue() = sound_queue_t();
}

void queue_notification(content_t content, std::optional<std::string> const& sound_name)
{
  // An own reference keeps the notifier alive through this call, even if another one is installed
  // meanwhile.
  std::shared_ptr<notifier_t> const notifier = notifier_slot();
  sound_queue_t& queue = sound_queue();
  double const now = vez::clock::now_since_1970();
  // On the first call the end is set to now, which leaves nothing to wait for and takes the quiet
  // branch below.
  if(!queue.finished)
    queue.finished = now;

  // Only `sound_name` counts; a sound the caller left in the content is dropped.
  content.sound.clear();
  if(sound_name && !sound_name->empty())
  {
    std::string const& name = *sound_name;
    auto known = queue.durations.find(name);
    if(known == queue.durations.end())
    {
      // The length is asked for once per name and then remembered; an unknown sound counts as half
      // a second.
      std::optional<double> const length = notifier ? notifier->sound_duration(name) : std::nullopt;
      known = queue.durations.emplace(name, length.value_or(0.5)).first;
    }
    double duration = known->second;
    double const left = *queue.finished - now;
    if(left > 0)
    {
      // A name already scheduled leaves the sound empty and the end where it was, so repeats never
      // lengthen the queue.
      if(std::find(queue.queued.begin(), queue.queued.end(), name) == queue.queued.end())
      {
        content.sound = name;
        content.delay = left;
        duration += left;
      }
    }
    else
    {
      // The last sound has ended, so earlier names no longer block a repeat.
      queue.queued.clear();
      content.sound = name;
    }
    if(!content.sound.empty())
    {
      // On a quiet queue a sound of 2.3 s moves the end to now + 3. One of 1 s asked for at that
      // same moment gets a delay of 3 and moves the end to now + ceil(1 + 3), which is now + 4.
      queue.finished = now + std::ceil(duration);
      queue.queued.push_back(name);
    }
  }
  // A body alone does not count: without title and sound the content is dropped.
  if(content.sound.empty() && content.title.empty())
    return;
  if(notifier)
    notifier->post(content);
}

} // namespace notifications

namespace action {

namespace {

char const* const default_format = "“${subject}” from “${from.name.#nospoof:${from.address}}”";

// Wraps the format as the property list the formatter takes. Quotes are escaped so that an
// apostrophe in the format does not end the single-quoted string early.
std::string format_description(std::string const& format)
{
  return "{ formatString = '" + text::backslash_escape_single_quotes(format) + "'; }";
}

// The message's values, each with the directions it opens closed where it
// ends: the notification sets a subject beside a sender's name and the
// program's own words, and an override left open in one would turn the
// rest of the line around with it.
class closed_values_source_t final : public database_values_data_source_t {
public:
  using database_values_data_source_t::database_values_data_source_t;
  using values_data_source_t::get_values_for_key;
  // Both lookups are overridden so that values fetched with attributes are closed too. The
  // using-declaration keeps the other overloads visible, which an override of the same name would
  // hide.
  std::vector<std::string> get_values_for_key(field_path_t const& path, plist::dictionary_t const* options) const override
  {
    return closed(database_values_data_source_t::get_values_for_key(path, options));
  }
  std::vector<std::string> get_values_and_attributes(field_path_t const& path, plist::dictionary_t const* options,
    plist::dictionary_t& attributes) const override
  {
    return closed(database_values_data_source_t::get_values_and_attributes(path, options, attributes));
  }

private:
  static std::vector<std::string> closed(std::vector<std::string> values)
  {
    for(std::string& value : values)
      value = text::closed_directions(std::move(value));
    return values;
  }
};

std::string expand(ks::controller_t* controller, std::string const& description, int32_t id)
{
  plist_formatter_t formatter(description);
  closed_values_source_t source(id, &controller->database->oracle_manager);
  return std::string(formatter.internal_expand(source));
}

bool debug_sound()
{
  return vez::defaults::get_bool("KsDebugPlaySound");
}

} // namespace

notify_action_t::notify_action_t(ks::controller_t* controller, plist::dictionary_t const& dictionary) :
  _controller(controller),
  _format(no_header_value),
  _sound(no_header_value)
{
  plist::get_key_path(dictionary, "mailboxUUID", _mailbox);
  // Read second, so "mailbox" wins when both keys are present.
  plist::get_key_path(dictionary, "mailbox", _mailbox);
  plist::get_key_path(dictionary, "formatString", _format);
  plist::get_key_path(dictionary, "soundPath", _sound);
  // A format that is empty or does not parse once wrapped becomes the default. A missing one keeps
  // the marker, which perform_action reads as "no text" for a mailbox and as the default format
  // otherwise.
  if(has_header_value(_format))
  {
    bool parsed = false;
    plist::any_t const description = plist::parse_ascii(format_description(_format), &parsed);
    if(_format.empty() || !parsed || !std::holds_alternative<plist::dictionary_t>(description))
      _format = default_format;
  }
}

void notify_action_t::perform_action(id_set_t const& ids, completion_t const&)
{
  if(ids.empty())
    return;
  static std::string const title_description = "{ formatString = \"${#source.path.noinbox} – ${#source.#name}\"; }";
  if(_mailbox.empty())
  {
    // One silent notification for the first message.
    int32_t const id = *ids.begin();
    notifications::content_t content;
    content.title = expand(_controller, title_description, id);
    content.body = expand(_controller, format_description(is_no_header_value(_format) ? default_format : _format), id);
    content.user_info = { { "msgID", id } };
    notifications::queue_notification(std::move(content), std::nullopt);
    return;
  }
  // Many messages at once (a first synchronisation) would flood the screen.
  if(ids.size() >= 10)
    return;
  // The sound's name is the file name without folder and extension: "/usr/share/sounds/Glass.oga"
  // gives "Glass".
  std::optional<std::string> sound;
  if(has_header_value(_sound))
    sound = path::strip_extension(path::name(_sound));
  // Each message asks for the same sound, but once the first has scheduled it the queue leaves the
  // others silent. Without a format those others have no title either and are not posted.
  for(int32_t const id : ids)
  {
    notifications::content_t content;
    content.user_info = { { "msgID", id }, { "mailboxUUID", _mailbox } };
    if(has_header_value(_format))
    {
      content.title = expand(_controller, title_description, id);
      content.body = expand(_controller, format_description(_format), id);
    }
    content.category = notifications::incoming_message_category;
    notifications::queue_notification(std::move(content), sound);
  }
}

std::string notify_action_t::get_description() const
{
  return text::format("notify (%s)", _format.c_str());
}

play_sound_action_t::play_sound_action_t(ks::controller_t*, plist::dictionary_t const& dictionary)
{
  if(!plist::get_key_path(dictionary, "path", _path))
    std::fprintf(stderr, "Warning: No path variable given for 'playSound' action\n");
  if(debug_sound())
    std::fprintf(stderr, "Initialized sound action: '%s'\n", plist::to_s(dictionary).c_str());
}

// Asks for one sound however many messages matched. The content has no title, so when the queue
// withholds the sound nothing is posted.
void play_sound_action_t::perform_action(id_set_t const& ids, completion_t const&)
{
  if(debug_sound())
    std::fprintf(stderr, "Perform sound action for %zu messages\n", ids.size());
  if(ids.empty() || _path.empty())
    return;
  notifications::content_t content;
  content.category = notifications::action_sound_category;
  notifications::queue_notification(std::move(content), path::strip_extension(path::name(_path)));
}

std::string play_sound_action_t::get_description() const
{
  return text::format("playSound (%s)", _path.c_str());
}

} // namespace action
