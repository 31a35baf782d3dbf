#pragma once
// Qt signals over the per-key observers of the user defaults
// (foundation/user_defaults.h): a widget connects to changed(key) for the
// keys it asked for, and hears each change on the main thread, whichever
// thread wrote it. Main thread (the object); the observers may be called on
// any thread and carry the call over.
#include <foundation/user_defaults.h>

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstdint>
#include <map>
#include <string>

class VezUserDefaults final : public QObject {
  Q_OBJECT
public:
  explicit VezUserDefaults(QObject* parent = nullptr);
  ~VezUserDefaults() override;

  // Starts hearing a key; observing it twice still signals once per change.
  void observe(std::string const& key);
  void stop_observing(std::string const& key);

Q_SIGNALS:
  void changed(QString const& key);

private:
  std::map<std::string, std::uint64_t> _tokens;
};
