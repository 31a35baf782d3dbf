/*
 * Fills one string with messages set end to end and records where each begins and how long it is.
 * A corpus function creates a generator and asks it for one message at a time until a size or a
 * count is reached. For each message the generator picks a kind at random, and that kind's builder
 * joins a header block to text, HTML and base64 parts made by smaller helpers. The helpers share
 * one random engine, so the sequence of draws decides the content, and one serial number, which
 * goes into ids and boundaries.
 */
#pragma once
// A corpus of delivered mail generated in memory from a fixed seed (never
// stored): plain and HTML mail in several charsets, quoted-printable and
// 8-bit bodies, alternatives, attachments from a few KiB to 2 MiB, forwarded
// messages, newsletters, all with the header blocks of real delivered mail.
#include <VezMIME/transfer_codecs.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ks::bench {

// One draw added, removed or moved changes what follows it in the corpus. Several builders draw in
// both operands of a `+`, whose order C++ leaves open, and the distribution's mapping is the
// library's own, so the same seed can give other mail under another compiler or standard library.
class generator_t {
public:
  // `text_only`: no attachments and no inline images.
  generator_t(uint32_t seed, bool text_only) : _random(seed), _text_only(text_only) { }

  std::string message()
  {
    // Of 100 draws, 35 give plain, 30 alternative, 23 attachment, 7 forwarded and 5 newsletter.
    // With text only, the remainder folds 65 to 99 onto 0 to 34, so plain rises to 70 and
    // alternative stays at 30.
    unsigned const kind = _text_only ? pick(100) % 65 : pick(100);
    ++_serial;
    if(kind < 35)
      return plain_message();
    if(kind < 65)
      return alternative_message();
    if(kind < 88)
      return attachment_message();
    if(kind < 95)
      return forwarded_message();
    return newsletter();
  }

private:
  // The result runs from 0 to `bound` - 1. `bound` must be at least 1, since 0 - 1 wraps to the
  // largest unsigned value.
  unsigned pick(unsigned bound) { return std::uniform_int_distribution<unsigned>(0, bound - 1)(_random); }

  std::string word()
  {
    // The accented letters are UTF-8 pairs that start with 0xC3, which the Latin-1 branch of
    // `plain_message` depends on: it drops or garbles other non-ASCII characters. "budget" stands
    // twice and so comes up twice as often.
    static char const* const words[] = { "the", "meeting", "project", "report", "quarter", "review", "please", "find",
      "attached", "schedule", "tomorrow", "budget", "customer", "update", "thanks", "regards", "café", "Größe",
      "réunion", "naïve", "budget", "deadline", "server", "release", "feedback", "numbers", "proposal", "draft" };
    return words[pick(sizeof words / sizeof *words)];
  }

  std::string sentence()
  {
    std::string text = word();
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    for(unsigned i = 0, n = 6 + pick(12); i < n; ++i)
      text += " " + word();
    return text + ".";
  }

  // Lines of at most ~72 characters, about `bytes` long.
  std::string paragraphs(std::size_t bytes)
  {
    std::string text, line;
    while(text.size() < bytes)
    {
      std::string const next = sentence();
      // Sizes are in bytes and leave out the joining space: 40 + 32 still fits and makes a line of
      // 73. Sentences are not split, so one longer than 72 bytes becomes a longer line.
      if(line.size() + next.size() > 72)
      {
        text += line + "\n";
        line.clear();
        if(pick(5) == 0)
          text += "\n";
      }
      line += (line.empty() ? "" : " ") + next;
    }
    return text + line + "\n";
  }

  // Ends without the blank line that closes a header block. The caller must go on with a
  // Content-Type field, which the part builders supply along with that blank line.
  std::string headers(std::string const& subject)
  {
    std::string const id = std::to_string(_serial);
    std::string text;
    for(int hop = 0; hop < 3; ++hop)
    {
      text += "Received: from mx" + std::to_string(hop) + ".example.net (mx" + std::to_string(hop) + ".example.net [192.0.2." + std::to_string(hop + 10) + "])\n"
              "\tby mail.example.org (Postfix) with ESMTPS id 4F" + id + "\n"
              "\tfor <bob@example.org>; Tue, " + std::to_string(1 + pick(28)) + " Jul 2023 10:" + std::to_string(10 + pick(49)) + ":37 +0200\n";
    }
    text += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net; s=mail;\n"
            "\th=from:to:subject:date:message-id; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\n"
            "\tb=dzdVyOfAKCdLXdJOc9G2q8LoXSlEniSbav+yuU4zGeeruD00lszZVoG4ZHRNiYzR\n";
    text += "Return-Path: <alice@example.net>\n";
    text += pick(3) == 0 ? "From: =?utf-8?q?J=C3=B6rg_M=C3=BCller?= <joerg@example.net>\n" : "From: \"Alice Example\" <alice@example.net>\n";
    text += "To: Bob <bob@example.org>, Carol <carol@example.org>\n";
    if(pick(2))
      text += "Cc: team@example.org\n";
    text += "Subject: " + subject + "\n";
    text += "Date: Tue, 4 Jul 2023 10:52:37 +0200\n";
    text += "Message-ID: <" + id + ".1688460757@example.net>\n";
    if(pick(2))
      text += "In-Reply-To: <" + std::to_string(_serial / 2) + ".1688400000@example.org>\nReferences: <" + std::to_string(_serial / 2) + ".1688400000@example.org>\n";
    text += "MIME-Version: 1.0\n";
    text += "X-Mailer: Example Mail 2.3\n";
    return text;
  }

