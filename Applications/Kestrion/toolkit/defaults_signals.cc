/*
 * Turns observer callbacks on user defaults into a Qt signal, holding one observer token per key
 * so that each can be removed again.
 */
#include "defaults_signals.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

VezUserDefaults::VezUserDefaults(QObject* parent) : QObject(parent)
{
}

VezUserDefaults::~VezUserDefaults()
{
  // The map holds the only copy of the tokens here, so the observers are removed before it goes.
  for(auto const& [key, token] : _tokens)
    vez::defaults::remove_observer(token);
}

void VezUserDefaults::observe(std::string const& key)
{
  if(_tokens.count(key))
    return;
  QPointer<VezUserDefaults> self(this);
  _tokens[key] = vez::defaults::add_observer(key, [self](std::string const& changed_key) {
    QString const name = QString::fromStdString(changed_key);
    // Queued: the signal reaches its receivers on the main thread, after the
    // write has finished.
    QMetaObject::invokeMethod(self.data(), [self, name] {
      // The object may be deleted between the queueing and this call; the QPointer is then null
      // and the change is dropped.
      if(self)
        Q_EMIT self->changed(name);
    }, Qt::QueuedConnection);
  });
}

void VezUserDefaults::stop_observing(std::string const& key)
{
  auto const it = _tokens.find(key);
  if(it == _tokens.end())
    return;
  vez::defaults::remove_observer(it->second);
  _tokens.erase(it);
}
