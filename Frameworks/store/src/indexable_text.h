#pragma once
// The text of a plain-text part as body search indexes it: UTF-8 with line
// feeds only.
#include <string>

class body_part_t;

std::string indexable_text(body_part_t& part);
