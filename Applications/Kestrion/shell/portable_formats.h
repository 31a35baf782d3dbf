#pragma once
// Qt's application object hands the environment's locale to the C library,
// whose formatting and parsing the core uses for text that other programs
// read: IMAP dates ("30-Dec-2026"), the viewer's CSS ("12.5pt",
// "rgba(…, 0.50)"), numbers in stored settings and queries. Under a German
// desktop those would become "30-Dez-2026" (a server refuses the upload) and
// "12,5pt" (the style is dropped). The start keeps the C forms for numbers
// and dates; what the user reads in their language is formatted through
// QLocale and ICU, which this does not touch, and the C library's messages
// (strerror) stay in the user's language. Main thread, once Qt's application
// object exists.
namespace ks::shell {

void keep_portable_c_formats();

} // namespace ks::shell
