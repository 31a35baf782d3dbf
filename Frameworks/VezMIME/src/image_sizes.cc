#include "image_sizes.h"

#include "body_part.h"
#include <foundation/no_header_value.h>

std::shared_ptr<image_sizes_t> get_image_sizes(body_part_t& part)
{
  auto sizes = std::make_shared<image_sizes_t>();
  if(!part.attachments_body_part(false))
    return sizes;

  std::size_t const count = part.number_of_attachments();
  for(std::size_t i = 0; i < count; ++i)
  {
    body_part_t& attachment = part.attachment_at_index(i);
    if(attachment.type() != "image")
      continue;
    int64_t const width = attachment.get_image_width();
    if(width > 0)
      (*sizes)[attachment.get_header("content-id.split", no_header_value)] = static_cast<std::size_t>(width);
  }
  return sizes;
}
