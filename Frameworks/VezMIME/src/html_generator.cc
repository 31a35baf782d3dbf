/*
 * Holds the one installed HTML generator and forwards requests to it, or answers at once with a
 * result without HTML when there is none.
 */
#include "html_generator.h"

namespace {

html::alternative_generator_t& installed()
{
  // Built on first use, so it exists even when another file's static initialiser installs a
  // generator.
  static html::alternative_generator_t generator;
  return generator;
}

} // namespace

namespace html {

void install_generator(alternative_generator_t generator)
{
  installed() = std::move(generator);
}

void generate_with_installed(event_callback_t const* event_callback, std::string const& name,
  std::shared_ptr<uuid_provider_t> const& uuid_provider, std::shared_ptr<image_sizes_t> const& image_sizes,
  std::string const& stylesheet, std::shared_ptr<text_body_t> const& text_body, generate_options_t options,
  completion_t const& completion)
{
  if(alternative_generator_t const& generator = installed())
    generator(event_callback, name, uuid_provider, image_sizes, stylesheet, text_body, options, completion);
  else
    completion(true, result_t());
}

} // namespace html