  std::string subject()
  {
    // `word` and `sentence` can add raw UTF-8 bytes, so subjects may hold unencoded 8-bit text,
    // even next to an encoded word.
    switch(pick(4))
    {
      case 0:  return "=?utf-8?q?R=C3=A9union_de_l=27=C3=A9quipe?= " + word();
      case 1:  return "Re: " + sentence();
      case 2:  return "=?iso-8859-1?b?R3L832UgYXVzIEv2bG4=?=";
      default: return sentence();
    }
  }

  std::string quoted_printable(std::string const& text)
  {
    std::string out;
    std::size_t column = 0;
    for(unsigned char const c : text)
    {
      if(c == '\n')
      {
        out += '\n';
        column = 0;
        continue;
      }
      std::string piece(1, static_cast<char>(c));
      // "é" (C3 A9) becomes `=C3=A9`. Blanks pass unescaped, so the input should have none before
      // a newline; lines from `paragraphs` end in a full stop.
      if(c >= 0x80 || c == '=')
      {
        static char const hex[] = "0123456789ABCDEF";
        piece = { '=', hex[c >> 4], hex[c & 15] };
      }
      // An escape is kept whole: at column 73 a three-character piece would reach 76, so the line
      // breaks first. The limit of 75 leaves room for the "=" of the soft break within the 76
      // characters that quoted-printable allows.
      if(column + piece.size() > 75)
      {
        out += "=\n";
        column = 0;
      }
      out += piece;
      column += piece.size();
    }
    return out;
  }

  std::string base64(std::string const& bytes)
  {
    std::string encoded;
    encode_base64(bytes.begin(), bytes.end(), encoded);
    std::string out;
    out.reserve(encoded.size() + encoded.size() / 76 + 2);
    // `append` stops at the end of the string, so 136 characters give lines of 76 and 60. Each
    // line ends in a newline, which lets callers put a closing delimiter straight after the
    // result.
    for(std::size_t i = 0; i < encoded.size(); i += 76)
      out.append(encoded, i, 76).push_back('\n');
    return out;
  }

  std::string binary(std::size_t size)
  {
    std::string bytes(size, '\0');
    // Uses one draw per byte and keeps bits 5 to 12 of it.
    for(char& byte : bytes)
      byte = static_cast<char>(_random() >> 5);
    return bytes;
  }

  // The result starts with its own header fields, so it fits both after a boundary line and
  // directly after `headers`.
  std::string text_part(std::string const& body)
  {
    if(pick(2))
      return "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n" + quoted_printable(body);
    return "Content-Type: text/plain; charset=utf-8; format=flowed\nContent-Transfer-Encoding: 8bit\n\n" + body;
  }

  std::string html_part(std::string const& body)
  {
    std::string html = "<html><head><meta charset=\"utf-8\"></head><body>\n";
    std::size_t start = 0;
    // Only text up to the last newline is taken, so `body` must end in one, as `paragraphs`
    // ensures. Nothing is escaped for HTML; the word list has no markup characters.
    for(std::size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1)
      html += "<p style=\"margin:0\">" + body.substr(start, end - start) + "</p>\n";
    html += "</body></html>\n";
    return "Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n" + quoted_printable(html);
  }

  std::string plain_message()
  {
    std::string body = paragraphs(1500 + pick(8000));
    if(pick(3) == 0)
    {
      // Latin-1 mail of an older client.
      std::string latin1;
      for(std::size_t i = 0; i < body.size(); ++i)
      {
        unsigned char const c = body[i];
        // Joins a UTF-8 pair into one Latin-1 byte: for "é", 0xA9 & 0x3F is 0x29, and 0xC0 | 0x29
        // is 0xE9. The size test keeps `++i` inside the string.
        if(c == 0xC3 && i + 1 < body.size())
          latin1 += static_cast<char>(0xC0 | (static_cast<unsigned char>(body[++i]) & 0x3F));
        else if(c < 0x80)
          latin1 += static_cast<char>(c);
      }
      return headers(subject()) + "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n" + quoted_printable(latin1);
    }
    return headers(subject()) + text_part(body);
  }

