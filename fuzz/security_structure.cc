// Received messages of any bytes given to the editing that generation and the
// composer do: security questions, removing signatures and encryption,
// signing, encrypting, deleting parts and setting HTML, then writing the tree
// out. Whatever shape the message has, nothing aborts (refused edits leave an
// entry), and what is written reads back: a signed message as multipart/signed
// with its content and an empty signature, every written tree as a message.
#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <foundation/no_header_value.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

using fuzz::check;

namespace {

std::shared_ptr<body_part_t> parse(char const* first, char const* last)
{
  byte_vector_t bytes(first, last);
  return create_body_part(bytes, false);
}

std::string written(body_part_t& part)
{
  byte_vector_t out;
  part.generate_rfc822(generate::none, out);
  return std::string(out.begin(), out.end());
}

void reads_back(std::string const& text)
{
  auto const again = parse(text.data(), text.data() + text.size());
  again->get_security_level();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
  char const* const first = reinterpret_cast<char const*>(data);
  char const* const last = first + size;

  {
    auto const root = parse(first, last);
    std::string const level = root->get_security_level();
    check(level == "none" || level == "sign" || level == "encrypt" || level == "signAndEncrypt");
    root->get_security_protocol();
    std::size_t index = 0;
    std::string type;
    root->get_security_subtype(&index, &type);
    root->has_decrypted_subparts();
    root->remove_signing();
    root->remove_encryption();
    update_content_type_micalg(*root, "sha512");
    reads_back(written(*root));
  }
  {
    auto const root = parse(first, last);
    root->sign("OpenPGP");
    if(root->get_header_lowercased("content-type.subtype", "") == "signed" && root->details[details::security_generation].empty())
    {
      std::string const text = written(*root);
      auto const again = parse(text.data(), text.data() + text.size());
      check(again->mime_type() == "multipart/signed");
      check(again->num_subparts() == 2);
      again->subpart(1).decode_body();
      check(again->subpart(1).decoded_body.empty());
      root->remove_signing();
      reads_back(written(*root));
    }
  }
  {
    auto const root = parse(first, last);
    root->encrypt(size % 2 ? "OpenPGP" : "S/MIME");
    root->regenerate_openpgp_parts();
    root->remove_encryption();
    reads_back(written(*root));
  }
  {
    auto const root = parse(first, last);
    while(root->is_multi_part() && root->num_subparts() > 0)
      root->delete_subpart_with_index(root->num_subparts() - 1);
    std::string const html = "<p><img src=\"cid:a@b\"></p>";
    root->add_related_part("a@b", first, last);
    root->set_html_body(html.data(), html.data() + html.size());
    reads_back(written(*root));
  }
  return 0;
}
