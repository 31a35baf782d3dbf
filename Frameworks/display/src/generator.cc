/*
 * Walks a message's body-part tree depth first and turns it into display parts appended to
 * `parts`. `run` enters the walk at `generate`, which writes headers and details, then hands the
 * content to `walk_embedded_message` or `walk_content`; these call `generate` again for the
 * subparts they choose. `mime_depth` and `message_level` follow the walk and are stamped on new
 * parts, and `regroup` afterwards sorts attachments by the stamped message level. The wrapper
 * functions act on the last entry of `parts`, so a document must be closed before the next one is
 * opened.
 */
#include <display/generator.h>

#include <display/css_manager.h>

#include <VezMIME/body_part.h>
#include <VezMIME/display_selection.h>
#include <VezMIME/event_callback.h>
#include <foundation/html_entities.h>
#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace html {

namespace {

[[noreturn]] void fatal(char const* message)
{
  std::fputs(message, stderr);
  std::abort();
}

// Restores a counter when the walk leaves a part, whatever path it takes.
class restore_t {
public:
  // Takes the counter by reference and must not outlive it. Copying is deleted because a second
  // object would write the saved value back once more, at the wrong time.
  explicit restore_t(std::size_t& value) : _value(value), _saved(value) { }
  ~restore_t() { _value = _saved; }
  restore_t(restore_t const&) = delete;
  restore_t& operator=(restore_t const&) = delete;

private:
  std::size_t& _value;
  std::size_t _saved;
};

// Decrypted content stays out of the store: below the part the analysis
// decrypted, parts keep the temporary ids they were parsed with.
bool within_decrypted_content(body_part_t const& part)
{
  // The search starts at the parent, so the decrypted part itself does not count as lying within
  // decrypted content.
  for(body_part_t const* at = part.parent; at; at = at->parent)
  {
    if(at->is_decrypted)
      return true;
  }
  return false;
}

std::string subtype_of(body_part_t& part)
{
  return part.get_header_lowercased("content-type.subtype", "plain");
}

} // namespace

// ---------------------------------------------------------------------------
// Run

mime::parts_t generator_t::run(body_part_t& root)
{
  if(!parts.empty())
    fatal("Fatal: HTML generation started while display parts are held\n");
  // `regenerate_html` does not set `draft`, so a later regeneration works with the value stored
  // here.
  draft = root.edit_mode;
  _image_sizes.reset();
  _image_sizes_root = nullptr;
  {
    vez::timer_t timer("html_generator");
    if(raw_source)
      generate_raw(root);
    else
      generate(root);

    // An empty list must not get past this test: `regroup` takes the front of its level stack and
    // the next condition reads `parts.back()`, and neither exists without parts. Drafts keep the
    // order of the walk.
    if(!draft && attachments_location != attachments_location_t::in_place && !parts.empty())
    {
      regroup();
      // With attachments first, a list can still end in an attachments part, as when a message has
      // only headers and one attachment. An empty body document is then added behind it. This
      // comes after `regroup`, and the walk's counters are back at 0, so the document belongs to
      // the outermost level.
      if(attachments_location == attachments_location_t::first && parts.back()->type == type_t::attachments)
      {
        auto out = create_output_iterator(root, type_t::body);
        copy_html_wrapper_begin(root, out, true, true);
        copy_line("<p></p>", out);
        copy_html_wrapper_end(root, out);
      }
    }
  }
  if(level != 0)
    std::fprintf(stderr, "Warning: Block-level non-zero (%zu) after HTML generation.\n", level);
  _image_sizes.reset();
  _image_sizes_root = nullptr;
  // Moves the list out and leaves `parts` empty, which the check at the start of the next run
  // requires.
  return std::exchange(parts, { });
}

std::shared_ptr<image_sizes_t> generator_t::image_sizes_of(body_part_t& root)
{
  // The cache is keyed by the root's address. `run` clears it at both ends because another message
  // could later be allocated at the same address and would be given the old sizes.
  if(!_image_sizes || _image_sizes_root != &root)
  {
    _image_sizes = get_image_sizes(root);
    _image_sizes_root = &root;
  }
  return _image_sizes;
}

