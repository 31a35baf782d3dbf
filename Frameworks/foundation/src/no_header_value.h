#pragma once
// The missing-value marker: the UTF-8 bytes of U+FFFF. Every lookup that finds
// nothing returns it, and it also stands for "no value" outside headers (an
// unreadable file, an absent attribute, a nil platform string).
#include <string>
#include <string_view>

inline constexpr char no_header_value[] = "\xEF\xBF\xBF";
inline constexpr std::string_view no_header_value_view{no_header_value, 3};

inline bool is_no_header_value(std::string_view text)
{
  return text == no_header_value_view;
}

inline bool has_header_value(std::string_view text)
{
  return text != no_header_value_view;
}

// The value itself, or `fallback` when it is the missing-value marker.
inline std::string header_value_or(std::string const& text, std::string const& fallback)
{
  return is_no_header_value(text) ? fallback : text;
}
