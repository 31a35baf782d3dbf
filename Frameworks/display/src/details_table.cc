// The details document of a body part: one small table per detail entry,
// ordered by priority, with the entry's buttons as forms.
#include <display/generator.h>

#include <VezMIME/body_part.h>
#include <VezMIME/transfer_codecs.h>
#include <foundation/html_entities.h>
#include <foundation/text.h>
#include <foundation/utf8.h>

#include <nlohmann/json.hpp>

namespace html {

namespace {

// The bit in `details_mask` that admits the entries given to `set_display_details`, and the kind
// recorded for them.
constexpr uint32_t display_details_kind = 128;

// The order entries are shown in; entries of any other priority are not.
constexpr char const* display_order[] = { "encrypted", "signed", "high", "medium", "low", "info" };

std::string escaped(std::string_view text, bool attribute)
{
  std::string result;
  html_copy(text.begin(), text.end(), std::back_inserter(result), attribute);
  return result;
}

std::string string_member(nlohmann::json const& object, char const* name)
{
  // A missing member and one of another type both read as empty, so `get` is never called on a
  // value it would throw for.
  auto const found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string form(std::string const& action, std::string const& title, bool multipart)
{
  // The action sits inside a quoted attribute and the title in element text, so each is escaped
  // for its own place. Callers pass both unescaped.
  return std::string("<form ") + (multipart ? "enctype=\"multipart/form-data\" " : "") + "method=\"POST\" action=\"" +
    escaped(action, true) + "\"><button type=\"submit\">" + escaped(title, false) + "</button></form>";
}

// The "#buttons" JSON as forms; anything that is not an array of objects
// with string members reads as no buttons.
std::string buttons_html(std::string const& json)
{
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an array.
  // The empty text of an entry without "#buttons" ends here too.
  nlohmann::json const buttons = nlohmann::json::parse(json, nullptr, false);
  if(!buttons.is_array())
    return { };
  std::string forms;
  for(auto const& button : buttons)
  {
    if(!button.is_object())
      continue;
    std::string const title = string_member(button, "title");
    std::string const action = string_member(button, "action");
    std::string const url = string_member(button, "URL");
    if(title.empty())
      continue;
    // A button with both members uses its action and ignores the URL; one with neither gives no
    // form.
    if(!action.empty())
      forms += form("kstn-action://" + action, title, false);
    else if(!url.empty())
    {
      auto const values = button.find("values");
      if(values != button.end() && values->is_object())
      {
        // Each value is sent as base64 under its key: a single member "a" with the text "x" gives
        // "?a=eA==". Later members are joined with "&", and a value that is not a string is
        // encoded as empty text.
        std::string query;
        for(auto const& [key, value] : values->items())
        {
          std::string const text = value.is_string() ? value.get<std::string>() : std::string();
          query += query.empty() ? "?" : "&";
          query += key + "=";
          encode_base64(text.begin(), text.end(), query);
        }
        forms += form(url + query, title, true);
      }
      else
        forms += form(url, title, false);
    }
  }
  return forms.empty() ? forms : "<span class=\"tbuttons\">" + forms + "</span>";
}

// The row title: the key's text after its last ":", title-cased when it does
// not start with a capital.
std::string row_title(std::string const& key)
{
  auto const colon = key.rfind(':');
  std::string title = colon == std::string::npos ? key : key.substr(colon + 1);
  // The empty test must come first, as the iterator reads a character. "x:first name" becomes
  // "First Name", while "x:URL" starts with a capital and stays "URL".
  if(title.empty() || text::is_upper(*utf8::iterator_t(title.begin(), title.end())))
    return title;
  bool in_word = false;
  for(char& c : title)
  {
    bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if(letter)
      c = in_word ? text::ascii_lower(c) : text::ascii_upper(c);
    in_word = letter;
  }
  return title;
}

std::string get(details::entry_t const& entry, std::string const& key, std::string const& fallback)
{
  auto const found = entry.find(key);
  return found == entry.end() ? fallback : found->second;
}

bool is_row_key(std::string const& key)
{
  // The description has its own title row, and keys starting with "#" steer the display instead of
  // being shown. The row count and the row loop both use this test, so they agree.
  return key != "description" && !key.empty() && key[0] != '#';
}

} // namespace

void generator_t::set_display_details(int32_t id, details::entries_t const& entries)
{
  // An empty list removes the entry for this id, so no empty lists are kept.
  if(entries.empty())
    _display_details.erase(id);
  else
    _display_details[id] = entries;
}

void generator_t::generate_details(body_part_t& part)
{
  if(printing)
    return;
  // A mask of 0 admits every kind; otherwise the kind must share a bit with it. A mask of 128
  // shows only the entries set through `set_display_details`.
  auto const allowed = [this](uint32_t kind) { return details_mask == 0 || (details_mask & kind) != 0; };

  // The lists are pointed to, not copied: `part.details` and `_display_details` must not change
  // until the loops below are done.
  std::vector<std::pair<details::details_t, details::entries_t const*>> lists;
  for(auto const& [kind, entries] : part.details)
    if(allowed(kind) && !entries.empty())
      lists.emplace_back(kind, &entries);
  if(allowed(display_details_kind))
  {
    auto const found = _display_details.find(part.unique_id);
    if(found != _display_details.end() && !found->second.empty())
      lists.emplace_back(static_cast<details::details_t>(display_details_kind), &found->second);
  }
  // Leaving before the output iterator is requested means a part without admitted entries gets no
  // details output.
  if(lists.empty())
    return;

  auto out = create_output_iterator(part, type_t::details);
  copy_html_wrapper_begin(part, out, true, false);
  // Priority is the outer loop, so a "high" entry of the last list comes before a "low" one of the
  // first. Within a priority, the part's own lists come first, then the display entries, each in
  // stored order.
  for(std::string const priority : display_order)
  {
    for(auto const& [kind, entries] : lists)
    {
      for(details::entry_t const& entry : *entries)
      {
        if(composer && get(entry, "#hidden", "none") == "composer")
          continue;
        // An entry without a priority counts as "low". One with a priority outside the table
        // matches in no pass.
        if(get(entry, "#priority", "low") != priority)
          continue;
        // Recorded after both skips, so the kinds line up one to one, in order, with the "detail"
        // blocks written here.
        current_part().entry_kinds.push_back(kind);

        copy_line("<div class=\"detail\">", out);
        ++level;
        copy_line("<div class=\"" + escaped(priority, true) + "\">", out);
        ++level;
        copy_line("<table class=\"tdetail\">", out);
        ++level;
        copy_line("<colgroup>", out);
        ++level;
        copy_line("<col class=\"firstcolumn\">", out);
        --level;
        copy_line("</colgroup>  ", out);

        std::string const buttons = buttons_html(get(entry, "#buttons", ""));
        // Decides whether the title cell gets a "details" element: an entry with nothing but a
        // description has nothing to unfold.
        std::size_t const rows = std::count_if(entry.begin(), entry.end(), [](auto const& item) { return is_row_key(item.first); });
        std::string const description = escaped(get(entry, "description", "(missing description)"), false);
        copy_line("<tr>", out);
        ++level;
        // `description` and `buttons` are finished HTML by now; escaping them again would show
        // their markup as text.
        copy_line(std::string("<td class=\"ttitle\" colspan=\"2\">") + (rows ? "<details><summary>" : "") +
            "<span class=\"tdescription\">" + description + "</span>" + buttons + (rows ? "</summary></details>" : "") +
            "</td>",
          out);
        --level;
        copy_line("</tr>", out);

        for(auto const& [key, value] : entry)
        {
          if(!is_row_key(key))
            continue;
          copy_line("<tr class=\"tregular\">", out);
          ++level;
          copy_line("<td>" + escaped(row_title(key), false) + "</td>", out);
          // Escaping comes before the line breaks are replaced, or the "<br/>" would be escaped as
          // well: "a<", a line break and "b" give "a&lt;<br/>b".
          std::string const shown = escaped(value, false);
          std::string with_breaks;
          for(char c : shown)
            c == '\n' ? with_breaks += "<br/>" : with_breaks += c;
          copy_line("<td>" + with_breaks + "</td>", out);
          --level;
          copy_line("</tr>", out);
        }

        // Every raise of `level` in this block is undone, so the next entry and the closing
        // wrapper start at the depth this one began with.
        --level;
        copy_line("</table>", out);
        --level;
        copy_line("</div>", out);
        --level;
        copy_line("</div>", out);
      }
    }
  }
  copy_html_wrapper_end(part, out);
}

} // namespace html
