#pragma once
// Code blocks, formulas and diagrams styled by the bundle commands the user
// chose (KsBundleCommandForCodeStyling, KsBundleCommandForMathStyling,
// KsBundleCommandForDiagramGeneration: present means on). Without a command,
// or when one fails or is still running, the readable fallback stays: the
// escaped source as code, or a diagram command's error text.
//
// An answer that is the event's own input means that no command ran (the
// scripts manager passes the input through when none is registered): the
// source text is no HTML, so the fallback stands in for it.
#include <composition/generation_run.h>

namespace html {

// Replaces each code block that a configured styling applies to by the
// identifier of its segment (language and source, entities decoded, inline
// math inside it put back as source).
void extract_code_blocks(run_t& run);

// Every formula through "math_style", "texmath_style" or "asciimath_style",
// as MathML; fallback: the source in a code element.
void style_math(run_t& run);

// Code through "code_style", diagrams ("diagram", "mermaid") through
// "generate_diagram"; fallback: the source in a pre element.
void style_code(run_t& run);

} // namespace html
