// One very large or hostile message at a time through every path a message
// takes: the parse with every part decoded and the viewer's document (in a
// child process of this program each), then, through tools/ks-core on a
// support folder of its own, the import (the parse, the store's add, its
// words and its threading), the stored message shown, a reply to all and a
// forward saved as drafts, a search for a word of its text, and the list of
// its rows (mailbox, subject). Each step is timed from its start to its end
// and its peak resident set taken from the kernel; a step is stopped after
// its time-out and reported as such.
//
// The messages are generated here from a fixed seed: 2,000 attachments in
// one multipart, a 20 MB base64 attachment on one line, a 10 MB HTML body on
// one line, 100,000 header lines, a 2 MB Subject, References with 50,000
// message ids, 5,000 recipients in To, 20 MB of quoted-printable with a
// soft break every 3 bytes, and multiparts nested 1,000 deep. Then HTML
// bodies of shapes a sender may choose, 5-20 MB each: 75,000 addresses
// written with "&amp;" on one line, 100,000 levels of nesting, one element
// with 100,000 attributes, attribute values of 5 MB, 1,000,000 character
// references, 500,000 links, 200,000 remote images, a style attribute with a
// remote background on each of 200,000 elements, and 100,000 base and meta
// elements. The document step also times the rewriting of the document's
// remote references (every one blocked), as printing does. `--scale` makes
// every count that many times larger, to see whether a step grows faster
// than its message.
//
//   huge_message_bench [--ks-core PATH] [--only CASE,...] [--timeout SECONDS] [--scale FACTOR]
//
// Not part of the tests: no peer, the figures are against the message's
// size (a step should take seconds at most, and hold a few times the
// message).
#include <display/generator.h>
#include <display/image_blocking.h>

#include <VezMIME/body_part.h>
#include <VezMIME/html_text_ahead.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/user_defaults.h>
#include <test_support/no_scripts.h>
#include <test_support/temp_home.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string const head = "From: Carl <carl@example.org>\nTo: anna@example.com\nDate: Mon, 4 Jan 2027 10:00:00 +0000\n"
                         "MIME-Version: 1.0\n";

std::string base64(std::mt19937& random, std::size_t bytes, std::size_t line)
{
  static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve(bytes / 3 * 4 + bytes / 3 * 4 / std::max<std::size_t>(line, 1) + 4);
  for(std::size_t i = 0; i < bytes / 3 * 4; ++i)
  {
    text += alphabet[random() % 64];
    if(line && (i + 1) % line == 0)
      text += '\n';
  }
  return text;
}

// Every count of the generated messages is multiplied by this (--scale).
double scale = 1;

std::size_t scaled(std::size_t count)
{
  return static_cast<std::size_t>(static_cast<double>(count) * scale);
}

std::string html_message(char const* subject, std::string const& body)
{
  return head + "Subject: " + subject + "\nMessage-ID: <" + subject + "@example.org>\n"
    "Content-Type: text/html; charset=utf-8\n\n<html><head><title>findme</title></head><body>" + body + "</body></html>\n";
}

struct case_t {
  char const* name;
  std::function<std::string(std::mt19937&)> make;
};

