#include "common/classlib/ndc.h"

#include <log4cxx/helpers/threadspecificdata.h>
#include <log4cxx/ndc.h>

namespace kelda {
namespace ndc {

void push(const std::string& text) {
  log4cxx::NDC::push(text);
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

int depth() {
  return log4cxx::NDC::getDepth();
}

}  // namespace ndc
}  // namespace kelda
