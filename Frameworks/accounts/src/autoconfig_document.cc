#include "autoconfig_document.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <foundation/text.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace ks::wizard {
namespace {

bool is_element(xmlNode const* node, char const* name)
{
  return node && node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<char const*>(node->name), name) == 0;
}

xmlNode* first_child(xmlNode const* parent, char const* name)
{
  for(xmlNode* child = parent->children; child; child = child->next)
  {
    if(is_element(child, name))
      return child;
  }
  return nullptr;
}

// The string value of an element: its text and CDATA descendants in order.
// References to entities of the document's own DTD are left out instead of
// expanded, so a document cannot grow itself while it is read.
void append_text(xmlNode const* node, std::string& out, unsigned depth)
{
  if(depth > 64)
    return;
  for(xmlNode const* child = node->children; child; child = child->next)
  {
    if((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
      out += reinterpret_cast<char const*>(child->content);
    else if(child->type == XML_ELEMENT_NODE)
      append_text(child, out, depth + 1);
  }
}

std::string string_value(xmlNode const* node)
{
  std::string text;
  append_text(node, text, 0);
  return text;
}

std::string first_child_text(xmlNode const* parent, char const* name)
{
  xmlNode const* child = first_child(parent, name);
  return child ? string_value(child) : std::string(no_header_value);
}

bool has_value(std::string const& text)
{
  return !text.empty() && has_header_value(text);
}

// Documents are often laid out with the values on lines of their own.
std::string trimmed(std::string const& text)
{
  return text::trim(text, " \t\r\n");
}

} // namespace

bool is_host_name_text(std::string const& text)
{
  if(text.empty() || text.size() > 253 || text.find(no_header_value_view) != std::string::npos)
    return false;
  for(unsigned char const c : text)
  {
    if(c < 0x80 && !std::isalnum(c) && c != '-' && c != '_' && c != '.')
      return false;
  }
  return true;
}

bool is_port_text(std::string const& text)
{
  if(text.empty() || text.size() > 5)
    return false;
  for(unsigned char const c : text)
  {
    if(!std::isdigit(c))
      return false;
  }
  unsigned long const port = std::stoul(text);
  return port >= 1 && port <= 65535;
}

// Whether the node is the server element of the wanted type; then its host,
// user and port (the latter two only with a host) and its authentication
// methods fill `settings`.
bool parse_xml_server_settings(xmlNode const* node, std::string const& local_part, std::string const& domain,
  char const* wanted_type, server_settings_t& settings)
{
  if(!node || node->type != XML_ELEMENT_NODE)
    return false;
  std::unique_ptr<xmlChar, void (*)(void*)> type(xmlGetProp(node, reinterpret_cast<xmlChar const*>("type")), xmlFree);
  if(!type || std::strcmp(reinterpret_cast<char const*>(type.get()), wanted_type) != 0)
    return false;

  std::string const hostname =
    trimmed(ResolvePlaceholders(first_child_text(node, "hostname"), local_part, domain));
  std::string const username = ResolvePlaceholders(first_child_text(node, "username"), local_part, domain);
  std::string const port = trimmed(first_child_text(node, "port"));
  // A host or port no connection can use would end the search with a server
  // that cannot be reached, before the methods that could find the real one:
  // such a host counts as none, such a port as none.
  bool const usable_host = hostname.empty() || is_host_name_text(hostname);
  if(has_header_value(hostname) && usable_host)
  {
    settings.hostname = hostname;
    if(has_header_value(username))
      settings.username = username;
    if(is_port_text(port))
      settings.port = port;
  }
  for(xmlNode const* child = node->children; child; child = child->next)
  {
    if(is_element(child, "authentication"))
      settings.authentication.insert(string_value(child));
  }
  return true;
}

std::string ResolvePlaceholders(std::string const& text, std::string const& local_part, std::string const& domain)
{
  if(is_no_header_value(text))
    return text;
  std::string result = text;
  auto replace_all = [&result](std::string_view placeholder, std::string const& value) {
    for(std::size_t at = result.find(placeholder); at != std::string::npos; at = result.find(placeholder, at + value.size()))
      result.replace(at, placeholder.size(), value);
  };
  replace_all("%EMAILADDRESS%", local_part + "@" + domain);
  replace_all("%EMAILLOCALPART%", local_part);
  replace_all("%EMAILDOMAIN%", domain);
  return result;
}

autoconfig_t parse_autoconfig(std::string_view document, std::string const& local_part, std::string const& domain)
{
  autoconfig_t result;
  if(document.size() > max_autoconfig_size)
  {
    result.error = "XML parser error.";
    return result;
  }
  // No network, no DTD loading, no entity substitution, no diagnostics of the
  // library's own on standard error (the outcome says it).
  int const options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
    xmlReadMemory(document.data(), static_cast<int>(document.size()), "config-v1.1.xml", nullptr, options), xmlFreeDoc);
  xmlNode const* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if(!root)
  {
    result.error = "XML parser error.";
    return result;
  }
  if(xmlNode const* provider = first_child(root, "emailProvider"))
  {
    bool imap_found = false;
    bool smtp_found = false;
    for(xmlNode const* child = provider->children; child; child = child->next)
    {
      if(!imap_found && is_element(child, "incomingServer"))
        imap_found = parse_xml_server_settings(child, local_part, domain, "imap", result.imap);
      else if(!smtp_found && is_element(child, "outgoingServer"))
        smtp_found = parse_xml_server_settings(child, local_part, domain, "smtp", result.smtp);
    }
    if(xmlNode const* name = first_child(provider, "displayName"))
      result.display_name = string_value(name);
    else if(xmlNode const* short_name = first_child(provider, "displayShortName"))
      result.display_name = string_value(short_name);
  }
  if(!has_value(result.imap.hostname) && !has_value(result.smtp.hostname))
    result.error = "No IMAP or SMTP settings found in autoconfiguration file.";
  return result;
}

} // namespace ks::wizard
