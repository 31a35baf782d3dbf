#include "body_part.h"

#include <cstdio>
#include <cstdlib>

body_part_t* body_part_t::attachments_body_part(bool clear)
{
  if(clear)
    header_begin = body_begin = body_end = nullptr;

  std::string const type = mime_type();
  if(type == "multipart/mixed" || type == "multipart/related")
    return this;
  if(type == "multipart/signed" && num_subparts() == 2)
    return subpart(0).attachments_body_part(false);
  if(type == "multipart/encrypted" && num_subparts() == 2 && subpart(1).num_subparts() == 1)
    return subpart(1).subpart(0).attachments_body_part(false);
  if((type == "application/pkcs7-mime" || type == "application/x-pkcs7-mime") && num_subparts() == 1)
    return subpart(0).attachments_body_part(false);
  return nullptr;
}

std::size_t body_part_t::number_of_attachments()
{
  body_part_t* const container = attachments_body_part(false);
  if(!container || container->num_subparts() == 0)
    return 0;
  return container->num_subparts() - 1;
}

body_part_t& body_part_t::attachment_at_index(std::size_t index)
{
  body_part_t* const container = attachments_body_part(false);
  if(!container)
  {
    fprintf(stderr, "Fatal: Requesting attachment in message with no available attachments.\n");
    abort();
  }
  std::size_t const count = number_of_attachments();
  if(index >= count)
  {
    fprintf(stderr, "Fatal: Requesting attachment with index %zu in message with %zu attachments.\n", index, count);
    abort();
  }
  return container->subpart(index + 1);
}
