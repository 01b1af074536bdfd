// Actions and comparators of compare-and-execute requests. They travel
// inside replicated proposals and are stored in operation logs, so field
// ids and types never change. Names and printed forms are written by hand
// in raru/vaulttypes.h.
namespace cpp raru

enum ActionType {
  SET = 0,
  GET = 1,
  ERASE = 2,
  ADD = 3
}

enum ComparatorType {
  NUMERIC_EQ = 0,
  NUMERIC_NEQ = 1,
  NUMERIC_LT = 2,
  NUMERIC_GT = 3,
  NUMERIC_LE = 4,
  NUMERIC_GE = 5,
  STRING_EQ = 6,
  STRING_NEQ = 7,
  STRING_LT = 8,
  STRING_GT = 9,
  STRING_LE = 10,
  STRING_GE = 11,
  EXISTS = 12,
  NOT_EXISTS = 13,
  NUMERIC_LT_OR_NOT_EXISTS = 14
}

struct Action {
  1: ActionType type = 0,
  2: string keyName,
  10: string stringValue,
  11: i64 intValue
}

struct Comparator {
  1: ComparatorType type = 0,
  2: string keyName,
  10: string stringValue,
  11: i64 intValue
}
