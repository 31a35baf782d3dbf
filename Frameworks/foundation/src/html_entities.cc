/*
 * Decodes character references in one pass from left to right, copying the text between them
 * unchanged. A named reference is looked up in a map filled from the constant table, while a
 * numeric one is computed from its digits without the map. What has been written is not scanned
 * again, so "&amp;lt;" becomes "&lt;" and not "<". The pass ends when no ampersand, or no
 * semicolon after one, is left, and the rest is then appended as it stands.
 */
#include "html_entities.h"

#include <foundation/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

namespace {

// One row of the table. Names are compared with case, because "Alpha" and "alpha" are different
// characters.
struct named_reference_t {
  // Held without the "&" and ";" around it, the same form in which the decoder cuts a name out of
  // the text.
  char const* name;
  uint32_t code_point;
};

// The character references of HTML 4.01 (Latin-1, symbols, special) and
// &apos;. The angle brackets map to the CJK brackets U+3008 and U+3009, as
// HTML 5 does: the HTML 4.01 code points are deprecated and render poorly.
constexpr named_reference_t named_references[] = {
  // Latin-1
  { "nbsp", 160 }, { "iexcl", 161 }, { "cent", 162 }, { "pound", 163 }, { "curren", 164 },
  { "yen", 165 }, { "brvbar", 166 }, { "sect", 167 }, { "uml", 168 }, { "copy", 169 },
  { "ordf", 170 }, { "laquo", 171 }, { "not", 172 }, { "shy", 173 }, { "reg", 174 },
  { "macr", 175 }, { "deg", 176 }, { "plusmn", 177 }, { "sup2", 178 }, { "sup3", 179 },
  { "acute", 180 }, { "micro", 181 }, { "para", 182 }, { "middot", 183 }, { "cedil", 184 },
  { "sup1", 185 }, { "ordm", 186 }, { "raquo", 187 }, { "frac14", 188 }, { "frac12", 189 },
  { "frac34", 190 }, { "iquest", 191 }, { "Agrave", 192 }, { "Aacute", 193 }, { "Acirc", 194 },
  { "Atilde", 195 }, { "Auml", 196 }, { "Aring", 197 }, { "AElig", 198 }, { "Ccedil", 199 },
  { "Egrave", 200 }, { "Eacute", 201 }, { "Ecirc", 202 }, { "Euml", 203 }, { "Igrave", 204 },
  { "Iacute", 205 }, { "Icirc", 206 }, { "Iuml", 207 }, { "ETH", 208 }, { "Ntilde", 209 },
  { "Ograve", 210 }, { "Oacute", 211 }, { "Ocirc", 212 }, { "Otilde", 213 }, { "Ouml", 214 },
  { "times", 215 }, { "Oslash", 216 }, { "Ugrave", 217 }, { "Uacute", 218 }, { "Ucirc", 219 },
  { "Uuml", 220 }, { "Yacute", 221 }, { "THORN", 222 }, { "szlig", 223 }, { "agrave", 224 },
  { "aacute", 225 }, { "acirc", 226 }, { "atilde", 227 }, { "auml", 228 }, { "aring", 229 },
  { "aelig", 230 }, { "ccedil", 231 }, { "egrave", 232 }, { "eacute", 233 }, { "ecirc", 234 },
  { "euml", 235 }, { "igrave", 236 }, { "iacute", 237 }, { "icirc", 238 }, { "iuml", 239 },
  { "eth", 240 }, { "ntilde", 241 }, { "ograve", 242 }, { "oacute", 243 }, { "ocirc", 244 },
  { "otilde", 245 }, { "ouml", 246 }, { "divide", 247 }, { "oslash", 248 }, { "ugrave", 249 },
  { "uacute", 250 }, { "ucirc", 251 }, { "uuml", 252 }, { "yacute", 253 }, { "thorn", 254 },
  { "yuml", 255 },
  // Symbols: Latin, Greek
  { "fnof", 402 },
  { "Alpha", 913 }, { "Beta", 914 }, { "Gamma", 915 }, { "Delta", 916 }, { "Epsilon", 917 },
  { "Zeta", 918 }, { "Eta", 919 }, { "Theta", 920 }, { "Iota", 921 }, { "Kappa", 922 },
  { "Lambda", 923 }, { "Mu", 924 }, { "Nu", 925 }, { "Xi", 926 }, { "Omicron", 927 },
  { "Pi", 928 }, { "Rho", 929 }, { "Sigma", 931 }, { "Tau", 932 }, { "Upsilon", 933 },
  { "Phi", 934 }, { "Chi", 935 }, { "Psi", 936 }, { "Omega", 937 },
  { "alpha", 945 }, { "beta", 946 }, { "gamma", 947 }, { "delta", 948 }, { "epsilon", 949 },
  { "zeta", 950 }, { "eta", 951 }, { "theta", 952 }, { "iota", 953 }, { "kappa", 954 },
  { "lambda", 955 }, { "mu", 956 }, { "nu", 957 }, { "xi", 958 }, { "omicron", 959 },
  { "pi", 960 }, { "rho", 961 }, { "sigmaf", 962 }, { "sigma", 963 }, { "tau", 964 },
  { "upsilon", 965 }, { "phi", 966 }, { "chi", 967 }, { "psi", 968 }, { "omega", 969 },
  { "thetasym", 977 }, { "upsih", 978 }, { "piv", 982 },
  // Symbols: punctuation, letter-like, arrows
  { "bull", 8226 }, { "hellip", 8230 }, { "prime", 8242 }, { "Prime", 8243 }, { "oline", 8254 },
  { "frasl", 8260 }, { "weierp", 8472 }, { "image", 8465 }, { "real", 8476 }, { "trade", 8482 },
  { "alefsym", 8501 }, { "larr", 8592 }, { "uarr", 8593 }, { "rarr", 8594 }, { "darr", 8595 },
  { "harr", 8596 }, { "crarr", 8629 }, { "lArr", 8656 }, { "uArr", 8657 }, { "rArr", 8658 },
  { "dArr", 8659 }, { "hArr", 8660 },
  // Symbols: mathematical operators, technical, shapes
  { "forall", 8704 }, { "part", 8706 }, { "exist", 8707 }, { "empty", 8709 }, { "nabla", 8711 },
  { "isin", 8712 }, { "notin", 8713 }, { "ni", 8715 }, { "prod", 8719 }, { "sum", 8721 },
  { "minus", 8722 }, { "lowast", 8727 }, { "radic", 8730 }, { "prop", 8733 }, { "infin", 8734 },
  { "ang", 8736 }, { "and", 8743 }, { "or", 8744 }, { "cap", 8745 }, { "cup", 8746 },
  { "int", 8747 }, { "there4", 8756 }, { "sim", 8764 }, { "cong", 8773 }, { "asymp", 8776 },
  { "ne", 8800 }, { "equiv", 8801 }, { "le", 8804 }, { "ge", 8805 }, { "sub", 8834 },
  { "sup", 8835 }, { "nsub", 8836 }, { "sube", 8838 }, { "supe", 8839 }, { "oplus", 8853 },
  { "otimes", 8855 }, { "perp", 8869 }, { "sdot", 8901 }, { "lceil", 8968 }, { "rceil", 8969 },
  { "lfloor", 8970 }, { "rfloor", 8971 }, { "lang", 0x3008 }, { "rang", 0x3009 }, { "loz", 9674 },
  { "spades", 9824 }, { "clubs", 9827 }, { "hearts", 9829 }, { "diams", 9830 },
  // Special
  { "quot", 34 }, { "amp", 38 }, { "lt", 60 }, { "gt", 62 }, { "apos", 39 },
  { "OElig", 338 }, { "oelig", 339 }, { "Scaron", 352 }, { "scaron", 353 }, { "Yuml", 376 },
  { "circ", 710 }, { "tilde", 732 }, { "ensp", 8194 }, { "emsp", 8195 }, { "thinsp", 8201 },
  { "zwnj", 8204 }, { "zwj", 8205 }, { "lrm", 8206 }, { "rlm", 8207 }, { "ndash", 8211 },
  { "mdash", 8212 }, { "lsquo", 8216 }, { "rsquo", 8217 }, { "sbquo", 8218 }, { "ldquo", 8220 },
  { "rdquo", 8221 }, { "bdquo", 8222 }, { "dagger", 8224 }, { "Dagger", 8225 }, { "permil", 8240 },
  { "lsaquo", 8249 }, { "rsaquo", 8250 }, { "euro", 8364 },
};

// Stops the build when a row is lost or added by accident; a deliberate change to the table must
// change this number too. A repeated name would still pass, and the map would keep its first row.
static_assert(std::size(named_references) == 253);

// Built on first use and never changed, so concurrent readers need no lock.
std::map<std::string, std::string, std::less<>> const& replacements()
{
  // The transparent comparison std::less<> lets find() take a string_view, so looking up a name
  // builds no temporary string.
  static auto const table = [] {
    std::map<std::string, std::string, std::less<>> result;
    // Encoding to UTF-8 happens here, once for each row, so a later lookup only has to append
    // finished bytes.
    for(auto const& entry : named_references)
      result.emplace(entry.name, utf8::to_s(entry.code_point));
    return result;
  }();
  return table;
}

// strtoul on the digits of a numeric reference; the name is copied because it
// is not NUL-terminated inside the text.
uint32_t numeric_value(std::string_view name)
{
  // The caller has checked that `name` starts with "#". For "#x41" two characters are skipped and
  // "41" is read in base 16, giving 65; for "#65" one is skipped and base 10 gives the same 65.
  // The size test keeps a lone "#" from being read past its end.
  bool const hexadecimal = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
  std::string const digits(name.substr(hexadecimal ? 2 : 1));
  return static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, hexadecimal ? 16 : 10));
}

} // namespace

