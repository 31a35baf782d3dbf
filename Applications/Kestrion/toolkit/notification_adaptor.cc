/*
 * Turns posts of the core's notification centre into one Qt signal that all names share.
 * connect_notification() first makes sure the name has a core observer, then connects a filter
 * that passes on only posts of that name.
 */
#include "notification_adaptor.h"

VezNotificationAdaptor::VezNotificationAdaptor(QObject* parent) : QObject(parent)
{
}

VezNotificationAdaptor::~VezNotificationAdaptor() = default;

VezNotificationAdaptor& VezNotificationAdaptor::shared()
{
  // Never deleted, so it outlives every static object that may still use it at exit.
  static VezNotificationAdaptor* const adaptor = new VezNotificationAdaptor;
  return *adaptor;
}

void VezNotificationAdaptor::observe(std::string const& name)
{
  // A second observer would emit each post twice.
  if(_observations.count(name))
    return;
  _observations[name] = std::make_unique<notification_center::observation_t>(name,
    [this](std::string const& posted, plist::dictionary_t const& user_info) {
      Q_EMIT notified(QString::fromStdString(posted), std::make_shared<plist::dictionary_t const>(user_info));
    });
}

QMetaObject::Connection VezNotificationAdaptor::connect_notification(std::string const& name, QObject* receiver,
  std::function<void(plist::dictionary_t const&)> slot)
{
  observe(name);
  QString const wanted = QString::fromStdString(name);
  return connect(this, &VezNotificationAdaptor::notified, receiver,
    [wanted, slot = std::move(slot)](QString const& posted, std::shared_ptr<plist::dictionary_t const> const& user_info) {
      if(posted == wanted)
        slot(*user_info);
    }, Qt::DirectConnection);
}
