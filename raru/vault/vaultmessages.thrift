// Requests and results of the vault state machine, inside replicated
// proposals and operation logs: field ids and types never change.
namespace cpp raru.msg

include "vaulttypes.thrift"

enum StateMachineRequestType {
  COMPARE_AND_EXECUTE = 0,
  READ_VALUES = 1
}

struct StateMachineRequestHeader {
  1: StateMachineRequestType type = 0
}

struct CompareAndExecuteRequest {
  1: list<vaulttypes.Comparator> comparators,
  2: list<vaulttypes.Action> actions
}

struct CompareAndExecuteResult {
  1: bool compareSuccess,
  2: map<string, string> values,
  3: optional i32 firstMismatchComparatorIndex
}

struct ReadValuesRequest {
  1: list<string> keyNames
}

struct ReadValuesResult {
  1: map<string, string> values
}

struct ConditionalReconfigureResult {
  1: bool reconfigureOccurred
}

struct ExecuteControlCommandResult {
  1: string data
}
