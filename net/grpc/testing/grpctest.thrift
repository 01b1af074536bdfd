// The service that the group RPC tests, the test node and the benchmark
// serve and call.
namespace cpp net.grpc.testing

service GrpcTest {
  // Answers the text unchanged.
  string echo(1: string text),
  // Counted by the handler; no answer.
  oneway void note(1: string text),
  // Answers after `millis` milliseconds (sooner when the handler is woken).
  i32 sleep(1: i32 millis),
  // The handler throws with the text.
  void fail(1: string text),
}
