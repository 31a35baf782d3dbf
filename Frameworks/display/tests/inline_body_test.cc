/*
 * Drives the HTML generator over small messages built as text and checks the markup, flags and
 * details it leaves on the body part. Most tests set the defaults they need, build a message, run
 * the generator through body_of and match substrings of the result. Complete HTML documents, HTML
 * fragments, sanitised HTML and plain text take different routes, and the tests show which route
 * an input takes. Plain text is finished through a callback, so a recording renderer lets tests
 * hold that callback and answer later, more than once, or with a failure.
 */
#include "display_fixture.h"

#include <test_support/bundle_items.h>
#include <display/css_manager.h>
#include <display/generator.h>
#include <display/plain_text_renderer.h>

#include <VezMIME/body_part.h>
#include <VezMIME/event_callback.h>
#include <VezMIME/text_body.h>
#include <foundation/no_header_value.h>
#include <test_support/cpu_time.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ks::test::display_test;
using ks::test::message_t;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

// The blank line closes the headers, so the given markup is exactly the message body, final
// newline included or not. Without it the parser would read the markup as more header lines.
std::string html_message(std::string const& html)
{
  return "Subject: HTML\nMIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n" + html;
}

class inline_body_test : public display_test {
protected:
  // Runs the generator over the message and returns the first part of type body, in the order the
  // generator lists them. The result is null when there is none, which is why tests usually assert
  // on it before reading its fields.
  mime::part_ptr_t body_of(message_t const& message, html::generator_t& generator)
  {
    auto const parts = generator.run(*message);
    for(auto const& part : parts)
      if(part->type == html::type_t::body)
        return part;
    return nullptr;
  }
};

