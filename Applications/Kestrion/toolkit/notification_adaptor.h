#pragma once
// The one way the core's notification centre (foundation/notification_center.h)
// reaches Qt objects: a receiver connects to a name, and each post of that
// name arrives as notified(name, user info) on the main thread, synchronously,
// in the order of the centre's observers. A receiver that is destroyed is
// disconnected by Qt; the core observer ends with the adaptor.
// Main thread only, like the centre.
#include <foundation/notification_center.h>
#include <foundation/plist.h>

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <map>
#include <memory>
#include <string>

class VezNotificationAdaptor final : public QObject {
  Q_OBJECT
public:
  explicit VezNotificationAdaptor(QObject* parent = nullptr);
  ~VezNotificationAdaptor() override;

  // The process's adaptor, made on first use.
  static VezNotificationAdaptor& shared();

  // Calls `slot` with each post of `name` while `receiver` lives.
  QMetaObject::Connection connect_notification(std::string const& name, QObject* receiver,
    std::function<void(plist::dictionary_t const& user_info)> slot);

Q_SIGNALS:
  void notified(QString const& name, std::shared_ptr<plist::dictionary_t const> const& user_info);

private:
  void observe(std::string const& name);

  std::map<std::string, std::unique_ptr<notification_center::observation_t>> _observations;
};
