#pragma once
// Who turns a plain-text body into HTML for the viewer: the composition
// renderer (`html::generate`) unless something else was installed. Tests
// install a double to see what the viewer asks for and to answer late, twice
// or with a failure.
#include <VezMIME/html_generator.h>

namespace html {

// The renderer in use.
alternative_generator_t const& plain_text_renderer();
// Replaces it; an empty function restores the composition renderer. Main
// thread only.
void install_plain_text_renderer(alternative_generator_t renderer);

} // namespace html