namespace decode {

std::string entities(std::string_view text)
{
  std::string result;
  // Enough room for named references, which shrink when decoded: even the short "&ni;" takes four
  // bytes and becomes three.
  result.reserve(text.size());

  // Every ampersand before one semicolon shares it; remembering it keeps a run
  // of ampersands linear instead of searching the rest of the text for each.
  size_t semicolon = std::string_view::npos;
  // Everything before `position` is already in `result`, either copied or decoded; each branch
  // below must keep this true.
  size_t position = 0;
  while(position < text.size())
  {
    size_t const ampersand = text.find('&', position);
    if(ampersand == std::string_view::npos)
      break;
    result.append(text.substr(position, ampersand - position));

    // The remembered semicolon serves only while it lies beyond this ampersand. In "&a &lt;" the
    // ampersands at 0 and 3 share the semicolon at 6: the first yields the unknown name "a &lt"
    // and stays, the second yields "lt", and the result is "&a <".
    if(semicolon == std::string_view::npos || semicolon <= ampersand)
      semicolon = text.find(';', ampersand + 1);
    if(semicolon == std::string_view::npos)
    {
      // Without a semicolon after this ampersand there is none after later ones either, so nothing
      // more can be decoded. The text before it has just been copied, so the tail must start at
      // the ampersand itself or that text would appear twice.
      position = ampersand;
      break;
    }

    // Both delimiters are left out. For "&;" the name is empty, matches no row, and the ampersand
    // is kept.
    std::string_view const name = text.substr(ampersand + 1, semicolon - ampersand - 1);
    if(name.starts_with('#'))
    {
      result.append(utf8::to_s(numeric_value(name)));
      position = semicolon + 1;
    }
    else if(auto const it = replacements().find(name); it != replacements().end())
    {
      result.append(it->second);
      position = semicolon + 1;
    }
    else
    {
      // An unknown name may still hold a reference of its own ("&x &amp;"):
      // keep the ampersand and look again right after it.
      result.push_back('&');
      position = ampersand + 1;
    }
  }
  // Copies what follows the last reference, or the whole text when it has no ampersand. When a
  // reference ends the text, `position` equals its size and nothing is left.
  if(position < text.size())
    result.append(text.substr(position));
  return result;
}

} // namespace decode
