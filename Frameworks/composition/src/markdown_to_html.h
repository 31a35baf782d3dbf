#pragma once
// Markdown as HTML, through cmark-gfm with the table, tasklist, strikethrough
// and autolink extensions: the HTML alternative of a message the user writes
// in Markdown, and the viewer's rendering of received Markdown.
//
// Options: hard line breaks (every line break in a paragraph stays one),
// footnotes, strikethrough only with "~~", table alignment as style
// attributes, and raw HTML on, which is safe only because every raw HTML node
// is replaced by its escaped text first: HTML typed into the text shows as
// text. Since raw mode also lets every link through, link and image addresses
// with the schemes javascript:, vbscript:, file: and data: (data:image/png,
// gif, jpeg and webp excepted) are emptied in the rendered HTML, as the
// library's safe mode would.
//
// The result is "<div class=\"markdown\">\n" + the rendered HTML + "\n</div>",
// with dir="auto" on every paragraph and the class "task-list-item" on the
// list items that hold a task checkbox.
//
// Text the library would take too long for (more than 200 "|" in one line,
// 500 autolinks in angle brackets or 1,000 "![": its time grows with their
// square) is not converted: the result is then one paragraph of the escaped
// text, with its line breaks, and a warning on standard error.
//
// The converter's state is process-wide (one parser, reused) and guarded by a
// lock. User defaults: KsCommonMarkAllowHeadersWithoutSpace (read once:
// "#Title" is a heading too), KsCommonMarkDynamicallyAdaptHeaders (default
// true, read at each call: a text whose only headings are top-level ones gets
// second-level headings), KsMarkdownGenerationTagExceptions (read once: tag
// names, separated by single spaces, that `html_has_nontrivial_tags` ignores
// when asked to).
#include <string>

// Replaces `html` with the HTML of the Markdown text [first, last) (empty for
// a text that renders to nothing). Answers whether the HTML says more than the
// text (`html_has_nontrivial_tags` without exceptions).
bool commonmark_to_html(char const* first, char const* last, std::string& html, bool source_positions);

// Whether `html`, made from `source`, holds markup beyond paragraphs, line
// breaks, quotes, the wrapper div and links that merely repeat a bare address
// of the text. A backslash anywhere counts as markup. A link whose label is
// its address, with or without the scheme, is such a bare address unless the
// text wrote it out as "[label](address)". With `use_exceptions`, tags named
// in KsMarkdownGenerationTagExceptions do not count either.
bool html_has_nontrivial_tags(std::string const& source, std::string const& html, bool use_exceptions);
