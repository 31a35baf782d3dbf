// The HTML alternatives of composed messages: 1 MB of plain text through
// `canonical_to_html`, and 200 KB of Markdown (1,000 quoted lines, 50 code
// blocks, lists, tables, links) through `commonmark_to_html`, side by side
// with the bare cmark-gfm library on the same text and the same options, and
// with the `cmark-gfm` command (Debian's package) run on it as a whole
// process. The texts are generated from a fixed seed.
//
// Both texts also go through the whole generator, `html::generate`, as a
// message's alternative to send (Markdown with code and math styling and CSS
// inlining on): without an event callback (every styling falls back) and with
// one that answers every command at once, as a warm cache does.
//
// With `--write-markdown FILE` the program writes the Markdown text and exits,
// so the command can also be timed from outside.
#include <composition/html_generate.h>
#include <composition/markdown_to_html.h>
#include <composition/plain_text_to_html.h>

#include <VezMIME/event_callback.h>
#include <VezMIME/text_body.h>
#include <VezMIME/uuid_provider.h>
#include <foundation/user_defaults.h>

#include <benchmark/benchmark.h>
#include <cmark-gfm.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

class generator_t {
public:
  explicit generator_t(uint32_t seed) : _random(seed) { }

  unsigned pick(unsigned bound) { return std::uniform_int_distribution<unsigned>(0, bound - 1)(_random); }

  std::string word()
  {
    static char const* const words[] = { "the", "meeting", "project", "report", "quarter", "review", "please",
      "find", "attached", "thanks", "regards", "schedule", "budget", "Grüße", "déjà", "tomorrow", "&", "<x>", "a*b" };
    return words[pick(sizeof(words) / sizeof(words[0]))];
  }

  std::string line(unsigned words)
  {
    std::string result;
    for(unsigned i = 0; i < words; ++i)
    {
      if(i)
        result += ' ';
      result += pick(40) == 0 ? "https://example.com/p?id=" + std::to_string(pick(1000)) + "&x=1" : word();
    }
    return result;
  }

  // Mail as people write it: paragraphs, quoted replies two levels deep,
  // signatures and links.
  std::string plain_text(size_t size)
  {
    std::string text;
    while(text.size() < size)
    {
      unsigned const kind = pick(10);
      std::string const prefix = kind < 3 ? "> " : kind < 4 ? ">> " : "";
      for(unsigned lines = 1 + pick(5); lines; --lines)
        text += prefix + line(4 + pick(10)) + "\n";
      text += pick(4) ? "\n" : "\n\n";
    }
    return text;
  }

  // About `size` bytes: Markdown paragraphs, lists, tables and headings, with
  // `quoted_lines` quoted lines and `code_blocks` fenced code blocks spread
  // evenly through it.
  std::string markdown(size_t size, unsigned quoted_lines, unsigned code_blocks)
  {
    std::string text;
    unsigned quoted = 0, code = 0;
    while(text.size() < size || quoted < quoted_lines || code < code_blocks)
    {
      double const done = double(text.size()) / size;
      if(quoted < quoted_lines && quoted < done * quoted_lines + 1)
      {
        for(unsigned lines = 1 + pick(4); lines && quoted < quoted_lines; --lines, ++quoted)
          text += (pick(3) ? "> " : ">> ") + line(5 + pick(8)) + "\n";
      }
      else if(code < code_blocks && code < done * code_blocks + 1)
      {
        text += "```c\n";
        for(unsigned lines = 3 + pick(8); lines; --lines)
          text += "  int x" + std::to_string(pick(100)) + " = a < b && c > d; // " + word() + "\n";
        text += "```\n";
        ++code;
      }
      else
      {
        unsigned const kind = pick(8);
        if(kind == 0)
        {
          for(unsigned items = 2 + pick(4); items; --items)
            text += (pick(3) ? "- " : "- [ ] ") + line(3 + pick(6)) + "\n";
        }
        else if(kind == 1)
        {
          text += "| a | b | c |\n|:--|:-:|--:|\n";
          for(unsigned rows = 2 + pick(4); rows; --rows)
            text += "| " + word() + " | **" + word() + "** | `" + word() + "` |\n";
        }
        else if(kind == 2)
        {
          text += "## " + line(3) + "\n";
        }
        else
        {
          for(unsigned lines = 1 + pick(4); lines; --lines)
            text += line(6 + pick(10)) + (pick(5) ? "" : " *" + word() + "* [link](https://example.org/" + word() + ")") + "\n";
        }
      }
      text += "\n";
    }
    return text;
  }

private:
  std::mt19937 _random;
};

std::string const& plain_text()
{
  static std::string const text = generator_t(1).plain_text(1 << 20);
  return text;
}

std::string const& markdown()
{
  static std::string const text = generator_t(2).markdown(200 * 1024, 1000, 50);
  return text;
}

