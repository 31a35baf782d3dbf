// First synchronisation of a large mailbox (every UID, date, flag and body)
// and a resynchronisation with nothing changed, by our IMAP actions and by
// mbsync, against the same Dovecot on loopback in the same run.
//
//   imap_sync_bench [--messages N] [--small] [--no-store] [--no-mbsync]
//
// The mailbox holds N messages (100,000 by default) of the realistic test
// corpus (test_support/message_corpus.h, seed 30), written into Dovecot's
// Maildir before the run; Dovecot's index is built and every file read once
// before anything is timed, so that no contender pays for the server's first
// look. Every contender logs in over TLS (the server's port with TLS from the
// first byte).
//
// Ours is timed twice for the first synchronisation:
//  - "IMAP layer": a full synchronisation action, then body fetch actions on
//    the same connection until every message is there, each message parsed
//    into its result object and dropped (what this layer hands an account);
//  - "with store": the same, each body fetch's messages added to a new store
//    and saved crash-safe after every body fetch action (fsync of the files
//    and their folders), all saves waited for.
// The resynchronisation is a quick synchronisation (CONDSTORE) on a new
// connection with the state the account keeps. mbsync syncs the mailbox into
// a Maildir of its own with its default durability (FSync yes), first from
// nothing, then again.
#include <network/credentials.h>
#include <network/imap.h>
#include <network/net_link.h>

#include <VezMIME/body_part.h>
#include <network/action.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/no_header_value.h>
#include <store/database.h>
#include <store/save_collector.h>
#include <test_support/certificates.h>
#include "bench_dovecot.h"
#include <test_support/dovecot.h>
#include <test_support/message_corpus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

std::string const user = "bench";
std::string const password = "bench-password";