// Runs a single step outside the walk, so the new part is stamped with the resting counters, not
// with the depth it had in the full list. `parts` serves as scratch space and is cleared whatever
// the step produced. With `raw_source` set, a request for details makes nothing and gives null.
mime::part_ptr_t generator_t::regenerate_html(body_part_t& part, type_t kind)
{
  if(!parts.empty())
    fatal("Fatal: HTML regeneration started while display parts are held\n");
  switch(kind)
  {
    case type_t::headers:
      generate_headers(part);
      break;
    case type_t::body:
      raw_source ? generate_raw(part) : generate_inline(part);
      break;
    case type_t::details:
      if(!raw_source)
        generate_details(part);
      break;
    default:
      fatal("Fatal: Cannot regenerate a display part of this kind\n");
  }
  mime::part_ptr_t result = parts.size() == 1 ? parts.front() : nullptr;
  parts.clear();
  _image_sizes.reset();
  _image_sizes_root = nullptr;
  return result;
}

// ---------------------------------------------------------------------------
// Tree walk

void generator_t::generate(body_part_t& part)
{
  if(part.unique_id == -1)
  {
    std::fputs("Warning: Encountered body part without proper id.\n", stderr);
    part.dump(true, 0);
    return;
  }
  // Ids below -1 are accepted in a draft or under a decrypted part. Elsewhere an id such as -2
  // aborts, while -1 above merely skips the part and its subtree.
  if(part.unique_id < -1 && !draft && !within_decrypted_content(part))
  {
    std::fprintf(stderr, "Warning: Encountered non-draft part without proper id (%d).\n", part.unique_id);
    part.dump(true, 0);
    std::abort();
  }

  // Both guards stand before the first increment, so siblings start from the same counters however
  // this call returns.
  restore_t const keep_depth(mime_depth);
  restore_t const keep_level(message_level);

  std::string const type = part.type();
  std::string const subtype = subtype_of(part);
  part.decode_body();
  std::size_t const count = part.num_subparts();

  if(part.parent)
  {
    ++mime_depth;
    if(count <= 1 && type == "message")
    {
      // Raised before the headers are written, so the embedded message's headers part opens the
      // new level. `regroup` depends on this to keep the attachments of that message behind its
      // own headers.
      ++message_level;
      if(subtype == "rfc822" && count == 1)
        generate_headers(part.subpart(0));
      else if(subtype == "external-body")
        // Where the content lies is in the part's own Content-Type; its body
        // is only the header of that content, shown below as it stands.
        // Nothing is fetched.
        generate_all_headers(part, true);
      else
        generate_all_headers(part, false);
    }
  }
  else if(headers == 1)
    generate_headers(part);

  generate_details(part);

  // The analysis marks the part that held the ciphertext, and every part on
  // the way down to it raises the level: the decrypted text sits deeper
  // than any part a sender put beside it, so it never reads as one block
  // with them.
  if(part.has_decrypted_subparts())
    ++message_level;

  // Nested too deeply (or too large for its depth) the parser keeps a part
  // whole: with no subparts to walk, its text is shown as it stands, so
  // nothing below it is lost.
  bool const nests = type == "multipart" || (type == "message" && subtype == "rfc822");
  // Must be tested before the branch for messages: `walk_embedded_message` returns without output
  // for a message/rfc822 part that has no subpart.
  if(nests && count == 0 && part.nests_too_deeply())
    write_raw_body(part);
  else if(type == "message")
    walk_embedded_message(part, subtype, count);
  else
    walk_content(part, type, subtype, count);
}

void generator_t::write_raw_body(body_part_t& part)
{
  auto out = create_output_iterator(part, type_t::raw);
  copy_html_wrapper_begin(part, out, true, false);
  std::string layout;
  raw_to_html(part.canonical_begin(), part.canonical_end(), layout);
  std::copy(layout.begin(), layout.end(), out);
  copy_html_wrapper_end(part, out);
}

// Completes what `generate` began. For a delivery-status part below the root, the fields in its
// body are already written, and its own header block follows here.
void generator_t::walk_embedded_message(body_part_t& part, std::string const& subtype, std::size_t count)
{
  // Our message model parses only message/rfc822 into a subpart: any other
  // message part holds its content as its own body.
  if(count > 1 || (count == 0 && subtype == "rfc822"))
    return;
  if(subtype == "rfc822")
    generate(part.subpart(0));
  else if(subtype == "delivery-status")
    generate_all_headers(part, true);
  else
    write_raw_body(part);
}

