#include "common/classlib/ndc.h"

#include <log4cxx/ndc.h>

namespace kelda {
namespace ndc {

void push(const std::string& text) {
  log4cxx::NDC::push(text);
}

void pop() {
  // log4cxx's pop of an empty stack is harmless, but asking first keeps us
  // from relying on that.
  if (!log4cxx::NDC::empty()) log4cxx::NDC::pop();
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
