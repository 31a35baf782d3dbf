#include "main_thread.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vez::dispatch {
namespace {

// "int ks::database_t::f(int, bool) const" -> "ks::database_t::f": the text
// before the parameter list, after the return type. Template arguments may
// hold spaces and parentheses, so the brackets are counted.
std::string function_name(std::string_view pretty)
{
  int angle = 0;
  std::size_t open = pretty.size();
  for(std::size_t i = 0; i < pretty.size(); ++i)
  {
    char const c = pretty[i];
    if(c == '<')
      ++angle;
    else if(c == '>' && angle > 0)
      --angle;
    else if(c == '(' && angle == 0 && pretty.substr(0, i).ends_with("operator") == false)
    {
      open = i;
      break;
    }
  }
  std::string_view name = pretty.substr(0, open);
  angle = 0;
  for(std::size_t i = name.size(); i-- > 0;)
  {
    char const c = name[i];
    if(c == '>')
      ++angle;
    else if(c == '<' && angle > 0)
      --angle;
    else if(c == ' ' && angle == 0)
    {
      name = name.substr(i + 1);
      break;
    }
  }
  // Clang writes a returned pointer or reference against the name
  // ("query_t *query::manager_t::f").
  while(!name.empty() && (name.front() == '*' || name.front() == '&'))
    name.remove_prefix(1);
  return std::string(name.empty() ? pretty : name);
}

} // namespace

void main_thread_violation(char const* function)
{
  std::string const label = current_queue_label();
  std::string pretty = function ? function : "?";
  for(std::size_t at; (at = pretty.find("(anonymous namespace)::")) != std::string::npos;)
    pretty.erase(at, sizeof "(anonymous namespace)::" - 1);
  std::string const name = function_name(pretty);
  if(label.empty())
    std::fprintf(stderr, "Fatal: %s called off the main thread\n", name.c_str());
  else
    std::fprintf(stderr, "Fatal: %s called off the main thread (on '%s')\n", name.c_str(), label.c_str());
  std::fflush(stderr);
  std::abort();
}

} // namespace vez::dispatch
