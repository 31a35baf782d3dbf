#include "tidy_html.h"

#include <foundation/profiling_timer.h>

#include <tidy/tidy.h>
#include <tidy/tidybuffio.h>

#include <cstdio>
#include <limits>

namespace {

// Owns a document and its two buffers.
struct tidy_doc_t {
  TidyDoc doc = tidyCreate();
  TidyBuffer errors{};
  TidyBuffer output{};

  tidy_doc_t()
  {
    tidyBufInit(&errors);
    tidyBufInit(&output);
  }
  ~tidy_doc_t()
  {
    tidyBufFree(&errors);
    tidyBufFree(&output);
    tidyRelease(doc);
  }
  tidy_doc_t(tidy_doc_t const&) = delete;
  tidy_doc_t& operator=(tidy_doc_t const&) = delete;

  bool configure()
  {
    return tidyOptSetBool(doc, TidyHtmlOut, yes) && tidyOptSetBool(doc, TidyForceOutput, yes)
      && tidyOptSetInt(doc, TidyWrapLen, 0) && tidyOptSetBool(doc, TidyQuiet, yes)
      && tidyOptSetBool(doc, TidyWarnPropAttrs, no) && tidyOptParseValue(doc, "mute", "MISSING_TITLE_ELEMENT")
      && tidySetErrorBuffer(doc, &errors) >= 0 && tidySetCharEncoding(doc, "utf8") >= 0;
  }
};

std::string text_of(TidyBuffer const& buffer)
{
  return buffer.bp ? std::string(reinterpret_cast<char const*>(buffer.bp), buffer.size) : std::string();
}

} // namespace

void tidy_html(std::string& html, vez::error::handler_t* collector)
{
  vez::timer_t const timer("tidy_html");
  tidy_doc_t tidy;
  bool ok = tidy.configure() && html.size() <= std::numeric_limits<uint>::max();
  if(ok)
  {
    // A buffer, not a C string: a NUL byte in the mail must not end the text.
    TidyBuffer input{};
    tidyBufInit(&input);
    tidyBufAttach(&input, reinterpret_cast<byte*>(html.data()), static_cast<uint>(html.size()));
    ok = tidyParseBuffer(tidy.doc, &input) >= 0;
    tidyBufDetach(&input);
  }
  ok = ok && tidyCleanAndRepair(tidy.doc) >= 0;
  ok = ok && (!collector || tidyRunDiagnostics(tidy.doc) >= 0);
  ok = ok && tidySaveBuffer(tidy.doc, &tidy.output) >= 0;
  if(!ok)
  {
    std::fputs("Warning: Failed to clean up HTML\n", stderr);
    return;
  }
  html = text_of(tidy.output);
  if(collector && tidy.errors.size > 0)
    collector->push_back({ { "description", "HTML validation failed" }, { "output", text_of(tidy.errors) } });
}
