// Import of message files and rebuild of the store, beside doveadm import:
//  1. an mbox of N messages (100,000 by default, about 5 KB each; every
//     tenth with CR LF line ends, every seventh with quoted ">From " and
//     ">>From " lines) is imported into the INBOX of a fresh store through
//     the controller, as the import window starts it: timed until every
//     message is added and saved; messages per second, the peak memory of the
//     import (resident set, reset before it starts) and the longest piece of
//     hand-over on the main thread;
//  2. doveadm import of the same mbox into a Maildir user of Dovecot
//     (test_support), timed the same way (its peak memory from the kernel's
//     accounting of the child);
//  3. a tree of F ".eml" files (20,000) in 20 folders is imported the same way;
//  4. a store of R messages (50,000, with UIDs) is rebuilt: timed from the
//     start that hands the old store over until the rebuild has finished and
//     saved; the inode of every message file is compared with the old file's,
//     and the bytes the process wrote (/proc/self/io) are set beside the
//     bytes of the messages.
//
//   import_bench [--messages N] [--files F] [--rebuild R] [--skip-peer]
//
// The mail is generated deterministically; the scratch folder is removed.
#include <controller/controller.h>
#include <controller/import.h>

#include <accounts/imap_account_manager.h>
#include <query/persistent_set_query.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/text.h>
#include <platform/main_loop.h>
#include <test_support/certificates.h>
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

char const* const account_url = "imap://bench%40bench.example@127.0.0.1:1";
char const* const inbox = "imap://bench%40bench.example@127.0.0.1:1/INBOX";