double seconds_since(clock_type::time_point start)
{
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string maildir_flags(std::uint64_t i)
{
  std::string flags;
  if(i % 9 == 0)
    flags += "F";
  if(i % 6 == 0)
    flags += "R";
  if(i % 10 != 0)
    flags += "S";
  return flags;
}

// Reads every file below `folder` once, so that the page cache holds the
// mailbox before anything is timed.
std::uint64_t read_tree(std::string const& folder)
{
  std::uint64_t bytes = 0;
  DIR* dir = ::opendir(folder.c_str());
  if(!dir)
    return 0;
  std::vector<char> buffer(1 << 16);
  while(dirent* entry = ::readdir(dir))
  {
    std::string const name = entry->d_name;
    if(name == "." || name == "..")
      continue;
    std::string const path = folder + "/" + name;
    struct stat st{};
    if(::lstat(path.c_str(), &st) != 0)
      continue;
    if(S_ISDIR(st.st_mode))
      bytes += read_tree(path);
    else if(S_ISREG(st.st_mode))
    {
      int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if(fd < 0)
        continue;
      ssize_t got = 0;
      while((got = ::read(fd, buffer.data(), buffer.size())) > 0)
        bytes += std::uint64_t(got);
      ::close(fd);
    }
  }
  ::closedir(dir);
  return bytes;
}

struct mailbox_state_t {
  std::uint32_t uidvalidity = 0;
  std::uint32_t last_seen_uid = 0;
  std::uint64_t highest_modseq = 0;
  std::uint64_t messages = 0;
};

class client_t {
public:
  client_t(ks::test::dovecot_t const& server)
  {
    _imap = ks::imap_t::create();
    _imap->set_hostname("127.0.0.1");
    _imap->username = user;
    _imap->set_port(std::to_string(server.imaps_port()) + "s");
  }

  std::shared_ptr<ks::imap_action_t> action(std::int32_t kind, mailbox_state_t const& state) const
  {
    auto made = std::make_shared<ks::imap_action_t>(kind, "INBOX");
    made->uidvalidity = state.uidvalidity;
    made->last_seen_uid = state.last_seen_uid;
    made->highest_modseq = state.highest_modseq;
    made->mailbox_size = state.messages;
    return made;
  }

  std::shared_ptr<ks::imap_result_t> run(std::shared_ptr<ks::imap_action_t> const& made)
  {
    _imap->set_action(made);
    int const code = _imap->run_action();
    auto result = std::static_pointer_cast<ks::imap_result_t>(_imap->retrieve_and_reset_data());
    if(code != 0)
    {
      std::fprintf(stderr, "Error: action %d failed with %d: %s\n", made->kind, code, _imap->get_error_string().c_str());
      std::exit(1);
    }
    return result;
  }

  ks::imap_t& imap() { return *_imap; }

private:
  std::shared_ptr<ks::imap_t> _imap;
};

struct first_sync_t {
  double seconds = 0;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  int fetch_actions = 0;
  mailbox_state_t state;
};

// The whole first synchronisation; `store` (may be null) gets every message.
first_sync_t first_sync(ks::test::dovecot_t const& server, database_t* store, database::save_collector_t* collector)
{
  first_sync_t out;
  auto const start = clock_type::now();
  client_t client(server);
  auto sync = client.action(ks::action_kind::synchronize_mailbox, out.state);
  auto const listed = client.run(sync);
  std::vector<std::uint32_t> remaining;
  for(auto const& entry : listed->message_updates)
    remaining.push_back(entry.first);
  out.state.uidvalidity = sync->uidvalidity;
  out.state.last_seen_uid = sync->last_seen_uid;
  out.state.highest_modseq = listed->highest_modseq;
  out.state.messages = remaining.size();

  std::string const source = "imap://" + user + "@127.0.0.1/INBOX";
  while(!remaining.empty() && out.fetch_actions < 100000)
  {
    auto fetch = client.action(ks::action_kind::fetch_bodies, out.state);
    fetch->uid_sizes.reserve(remaining.size());
    for(std::uint32_t const uid : remaining)
      fetch->uid_sizes.emplace_back(uid, 0);
    auto const result = client.run(fetch);
    ++out.fetch_actions;
    std::vector<std::uint32_t> still;
    still.reserve(remaining.size());
    for(std::uint32_t const uid : remaining)
    {
      auto const found = result->message_updates.find(uid);
      bool fetched = false;
      if(found != result->message_updates.end())
      {
        for(auto const& record : found->second)
        {
          if(!record->has_body_part())
            continue;
          fetched = true;
          auto const body = record->get_body_part();
          out.bytes += std::uint64_t(body->body_end - body->header_begin);
          if(store)
          {
            body->set_header("#source", source);
            if(store->add_message(body, database::add_none) < 1)
            {
              std::fprintf(stderr, "Error: UID %u was not stored\n", uid);
              std::exit(1);
            }
          }
        }
      }
      if(fetched)
        ++out.messages;
      else
        still.push_back(uid);
    }
    remaining.swap(still);
    if(collector)
      collector->save();
  }
  if(store)
    atomic_saving::wait_for_pending_saves();
  out.seconds = seconds_since(start);
  client.imap().disconnect();
  return out;
}

double quick_resync(ks::test::dovecot_t const& server, mailbox_state_t const& state)
{
  auto const start = clock_type::now();
  client_t client(server);
  auto const result = client.run(client.action(ks::action_kind::quick_synchronize_mailbox, state));
  double const seconds = seconds_since(start);
  if(!result->message_updates.empty() || result->complete)
  {
    std::fprintf(stderr, "Error: the resynchronisation found changes (%zu)\n", result->message_updates.size());
    std::exit(1);
  }
  client.imap().disconnect();
  return seconds;
}

std::string write_mbsync_configuration(ks::test::dovecot_t const& server, std::string const& folder)
{
  std::string const path = folder + "/mbsyncrc";
  std::ofstream out(path);
  out << "IMAPAccount bench\nHost localhost\nPort " << server.imaps_port() << "\nUser " << user << "\nPass "
      << password << "\nSSLType IMAPS\nCertificateFile " << server.ca_file() << "\n\n"
      << "IMAPStore remote\nAccount bench\n\n"
      << "MaildirStore local\nPath " << folder << "/mail/\nInbox " << folder << "/mail/INBOX\n\n"
      << "Channel bench\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\nSyncState *\n";
  return path;
}

double run_mbsync(std::string const& configuration)
{
  auto const start = clock_type::now();
  std::string const command = "/usr/bin/mbsync -q -c '" + configuration + "' bench";
  int const status = std::system(command.c_str());
  double const seconds = seconds_since(start);
  if(status != 0)
  {
    std::fprintf(stderr, "Error: mbsync failed (%d)\n", status);
    std::exit(1);
  }
  return seconds;
}

} // namespace

