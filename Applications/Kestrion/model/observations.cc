/*
 * Turns three kinds of core callbacks into KsSubscription objects: each function registers the
 * observer and returns a subscription whose closure undoes that registration. For the store and
 * the account manager the closure holds only a weak pointer, so a subscription neither keeps its
 * source alive nor reaches into it afterwards. With nothing to observe, column and sources return
 * an empty subscription.
 */
#include "observations.h"

#include "core_facade.h"

#include <accounts/imap_account_manager.h>
#include <accounts/source_callback.h>
#include <controller/controller.h>
#include <store/database.h>
#include <store/header_oracle.h>

#include <VezMIME/field_path.h>
#include <foundation/notification_center.h>

#include <memory>

namespace KsObserve {
namespace {

// Adapts a std::function to the account manager's callback interface. The subscription shares
// ownership of the listener, so it can later erase the same object it inserted.
class sources_listener_t : public ks::source_callback_base_t {
public:
  explicit sources_listener_t(SourcesObserver observer) : _observer(std::move(observer)) { }
  void did_change(plist::dictionary_t const& mailbox, int kind) override
  {
    SourcesObserver const observer = _observer; // it may end the subscription
    observer(mailbox, kind);
  }

private:
  SourcesObserver _observer;
};

} // namespace

KsSubscription column(QString const& fieldPath, ColumnObserver observer)
{
  std::shared_ptr<database_t> const store = KsController::database();
  field_path_t const path = string_to_field_path(fieldPath.toStdString());
  if(!store || path.empty())
    return KsSubscription();
  header_oracle_t* const column = store->oracle_manager.oracle_for_field_path(path);
  std::shared_ptr<oracle_callback_base_t> const registered = column->add_callback(
    [observer = std::move(observer)](headers_change_t change, std::shared_ptr<id_set_t const> const& ids) {
      // The change may carry no ids, but the observer takes a reference; a static empty set stands
      // in for the null pointer.
      static id_set_t const none;
      observer(ids ? *ids : none, change == headers_reset);
    });
  std::weak_ptr<database_t> const owner = store;
  return KsSubscription([owner, column, registered] {
    // The oracle is a plain pointer obtained from the store, so it is used only while the store
    // still exists.
    if(!owner.expired())
      column->remove_callback(registered);
  });
}

KsSubscription sources(SourcesObserver observer)
{
  ks::controller_t* const core = KsController::controller();
  if(!core->imap_manager())
    return KsSubscription();
  std::shared_ptr<ks::account_manager_t> const manager = core->imap_account_manager;
  auto const listener = std::make_shared<sources_listener_t>(std::move(observer));
  manager->source_callbacks.insert(listener);
  std::weak_ptr<ks::account_manager_t> const owner = manager;
  return KsSubscription([owner, listener] {
    if(std::shared_ptr<ks::account_manager_t> const alive = owner.lock())
      alive->source_callbacks.erase(listener);
  });
}

KsSubscription notification(QString const& name, NotificationObserver observer)
{
  // The token alone identifies the registration, so the closure needs just the number.
  uint64_t const token = notification_center::add_observer(name.toStdString(),
    [observer = std::move(observer)](std::string const&, plist::dictionary_t const& userInfo) { observer(userInfo); });
  return KsSubscription([token] { notification_center::remove_observer(token); });
}

} // namespace KsObserve
