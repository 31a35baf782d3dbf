#include "html_to_markdown.h"

#include <foundation/html_reader.h>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

struct state_t {
  std::string& output;
  bool break_pending = false;
  size_t last_depth = 0;
  // Whitespace seen in a text node of its own, as in "<b>a</b> <i>b</i>".
  bool space_pending = false;
};

bool is_named(xmlNode const* node, char const* name)
{
  return node->name && std::strcmp(reinterpret_cast<char const*>(node->name), name) == 0;
}

bool ends_with(std::string const& text, char c)
{
  return !text.empty() && text.back() == c;
}

void add_text(std::string_view text, size_t depth, state_t& state)
{
  std::string& out = state.output;
  size_t const start = text.find_first_not_of(" \n");
  if(start == std::string_view::npos)
  {
    // Adds nothing itself, but the words on either side must not run together.
    state.space_pending = state.space_pending || !text.empty();
    return;
  }

  if(state.break_pending)
  {
    if(!out.empty() && !ends_with(out, '\n'))
      out += '\n';
    out.append(std::min(state.last_depth, depth), '>');
    out += '\n';
    state.break_pending = false;
  }
  else if((start > 0 || state.space_pending) && !out.empty() && !ends_with(out, '\n') && !ends_with(out, ' '))
  {
    out += ' ';
  }

  if(depth > 0 && (out.empty() || ends_with(out, '\n')))
  {
    out.append(depth, '>');
    out += ' ';
  }
  out.append(text.substr(start));
  state.last_depth = depth;
  state.space_pending = false;
}

// What an element adds after the text of its children. A quote ends its
// paragraph as well: without the break, the text after it ran into its last
// quoted line and read as quoted.
void finish_element(xmlNode const* node, state_t& state)
{
  if(is_named(node, "p") || is_named(node, "div") || is_named(node, "code") || is_named(node, "tr") ||
     is_named(node, "blockquote"))
    state.break_pending = true;
  else if(is_named(node, "br"))
    state.output += '\n';
}

// Converts `node` and its following siblings. The walk keeps its own place
// instead of recursing, so the depth of the markup never decides the depth of
// our stack.
void convert(xmlNode* node, state_t& state)
{
  size_t depth = 0; // blockquotes around the current node
  size_t level = 0; // elements entered below the starting row
  while(node)
  {
    if(node->type == XML_TEXT_NODE)
    {
      if(node->content)
        add_text(reinterpret_cast<char const*>(node->content), depth, state);
    }
    else if(node->type == XML_ELEMENT_NODE)
    {
      // The document's title is no text of the message: it would run into
      // the first paragraph ("Newsletterdear reader").
      bool const shown = !is_named(node, "head") && !is_named(node, "title");
      if(node->children && shown)
      {
        // A quote also starts a paragraph: its first line needs its markers.
        bool const quote = is_named(node, "blockquote");
        if(quote && !state.output.empty() && !ends_with(state.output, '\n'))
          state.break_pending = true;
        depth += quote;
        ++level;
        node = node->children;
        continue;
      }
      finish_element(node, state);
    }

    while(!node->next && level > 0)
    {
      node = node->parent;
      --level;
      depth -= is_named(node, "blockquote");
      finish_element(node, state);
    }
    node = node->next;
  }
}

} // namespace

bool html_to_markdown(std::string_view html, std::string& output)
{
  auto const document = html::read(html, HTML_PARSE_NOBLANKS);
  if(!document)
    return false;
  state_t state{ output };
  convert(xmlDocGetRootElement(document.get()), state);
  return true;
}

int vfindentf(FILE* stream, int indent, char const* format, va_list arguments)
{
  for(int i = 0; i < indent; ++i)
    fputc(' ', stream);
  return vfprintf(stream, format, arguments);
}

void findentf(FILE* stream, int indent, char const* format, ...)
{
  va_list arguments;
  va_start(arguments, format);
  vfindentf(stream, indent, format, arguments);
  va_end(arguments);
}
