/*
 * Settles the question from the part's own fields where it can; the text's attribute runs are
 * looked at only for a reply that is not known to be Markdown.
 */
#include "quoted_trust.h"

#include "body_part.h"
#include "text_body.h"
#include <foundation/no_header_value.h>

#include <algorithm>

bool derive_trust_quoted(body_part_t& part, text_body_t const& body)
{
  std::string const quoted_markup = part.get_header("#quoted-markup", no_header_value);
  if(quoted_markup == "markdown")
    return true;
  if(quoted_markup == "none")
    return false;
  if(part.markup() == "markdown")
    return true;
  if(part.headers.count("references") == 0)
    return true;

  auto const& runs = body.attributes;
  // This also holds for a body without any runs, which is therefore not trusted.
  if(std::all_of(runs.begin(), runs.end(), [](text_attribute_t const& run) { return is_no_header_value(run.html); }))
    return false;
  return std::none_of(runs.begin(), runs.end(), [](text_attribute_t const& run) { return run.name == "KsHTMLSegmentUUID"; });
}