void BM_canonical_to_html(benchmark::State& state)
{
  std::string const& text = plain_text();
  std::string html;
  for(auto _ : state)
  {
    canonical_to_html(text.data(), text.data() + text.size(), html, state.range(0), state.range(1), false);
    benchmark::DoNotOptimize(html.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}
BENCHMARK(BM_canonical_to_html)->ArgNames({ "sourcepos", "per_line" })->Args({ 0, 0 })->Args({ 1, 1 })->Unit(benchmark::kMillisecond);

void BM_commonmark_to_html(benchmark::State& state)
{
  std::string const& text = markdown();
  std::string html;
  for(auto _ : state)
  {
    benchmark::DoNotOptimize(commonmark_to_html(text.data(), text.data() + text.size(), html, false));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}
BENCHMARK(BM_commonmark_to_html)->Unit(benchmark::kMillisecond);

// The library alone: the same options and extensions, parse and render.
void BM_bare_cmark_gfm(benchmark::State& state)
{
  std::string const& text = markdown();
  cmark_gfm_core_extensions_ensure_registered();
  int const options = CMARK_OPT_HARDBREAKS | CMARK_OPT_FOOTNOTES | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE
    | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES | CMARK_OPT_UNSAFE;
  for(auto _ : state)
  {
    cmark_parser* const parser = cmark_parser_new(options);
    for(char const* name : { "table", "tasklist", "strikethrough", "autolink" })
      cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    cmark_parser_feed(parser, text.data(), text.size());
    cmark_node* const document = cmark_parser_finish(parser);
    char* const html = cmark_render_html(document, options, cmark_parser_get_syntax_extensions(parser));
    benchmark::DoNotOptimize(html);
    free(html);
    cmark_node_free(document);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}
BENCHMARK(BM_bare_cmark_gfm)->Unit(benchmark::kMillisecond);

// The command as a whole process (start-up included), output thrown away. Its
// option set lacks footnotes, which the command cannot switch on.
void BM_cmark_gfm_command(benchmark::State& state)
{
  char path[] = "/tmp/ks-bench-markdown-XXXXXX";
  int const fd = mkstemp(path);
  if(fd < 0 || write(fd, markdown().data(), markdown().size()) != ssize_t(markdown().size()))
  {
    state.SkipWithError("cannot write the Markdown file");
    return;
  }
  close(fd);
  char const* const argv[] = { "cmark-gfm", "--hardbreaks", "--unsafe", "--strikethrough-double-tilde",
    "--table-prefer-style-attributes", "-e", "table", "-e", "tasklist", "-e", "strikethrough", "-e", "autolink",
    path, nullptr };
  for(auto _ : state)
  {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = 0;
    if(posix_spawnp(&pid, "cmark-gfm", &actions, nullptr, const_cast<char**>(argv), environ) != 0
       || waitpid(pid, &status, 0) != pid || status != 0)
    {
      state.SkipWithError("cmark-gfm did not run");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  unlink(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * markdown().size());
}
BENCHMARK(BM_cmark_gfm_command)->Unit(benchmark::kMillisecond)->UseRealTime();

// A scripts manager whose every answer is cached: styled at once.
class answering_callback_t : public event_callback_t {
public:
  int handle_event(scripts::options_t, int, std::string const& event, std::string const& input, std::string& output,
    input::type, output::type, details_t&, environment_t const&, completion_t const&) const override
  {
    output = event == "inline_css" ? input : "<span class=\"s\">" + input + "</span>";
    return kReady;
  }
  int handle_event(scripts::options_t options, int part_id, std::string const& event, std::string const& input,
    std::string& output, input::type input_type, output::type output_type, details_t& details,
    completion_t const& completion) const override
  {
    return handle_event(options, part_id, event, input, output, input_type, output_type, details, { }, completion);
  }
  std::size_t number_of_asynchronous_scripts(int) const override { return 0; }
};

void BM_generate(benchmark::State& state)
{
  bool const is_markdown = state.range(0) != 0;
  answering_callback_t const answering;
  event_callback_t const* const callback = state.range(1) ? &answering : nullptr;
  vez::defaults::register_defaults({ { "KsAlwaysGenerateHTML", true }, { "KsHTMLStylingMethod", "inline" },
    { "KsBundleCommandForCodeStyling", "C" }, { "KsBundleCommandForMathStyling", "M" } });

  auto body = std::make_shared<text_body_t>();
  body->text = is_markdown ? markdown() : plain_text();
  body->markup = is_markdown ? "markdown" : "none";
  body->markup_alternative = "html";
  html::generate_options_t const options = html::kPersistent | (is_markdown ? html::kMarkup : 0);
  auto const uuids = std::make_shared<uuid_provider_t>();
  std::string const stylesheet = "p { margin: 0; }\nblockquote { color: gray; }\ntable td { padding: 2px; }\n";

  bool complete = false;
  std::size_t size = 0;
  for(auto _ : state)
  {
    html::generate(callback, "canonical_to_html_alternative", uuids, nullptr, stylesheet, body, options,
      [&](bool done, html::result_t const& result) {
        complete = done;
        size = result.html.size();
      });
  }
  vez::defaults::reset();
  if(!complete || size == 0)
    state.SkipWithError("no complete HTML");
  state.SetBytesProcessed(int64_t(state.iterations()) * body->text.size());
}
BENCHMARK(BM_generate)->ArgNames({ "markdown", "callback" })->Args({ 0, 0 })->Args({ 1, 0 })->Args({ 1, 1 })
  ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
  if(argc == 3 && strcmp(argv[1], "--write-markdown") == 0)
  {
    FILE* const file = fopen(argv[2], "w");
    bool const written = file && fwrite(markdown().data(), 1, markdown().size(), file) == markdown().size();
    return file && fclose(file) == 0 && written ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