TEST_F(inline_body_test, complete_documents_are_unframed_with_one_doctype)
{
  struct case_t {
    std::string html;
    // True where the doctype at the start of the output has to come from the generator rather than
    // from the input.
    bool doctype_added;
  } const cases[] = {
    { "<html><head><title>t</title></head><body><p>x</p></body></html>\n", true },
    { "<!DOCTYPE html>\n<html><head></head><body>x</body></html>\n", false },
    { "<!doctype html>\n<html><head></head><body>x</body></html>\n", true },
  };
  for(auto const& c : cases)
  {
    message_t message(html_message(c.html));
    html::generator_t generator;
    auto const body = body_of(message, generator);
    ASSERT_TRUE(body) << c.html;
    // A complete document is shown as the sender's own HTML, without the general stylesheet or the
    // main frame that fragments get.
    EXPECT_TRUE(body->own_html);
    EXPECT_EQ(body->origin, html::origin_t::message);
    EXPECT_TRUE(body->complete);
    EXPECT_FALSE(body->general_stylesheet_used);
    // rfind with position 0 can only match at the very start, so it works as a prefix test. This
    // one rejects an upper-case doctype directly followed by another.
    EXPECT_EQ(body->html.rfind("<!DOCTYPE html>\n<!DOCTYPE", 0), std::string::npos);
    // The right side comes out true for each row: rows one and three through the flag, row two
    // because its input already starts with the upper-case doctype. So the output must begin with
    // that line in each case.
    EXPECT_EQ(body->html.rfind("<!DOCTYPE html>\n", 0) == 0, c.doctype_added || c.html.rfind("<!DOCTYPE html>", 0) == 0);
    EXPECT_THAT(body->html, Not(HasSubstr("<div id=\"main\">")));
    // The viewer's rules and the prefetch switch go right after the head tag.
    EXPECT_THAT(body->html, HasSubstr("<head>\n<style>body > img, blockquote >img { max-width: 100%; }\n"
                                      "body { font-family: \"system-ui\"; font-size: 10.0pt; }\n</style>\n"
                                      "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">"));
  }
}

TEST_F(inline_body_test, fragments_are_framed_without_prefetch_switch)
{
  message_t message(html_message("<p style=\"color: red\">Hello</p>\n"));
  html::generator_t generator;
  auto const body = body_of(message, generator);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->own_html);
  // The fragment goes into the frame unchanged, inline style included.
  EXPECT_THAT(body->html, HasSubstr("<div id=\"main\">\n<p style=\"color: red\">Hello</p>\n\t</div>\n"));
  EXPECT_THAT(body->html, Not(HasSubstr("<meta name=\"color-scheme\"")));
  EXPECT_THAT(body->html, HasSubstr("body > img, blockquote >img { max-width: 100%; }\n"));
  EXPECT_THAT(body->html, Not(HasSubstr("x-dns-prefetch-control")));
  // Nothing was scrubbed, so the message must carry no generation details that a user would be
  // shown.
  EXPECT_TRUE(message->has_details(details::display_generation) == false);
}

TEST_F(inline_body_test, prefetching_is_removed_and_reported)
{
  // The X of the meta name is written as a character reference and HEAD and PREFETCH are in upper
  // case, so matching has to work on decoded values and ignore case. The stylesheet link has to
  // survive, which shows that links are dropped for their rel value and not for being links.
  message_t message(html_message(
    "<html><HEAD>\n"
    "<meta http-equiv=\"&#x58;-dns-prefetch-control\" content=\"on\">\n"
    "<link rel=\"dns-prefetch\" href=\"//tracker.example\">\n"
    "<link rel=\"PREFETCH\" href=\"https://tracker.example/next\">\n"
    "<link rel=\"stylesheet\" href=\"style.css\">\n"
    "</HEAD><body>x</body></html>\n"));
  html::generator_t generator;
  auto const body = body_of(message, generator);
  ASSERT_TRUE(body);
  EXPECT_THAT(body->html, Not(HasSubstr("tracker.example")));
  EXPECT_THAT(body->html, Not(HasSubstr("&#x58;")));
  EXPECT_THAT(body->html, HasSubstr("<link rel=\"stylesheet\" href=\"style.css\">"));
  EXPECT_THAT(body->html, HasSubstr("<HEAD>"));
  // This refers into the first message's details, so that message has to stay alive until the
  // entries have been used below.
  auto const& entries = message->details.at(details::display_generation);
  // There is one entry per kind of tag, not per removed tag: one meta and two links give two
  // entries.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("description"), "Scrubbed one or more meta prefetch statements.");
  EXPECT_EQ(entries[1].at("description"), "Scrubbed one or more link prefetch statements.");

  // Generated again after the sender's markup is clean: the entries go.
  message_t clean(html_message("<p>clean</p>"));
  // Old entries are planted first, so the check below proves that the run removes them and not
  // merely that it adds none.
  clean->set_details(details::display_generation, entries);
  body_of(clean, generator);
  EXPECT_FALSE(clean->has_details(details::display_generation));
}

// However a sender shapes the tags before them, prefetch statements are removed.
TEST_F(inline_body_test, prefetching_after_huge_or_many_unclosed_tags_is_removed)
{
  // Joins count copies of piece, so "<meta " taken 20000 times gives 120,000 characters.
  auto const repeated = [](std::string const& piece, size_t count) {
    std::string text;
    for(size_t i = 0; i < count; ++i)
      text += piece;
    return text;
  };
  // The first input has one closed meta and one closed link tag, each with a name of 11,534,336
  // letters. The second has 20,000 openings of each kind that share a single closing bracket.
  std::string const before[] = {
    "<meta " + std::string(11 * 1024 * 1024, 'a') + "><link " + std::string(11 * 1024 * 1024, 'a') + ">",
    repeated("<meta ", 20000) + ">" + repeated("<link ", 20000) + ">",
  };
  for(std::string const& tags : before)
  {
    message_t message(html_message("<html><head>" + tags +
      "<meta http-equiv=\"x-dns-prefetch-control\" content=\"on\">"
      "<link rel=\"dns-prefetch\" href=\"//tracker.example\"></head><body>x</body></html>\n"));
    html::generator_t generator;
    // Only the generator run lies between the two readings, so building the large message does not
    // count towards the limit.
    double const start = ks::test::thread_seconds();
    auto const body = body_of(message, generator);
    double const spent = ks::test::thread_seconds() - start;
    ASSERT_TRUE(body);
    // The search result is compared instead of using HasSubstr, which would print the whole
    // multi-megabyte body on failure. The message shows just the first 40 characters of the input
    // for the same reason.
    EXPECT_EQ(body->html.find("tracker.example"), std::string::npos) << tags.substr(0, 40);
    EXPECT_EQ(body->html.find("content=\"on\""), std::string::npos) << tags.substr(0, 40);
    std::vector<std::string> descriptions;
    // Without details the list stays empty and the comparison below reports the difference.
    if(message->has_details(details::display_generation))
      for(auto const& entry : message->details.at(details::display_generation))
        descriptions.push_back(entry.at("description"));
    EXPECT_EQ(descriptions, (std::vector<std::string>{ "Scrubbed one or more meta prefetch statements.",
                              "Scrubbed one or more link prefetch statements." }))
      << tags.substr(0, 40);
    // The limit guards against repeated scanning. A search that restarted at each of 20,000
    // openings and ran on to the shared bracket would visit about 20,000 × 120,000 / 2 = 1.2
    // billion characters.
    EXPECT_LT(spent, 10.0) << tags.substr(0, 40);
  }
}

TEST_F(inline_body_test, zero_font_sizes_are_left_alone)
{
  message_t message(html_message("<p style=\"font-size:0px\">hidden</p>"));
  html::generator_t generator;
  auto const body = body_of(message, generator);
  ASSERT_TRUE(body);
  // A size of zero must come through as written; raising it would make text visible that the
  // sender had hidden.
  EXPECT_THAT(body->html, HasSubstr("font-size:0px"));
}

TEST_F(inline_body_test, never_display_html_shows_only_the_sanitised_rendering)
{
  set_default("KsNeverDisplayHTML", true);
  message_t message(html_message("<p onclick=\"x()\">Hello <b>world</b></p><script>alert(1)</script>"));
  html::generator_t generator;
  auto const body = body_of(message, generator);
  ASSERT_TRUE(body);
  // With the setting on, the body no longer counts as the sender's HTML, and it gets the
  // color-scheme tag that the styled fragment above goes without.
  EXPECT_FALSE(body->own_html);
  EXPECT_THAT(body->html, HasSubstr("<meta name=\"color-scheme\""));
  // The two words are adjacent although the input has a b tag between them, so even harmless
  // inline markup is dropped and its text kept.
  EXPECT_THAT(body->html, HasSubstr("Hello world"));
  EXPECT_THAT(body->html, Not(HasSubstr("onclick")));
  EXPECT_THAT(body->html, Not(HasSubstr("<script>")));
}

TEST_F(inline_body_test, autolinking_follows_the_setting_and_skips_drafts)
{
  std::string const text = html_message("<p>Go to https://example.org/x</p>");
  {
    message_t message(text);
    html::generator_t generator;
    EXPECT_THAT(body_of(message, generator)->html, HasSubstr("<a href=\"https://example.org/x\">"));
  }
  {
    message_t message(text);
    // Marks the message as a draft before generation; the same text that was linked above must now
    // stay plain.
    message->edit_mode = true;
    html::generator_t generator;
    EXPECT_THAT(body_of(message, generator)->html, Not(HasSubstr("<a href")));
  }
  // Changed last, because the first block needs linking to be on.
  set_default("KsAutoLinkPlainTextURLsInHTML", false);
  message_t message(text);
  html::generator_t generator;
  EXPECT_THAT(body_of(message, generator)->html, Not(HasSubstr("<a href")));
}

TEST_F(inline_body_test, deep_quotes_of_html_bodies_are_folded)
{
  // With a limit of 0 even a first-level quote is folded, so one blockquote is enough to test it.
  set_default("KsShowQuotedTextLimit", int32_t(0));
  message_t message(html_message("<blockquote>old</blockquote>"));
  html::generator_t generator;
  EXPECT_THAT(body_of(message, generator)->html, HasSubstr("<blockquote><details><summary></summary>old</details></blockquote>"));
}

TEST_F(inline_body_test, enriched_and_unsupported_parts)
{
  message_t enriched("Subject: E\nContent-Type: text/enriched\n\n<bold>Now</bold> <<3\n");
  html::generator_t generator;
  auto const body = body_of(enriched, generator);
  ASSERT_TRUE(body);
  // In enriched text a doubled "<" stands for a literal one, so "<<3" means "<3" and is escaped to
  // "&lt;3", while bold turns into b.
  EXPECT_THAT(body->html, HasSubstr("<b>Now</b> &lt;3"));
  EXPECT_EQ(body->origin, html::origin_t::message);

  ks::test::stderr_capture_t capture;
  message_t audio("Subject: A\nContent-Type: audio/ogg\nContent-Disposition: inline\n\nOggS\n");
  // Asks for the part directly instead of through body_of. An unsupported type gives null and a
  // warning on stderr, so the capture has to exist before this call.
  EXPECT_EQ(generator.regenerate_html(*audio, html::type_t::body), nullptr);
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Should handle: audio/ogg\n"));
}

// The composition renderer's stand-in: records what it is asked and answers
// as the test says.
struct renderer_double_t {
  // One request to the renderer, with the body's text and markup copied out so that they can be
  // checked after the run.
  struct call_t {
    std::string name, text, markup;
    html::generate_options_t options;
  };
  std::vector<call_t> calls;
  // Callbacks in the order of the requests. They are kept and not called, so the body stays
  // unfinished until a test calls one.
  std::vector<html::completion_t> completions;

  // The installed function captures this, so the object must stay at its address and outlive each
  // run that may reach it.
  renderer_double_t()
  {
    html::install_plain_text_renderer([this](event_callback_t const*, std::string const& name,
                                        std::shared_ptr<uuid_provider_t> const&, std::shared_ptr<image_sizes_t> const&,
                                        std::string const&, std::shared_ptr<text_body_t> const& body,
                                        html::generate_options_t options, html::completion_t const& completion) {
      calls.push_back({ name, body->text, body->markup, options });
      completions.push_back(completion);
    });
  }
  // Installs an empty function, since the one from the constructor would otherwise point to a
  // destroyed object in later tests.
  ~renderer_double_t() { html::install_plain_text_renderer({ }); }

  // Fills in only the HTML and leaves the other fields of the result at their defaults.
  static html::result_t result(std::string const& html)
  {
    html::result_t result;
    result.html = html;
    return result;
  }
};

TEST_F(inline_body_test, plain_text_is_completed_in_place)
{
  renderer_double_t renderer;
  ks::test::no_scripts_t scripts;
  message_t message("Subject: Plain\nContent-Type: text/plain\n\nHello\n");
  html::generator_t generator;
  // Plain text reaches the renderer only with an event callback set; without one it is shown raw,
  // as a later test checks.
  generator.event_callback = &scripts;
  std::vector<std::string> updates;
  // Stores the part's HTML at each update, so the size of the list counts the updates.
  generator.update_callback = [&updates](mime::part_ptr_t const& part) { updates.push_back(part->html); };

  auto const body = body_of(message, generator);
  ASSERT_TRUE(body);
  ASSERT_EQ(renderer.calls.size(), 1u);
  EXPECT_EQ(renderer.calls[0].name, "canonical_to_html_display");
  EXPECT_EQ(renderer.calls[0].text, "Hello\n");
  EXPECT_EQ(renderer.calls[0].markup, "none");
  EXPECT_EQ(renderer.calls[0].options, 0u);
  // The renderer has been asked but has not answered, so the part exists with empty HTML.
  EXPECT_EQ(body->html, "");

  // The first argument says whether this is the last call. With false the callback stays usable,
  // and the part already held in body is filled in without another generator run.
  renderer.completions[0](false, renderer_double_t::result("<p>first</p>"));
  EXPECT_THAT(body->html, HasSubstr("\t\t<p>first</p>\n\t</div>"));
  EXPECT_THAT(body->html, Not(HasSubstr("77D3C163")));
  // A failure after a success keeps the first result.
  {
    ks::test::stderr_capture_t capture;
    renderer.completions[0](true, renderer_double_t::result(no_header_value));
    EXPECT_THAT(capture.text(), HasSubstr("Warning: Failed to completely generate HTML for displaying messages\n"));
  }
  EXPECT_THAT(body->html, HasSubstr("<p>first</p>"));
  // One update for the first result and one for the failed final call, even though the latter left
  // the HTML as it was.
  EXPECT_EQ(updates.size(), 2u);
  // The callback is released after the final call.
  renderer.completions[0](true, renderer_double_t::result("<p>late</p>"));
  EXPECT_EQ(updates.size(), 2u);
}

TEST_F(inline_body_test, plain_text_failure_first_shows_a_message)
{
  renderer_double_t renderer;
  ks::test::no_scripts_t scripts;
  message_t message("Subject: Plain\nContent-Type: text/plain\n\nHello\n");
  html::generator_t generator;
  generator.event_callback = &scripts;
  auto const body = body_of(message, generator);
  ASSERT_TRUE(body);
  ks::test::stderr_capture_t capture;
  // The only answer is a failure, so there is no earlier HTML to keep and the reader gets a
  // message instead. Using at(0) throws if the renderer was never asked.
  renderer.completions.at(0)(true, renderer_double_t::result(no_header_value));
  EXPECT_THAT(body->html, HasSubstr("<strong>Generating HTML failed</strong>"));
}

TEST_F(inline_body_test, markdown_bodies_ask_for_markup)
{
  renderer_double_t renderer;
  ks::test::no_scripts_t scripts;
  struct case_t {
    std::string content_type;
    std::string markup;
    html::generate_options_t options;
  } const cases[] = {
    { "text/plain; markup=markdown", "markdown", 6 },
    { "text/plain", "none", 0 },
  };
  for(auto const& c : cases)
  {
    // One recorder serves both rows, so the calls are cleared to let the size check and index 0
    // refer to the current row.
    renderer.calls.clear();
    // Both rows send the same mailer header and text, so the differing markup and options can only
    // come from the content type parameter.
    message_t message("Subject: M\nX-Mailer: Kestrion\nContent-Type: " + c.content_type + "\n\n# Title\n");
    html::generator_t generator;
    generator.event_callback = &scripts;
    body_of(message, generator);
    ASSERT_EQ(renderer.calls.size(), 1u);
    EXPECT_EQ(renderer.calls[0].options, c.options) << c.content_type;
    EXPECT_EQ(renderer.calls[0].markup, c.markup) << c.content_type;
  }
}

TEST_F(inline_body_test, plain_text_without_scripts_is_shown_raw)
{
  message_t message("Subject: Plain\nContent-Type: text/plain\n\n<b>not bold</b>\n");
  html::generator_t generator;
  auto const body = body_of(message, generator);
  ASSERT_TRUE(body);
  // The tags are escaped and the text's own newline stays inside the code element, so the sender's
  // markup is shown and not interpreted.
  EXPECT_THAT(body->html, HasSubstr("<pre class=\"raw\">\n<code>&lt;b&gt;not bold&lt;/b&gt;\n</code></pre>\n"));
}

TEST_F(inline_body_test, plain_text_with_the_composition_renderer)
{
  // No recording renderer is installed here, so the output comes from real rendering and is
  // complete by the time body_of returns.
  ks::test::no_scripts_t scripts;
  // A limit of 0 makes the single "> quoted" line fold, which the details check at the end relies
  // on.
  set_default("KsShowQuotedTextLimit", int32_t(0));
  message_t message("Subject: Plain\nContent-Type: text/plain\n\nSee https://example.org/\n\n> quoted <b>\n");
  html::generator_t generator;
  generator.event_callback = &scripts;
  auto const body = body_of(message, generator);
  ASSERT_TRUE(body);
  EXPECT_THAT(body->html, HasSubstr("<div class=\"plaintext\">"));
  EXPECT_THAT(body->html, HasSubstr("href=\"https://example.org/\""));
  EXPECT_THAT(body->html, HasSubstr("&lt;b&gt;"));
  EXPECT_THAT(body->html, HasSubstr("<details><summary></summary>"));
}

} // namespace

