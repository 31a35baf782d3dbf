// Appended to Debian's highlight.js library to make the runner's
// "highlight.js": the input is {"env": {"CODE_LANGUAGE": name}, "input": code}
// and the answer is the code as HTML with highlight.js's classes. An unknown
// or missing language falls back to automatic detection; the result is always
// escaped markup, whatever the code holds.
// The runner evaluates this file as one function body, so the entry point is
// made global by hand.
globalThis.ks_perform_action = function(request) {
  var code = "", language = "";
  if(typeof request === "string") {
    code = request;
  } else if(request) {
    code = String(request.input || "");
    if(request.env && request.env.CODE_LANGUAGE)
      language = String(request.env.CODE_LANGUAGE);
  }
  if(language && hljs.getLanguage(language))
    return hljs.highlight(language, code, true).value;
  return hljs.highlightAuto(code).value;
};
window.webkit.messageHandlers.stateHandler.postMessage("initialized");