std::vector<case_t> const& cases()
{
  static std::vector<case_t> const list = {
    { "attachments-2000",
      [](std::mt19937& random) {
        std::string text = head + "Subject: many attachments\nMessage-ID: <a2000@example.org>\n"
                                  "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nhello findme\n";
        for(int i = 0; i < 2000; ++i)
          text += "--b\nContent-Type: application/octet-stream; name=\"f" + std::to_string(i) + ".bin\"\n"
                  "Content-Disposition: attachment; filename=\"f" + std::to_string(i) + ".bin\"\n"
                  "Content-Transfer-Encoding: base64\n\n" + base64(random, 700, 76) + "\n";
        return text + "--b--\n";
      } },
    { "base64-20MB-one-line",
      [](std::mt19937& random) {
        return head + "Subject: big base64\nMessage-ID: <b64@example.org>\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
                      "--b\nContent-Type: text/plain\n\nhello findme\n--b\nContent-Type: application/octet-stream; name=\"big.bin\"\n"
                      "Content-Transfer-Encoding: base64\n\n" + base64(random, 15 << 20, 0) + "\n--b--\n";
      } },
    { "html-10MB-one-line",
      [](std::mt19937& random) {
        static char const* const words[] = { "alpha", "beta", "gamma", "delta", "findme", "<b>bold</b>",
          "<a href=\"https://x.example.com/p\">link</a>", "https://y.example.org/q" };
        std::string text = head + "Subject: big html\nMessage-ID: <html@example.org>\nContent-Type: text/html; charset=utf-8\n\n"
                                  "<html><body><p>";
        for(std::size_t start = text.size(); text.size() - start < (10u << 20);)
          text += std::string(words[random() % 8]) + " ";
        return text + "</p></body></html>\n";
      } },
    { "header-lines-100000",
      [](std::mt19937&) {
        std::string text = head + "Subject: many headers\nMessage-ID: <hdr@example.org>\n";
        for(int i = 0; i < 100000; ++i)
          text += "X-Line-" + std::to_string(i % 50) + ": value " + std::to_string(i) + "\n";
        return text + "Content-Type: text/plain\n\nhello findme\n";
      } },
    { "subject-2MB",
      [](std::mt19937& random) {
        static char const* const words[] = { "alpha", "beta", "gamma", "findme" };
        std::string subject;
        while(subject.size() < (2u << 20))
          subject += std::string(subject.empty() ? "" : " ") + words[random() % 4];
        return head + "Subject: " + subject + "\nMessage-ID: <subj@example.org>\nContent-Type: text/plain\n\nhello findme\n";
      } },
    { "references-50000",
      [](std::mt19937&) {
        std::string text = head + "Subject: refs\nMessage-ID: <refs@example.org>\nReferences:";
        for(int i = 0; i < 50000; ++i)
          text += (i ? "\n <r" : " <r") + std::to_string(i) + "@example.org>";
        return text + "\nIn-Reply-To: <r49999@example.org>\nContent-Type: text/plain\n\nhello findme\n";
      } },
    { "recipients-5000",
      [](std::mt19937&) {
        std::string text = "From: Carl <carl@example.org>\nDate: Mon, 4 Jan 2027 10:00:00 +0000\nMIME-Version: 1.0\nTo:";
        for(int i = 0; i < 5000; ++i)
          text += std::string(i ? ",\n" : "") + " Person " + std::to_string(i) + " <p" + std::to_string(i) + "@example.net>";
        return text + "\nSubject: many recipients\nMessage-ID: <to@example.org>\nContent-Type: text/plain\n\nhello findme\n";
      } },
    { "quoted-printable-20MB-soft-breaks",
      [](std::mt19937&) {
        std::string text = head + "Subject: qp\nMessage-ID: <qp@example.org>\nContent-Type: text/plain; charset=utf-8\n"
                                  "Content-Transfer-Encoding: quoted-printable\n\nfindme ";
        for(std::size_t i = 0; i < (20u << 20) / 6; ++i)
          text += std::string("ab") + "cdefgh"[i % 6] + "=\n";
        return text + "\n";
      } },
    { "multipart-nesting-1000",
      [](std::mt19937&) {
        std::string text = head + "Subject: nested\nMessage-ID: <nest@example.org>\n";
        for(int i = 0; i < 1000; ++i)
          text += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" + std::to_string(i) + "\n";
        text += "Content-Type: text/plain\n\nbottom findme\n";
        for(int i = 999; i >= 0; --i)
          text += "--b" + std::to_string(i) + "--\n";
        return text;
      } },
    { "html-addresses-with-references-75000",
      [](std::mt19937&) {
        std::string body = "<p>";
        for(std::size_t i = 0; i < scaled(75000); ++i)
          body += "see http://a.example/?n=" + std::to_string(i) + "&amp;m=1 " + std::string(80, 'w') + " mailto:a&amp;b" +
            std::to_string(i) + "@example.com, ";
        return html_message("references-in-addresses", body + "findme</p>");
      } },
    { "html-nesting-100000",
      [](std::mt19937&) {
        std::string body;
        for(std::size_t i = 0; i < scaled(100000); ++i)
          body += "<div>level " + std::to_string(i) + " " + std::string(30, 'w') + " ";
        body += "findme";
        for(std::size_t i = 0; i < scaled(100000); ++i)
          body += "</div>";
        return html_message("nesting", body);
      } },
    { "html-attributes-100000",
      [](std::mt19937&) {
        std::string body = "<p";
        for(std::size_t i = 0; i < scaled(100000); ++i)
          body += " data-a" + std::to_string(i) + "=\"" + std::string(40, 'v') + "\"";
        return html_message("attributes", body + ">findme https://a.example/</p>");
      } },
    { "html-attribute-values-5MB",
      [](std::mt19937&) {
        std::string const value(scaled(5u << 20), 'v');
        return html_message("attribute-value", "<p title=\"" + value + "\">findme https://a.example/</p><img src=\"https://i.example/" +
          value + "\">");
      } },
    { "html-references-1000000",
      [](std::mt19937&) {
        static char const* const references[] = { "&amp;", "&#233;", "&#x263A;", "&nbsp;", "&lt;", "&eacute;", "&#38;", "&bogus;" };
        std::string body = "<p>";
        for(std::size_t i = 0; i < scaled(1000000); ++i)
          body += std::string(references[i % 8]) + (i % 10 == 0 ? " " : "");
        return html_message("references", body + " findme https://a.example/</p>");
      } },
    { "html-links-500000",
      [](std::mt19937&) {
        std::string body = "<p>";
        for(std::size_t i = 0; i < scaled(500000); ++i)
          body += "<a href=\"https://t.example/c?id=" + std::to_string(i) + "\">link</a> ";
        return html_message("links", body + "findme</p>");
      } },
    { "html-remote-images-200000",
      [](std::mt19937&) {
        std::string body = "<p>";
        for(std::size_t i = 0; i < scaled(200000); ++i)
          body += "<img src=\"https://img.example/" + std::to_string(i) + ".png\" alt=\"i\"> ";
        return html_message("images", body + "findme</p>");
      } },
    { "html-style-attributes-200000",
      [](std::mt19937&) {
        std::string body = "<p>";
        for(std::size_t i = 0; i < scaled(200000); ++i)
          body += "<span style=\"color: red; background: url(https://bg.example/" + std::to_string(i) + ".png)\">w</span>";
        return html_message("styles", body + " findme</p>");
      } },
    { "html-base-and-meta-100000",
      [](std::mt19937&) {
        std::string body;
        for(std::size_t i = 0; i < scaled(100000); ++i)
          body += "<base href=\"https://b.example/" + std::to_string(i) + "/\"><meta http-equiv=\"refresh\" content=\"0;url=https://m.example/" +
            std::to_string(i) + "\"><img src=\"x.png\">";
        return html_message("base-and-meta", body + "<p>findme</p>");
      } },
  };
  return list;
}

