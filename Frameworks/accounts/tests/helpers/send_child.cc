// The process the sending crash test kills. Usage:
//   accounts_send_child <support folder/> <CA file> send|restart
// opens the store the way the application does (interrupted saves recovered
// first, then the sends of unknown outcome put to the user and the sent
// markers' archival completed), with "AllMessages" as
// every stored message, the IMAP manager from "Sources.plist" (its accounts
// are never asked to synchronise) and the SMTP manager from
// "Submission.plist" (the password of every account is "secret"), each
// saved by the save cycle.
//  send:    lets an IMAP account report a settings change and saves (the
//           account files are rewritten), offers the queued messages; when the first is reported sent it prints
//           "sent <id>" and waits (at most 60 s) to be killed, so the
//           archival never runs.
//  restart: prints "unconfirmed <id>" for every message whose send it found
//           of unknown outcome and "archived <id>" for every marker it
//           completed, offers the queued messages, turns the main loop for a
//           second, saves and prints "done".
#include <accounts/imap_account_manager.h>
#include <accounts/sent_archive.h>
#include <accounts/smtp_account_manager.h>
#include <network/credentials.h>
#include <network/net_link.h>
#include <store/database.h>
#include <store/save_collector.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/no_header_value.h>
#include <platform/main_loop.h>
#include <platform/write_all.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

void report(std::string const& text)
{
  vez::file::write_all(STDOUT_FILENO, text.data(), text.size());
}

// Stops between the server's acceptance and the archival.
class pausing_controller_t : public ks::send_controller_t {
public:
  void did_send_message(std::int32_t message_id, std::string const&) override
  {
    report("sent " + std::to_string(message_id) + "\n");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(3); // never killed: the test fails on the missing copy check
  }
};

} // namespace

int main(int argc, char** argv)
{
  if(argc != 4)
  {
    std::fputs("usage: accounts_send_child <support/> <CA file> send|restart\n", stderr);
    return 2;
  }
  std::string const support = argv[1];
  std::string const phase = argv[3];
  field_parsers_singleton.init();
  vez::application_t::set_support_path(support);
  ks::net::set_extra_ca_file_for_testing(std::string(argv[2]));
  ks::set_password_requester([](ks::password_request_t const& request, ks::password_reply_t reply) {
    if(request.previous_password == "secret")
      reply("", "The password was refused.");
    else
      reply("secret", no_header_value);
  });

  atomic_saving::handle_markers(support);
  auto store = std::make_shared<database_t>();
  database::save_collector_t collector(*store, support);
  store->init(support);
  store->query_manager.implementation().set_alias("AllMessages", "$Msgs");

  ks::sent_archiver_t archiver(store, {});
  pausing_controller_t pausing;
  if(phase == "restart")
  {
    for(std::int32_t id : ks::settle_unconfirmed_sends(*store))
      report("unconfirmed " + std::to_string(id) + "\n");
    for(std::int32_t id : archiver.complete_pending_archives())
      report("archived " + std::to_string(id) + "\n");
    collector.save();
    atomic_saving::wait_for_pending_saves();
  }

  auto imap = std::make_shared<ks::imap_account_manager_t>();
  imap->set_changes_callback_info(store->callback_info);
  imap->init(store);
  auto manager = std::make_shared<ks::smtp_account_manager_t>();
  manager->set_changes_callback_info(store->callback_info);
  manager->controller = phase == "send" ? static_cast<ks::send_controller_t*>(&pausing) : &archiver;
  manager->imap_account_for_url = [imap](std::string const& url) {
    std::string path;
    return imap->account_for_url(url, path);
  };
  manager->init(store);
  if(phase == "send")
  {
    // An account reports a settings change (as its first mailbox list does),
    // so this process rewrites "Sources.plist" before the kill can come.
    if(!imap->accounts.empty())
      imap->did_change_config(imap->accounts.begin()->second.get());
    collector.save();
    atomic_saving::wait_for_pending_saves();
    vez::dispatch::main_loop::pump_until([] { return false; }, std::chrono::seconds(60));
    return 4;
  }
  vez::dispatch::main_loop::pump_until([&] { return false; }, std::chrono::seconds(1));
  vez::dispatch::main_loop::pump_until([&] { return manager->sending.empty(); }, std::chrono::seconds(30));
  collector.save();
  atomic_saving::wait_for_pending_saves();
  report("done\n");
  return 0;
}