double seconds_since(clock_type::time_point start)
{
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// One message of about 5 KB.
std::string bench_message(uint64_t index)
{
  std::string text = text::format("From: Sender %llu <s%llu@bench.example>\nTo: bench@bench.example\n"
                                  "Subject: Message %llu\nMessage-ID: <import%llu@bench.example>\n"
                                  "Date: Tue, 15 Dec 2026 10:00:00 +0000\nContent-Type: text/plain; charset=utf-8\n\n",
    static_cast<unsigned long long>(index % 300), static_cast<unsigned long long>(index % 300), static_cast<unsigned long long>(index),
    static_cast<unsigned long long>(index));
  for(int line = 0; text.size() < 5000; ++line)
  {
    if(index % 7 == 2 && line == 20)
      text += ">From the archive of an earlier list, quoted by its writer\n>>From deeper down\n";
    text += text::format("Line %d of message %llu: the quick brown fox jumps over the lazy dog again.\n", line,
      static_cast<unsigned long long>(index));
  }
  if(index % 10 == 3)
  {
    std::string crlf;
    crlf.reserve(text.size() + 100);
    for(char const c : text)
    {
      if(c == '\n')
        crlf += '\r';
      crlf += c;
    }
    return crlf;
  }
  return text;
}

void write_mbox(std::string const& file, uint64_t count)
{
  std::ofstream out(file, std::ios::binary);
  for(uint64_t i = 0; i < count; ++i)
    out << "From s" << i % 300 << "@bench.example Tue Dec 15 10:00:00 2026\n" << bench_message(i) << "\n";
}

void write_tree(std::string const& folder, uint64_t count)
{
  for(uint64_t i = 0; i < count; ++i)
  {
    std::string const file = text::format("%s/%llu/%llu.eml", folder.c_str(), static_cast<unsigned long long>(2000 + i % 20),
      static_cast<unsigned long long>(i));
    if(i < 20)
      path::make_dir(path::parent(file));
    std::ofstream(file, std::ios::binary) << bench_message(i);
  }
}

// The resident-set peak since the last reset, in MiB.
double peak_mib()
{
  std::ifstream status("/proc/self/status");
  for(std::string line; std::getline(status, line);)
  {
    if(line.rfind("VmHWM:", 0) == 0)
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

void reset_peak()
{
  std::ofstream("/proc/self/clear_refs") << "5";
}

uint64_t written_bytes()
{
  std::ifstream io("/proc/self/io");
  for(std::string line; std::getline(io, line);)
  {
    if(line.rfind("write_bytes:", 0) == 0)
      return std::strtoull(line.c_str() + 12, nullptr, 10);
  }
  return 0;
}

std::shared_ptr<ks::controller_t> start(std::string const& support)
{
  auto controller = std::make_shared<ks::controller_t>();
  controller->init(support);
  controller->init_managers_1();
  controller->get_all_sources();
  controller->init_managers();
  controller->init_scripts_manager();
  return controller;
}

void write_account(std::string const& support)
{
  path::make_dir(support);
  plist::dictionary_t const account{ { "serverURL", account_url } };
  plist::save(support + "/Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } }, plist::plist_format_xml);
}

struct import_result_t {
  size_t messages = 0;
  double seconds = 0;
  double peak = 0;
  double longest_handover_ms = 0;
};

import_result_t import_into_fresh_store(std::string const& support, std::vector<std::string> const& paths)
{
  write_account(support);
  std::shared_ptr<ks::controller_t> controller = start(support);
  reset_peak();
  auto const started = clock_type::now();
  std::shared_ptr<import::import_t> const job = controller->import_messages(paths, inbox);
  vez::dispatch::main_loop::pump_until([&] { return job->is_finished(); }, std::chrono::hours(2));
  controller->save_now();
  import_result_t result;
  result.seconds = seconds_since(started);
  result.peak = peak_mib();
  result.messages = controller->database->msgs->current_set().size();
  result.longest_handover_ms = static_cast<double>(job->longest_handover_us.load()) / 1000.0;
  for(std::string const& line : job->take_log_lines())
    std::printf("  log: %s%s", line.c_str(), line.ends_with("\n") ? "" : "\n");
  controller->cleanup();
  return result;
}

void print(char const* what, import_result_t const& result)
{
  std::printf("%s: %zu messages in %.1f s = %.0f messages/s; peak memory %.0f MiB; longest main-thread hand-over %.1f ms\n", what,
    result.messages, result.seconds, static_cast<double>(result.messages) / result.seconds, result.peak, result.longest_handover_ms);
  std::fflush(stdout);
}

// The ".eml" files below a folder with their inodes.
void message_files(std::string const& folder, std::map<std::string, ino_t>& files)
{
  for(dirent const* entry : path::entries(folder))
  {
    std::string const full = path::join(folder, entry->d_name);
    if(entry->d_type == DT_DIR)
    {
      message_files(full, files);
    }
    else if(path::extension(full) == ".eml")
    {
      struct stat status{};
      ::stat(full.c_str(), &status);
      files[full] = status.st_ino;
    }
  }
}

int rebuild(std::string const& scratch, uint64_t count)
{
  std::string const support = scratch + "/rebuild";
  write_mbox(scratch + "/rebuild.mbox", count);
  import_result_t const made = import_into_fresh_store(support, { scratch + "/rebuild.mbox" });
  ::unlink((scratch + "/rebuild.mbox").c_str());
  {
    // The UIDs the server gave, and the account's state naming INBOX.
    std::shared_ptr<ks::controller_t> controller = start(support);
    database_t& store = *controller->database;
    {
      database::coalesce_t const scope(store, "bench uids");
      uint32_t uid = 0;
      for(int32_t const id : store.msgs->current_set())
        store.set_header(id, "#uid", std::to_string(++uid));
    }
    controller->save_now();
    controller->cleanup();
  }
  plist::save(support + "/Messages/IMAP/bench%2540bench.example@127.0.0.1:1/State.plist",
    plist::dictionary_t{ { "mailboxes", plist::dictionary_t{ { "INBOX", plist::dictionary_t() } } } }, plist::plist_format_xml);
  std::map<std::string, ino_t> old_files;
  message_files(support + "/Messages.noindex/IMAP", old_files);
  uint64_t message_bytes = 0;
  std::map<ino_t, bool> old_inodes;
  for(auto const& [file, inode] : old_files)
  {
    old_inodes[inode] = true;
    struct stat status{};
    ::stat(file.c_str(), &status);
    message_bytes += static_cast<uint64_t>(status.st_size);
  }
  path::set_content(support + "/.rebuild.tmp", std::string("FilesForRebuilding"));

  reset_peak();
  uint64_t const written_before = written_bytes();
  auto const started = clock_type::now();
  std::shared_ptr<ks::controller_t> controller = start(support);
  vez::dispatch::main_loop::pump_until([&] { return !controller->is_rebuilding(); }, std::chrono::hours(2));
  controller->save_now();
  double const seconds = seconds_since(started);
  double const peak = peak_mib();
  size_t const rebuilt = controller->database->msgs->current_set().size();
  controller->cleanup();
  ::sync();
  uint64_t const written = written_bytes() - written_before;

  std::map<std::string, ino_t> new_files;
  message_files(support + "/Messages.noindex/IMAP", new_files);
  size_t same = 0;
  for(auto const& [file, inode] : new_files)
    same += old_inodes.count(inode);
  std::printf("rebuild: %zu of %zu messages in %.1f s = %.0f messages/s; peak memory %.0f MiB; %zu of %zu files keep their inode; "
              "the process wrote %.1f MiB (messages: %.1f MiB); backup left: %s\n",
    rebuilt, made.messages, seconds, static_cast<double>(rebuilt) / seconds, peak, same, new_files.size(),
    static_cast<double>(written) / 1048576.0, static_cast<double>(message_bytes) / 1048576.0,
    path::exists(support + "/FilesForRebuilding") ? "yes" : "no");
  std::fflush(stdout);
  return rebuilt == made.messages && same == new_files.size() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
  uint64_t messages = 100000;
  uint64_t files = 20000;
  uint64_t rebuilt = 50000;
  bool peer = true;
  for(int i = 1; i < argc; ++i)
  {
    auto const number = [&] { return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0; };
    if(std::strcmp(argv[i], "--messages") == 0)
      messages = number();
    else if(std::strcmp(argv[i], "--files") == 0)
      files = number();
    else if(std::strcmp(argv[i], "--rebuild") == 0)
      rebuilt = number();
    else if(std::strcmp(argv[i], "--skip-peer") == 0)
      peer = false;
    else
    {
      std::fputs("usage: import_bench [--messages N] [--files F] [--rebuild R] [--skip-peer]\n", stderr);
      return 2;
    }
  }
  ks::test::temp_home_t const home; // removed with everything below it
  vez::application_t const application(argc, const_cast<char const**>(argv));
  field_parsers_singleton.init();
  std::string const scratch = home.path() + "/scratch";
  path::make_dir(scratch);
  int status = 0;

  if(messages > 0)
  {
    std::string const mbox_folder = scratch + "/mbox";
    path::make_dir(mbox_folder);
    std::string const mbox = mbox_folder + "/INBOX.mbox";
    write_mbox(mbox, messages);
    struct stat status_of_mbox{};
    ::stat(mbox.c_str(), &status_of_mbox);
    std::printf("mbox: %llu messages, %.1f MiB\n", static_cast<unsigned long long>(messages),
      static_cast<double>(status_of_mbox.st_size) / 1048576.0);
    import_result_t const ours = import_into_fresh_store(scratch + "/ours-mbox", { mbox });
    print("import of the mbox", ours);
    status |= ours.messages == messages ? 0 : 1;

    if(peer)
    {
      ks::test::dovecot_t* const server = ks::test::dovecot_t::shared();
      if(!server)
      {
        std::printf("doveadm import: no Dovecot (%s)\n", ks::test::dovecot_t::start_failure().c_str());
      }
      else
      {
        server->add_user("bench", "bench-password");
        // Dovecot's mail user reads the mbox.
        ::chmod(home.path().c_str(), 0755);
        ::chmod(scratch.c_str(), 0755);
        ::chmod(mbox_folder.c_str(), 0777); // its index of the mbox
        ::chmod(mbox.c_str(), 0666);
        auto const started = clock_type::now();
        auto const imported = server->doveadm({ "import", "-u", "bench", "mbox:" + mbox_folder + ":INBOX=" + mbox, "", "all" });
        double const seconds = seconds_since(started);
        rusage children{};
        ::getrusage(RUSAGE_CHILDREN, &children);
        auto const listed = server->doveadm({ "search", "-u", "bench", "mailbox", "INBOX", "all" });
        size_t lines = 0;
        for(char const c : listed.value_or(std::string()))
          lines += c == '\n' ? 1 : 0;
        if(!imported || lines == 0)
        {
          std::string const debug = scratch + "/doveadm-debug.txt";
          ks::test::run_program({ "/bin/sh", "-c", "/usr/bin/doveadm -D -c " + server->configuration_path() + " import -u bench mbox:" + mbox_folder + ":INBOX=" + mbox + " '' all 2>&1" }, debug);
          std::printf("%s\n", path::content(debug).c_str());
        }
        std::printf("doveadm import: %zu messages in %.1f s = %.0f messages/s; peak memory %.0f MiB%s\n", lines, seconds,
          static_cast<double>(lines) / seconds, static_cast<double>(children.ru_maxrss) / 1024.0, imported ? "" : " (failed)");
        std::printf("ratio (ours / doveadm): %.2fx\n", ours.seconds / seconds);
        std::fflush(stdout);
      }
    }
    ::unlink(mbox.c_str());
  }

  if(files > 0)
  {
    write_tree(scratch + "/Archive", files);
    import_result_t const tree = import_into_fresh_store(scratch + "/ours-tree", { scratch + "/Archive" });
    print("import of the eml tree", tree);
    status |= tree.messages == files ? 0 : 1;
  }

  if(rebuilt > 0)
    status |= rebuild(scratch, rebuilt);
  return status;
}
