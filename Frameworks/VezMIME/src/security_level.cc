// The security level a part's structure shows: signed (multipart/signed),
// encrypted (multipart/encrypted, application/pkcs7-mime), both when the
// encrypted content is itself signed. Embedded messages are not entered.
#include "body_part.h"

std::string body_part_t::get_security_level()
{
  std::string const part_type = type();
  std::string const subtype = get_header_lowercased("content-type.subtype", "plain");
  if(part_type == "multipart")
  {
    if(subtype == "signed")
      return "sign";
    if(subtype == "encrypted")
    {
      if(signed_before_encryption)
        return "signAndEncrypt";
      if(num_subparts() == 2 && subparts.back().num_subparts() > 0 && subparts.back().subparts.front().get_security_level() == "sign")
        return "signAndEncrypt";
      return "encrypt";
    }
    num_subparts();
    for(auto& subpart : subparts)
    {
      std::string level = subpart.get_security_level();
      if(level != "none")
        return level;
    }
    return "none";
  }
  if(part_type == "application" && (subtype == "pkcs7-mime"))
  {
    if(signed_before_encryption)
      return "signAndEncrypt";
    if(num_subparts() > 0 && subparts.front().get_security_level() == "sign")
      return "signAndEncrypt";
    return "encrypt";
  }
  return "none";
}