  std::string alternative(std::string const& boundary)
  {
    std::string const body = paragraphs(2000 + pick(15000));
    return "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\n\n"
           "--" + boundary + "\n" + text_part(body) + "\n--" + boundary + "\n" + html_part(body) + "\n--" + boundary + "--\n";
  }

  std::string alternative_message()
  {
    return headers(subject()) + alternative("alt-" + std::to_string(_serial));
  }

  std::string attachment_message()
  {
    static char const* const types[] = { "application/pdf", "image/jpeg", "image/png",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/zip" };
    std::string const boundary = "mixed-" + std::to_string(_serial);
    // Seven in ten are 4,096 to 208,895 bytes, the rest 256 KiB to one byte under 2 MiB, before
    // base64 adds about a third.
    std::size_t const size = pick(10) < 7 ? 4096 + pick(200 * 1024) : 256 * 1024 + pick(1792 * 1024);
    std::string const type = types[pick(5)];
    std::string text = headers(subject()) + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n"
      "This is a multi-part message in MIME format.\n--" + boundary + "\n";
    // Both boundaries carry the same serial; the prefixes "alt-" and "mixed-" keep the inner
    // delimiters from ending the outer multipart.
    text += pick(2) ? alternative("alt-" + std::to_string(_serial)) : text_part(paragraphs(500 + pick(3000)));
    text += "\n--" + boundary + "\nContent-Type: " + type + "; name=\"attachment-" + std::to_string(_serial) + "\"\n"
            "Content-Disposition: attachment; filename=\"attachment-" + std::to_string(_serial) + "\"\n"
            "Content-Transfer-Encoding: base64\n\n" + base64(binary(size)) + "--" + boundary + "--\n";
    return text;
  }

  std::string forwarded_message()
  {
    std::string const boundary = "fwd-" + std::to_string(_serial);
    // A complete message with its own header block, whose multipart sits inside the outer one
    // under a different boundary prefix.
    std::string const inner = headers("Original subject") + alternative("inner-" + std::to_string(_serial));
    return headers("Fwd: " + sentence()) + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n"
           "--" + boundary + "\n" + text_part(paragraphs(300)) + "\n--" + boundary + "\n"
           "Content-Type: message/rfc822\nContent-Disposition: inline\n\n" + inner + "\n--" + boundary + "--\n";
  }

  std::string newsletter()
  {
    std::string const boundary = "news-" + std::to_string(_serial);
    std::string const body = paragraphs(20000 + pick(40000));
    std::string text = headers("Weekly newsletter") + "List-Unsubscribe: <https://example.net/unsubscribe?id=" + std::to_string(_serial) + ">\n"
      "Content-Type: multipart/related; boundary=\"" + boundary + "\"\n\n--" + boundary + "\n" + html_part(body);
    for(int image = 0; image < 3; ++image)
    {
      text += "\n--" + boundary + "\nContent-Type: image/png\nContent-ID: <img" + std::to_string(image) + "@news>\n"
              "Content-Transfer-Encoding: base64\n\n" + base64(binary(2048 + pick(30000)));
    }
    return text + "--" + boundary + "--\n";
  }

  std::mt19937 _random;
  bool const _text_only;
  unsigned _serial = 0;
};

struct corpus_t {
  std::string bytes;
  // Entries are contiguous, with no separator in `bytes`: an offset plus its length is the next
  // offset. Offsets stay valid when `bytes` reallocates while growing.
  std::vector<std::pair<std::size_t, std::size_t>> messages; // offset, length
};


// About `megabytes` MiB, or `count` messages when that is not 0.
inline corpus_t make_corpus_of(std::size_t megabytes, std::size_t count, bool text_only)
{
  corpus_t corpus;
  generator_t generator(15, text_only);
  // The size is tested before each message, so the corpus can run over by part of the last one. If
  // both numbers are 0 it stays empty. The fixed seed makes a smaller corpus the beginning of a
  // larger one with the same `text_only`.
  while(count ? corpus.messages.size() < count : corpus.bytes.size() < megabytes * 1024 * 1024)
  {
    std::string const message = generator.message();
    // The offset has to be read before the append below, while the size of `bytes` is still the
    // message's start.
    corpus.messages.emplace_back(corpus.bytes.size(), message.size());
    corpus.bytes += message;
  }
  return corpus;
}

inline corpus_t make_corpus(std::size_t megabytes, bool text_only)
{
  return make_corpus_of(megabytes, 0, text_only);
}

} // namespace ks::bench