void generator_t::walk_content(body_part_t& part, std::string const& type, std::string const& subtype,
  std::size_t count)
{
  if(get_disposition(part, false) == "inline")
    generate_inline(part);
  else
    generate_attachment(part);

  if(count == 0)
    return;
  // An index below `count` picks one subpart; a value equal to `count` picks none in particular,
  // and the loop below then walks them all.
  std::size_t const preferred = part.get_preferred_subpart(draft);
  std::size_t start = 0;

  if(type == "multipart" && vez::defaults::get_bool("KsSecurityProtocolsEnabled", true))
  {
    std::size_t k = 0;
    std::string const security = part.get_security_subtype(&k, nullptr);
    // `k` is where the protected pair starts. With `k` 0 and two subparts, a signed part shows
    // subpart 0 and leaves out subpart 1; an encrypted part shows the children of subpart 1, and
    // nothing if it has none. With three subparts, the loop below goes on from index 2.
    if((security == "encrypted" || security == "signed") && count >= k + 2)
    {
      if(security == "signed")
        generate(part.subpart(k));
      else
      {
        body_part_t& content = part.subpart(k + 1);
        for(std::size_t i = 0; i < content.num_subparts(); ++i)
          generate(content.subpart(i));
      }
      if(count <= k + 2)
        return;
      start = k + 2;
    }
  }

  bool const related = subtype == "related";
  bool const alternative = subtype == "alternative";
  for(std::size_t i = start; i < count; ++i)
  {
    body_part_t& subpart = part.subpart(i);
    if(i == preferred || preferred == count)
      generate(subpart);
    else if(related)
    {
      // A subpart of a related part that was not preferred gets no document unless it is declared
      // an attachment, so the user can still reach it.
      if(get_disposition(subpart, false) == "attachment")
        generate_attachment(subpart);
    }
    else if(alternative && subpart.mime_type() == "multipart/related")
    {
      // The related alternative was not chosen, but its attachments are still listed. Counting
      // from 1 leaves out its first subpart.
      for(std::size_t j = 1; j < subpart.num_subparts(); ++j)
        if(get_disposition(subpart.subpart(j), false) == "attachment")
          generate_attachment(subpart.subpart(j));
    }
  }

  // `count` is at least 1 here because of the early return above, so `count - 1` cannot wrap. With
  // three alternatives, 1 preferred and a calendar at 2, documents 1 and 2 are shown and 0 is not.
  if(alternative && preferred != count - 1 && part.subpart(count - 1).mime_type() == "text/calendar")
    generate(part.subpart(count - 1));
}

// ---------------------------------------------------------------------------
// Output operations

generator_t::output_t generator_t::create_output_iterator(body_part_t& part, type_t kind)
{
  auto display = std::make_shared<mime::part_t>();
  display->id = part.unique_id;
  display->mime_level = mime_depth;
  display->indentation_level = message_level;
  display->type = kind;
  parts.push_back(display);
  // The iterator points into a string on the heap, owned through the shared pointer, so it stays
  // valid when `parts` grows and reallocates.
  return std::back_inserter(display->html);
}

void generator_t::copy_line(std::string_view line, output_t& out) const
{
  for(std::size_t i = 0; i < level; ++i)
    *out++ = '\t';
  for(char c : line)
    *out++ = c;
  *out++ = '\n';
}

