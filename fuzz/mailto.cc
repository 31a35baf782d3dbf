// The input is a mailto URL. Besides crashes it checks what untrusted links
// must never achieve: a trusted-only key, a pseudo-header ("#…"), a key the
// sets do not list, a header value whose line break could start a header of
// its own, or a body that still carries PGP armour. The first line also
// serves as an additional header name, to try the filter of configured names.
#include <VezMIME/mailto.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

mailto::key_sets_t const& builtin_keys()
{
  static mailto::key_sets_t const keys = mailto::make_key_sets({ });
  return keys;
}

// Configured names that try to open trusted-only keys and pseudo-headers.
mailto::key_sets_t const& hostile_keys()
{
  static mailto::key_sets_t const keys = mailto::make_key_sets({
    plist::dictionary_t { { "header", "Send-Now" } },
    plist::dictionary_t { { "headerName", "attachment-url" } },
    plist::dictionary_t { { "header", "#relay" } },
    plist::dictionary_t { { "header", "##filepath" } },
    plist::dictionary_t { { "header", "###signature" } },
    plist::dictionary_t { { "header", "Reply-To" } },
    plist::dictionary_t { { "header", "X-Tag" } },
  });
  return keys;
}

void check_values(mailto::headers_t const& headers)
{
  for(auto const& [key, value] : headers)
  {
    if(value.find('\r') != std::string::npos)
      __builtin_trap();
    if(key == "body" || key == mailto::signature_key)
      continue;
    for(size_t lf = value.find('\n'); lf != std::string::npos; lf = value.find('\n', lf + 1))
    {
      if(lf + 1 >= value.size() || value[lf + 1] != '\t')
        __builtin_trap();
    }
  }
}

void check_untrusted(std::string const& url, mailto::key_sets_t const& keys)
{
  mailto::headers_t const headers = mailto::parse_parameters(url, false, false, keys);
  check_values(headers);
  for(auto const& [key, value] : headers)
  {
    if(mailto::is_trusted_only(key) || (!key.empty() && key.front() == '#') || !keys.safe.count(key))
      __builtin_trap();
    if(key == "body" && value.find("-----BEGIN PGP MESSAGE-----") != std::string::npos)
      __builtin_trap();
  }
}

void check_trusted(std::string const& url, mailto::key_sets_t const& keys)
{
  mailto::headers_t const headers = mailto::parse_parameters(url, true, false, keys);
  check_values(headers);
  for(auto const& entry : headers)
  {
    if(!keys.safe.count(entry.first) && !keys.trusted.count(entry.first))
      __builtin_trap();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string const input(reinterpret_cast<char const*>(data), size);

  for(auto const* keys : { &builtin_keys(), &hostile_keys() })
  {
    check_untrusted(input, *keys);
    check_trusted(input, *keys);
  }
  check_values(mailto::parse_parameters(input, true, true, builtin_keys()));

  size_t const newline = input.find('\n');
  if(newline != std::string::npos && newline < 256)
  {
    mailto::key_sets_t const configured = mailto::make_key_sets({ plist::dictionary_t { { "header", input.substr(0, newline) } } });
    check_untrusted(input.substr(newline + 1), configured);
  }
  return 0;
}
