// Types shared by the control interfaces of the cluster's services.
namespace cpp RPC

// A network interface as a control caller sees it.
struct Interface {
  1: string ip,
  2: string mask,
  3: i32 mtu,
}

// The failure a control call reports in its result.
exception TaskException {
  1: i32 errorCode,
  2: list<string> extendedResponse,
}

enum SortOrder {
  ASCENDING = 0,
  DESCENDING = 1,
}
