#pragma once
// The hidden script runner: one never-shown page per script identifier runs
// the script once and then serves that identifier's requests one at a time
// (toolkit/script_controller.h holds the queue and the protocol). The page
// loads nothing but the URLs its filter names (a regular expression over the
// whole URL; empty: nothing at all), its own scripts do not run, and the
// script runs in our isolated world. Scripts post to "stateHandler" through
// `window.webkit.messageHandlers.stateHandler.postMessage`, collected by the
// runner while it waits.
//
// Every request completes exactly once, on the main thread, after the call
// returned; no time limit. Controllers live until the process ends.
// Main thread only.
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>

namespace vez::web {

using script_completion_t = std::function<void(bool success, QString const& text)>;

// `input` is a string or a dictionary {"env": {...}, "input": text}. The path
// and filter count only on the first call for an identifier.
void run_javascript(QString const& identifier, QString const& script_path, QString const& filter, QVariant const& input, script_completion_t completion);

// For tests: ends the renderer of an identifier's page, as a crash would.
bool kill_script_renderer_for_testing(QString const& identifier);
// For tests: whether the identifier's page is running a request (its script
// reported ready and a request is waiting for its answer).
bool script_request_running_for_testing(QString const& identifier);
// For tests: how often the identifier's current page was asked for the
// script's messages, and how many of those asks still wait for an answer.
struct script_collections_t {
  quint64 started = 0;
  int waiting = 0;
};
script_collections_t script_collections_for_testing(QString const& identifier);

} // namespace vez::web

namespace vez::web {

// Makes `run_javascript` the runner of the rules' script filters
// (`javascript::set_runner`); the application installs it with its hooks.
void install_script_runner();

} // namespace vez::web