namespace {

// The message's own styling keeps its look: a styled fragment gets the
// stylesheet without dark-mode rules and no theme; an unstyled one gets both.
TEST_F(inline_body_test, theme_and_dark_rules_only_over_unstyled_fragments)
{
  std::string const theme_id = "56EEDF63-DE4C-402F-AE1B-7816F7EC1781";
  set_default("KsDisplayTheme", theme_id);
  // Has to stay in scope until both bodies are generated, because the theme's CSS comes from this
  // item.
  ks::test::installed_items_t const items({ { theme_id, bundles::kItemTypeTheme, { { "css", "p { letter-spacing: 1px; }" } } } });
  auto& stylesheets = css::get_manager();
  // The two calls differ only in the last argument, which decides whether the dark rules are
  // included.
  std::string const with_dark = stylesheets.get_stylesheet(html::type_t::body, "", "", 0, true);
  std::string const without_dark = stylesheets.get_stylesheet(html::type_t::body, "", "", 0, false);
  // If both stylesheets were equal, the checks for one and against the other could not tell the
  // cases apart, so the test stops here.
  ASSERT_NE(with_dark, without_dark);

  html::generator_t generator;
  message_t styled(html_message("<p style=\"color: red\">Styled</p>"));
  // Copies the HTML out, so the text stays available while the same generator runs again for the
  // second message.
  std::string const styled_html = body_of(styled, generator)->html;
  EXPECT_THAT(styled_html, HasSubstr(without_dark));
  EXPECT_THAT(styled_html, Not(HasSubstr(with_dark)));
  EXPECT_THAT(styled_html, Not(HasSubstr("letter-spacing")));

  message_t plain(html_message("<p>Plain</p>"));
  std::string const plain_html = body_of(plain, generator)->html;
  EXPECT_THAT(plain_html, HasSubstr(with_dark));
  // The theme's CSS follows a heading comment that carries its identifier, so this also proves
  // which item the rule came from.
  EXPECT_THAT(plain_html, HasSubstr("/*** " + theme_id + " ***/\np { letter-spacing: 1px; }"));
}

} // namespace
