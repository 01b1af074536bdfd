// Fuzz target for the decoders of vault requests and results, the view
// parser and the view-id parser: every one reads bytes that a peer wrote
// (a proposal, an operation-log entry filled by state transfer, a "_VIEW" or
// "_VIEW_ID" record). Nothing may crash, hang or allocate without bound; a
// bad input fails with an exception (decoders, view) or an error code (view
// id), and what decodes prints and renders.
//
// Input: one selector byte, then the bytes for the selected reader.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/thriftio/thriftdeserializer.h"
#include "raru/vault/vaulttypes.h"
#include "raru/vault/view.h"

namespace {

template <typename Struct>
void decode(const std::uint8_t* data, std::size_t size) {
  net::messaging::ThriftDeserializer reader;
  reader.reset(data, size);
  Struct value;
  try {
    reader.read(value);
  } catch (const std::exception&) {
    return;
  }
  std::ostringstream out;
  out << value;
}

void decodeAction(const std::uint8_t* data, std::size_t size) {
  net::messaging::ThriftDeserializer reader;
  reader.reset(data, size);
  raru::Action action;
  try {
    reader.read(action);
  } catch (const std::exception&) {
    return;
  }
  raru::actionToXml(action);
  raru::actionToXml(raru::unscopeAction(raru::scopeAction("v", action)));
}

void decodeComparator(const std::uint8_t* data, std::size_t size) {
  net::messaging::ThriftDeserializer reader;
  reader.reset(data, size);
  raru::Comparator comparator;
  try {
    reader.read(comparator);
  } catch (const std::exception&) {
    return;
  }
  raru::comparatorToXml(comparator);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0] % 12;
  ++data;
  --size;
  const std::string text(reinterpret_cast<const char*>(data), size);
  switch (selector) {
    case 0:
      decode<raru::msg::StateMachineRequestHeader>(data, size);
      break;
    case 1:
      decode<raru::msg::CompareAndExecuteRequest>(data, size);
      break;
    case 2:
      decode<raru::msg::CompareAndExecuteResult>(data, size);
      break;
    case 3:
      decode<raru::msg::ReadValuesRequest>(data, size);
      break;
    case 4:
      decode<raru::msg::ReadValuesResult>(data, size);
      break;
    case 5:
      decode<raru::msg::ConditionalReconfigureResult>(data, size);
      break;
    case 6:
      decode<raru::msg::ExecuteControlCommandResult>(data, size);
      break;
    case 7:
      decodeAction(data, size);
      break;
    case 8:
      decodeComparator(data, size);
      break;
    case 9:
      try {
        const raru::View view(text);
        // A parsed view prints as a text that parses back to the same view.
        if (raru::View(view.toString()) != view) __builtin_trap();
        view.digest();
      } catch (const std::exception&) {
      }
      break;
    case 10: {
      std::int64_t viewId = 0;
      raru::parseViewId(text, viewId);
      break;
    }
    default:
      raru::renderTraceText(text);
      break;
  }
  return 0;
}
