#pragma once
// The buffer's handle on a spell-checker document. Holders share one helper;
// when the last holder of an open document lets go, the document would be
// closed. This program opens no spell-checker document, so closing is a no-op.
//
// Thread: the buffer's thread.
#include <memory>

namespace ns {

class spelling_tag_t {
public:
  struct helper_t {
    long tag = 0;
    bool has_document = false;
  };

  spelling_tag_t() : _helper(std::make_shared<helper_t>()) {}
  long tag() const { return _helper->tag; }
  bool has_document() const { return _helper->has_document; }

private:
  std::shared_ptr<helper_t> _helper;
};

} // namespace ns
