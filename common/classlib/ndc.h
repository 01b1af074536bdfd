#pragma once

#include <string>

// The calling thread's nested diagnostic context (log4cxx's NDC): a stack of
// texts that tells which instance a thread is working for. Lines written for
// one instance show the top text: "[<current()>] <message>".
//
//   kelda::ndc::Scope scope(stateMachineId);  // pushed here
//   ... KELDA_LOG(logger_, LogLevel::debug, "[%1%] %2%", kelda::ndc::current(), text);
//                                             // popped when the scope ends
//
// Each thread has its own stack; every call acts on the calling thread's
// only. The stack lives in log4cxx and needs no logging service or
// configuration. Calls throw only std::bad_alloc.
namespace kelda {
namespace ndc {

// Pushes `text` onto the calling thread's stack.
void push(const std::string& text);

// Removes the top text; nothing when the stack is empty. Keeps log4cxx's
// per-thread context even when the stack runs empty (log4cxx frees it when
// the thread ends), so the next push does not allocate it again.
void pop();

// The top text, or the empty string when the stack is empty.
std::string current();

// Every text on the stack, from the outermost to the innermost, joined by
// single blanks (what a layout's %x prints); empty when the stack is.
std::string whole();

// The number of texts on the calling thread's stack.
int depth();

// Pushes a text for the guard's lifetime and pops it when the guard goes,
// also when the scope is left by an exception. Used on one thread: the one
// that made it.
class Scope {
 public:
  explicit Scope(const std::string& text) { push(text); }
  ~Scope() { pop(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace ndc
}  // namespace kelda
