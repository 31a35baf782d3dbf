/*
 * Plays a notification's sound and shows its text through asynchronous calls on the session bus.
 * Content passes from post, after its delay if it has one, to deliver, which shows it at once when
 * the server's capabilities are known and otherwise queues it until capabilities_answered empties
 * the queue. The server's reply to each shown message notification gives an id, and _shown keeps
 * the user info under it until action_invoked or notification_closed removes the entry.
 */
#include "desktop_notifier.h"

#include <toolkit/sound_names.h>
#include <toolkit/sound_player.h>
#include <toolkit/text_cut.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>

#include <cmath>
#include <cstdio>

namespace ks::shell {
namespace {

QString const service = QStringLiteral("org.freedesktop.Notifications");
QString const object_path = QStringLiteral("/org/freedesktop/Notifications");
QString const interface = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage method(QString const& name)
{
  return QDBusMessage::createMethodCall(service, object_path, interface, name);
}

} // namespace

// One pass over the input, so the "&" of an inserted entity is not escaped again: "a<b" gives
// "a&lt;b", not "a&amp;lt;b".
QString escape_notification_markup(QString const& text)
{
  QString escaped;
  escaped.reserve(text.size());
  for(QChar const c : text) {
    if(c == QLatin1Char('&'))
      escaped += QLatin1String("&amp;");
    else if(c == QLatin1Char('<'))
      escaped += QLatin1String("&lt;");
    else if(c == QLatin1Char('>'))
      escaped += QLatin1String("&gt;");
    else
      escaped += c;
  }
  return escaped;
}

// The slots are found by their text at run time, so their parameter types must stay (uint,
// QString) and (uint, uint); the compiler would not notice a mismatch.
desktop_notifier_t::desktop_notifier_t() : _folders(vez::toolkit::sounds::default_folders())
{
  QDBusConnection bus = QDBusConnection::sessionBus();
  if(bus.isConnected()) {
    bus.connect(service, object_path, interface, QStringLiteral("ActionInvoked"), this, SLOT(action_invoked(uint, QString)));
    bus.connect(service, object_path, interface, QStringLiteral("NotificationClosed"), this, SLOT(notification_closed(uint, uint)));
  }
}

desktop_notifier_t::~desktop_notifier_t() = default;

void desktop_notifier_t::post(notifications::content_t const& content)
{
  if(content.delay > 0) {
    QPointer<desktop_notifier_t> const self(this);
    // The delay is in seconds and rounded up to whole milliseconds: 0.0004 becomes 1, not 0. The
    // lambda copies the content because the caller's reference may be gone when the timer fires.
    QTimer::singleShot(int(std::ceil(content.delay * 1000)), this, [self, content] {
      if(self)
        self->deliver(content);
    });
    return;
  }
  deliver(content);
}

std::optional<double> desktop_notifier_t::sound_duration(std::string const& name)
{
  // Resolves the name just as deliver does, so the length is that of the file that would be
  // played. A name without a file gives no length.
  std::optional<QString> const file =
    vez::toolkit::sounds::resolve(vez::toolkit::sound_theme_name(QString::fromStdString(name)), _folders);
  return file ? vez::toolkit::sounds::duration(*file) : std::nullopt;
}

void desktop_notifier_t::deliver(notifications::content_t const& content)
{
  // The sound comes before the returns below, so content without text, or a desktop without a bus,
  // still gets it.
  if(!content.sound.empty()) {
    QString const name = vez::toolkit::sound_theme_name(QString::fromStdString(content.sound));
    if(std::optional<QString> const file = vez::toolkit::sounds::resolve(name, _folders))
      vez::toolkit::sound_player().play(*file);
  }
  if(content.title.empty() && content.body.empty())
    return;
  if(!QDBusConnection::sessionBus().isConnected())
    return;
  if(_capabilities) {
    show(content, *_capabilities);
    return;
  }
  // Queued before the test of _asking, so content that arrives while the question is open joins
  // the queue: three posts before the answer make one GetCapabilities call and then three
  // notifications, in the order posted.
  _waiting.push_back(content);
  if(_asking)
    return;
  _asking = true;
  auto* const watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(method(QStringLiteral("GetCapabilities")), 5000), this);
  // An error or the timeout of 5000 ms also ends in finished, so the queue is emptied and _asking
  // cleared even when the server stays silent.
  connect(watcher, &QDBusPendingCallWatcher::finished, this, &desktop_notifier_t::capabilities_answered);
}

