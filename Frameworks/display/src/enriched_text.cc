#include <display/enriched_text.h>

#include <foundation/html_entities.h>

#include <iterator>
#include <map>
#include <set>
#include <string_view>

namespace html {

namespace {

std::string_view translated(std::string_view name)
{
  static std::map<std::string_view, std::string_view> const names = {
    { "nofill", "pre" }, { "/nofill", "/pre" }, { "bold", "b" }, { "/bold", "/b" }, { "italic", "i" },
    { "/italic", "/i" }, { "fixed", "tt" }, { "/fixed", "/tt" }, { "excerpt", "blockquote" },
    { "/excerpt", "/blockquote" },
  };
  auto const found = names.find(name);
  return found == names.end() ? name : found->second;
}

// The formatting commands of enriched text and of richtext, without the
// ones translated above, "param" and "nl". Only these become elements: a
// sender's "script", "iframe" or "style" is no command of either format and
// shows as the text it is.
bool is_formatting_command(std::string_view name)
{
  static std::set<std::string_view> const commands = {
    "underline", "fontfamily", "color", "smaller", "bigger", "center", "flushleft", "flushright", "flushboth",
    "paraindent", "lang", "np", "indent", "indentright", "outdent", "outdentright", "samepage", "subscript",
    "superscript", "heading", "footing", "paragraph", "signature", "comment", "no-op", "lt", "us-ascii",
  };
  if(name.starts_with("/"))
    name.remove_prefix(1);
  return commands.contains(name) || name.starts_with("iso-8859-") || translated(name) != name;
}

// A parameter's text, which stands among the attributes of its element:
// quotes and "=" are written as references, so the text can name attributes
// but give none a value, and cannot end the element.
void put_parameter_byte(char c, std::string& out)
{
  switch(c)
  {
    case '"': out += "&quot;"; break;
    case '\'': out += "&apos;"; break;
    case '=': out += "&#61;"; break;
    default: out += c; break;
  }
}

// A command shown as text: its name may hold anything but ">".
std::string as_text(std::string const& name)
{
  std::string text = "&lt;";
  html_copy(name.begin(), name.end(), std::back_inserter(text));
  return text + "&gt;";
}

char lower(char c)
{
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::string enriched_to_html(char const* first, char const* last, bool richtext)
{
  std::string out;
  if(!first || !last)
    return out;
  int no_fill = 0, parameter = 0;
  for(char const* p = first; p < last; ++p)
  {
    char const c = *p;
    if(c == '>')
      out += "&gt;";
    else if(c == '&')
      out += "&amp;";
    else if(c == '<')
    {
      if(p + 1 == last)
        break;
      if(p[1] == '<')
      {
        out += "&lt;";
        ++p;
        continue;
      }
      char const* end = p + 1;
      while(end < last && *end != '>')
        ++end;
      if(end == last)
        break;
      std::string name;
      for(char const* q = p + 1; q < end; ++q)
        name += lower(*q);
      p = end;

      if(name == "/param" && parameter >= 1)
      {
        out += '>';
        --parameter;
      }
      else if(name == "/param" || parameter >= 1)
        out += as_text(name);
      else if(name == "nl")
        out += "<br>\n";
      else if(name == "param")
      {
        out += "<param ";
        ++parameter;
      }
      else
      {
        // Only letters, digits and "-" make an element name: anything else
        // in a command is the sender's text, not markup.
        bool const plain = !name.empty() && name.find_first_not_of("/abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
        if(!plain || !is_formatting_command(name))
        {
          out += as_text(name);
          continue;
        }
        if(name == "nofill")
          ++no_fill;
        else if(name == "/nofill" && no_fill > 0)
          --no_fill;
        out += '<';
        out += translated(name);
        out += '>';
      }
    }
    else if(c == '\n')
    {
      if(no_fill > 0 && parameter == 0)
      {
        out += '\n';
        continue;
      }
      std::size_t run = 1;
      while(p + 1 < last && p[1] == '\n')
      {
        ++run;
        ++p;
      }
      if(parameter > 0 || richtext || run == 1)
        out += ' ';
      else
        for(std::size_t i = 1; i < run; ++i)
          out += "<br>\n";
    }
    else if(parameter > 0)
      put_parameter_byte(c, out);
    else
      out += c;
  }
  // A parameter left open would take the document's own markup after it
  // into its element.
  if(parameter > 0)
    out += '>';
  return out;
}

} // namespace html
