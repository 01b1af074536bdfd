/*
 * Wraps run() as a process, whose exit status is run()'s return value.
 */
#include <iostream>

#include "keywipe/keywipe.h"

int main(int argc, char* argv[]) {
  return keywipe::run(argc, argv, std::cin, std::cout, std::cerr);
}