// Leaves `level` two above its value on entry, for the lines inside the main element;
// `copy_html_wrapper_end` takes those two steps back. Starting from 0, the content is written at 2
// and the closing body tag at 0 again. An unpaired call shows up as the warning at the end of
// `run`.
void generator_t::copy_html_wrapper_begin(body_part_t& part, output_t& out, bool dark, bool theme)
{
  std::size_t const outer = level;
  copy_line("<!DOCTYPE html>", out);
  copy_line("<html>", out);
  copy_line("<head>", out);
  level = outer + 1;
  copy_line("<meta http-equiv=\"Content-Type\" content=\"text/xhtml; charset=utf-8\">", out);
  copy_line("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.5, shrink-to-fit=yes\">", out);
  // A document of the message's own styling keeps its look: no dark-mode
  // rules and no theme of ours over it.
  bool styled = false;
  if(dark)
    copy_line("<meta name=\"color-scheme\" content=\"dark light\">", out);
  else
    styled = part.is_html() && part.has_styled_html();
  copy_line("<style>", out);

  auto const copy_verbatim = [&out](std::string_view text) {
    for(char c : text)
      *out++ = c;
  };
  css::manager_t& stylesheets = css::get_manager();
  if(!styled && theme)
  {
    std::string const theme_css = stylesheets.get_theme_stylesheet(true);
    if(theme_css != no_header_value)
      copy_verbatim(theme_css);
  }
  copy_verbatim(stylesheets.get_stylesheet(current_part().type, font_setting_name, font_name, font_size, !styled));
  current_part().general_stylesheet_used = true;
  if(!dark)
    copy_verbatim("body > img, blockquote >img { max-width: 100%; }\n");
  // Keyboard users without a screen reader get no focus ring on the
  // disclosure elements; a screen reader needs it.
  if(current_part().type == type_t::details && !css::voice_over_enabled())
    copy_line("details summary:focus { outline: none; }", out);
  copy_line("</style>", out);

  std::string subject = part.get_header("subject", no_header_value);
  if(subject == no_header_value || subject.empty())
    subject = "No subject";
  std::string title = "<title>";
  // The subject is the sender's text and is escaped here, so markup in it cannot close the title
  // element.
  html_copy(subject.begin(), subject.end(), std::back_inserter(title));
  title += "</title>";
  copy_line(title, out);

  level = outer;
  copy_line("</head>", out);
  copy_line("<body>", out);
  level = outer + 1;
  copy_line("<div id=\"main\">", out);
  level = outer + 2;
}

void generator_t::copy_html_wrapper_end(body_part_t& part, output_t& out)
{
  // `level` is unsigned: the test stops it at 0 instead of letting it wrap to a huge indentation.
  level = level >= 1 ? level - 1 : 0;
  copy_line("</div>", out);
  level = level >= 1 ? level - 1 : 0;
  copy_line("</body>", out);
  copy_line("</html>", out);
  analyze_generated_html(part);
}

void generator_t::analyze_generated_html(body_part_t& part)
{
  if(parts.empty())
    return;
  // Without a callback there are no scripts to wait for, so the part is complete at once.
  if(!event_callback || event_callback->number_of_asynchronous_scripts(part.unique_id) == 0)
    parts.back()->complete = true;
}

// ---------------------------------------------------------------------------
// Regrouping

void group_merge(mime::parts_t& other, mime::parts_t& attachments, mime::parts_t& result,
  attachments_location_t location)
{
  switch(location)
  {
    case attachments_location_t::last:
      result.insert(result.end(), other.begin(), other.end());
      result.insert(result.end(), attachments.begin(), attachments.end());
      break;
    case attachments_location_t::first: {
      auto rest = other.begin();
      if(rest != other.end() && (*rest)->type == type_t::headers)
        result.push_back(*rest++);
      result.insert(result.end(), attachments.begin(), attachments.end());
      result.insert(result.end(), rest, other.end());
      break;
    }
    default:
      fatal("Fatal: Attachments can only be grouped first or last\n");
  }
}

// Keeps a stack with one pair of lists per message level, the top being the level of the latest
// part. Leaving a level folds its merged list into the other parts of the level around it, so an
// embedded message moves as a block. With attachments first, H0 A0 H1 B1 A1 B0 (digits are levels)
// becomes H0 A0 H1 A1 B1 B0.
void generator_t::regroup()
{
  std::vector<mime::parts_t> others, attachments;
  auto const fold = [&] {
    mime::parts_t merged;
    group_merge(others.back(), attachments.back(), merged, attachments_location);
    others.pop_back();
    attachments.pop_back();
    auto& parent = others.back();
    parent.insert(parent.end(), merged.begin(), merged.end());
  };

  for(auto const& part : parts)
  {
    std::size_t const at = part->indentation_level;
    // A jump of more than one level creates empty lists for the levels between, which later fold
    // to nothing.
    if(at >= others.size())
    {
      others.resize(at + 1);
      attachments.resize(at + 1);
    }
    else
    {
      while(at + 1 < others.size())
        fold();
    }
    (part->type == type_t::attachments ? attachments : others).back().push_back(part);
  }
  while(others.size() > 1)
    fold();

  mime::parts_t result;
  group_merge(others.front(), attachments.front(), result, attachments_location);
  // Regrouping may reorder parts but not lose or repeat them.
  if(result.size() != parts.size())
    fatal("Fatal: Regrouping attachments failed\n");
  parts = std::move(result);
}

} // namespace html
