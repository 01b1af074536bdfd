#include "common/classlib/ndc.h"

#include <algorithm>

#include <log4cxx/helpers/threadspecificdata.h>
#include <log4cxx/ndc.h>

namespace kelda {
namespace ndc {

// log4cxx keeps its texts as UTF-8 std::string here; NDC::push converts from
// the locale's character set into that, one character at a time.
static_assert(LOG4CXX_LOGCHAR_IS_UTF8, "log4cxx's LogString is expected to hold UTF-8");

void push(const std::string& text) {
  // That conversion copies ASCII characters through unchanged, so a text of
  // ASCII only (state machine ids, numbers: nearly every push) goes onto the
  // stack as it is, without it.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    log4cxx::NDC::pushLS(text);
  } else {
    log4cxx::NDC::push(text);
  }
}

void pop() {
  // Taken straight off log4cxx's stack of the thread. NDC::pop would also
  // copy the popped text out and, once the stack is empty, free the thread's
  // log4cxx context, which the next push then makes anew: every message a
  // loop thread handles (push, work, pop) paid for both. The context now
  // stays with the thread, and log4cxx frees it when the thread ends. The
  // texts left on the stack, and so what layouts and current() show, are the
  // same.
  log4cxx::helpers::ThreadSpecificData* data =
      log4cxx::helpers::ThreadSpecificData::getCurrentData();
  if (data == nullptr) return;  // nothing was ever pushed on this thread
  log4cxx::NDC::Stack& stack = data->getStack();
  if (!stack.empty()) stack.pop();
}

std::string current() {
  std::string top;
  log4cxx::NDC::peek(top);  // appends the top text; nothing when empty
  return top;
}

std::string whole() {
  std::string texts;
  log4cxx::NDC::get(texts);  // appends the full context; nothing when empty
  return texts;
}

int depth() {
  return log4cxx::NDC::getDepth();
}

}  // namespace ndc
}  // namespace kelda
