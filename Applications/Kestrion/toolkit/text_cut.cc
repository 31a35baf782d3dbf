#include "text_cut.h"

#include <vector>

namespace vez::toolkit {
namespace {

constexpr char16_t pop_directional_formatting = 0x202C;
constexpr char16_t pop_directional_isolate = 0x2069;
constexpr char16_t zero_width_space = 0x200B;
constexpr char16_t zero_width_joiner = 0x200D;
constexpr char16_t line_separator = 0x2028;
constexpr char16_t paragraph_separator = 0x2029;
constexpr char16_t string_terminator = 0x009C;

// A line may break before `next`, after `previous`: not inside a surrogate
// pair, before a combining mark or a variation selector, or around a joiner.
bool may_break_between(QChar previous, QChar next)
{
  return !next.isLowSurrogate() && !next.isMark() && next.unicode() != zero_width_joiner && previous.unicode() != zero_width_joiner;
}

// The text with its breaks as spaces and its other controls as the
// replacement character; a line feed stays when `keep_line_feeds`.
QString controls_replaced(QString text, bool keep_line_feeds)
{
  for(qsizetype i = 0; i < text.size(); ++i) {
    char16_t const u = text.at(i).unicode();
    if(u == '\n' && keep_line_feeds)
      continue;
    if(u == '\t' || u == '\n' || u == '\r' || u == line_separator || u == paragraph_separator)
      text[i] = QLatin1Char(' ');
    else if(u < 0x20 || (u >= 0x7F && u <= 0x9F))
      text[i] = QChar(QChar::ReplacementCharacter);
  }
  return text;
}

} // namespace

QString cut_text(QString text, qsizetype maximum)
{
  if(text.size() > maximum && maximum > 0) {
    qsizetype length = maximum;
    if(text.at(length - 1).isHighSurrogate())
      --length;
    text.truncate(length);
    text += QChar(0x2026);
  }
  return closed_directions(std::move(text));
}

QString bounded_marks(QString text)
{
  // Most texts hold no long run: they are returned without a copy.
  qsizetype run = 0;
  qsizetype kept = 0;
  bool cut = false;
  for(qsizetype i = 0; i < text.size(); ++i) {
    QChar const c = text.at(i);
    // A mark outside the basic plane is a surrogate pair: its two halves
    // go or stay together.
    bool const pair = c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
    bool const mark = pair ? QChar::isMark(QChar::surrogateToUcs4(c, text.at(i + 1))) : c.isMark();
    qsizetype const length = pair ? 2 : 1;
    run = mark ? run + 1 : 0;
    if(run > most_marks_per_character) {
      cut = true;
    } else if(cut) {
      for(qsizetype k = 0; k < length; ++k)
        text[kept + k] = text.at(i + k);
      kept += length;
    } else {
      kept += length;
    }
    i += length - 1;
  }
  if(cut)
    text.truncate(kept);
  return text;
}

QString visible_text(QString text)
{
  return text.replace(QChar(string_terminator), QChar(QChar::ReplacementCharacter));
}

QString one_line_text(QString text)
{
  return visible_text(text.replace(QChar(line_separator), QLatin1Char(' ')));
}

QString title_text(QString text)
{
  return controls_replaced(std::move(text), false);
}

QString lines_text(QString text)
{
  return controls_replaced(std::move(text), true);
}

QString breakable_text(QString const& text)
{
  QString result;
  qsizetype run = 0;
  for(qsizetype i = 0; i < text.size(); ++i) {
    QChar const c = text.at(i);
    if(run >= longest_unbroken_run && !c.isSpace() && may_break_between(text.at(i - 1), c)) {
      if(result.isEmpty())
        result = text.left(i);
      result += QChar(zero_width_space);
      run = 0;
    }
    run = c.isSpace() || c.unicode() == zero_width_space ? 0 : run + 1;
    if(!result.isEmpty())
      result += c;
  }
  return result.isEmpty() ? text : result;
}

QString unbroken_text(QString text)
{
  return text.remove(QChar(zero_width_space));
}

QString closed_directions(QString text)
{
  // The closers owed, outermost first: a closing mark ends the innermost
  // matching opening, an isolate's end everything opened inside it too, and
  // a closing mark without its opening does nothing.
  std::vector<char16_t> owed;
  for(QChar const c : text) {
    char16_t const u = c.unicode();
    if(u == 0x202A || u == 0x202B || u == 0x202D || u == 0x202E)
      owed.push_back(pop_directional_formatting);
    else if(u >= 0x2066 && u <= 0x2068)
      owed.push_back(pop_directional_isolate);
    else if(u == pop_directional_formatting) {
      if(!owed.empty() && owed.back() == pop_directional_formatting)
        owed.pop_back();
    } else if(u == pop_directional_isolate) {
      for(size_t i = owed.size(); i-- > 0;)
        if(owed[i] == pop_directional_isolate) {
          owed.resize(i);
          break;
        }
    }
  }
  for(size_t i = owed.size(); i-- > 0;)
    text += QChar(owed[i]);
  return text;
}

} // namespace vez::toolkit
