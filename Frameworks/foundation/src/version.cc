#include "version.h"

#include "no_header_value.h"
#include "platform_string.h"

#include <algorithm>
#include <cstring>

namespace version {

namespace {

bool is_separator(char ch) { return ch == '.' || ch == '-' || ch == '+'; }

bool is_zero(std::string const& numeric)
{
  return std::all_of(numeric.begin(), numeric.end(), [](char ch) { return ch == '0'; });
}

// Numeric components compare by value, however many digits they have: without
// leading zeros the shorter number is the smaller, and equal lengths compare digit by
// digit. For values that fit 64 bits this is the plain numeric order.
int compare_numeric(std::string const& a, std::string const& b)
{
  size_t const za = std::min(a.find_first_not_of('0'), a.size());
  size_t const zb = std::min(b.find_first_not_of('0'), b.size());
  size_t const la = a.size() - za, lb = b.size() - zb;
  if(la != lb)
    return la < lb ? -1 : 1;
  int const res = a.compare(za, la, b, zb, lb);
  return res < 0 ? -1 : res > 0 ? 1 : 0;
}

} // namespace

std::vector<std::string> components(std::string const& text)
{
  std::vector<std::string> res;
  size_t pos = 0;
  while(pos < text.size()) {
    size_t const sep = text.find_first_of(".-+", pos);
    if(sep == std::string::npos) {
      res.push_back(text.substr(pos));
      break;
    }
    res.push_back(text.substr(pos, sep - pos));
    res.push_back(text.substr(sep, 1));
    pos = sep + 1;
  }
  return res;
}

bool is_numeric(std::string const& component)
{
  return !component.empty() && std::all_of(component.begin(), component.end(), [](char ch) {
    return ch >= '0' && ch <= '9';
  });
}

std::vector<std::string> strip_trailing_zeroes(std::vector<std::string> const& c)
{
  size_t s = 0;
  while(s < c.size() && (is_numeric(c[s]) || c[s] == "."))
    ++s;
  if(s == 0)
    return c;

  std::vector<std::string> res(c.begin(), c.begin() + s);
  while(!res.empty() && is_numeric(res.back()) && is_zero(res.back())) {
    if(res.size() == 1) {
      res.clear();
      break;
    }
    res.resize(res.size() - 2);
    if(res.empty() || !is_numeric(res.back()))
      break;
  }
  res.insert(res.end(), c.begin() + s, c.end());
  return res;
}

bool less(std::string const& a, std::string const& b)
{
  if(is_no_header_value(a))
    return !is_no_header_value(b);
  if(is_no_header_value(b))
    return false;

  std::vector<std::string> const p = strip_trailing_zeroes(components(a));
  std::vector<std::string> const q = strip_trailing_zeroes(components(b));
  for(size_t i = 0;; ++i) {
    // A side that ran out stands for zero (its trailing zeroes were stripped), so a
    // number left on the other side decides by its value: 0 orders before 1, and "0"
    // before "0.1". Without this, 0 and 1 would compare equal.
    if(i >= p.size()) {
      if(i < q.size() && is_numeric(q[i])) {
        if(!is_zero(q[i]))
          return true;
        continue;
      }
      return i < q.size() && q[i] == ".";
    }
    if(i >= q.size()) {
      if(is_numeric(p[i])) {
        if(!is_zero(p[i]))
          return false;
        continue;
      }
      return p[i] == "-";
    }

    std::string const& x = p[i];
    std::string const& y = q[i];
    if(x == y) {
      if(x == "+")
        return false;
      continue;
    }
    if(is_numeric(x) && is_numeric(y)) {
      if(int const cmp = compare_numeric(x, y))
        return cmp < 0;
      continue;
    }
    if(!std::all_of(x.begin(), x.end(), is_separator))
      return x < y;
    return x == "-" || (x == "+" && y == ".");
  }
}

} // namespace version

namespace {

int compare_versions(std::string const& a, std::string const& b)
{
  if(version::less(a, b))
    return -1;
  if(version::less(b, a))
    return 1;
  return 0;
}

} // namespace

int VezCompareVersionStrings(cf::string_t const& x, cf::string_t const& y)
{
  return compare_versions(cf::to_s(x), cf::to_s(y));
}

int VezCompareVersionStrings(char const* x, char const* y)
{
  return compare_versions(x ? x : no_header_value, y ? y : no_header_value);
}
