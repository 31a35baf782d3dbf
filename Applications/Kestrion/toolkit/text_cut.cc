#include "text_cut.h"

namespace vez::toolkit {

QString cut_text(QString text, qsizetype maximum)
{
  if(text.size() <= maximum || maximum < 1)
    return text;
  qsizetype length = maximum;
  if(text.at(length - 1).isHighSurrogate())
    --length;
  text.truncate(length);
  text += QChar(0x2026);
  return text;
}

} // namespace vez::toolkit