struct outcome_t {
  double seconds = 0;
  long peak_kb = 0;
  bool timed_out = false;
  int status = 0;
};

// Runs `arguments` under /usr/bin/time, which reports the peak resident set
// of that process alone (a child of this program would start from this
// program's own pages), its output into `log` (standard error too); stopped
// after `timeout` seconds.
outcome_t run_step(std::vector<std::string> arguments, std::string const& log, double timeout)
{
  std::string const peak_file = log + ".peak";
  arguments.insert(arguments.begin(), { "/usr/bin/time", "-f", "%M", "-o", peak_file });
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for(std::string const& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  auto const start = std::chrono::steady_clock::now();
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  int const spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  outcome_t result;
  if(spawned != 0)
  {
    std::fprintf(stderr, "Error: cannot start %s: %s\n", argv[0], std::strerror(spawned));
    result.status = -1;
    return result;
  }
  int status = 0;
  for(int turns = 0;; ++turns)
  {
    if(::waitpid(pid, &status, WNOHANG) == pid)
      break;
    if(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > timeout)
    {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.timed_out = true;
      break;
    }
    ::usleep(turns < 100 ? 1000 : 10000);
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.status = status;
  std::string const peak = path::content(peak_file);
  // A process that failed has a first line that says so.
  std::size_t const line = peak.rfind('\n', peak.size() > 1 ? peak.size() - 2 : 0);
  result.peak_kb = std::atol(peak.c_str() + (line == std::string::npos ? 0 : line + 1));
  ::unlink(peak_file.c_str());
  return result;
}

std::size_t file_size(std::string const& file)
{
  struct stat status = {};
  return ::stat(file.c_str(), &status) == 0 ? std::size_t(status.st_size) : 0;
}

void decode_everything(body_part_t& part)
{
  part.decode_body();
  for(body_part_t& sub : part.subparts)
    decode_everything(sub);
}

std::string const account = "imap://anna%40example.com@127.0.0.1";

// A support folder whose one account never answers (port 1 of the loopback),
// with an INBOX to import into and a Drafts mailbox for the replies.
bool make_support(std::string const& support)
{
  std::string const state = support + "Messages/IMAP/anna%2540example.com@127.0.0.1/";
  return path::make_dir(state) &&
    path::set_content(support + "Sources.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>sources</key><array><dict>"
      "<key>serverURL</key><string>" + account + "</string><key>portSelection</key><string>manual</string>"
      "<key>port</key><string>1</string></dict></array></dict></plist>\n") &&
    path::set_content(support + "Identities.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>identities</key><array><dict>"
      "<key>serverURL</key><string>" + account + "</string><key>emailAddresses</key><string>anna@example.com</string>"
      "</dict></array></dict></plist>\n") &&
    path::set_content(state + "State.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>mailboxes</key><dict>"
      "<key>INBOX</key><dict/><key>Drafts</key><dict/></dict></dict></plist>\n");
}

// The steps this program runs in a process of its own: "parse FILE",
// "text FILE" (the HTML parts read as the paragraph index reads them, on a
// fetch's thread) and "document FILE".
int run_own_step(std::string const& step, std::string const& file)
{
  std::string const text = path::content(file);
  byte_vector_t bytes(text.begin(), text.end());
  if(step == "parse")
  {
    auto const root = copy_body_part(bytes);
    decode_everything(*root);
    return 0;
  }
  if(step == "text")
  {
    auto const root = copy_body_part(bytes);
    auto const started = std::chrono::steady_clock::now();
    read_html_texts_ahead(*root);
    std::size_t read = 0;
    for(auto const& [position, text] : root->html_texts_ahead)
      read += text.size();
    std::printf("text: %zu bytes in %.2f s\n", read,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return 0;
  }
  vez::defaults::register_defaults({ { "KsShowQuotedTextLimit", int32_t(2) } });
  auto const root = create_body_part(bytes, true);
  int32_t id = 1;
  foreach_body_part(*root, [&id](body_part_t& part, bool&) { part.unique_id = id++; });
  ks::test::no_scripts_t scripts;
  html::generator_t generator;
  generator.details_mask = ~0xd00u;
  generator.event_callback = &scripts;
  std::size_t made = 0;
  auto const started = std::chrono::steady_clock::now();
  auto const parts = generator.run(*root);
  for(auto const& part : parts)
    made += part->html.size();
  auto const generated = std::chrono::steady_clock::now();
  image_blocking::setup_blocking_reasons();
  image_blocking::resource_map_t resources;
  std::size_t rewritten = 0;
  for(auto const& part : parts)
    rewritten += image_blocking::rewrite_urls(part->html, { image_blocking::remote_scheme, "bench" }, true, {}, resources, false,
      [](std::string const&) { return std::string(); }).size();
  auto const finished = std::chrono::steady_clock::now();
  std::printf("document: %zu bytes in %.2f s; references rewritten: %zu bytes, %zu resources, in %.2f s\n", made,
    std::chrono::duration<double>(generated - started).count(), rewritten, resources.size(),
    std::chrono::duration<double>(finished - generated).count());
  return 0;
}

void report(char const* name, char const* step, std::size_t size, outcome_t const& outcome, std::string const& note = "")
{
  bool const failed = !outcome.timed_out && !(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0);
  std::printf("| %s | %s | %s%.2f | %.0f | %.1fx |%s%s\n", name, step, outcome.timed_out ? "> " : "", outcome.seconds,
    outcome.peak_kb / 1024.0, outcome.peak_kb * 1024.0 / double(size), failed ? " failed" : "", note.c_str());
  std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
  if(argc == 4 && std::strcmp(argv[1], "--step") == 0)
    return run_own_step(argv[2], argv[3]);
  std::string ks_core = "build/release/tools/ks-core";
  std::string only;
  double timeout = 120;
  for(int i = 1; i < argc; ++i)
  {
    if(std::strcmp(argv[i], "--ks-core") == 0 && i + 1 < argc)
      ks_core = argv[++i];
    else if(std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
      only = "," + std::string(argv[++i]) + ",";
    else if(std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
      timeout = std::atof(argv[++i]);
    else if(std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc && std::atof(argv[i + 1]) > 0)
      scale = std::atof(argv[++i]);
    else
    {
      std::fprintf(stderr,
        "Usage: huge_message_bench [--ks-core PATH] [--only CASE,...] [--timeout SECONDS] [--scale FACTOR]\n");
      return 2;
    }
  }
  if(::access(ks_core.c_str(), X_OK) != 0)
  {
    std::fprintf(stderr, "Error: no ks-core at %s (--ks-core PATH)\n", ks_core.c_str());
    return 2;
  }
  char self[4096] = {};
  if(::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
  {
    std::fprintf(stderr, "Error: cannot find this program's own file\n");
    return 2;
  }
  std::string const folder = ks::test::make_temp_dir("huge-message-bench") + "/";
  std::printf("| message | step | seconds | peak MiB | peak / message |\n|---|---|---|---|---|\n");
  for(case_t const& c : cases())
  {
    if(!only.empty() && only.find("," + std::string(c.name) + ",") == std::string::npos)
      continue;
    std::mt19937 random(57);
    std::string const text = c.make(random);
    std::string const file = folder + c.name + ".eml";
    std::string const support = folder + c.name + "/";
    if(!path::set_content(file, text) || !make_support(support))
    {
      std::fprintf(stderr, "Error: cannot write the message %s or its support folder\n", c.name);
      return 1;
    }
    for(auto const& [step, word] : { std::pair{ "parse and decode", "parse" }, std::pair{ "index's text", "text" },
           std::pair{ "viewer's document", "document" } })
    {
      std::string const log = folder + c.name + "-" + word + ".log";
      outcome_t const outcome = run_step({ std::string(self), "--step", word, file }, log, timeout);
      std::string said = path::content(log).substr(0, 800);
      while(!said.empty() && said.back() == '\n')
        said.pop_back();
      report(c.name, step, text.size(), outcome, said.empty() ? "" : "  " + said);
      ::unlink(log.c_str());
    }
    std::vector<std::pair<char const*, std::vector<std::string>>> const steps = {
      { "import", { "import", account + "/INBOX", file } },
      { "show", { "show", "1" } },
      { "reply to all", { "reply", "1", "--all", "--wait", std::to_string(int(timeout)) } },
      { "forward", { "forward", "1", "--wait", std::to_string(int(timeout)) } },
      { "search", { "find", "#unquoted ~[a] findme or #quoted ~[a] findme" } },
      { "list", { "list" } },
    };
    for(auto const& [step, words] : steps)
    {
      std::vector<std::string> arguments = { ks_core, "--support", support };
      arguments.insert(arguments.end(), words.begin(), words.end());
      std::string const log = folder + c.name + "-" + words[0] + ".log";
      outcome_t const outcome = run_step(arguments, log, timeout);
      report(c.name, step, text.size(), outcome, "  output " + std::to_string(file_size(log)) + " bytes");
    }
    ks::test::remove_tree(support);
    ::unlink(file.c_str());
    for(char const* word : { "import", "show", "reply", "forward", "find", "list" })
      ::unlink((folder + c.name + "-" + word + ".log").c_str());
  }
  ks::test::remove_tree(folder);
  return 0;
}
