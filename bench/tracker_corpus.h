#pragma once
// A synthetic filter list and URLs for the tracker benchmarks, generated from a
// fixed seed: host anchors (most rules, as in real lists), wildcards, "domain="
// options, exceptions, and a few rules that sit in no table (match-case and
// start-anchored ones), which every URL meets at every position.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tracker_corpus {

class maker_t {
public:
  explicit maker_t(uint32_t seed) : _random(seed) { }

  unsigned pick(unsigned bound) { return std::uniform_int_distribution<unsigned>(0, bound - 1)(_random); }

  // Three to eight random letters: real lists name many different words.
  std::string word()
  {
    std::string w;
    for(unsigned n = 3 + pick(6); n > 0; --n)
      w += static_cast<char>('a' + pick(26));
    return w;
  }

  std::string host(unsigned index) const
  {
    static char const* const tlds[] = { "com", "net", "io", "example", "org", "co" };
    return "h" + std::to_string(index * 7919u % 1000003u) + "." + tlds[index % 6];
  }

  std::vector<std::string> rules(unsigned count)
  {
    std::vector<std::string> list;
    list.reserve(count);
    for(unsigned i = 0; i < count; ++i)
    {
      unsigned const kind = pick(100);
      if(i % 2500 == 0)
        list.push_back("/" + word() + "/Pixel$match-case"); // in no table
      else if(i % 2500 == 1)
        list.push_back("|https://" + host(i) + "/" + word()); // start anchor: in no table
      else if(i % 2500 == 2)
        list.push_back("/track*^open/");
      else if(kind < 70)
        list.push_back("||" + host(i) + (pick(4) ? "^" : "/" + word() + "/"));
      else if(kind < 85)
        list.push_back("/" + word() + "*" + (pick(2) ? "^" : "/") + word() + (pick(2) ? ".gif?" : "="));
      else if(kind < 93)
        list.push_back("/" + word() + "/" + word() + "$domain=" + host(pick(count)) + "|~" + host(pick(count)));
      else
        list.push_back("@@||" + host(pick(count)) + "^$image");
    }
    return list;
  }

  std::vector<std::string> urls(unsigned count, unsigned rule_count)
  {
    std::vector<std::string> list;
    list.reserve(count);
    for(unsigned i = 0; i < count; ++i)
    {
      std::string const server = pick(3) == 0 ? host(pick(rule_count)) : "www." + word() + ".example";
      std::string url = (pick(5) ? "https://" : "http://") + server + "/";
      for(unsigned depth = pick(5); depth > 0; --depth)
        url += word() + "/";
      if(pick(20) == 0)
        url += "track/open/"; // the shape of a pixel path
      url += word() + (pick(2) ? ".gif" : ".png");
      if(pick(2))
        url += "?id=" + std::to_string(pick(1u << 30)) + "&u=" + word() + "&utm_source=" + word();
      list.push_back(std::move(url));
    }
    return list;
  }

private:
  std::mt19937 _random;
};

} // namespace tracker_corpus
