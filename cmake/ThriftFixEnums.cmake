# Run by quorumd_thrift after the generator: gives every generated enum the
# fixed underlying type int32_t. The wire carries any 32-bit value in an enum
# field; without a fixed type a value outside the enumerators' range is
# undefined behaviour in C++ (and the optimiser may assume it never occurs).
# Usage: cmake -DFILE=<generated _types.h> -P ThriftFixEnums.cmake
file(READ ${FILE} text)
string(REPLACE "  enum type {" "  enum type : int32_t {" fixed "${text}")
if(NOT fixed STREQUAL text)
  file(WRITE ${FILE} "${fixed}")
endif()
