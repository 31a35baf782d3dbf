#pragma once
// A spell-checker document tag shared by the text views that check one
// document (a composer's body and its subject share their ignored words).
// Copies share one inner record; when the last holder lets go of a record
// that owns an open document, the document is closed on the main thread
// later, through the spell checker's closer. The release itself never calls
// the spell checker, so the last holder may let go on any thread.
#include <cstdint>
#include <functional>
#include <memory>

namespace vez::toolkit {

// The spell checker's way to close one of its documents; installed by the
// spell checker, called on the main thread only. Without one, closing does
// nothing.
using close_spell_document_t = std::function<void(std::int64_t tag)>;
void set_spell_document_closer(close_spell_document_t closer);

class spelling_tag_t {
public:
  struct helper_t {
    helper_t() = default;
    explicit helper_t(std::int64_t tag) : tag(tag), open(true) {}
    helper_t(helper_t const&) = delete;
    helper_t& operator=(helper_t const&) = delete;
    ~helper_t();

    std::int64_t tag = 0;
    bool open = false;
  };

  // Tag 0, no open document.
  spelling_tag_t() : _helper(std::make_shared<helper_t>()) {}
  // Takes ownership of an open document.
  explicit spelling_tag_t(std::int64_t tag) : _helper(std::make_shared<helper_t>(tag)) {}

  std::int64_t tag() const { return _helper->tag; }
  bool is_open() const { return _helper->open; }

private:
  std::shared_ptr<helper_t> _helper;
};

} // namespace vez::toolkit
