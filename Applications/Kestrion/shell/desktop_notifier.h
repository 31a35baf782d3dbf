#pragma once
// The rules' notifier on this desktop: notifications go to the desktop's
// notification service ("org.freedesktop.Notifications" on the session bus),
// sounds to the sound player (toolkit/sound_player.h), found by name in the
// sound folders (toolkit/sound_folders.h).
//
// Text from mail is plain text here: servers that read markup in the body
// (capability "body-markup") get "&", "<" and ">" escaped, so a subject or a
// sender cannot add links, images or styling. A notification for a message
// carries the "default" action; invoking it hands the notification's user
// info ("msgID", "mailboxUUID") to the opener the shell installs. Without a
// session bus or service nothing is shown and the sound still plays.
//
// Main thread only (Qt's loop delivers the bus's answers and signals).
#include <rules/notification_actions.h>

#include <toolkit/sound_folders.h>

#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class QDBusPendingCallWatcher;

namespace ks::shell {

// The body as a markup-reading server shows plain text.
QString escape_notification_markup(QString const& text);

class desktop_notifier_t final : public QObject, public notifications::notifier_t {
  Q_OBJECT
public:
  using opener_t = std::function<void(plist::dictionary_t const& user_info)>;

  desktop_notifier_t();
  ~desktop_notifier_t() override;

  void post(notifications::content_t const& content) override;
  std::optional<double> sound_duration(std::string const& name) override;

  void set_opener(opener_t opener) { _opener = std::move(opener); }
  void set_sound_folders(vez::toolkit::sounds::folders_t folders) { _folders = std::move(folders); }

private Q_SLOTS:
  void action_invoked(uint id, QString const& key);
  void notification_closed(uint id, uint reason);

private:
  void deliver(notifications::content_t const& content);
  void show(notifications::content_t const& content, QStringList const& capabilities);
  void capabilities_answered(QDBusPendingCallWatcher* watcher);

  opener_t _opener;
  vez::toolkit::sounds::folders_t _folders;
  std::optional<QStringList> _capabilities;       // once the server told them
  bool _asking = false;
  std::vector<notifications::content_t> _waiting; // until the capabilities are known
  std::map<uint, plist::dictionary_t> _shown;     // by the server's id, for actions
};

} // namespace ks::shell
