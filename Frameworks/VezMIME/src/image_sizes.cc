#include "image_sizes.h"

#include "body_part.h"
#include <foundation/no_header_value.h>

#include <iterator>

std::shared_ptr<image_sizes_t> get_image_sizes(body_part_t& part)
{
  auto sizes = std::make_shared<image_sizes_t>();
  body_part_t* const container = part.attachments_body_part(false);
  if(!container || part.number_of_attachments() == 0)
    return sizes;

  // One walk along the list: asking for each attachment by its index walks
  // the list again, and a message of thousands of parts took minutes.
  for(auto it = std::next(container->subparts.begin()); it != container->subparts.end(); ++it)
  {
    body_part_t& attachment = *it;
    if(attachment.type() != "image")
      continue;
    int64_t const width = attachment.get_image_width();
    if(width > 0)
      (*sizes)[attachment.get_header("content-id.split", no_header_value)] = static_cast<std::size_t>(width);
  }
  return sizes;
}
