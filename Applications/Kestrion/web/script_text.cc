/*
 * Serves bundled scripts from a per-name cache filled on first request, and escapes text for
 * JavaScript literals one UTF-16 unit at a time.
 */
#include "script_text.h"

#include <QtCore/QFile>
#include <QtCore/QHash>

#include <cstdio>

// The resources of a static library are registered by hand, once.
static void init_web_resources() { Q_INIT_RESOURCE(web); }

namespace vez::web {

QString const& script_text(QString const& name)
{
  static QHash<QString, QString> cache;
  static bool const registered = (init_web_resources(), true);
  (void)registered;
  auto it = cache.find(name);
  if(it == cache.end()) {
    QFile file(QStringLiteral(":/web/") + name);
    QString text;
    if(file.open(QIODevice::ReadOnly))
      text = QString::fromUtf8(file.readAll());
    else
      std::fprintf(stderr, "Error: Missing resource script %s\n", qPrintable(name));
    // A failed read is stored too, as empty text, so the error is printed once per name and the
    // file is not tried again.
    it = cache.insert(name, text);
  }
  return *it;
}

QString escaped_for_javascript(QString const& text)
{
  QString out;
  out.reserve(text.size() + 8);
  for(QChar const c : text) {
    ushort const u = c.unicode();
    if(u == '\\' || u == '\'' || u == '"' || u == '<' || u == '>' || u == '&' || u < 0x20 || u == 0x2028 || u == 0x2029)
      out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
    else
      out += c;
  }
  return out;
}

} // namespace vez::web