void desktop_notifier_t::capabilities_answered(QDBusPendingCallWatcher* watcher)
{
  QDBusPendingReply<QStringList> const reply = *watcher;
  watcher->deleteLater();
  _asking = false;
  // A server that does not answer may still read markup: escape for it. The
  // guess is kept for these notifications only; a server that was not
  // running yet, or too slow this once, is asked again with the next one.
  if(!reply.isError())
    _capabilities = reply.value();
  QStringList const capabilities = _capabilities ? *_capabilities : QStringList{ QStringLiteral("body-markup") };
  std::vector<notifications::content_t> waiting;
  waiting.swap(_waiting);
  for(notifications::content_t const& content : waiting)
    show(content, capabilities);
}

void desktop_notifier_t::show(notifications::content_t const& content, QStringList const& capabilities)
{
  // The texts come from senders; a notification shows a line and a few.
  QString const title = vez::toolkit::cut_text(vez::toolkit::title_text(QString::fromStdString(content.title)),
    vez::toolkit::maximum_title_length);
  QString body = vez::toolkit::cut_text(vez::toolkit::lines_text(QString::fromStdString(content.body)),
    vez::toolkit::maximum_label_length);
  // Escaping follows the cut: the other way round, the cut could split an entity such as "&amp;"
  // and the added characters would count towards the limit.
  if(capabilities.contains(QStringLiteral("body-markup")))
    body = escape_notification_markup(body);
  bool const for_message = content.user_info.count("msgID") > 0;
  QStringList actions;
  // Actions go as pairs of key and label. The key "default" is the one action_invoked compares
  // with; "Show" is only its label.
  if(for_message && capabilities.contains(QStringLiteral("actions")))
    actions << QStringLiteral("default") << tr("Show");
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("kestrion"));
  if(content.category == notifications::incoming_message_category)
    hints.insert(QStringLiteral("category"), QStringLiteral("email.arrived"));
  // The sound, if any, was played here already.
  hints.insert(QStringLiteral("suppress-sound"), true);
  QDBusMessage call = method(QStringLiteral("Notify"));
  // The order and the integer types are the signature of Notify, so the casts matter: uint(0)
  // replaces no earlier notification, int(-1) leaves the time on screen to the server.
  call << QStringLiteral("Kestrion") << uint(0) << QStringLiteral("mail-message-new") << title
       << body << actions << hints << int(-1);
  auto* const watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 5000), this);
  plist::dictionary_t const user_info = content.user_info;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, user_info](QDBusPendingCallWatcher* answered) {
    QDBusPendingReply<uint> const reply = *answered;
    answered->deleteLater();
    if(reply.isError()) {
      std::fprintf(stderr, "Warning: The desktop did not show a notification: %s\n", reply.error().message().toUtf8().constData());
      return;
    }
    // Content without "msgID" is not recorded, as it was sent without an action.
    if(user_info.count("msgID"))
      _shown[reply.value()] = user_info;
  });
}

void desktop_notifier_t::action_invoked(uint id, QString const& key)
{
  auto const found = _shown.find(id);
  if(found == _shown.end() || key != QLatin1String("default"))
    return;
  // Copied before the erase, which destroys the entry. The entry goes before the opener runs, so a
  // repeated signal for this id opens nothing.
  plist::dictionary_t const user_info = found->second;
  _shown.erase(found);
  if(_opener)
    _opener(user_info);
}

void desktop_notifier_t::notification_closed(uint id, uint)
{
  // Erasing an id that is not in the map does nothing, so notifications without a message, and
  // those already opened, need no test.
  _shown.erase(id);
}

} // namespace ks::shell