int main(int argc, char** argv)
{
  std::uint64_t count = 100000;
  bool small = false;
  bool with_store = true;
  bool with_mbsync = true;
  for(int i = 1; i < argc; ++i)
  {
    if(std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc)
      count = std::strtoull(argv[++i], nullptr, 10);
    else if(std::strcmp(argv[i], "--small") == 0)
      small = true;
    else if(std::strcmp(argv[i], "--no-store") == 0)
      with_store = false;
    else if(std::strcmp(argv[i], "--no-mbsync") == 0)
      with_mbsync = false;
    else
    {
      std::fputs("usage: imap_sync_bench [--messages N] [--small] [--no-store] [--no-mbsync]\n", stderr);
      return 2;
    }
  }

  ks::test::dovecot_t* const server = ks::bench::started_dovecot();
  if(!server)
    return 1;
  server->add_user(user, password);
  ks::net::set_extra_ca_file_for_testing(server->ca_file());
  ks::set_password_requester(
    [](ks::password_request_t const&, ks::password_reply_t reply) { reply(password, no_header_value); });

  auto start = clock_type::now();
  std::uint64_t corpus_bytes = 0;
  for(std::uint64_t i = 0; i < count; ++i)
  {
    ks::test::corpus_message_t const message = ks::test::corpus_message(30, i, { .small = small });
    corpus_bytes += message.text.size();
    server->add_message(user, "INBOX", message.text, maildir_flags(i));
  }
  std::printf("Mailbox: %llu messages, %.1f MB (average %.1f KB), written in %.1f s\n",
    static_cast<unsigned long long>(count), corpus_bytes / 1e6, corpus_bytes / 1e3 / double(count ? count : 1),
    seconds_since(start));

  start = clock_type::now();
  auto const status = server->doveadm({ "mailbox", "status", "-u", user, "messages uidvalidity highestmodseq", "INBOX" });
  auto const indexed = server->doveadm({ "-f", "tab", "fetch", "-u", user, "uid flags size.virtual date.received",
    "mailbox", "INBOX", "all" });
  char temporary[] = "/tmp/ks-imap-sync-bench-XXXXXX";
  if(!::mkdtemp(temporary))
    return 1;
  std::string const scratch = temporary;
  std::uint64_t const cached = read_tree(server->mailbox_path(user, "INBOX"));
  std::printf("Server warmed in %.1f s (%s); %.1f MB read into the page cache\n", seconds_since(start),
    status ? std::string(*status, 0, status->find('\n')).c_str() : "status failed", cached / 1e6);
  if(!indexed)
    return 1;

  double mbsync_first = 0;
  double mbsync_again = 0;
  if(with_mbsync)
  {
    ::mkdir((scratch + "/mbsync").c_str(), 0700);
    ::mkdir((scratch + "/mbsync/mail").c_str(), 0700);
    std::string const configuration = write_mbsync_configuration(*server, scratch + "/mbsync");
    mbsync_first = run_mbsync(configuration);
    mbsync_again = run_mbsync(configuration);
    std::printf("mbsync: first %.2f s, again %.3f s\n", mbsync_first, mbsync_again);
  }

  first_sync_t const layer = first_sync(*server, nullptr, nullptr);
  if(layer.messages != count)
  {
    std::fprintf(stderr, "Error: %llu of %llu messages fetched\n", static_cast<unsigned long long>(layer.messages),
      static_cast<unsigned long long>(count));
    return 1;
  }
  double const ours_again = quick_resync(*server, layer.state);
  std::printf("ours (IMAP layer): first %.2f s (%d body fetch actions, %.1f MB parsed), again %.3f s\n", layer.seconds,
    layer.fetch_actions, layer.bytes / 1e6, ours_again);

  double stored_seconds = 0;
  if(with_store)
  {
    std::string const support = scratch + "/support/";
    ::mkdir(support.c_str(), 0700);
    vez::application_t::set_support_path(support);
    atomic_saving::handle_markers(support);
    database_t store;
    database::save_collector_t collector(store, support);
    store.init(support);
    first_sync_t const stored = first_sync(*server, &store, &collector);
    stored_seconds = stored.seconds;
    std::printf("ours (with store): first %.2f s (%d saves)\n", stored.seconds, stored.fetch_actions);
  }

  std::printf("\n| contender | first sync | resync, nothing changed |\n|---|---|---|\n");
  if(with_mbsync)
    std::printf("| mbsync (FSync yes) | %.2f s | %.3f s |\n", mbsync_first, mbsync_again);
  std::printf("| ours, IMAP layer | %.2f s | %.3f s |\n", layer.seconds, ours_again);
  if(with_store)
    std::printf("| ours, with store | %.2f s | (same) |\n", stored_seconds);
  if(with_mbsync)
  {
    std::printf("\nmbsync / ours: first sync %.2f (IMAP layer)", mbsync_first / layer.seconds);
    if(with_store)
      std::printf(", %.2f (with store)", mbsync_first / stored_seconds);
    std::printf("; resync %.1f\n", mbsync_again / ours_again);
  }
  std::string const cleanup = "rm -rf '" + scratch + "'";
  [[maybe_unused]] int const ignored = std::system(cleanup.c_str());
  return 0;
}
