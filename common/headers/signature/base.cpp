/*
 * Maps digest types to shared strategy objects and size classes to block counts, and prints size
 * classes by name. The strategies sit in a table that is built once and only read afterwards, so
 * threads can look them up without a lock. Bad input ends in two ways: an invalid digest type
 * aborts the process, while an invalid size class throws an exception carrying the value.
 */
#include "common/headers/signature/base.h"

#include <exception>
#include <ostream>
#include <string>

#include <boost/format.hpp>
#include <boost/throw_exception.hpp>

#include "common/classlib/logger.h"

namespace {

using StrategyTable = std::array<std::shared_ptr<DigestStrategy>, 6>;

// Built on first use, which the initialiser below makes happen during static
// initialisation; a function-local table also serves callers from other
// translation units' static initialisers, whatever the order.
const StrategyTable& strategyTable() {
  // The position in the table is the digest type, since getStrategy indexes with it; the order
  // must not change.
  static const StrategyTable table = {
      std::make_shared<OpenSslDigestStrategy<0>>(), std::make_shared<OpenSslDigestStrategy<1>>(),
      std::make_shared<OpenSslDigestStrategy<2>>(), std::make_shared<OpenSslDigestStrategy<3>>(),
      std::make_shared<OpenSslDigestStrategy<4>>(), std::make_shared<OpenSslDigestStrategy<5>>(),
  };
  return table;
}

// The comma expression runs strategyTable for its effect and yields true; the variable itself is
// not read.
[[maybe_unused]] const bool strategyTableBuilt = (strategyTable(), true);

}  // namespace

std::shared_ptr<DigestStrategy> ObjectSignatureBase::getStrategy(int type) {
  if (type >= 0 && type < kDigestTypeCount) return strategyTable()[type];
  const char* function = "ObjectSignatureBase::getStrategy";
  std::string message;
  // Formatting may throw, for instance std::bad_alloc; the process then still ends here, with the
  // text of that exception.
  try {
    message = (boost::format("Invalid digest type (%1%).") % type).str();
  } catch (const std::exception& e) {
    abortWithContext(__LINE__, __FILE__, function, e.what());
  } catch (...) {
    abortWithContext(__LINE__, __FILE__, function, "Catch, no context.");
  }
  abortWithContext(__LINE__, __FILE__, function, message.c_str());
}

std::uint64_t ObjectSignatureBase::getNumBlocks(SizeType size) {
  switch (size) {
    case meta_1K:
      return 1;
    case data_4K:
      return 2;
    case data_8K:
      return 4;
    case data_16K:
      return 8;
    case data_32K:
      return 16;
    case data_64K:
      // Not 32: a 64K object is digested in 16 blocks, like a 32K one.
      return 16;
    default:
      // The macro adds the throwing function, file and line to the exception, next to the attached
      // size.
      BOOST_THROW_EXCEPTION(ObjectSignatureException() << SizeTypeTag(size));
  }
}

std::ostream& operator<<(std::ostream& out, ObjectSignatureBase::SizeType size) {
  switch (size) {
    case ObjectSignatureBase::unknown:
      return out << "unknown";
    case ObjectSignatureBase::meta_1K:
      return out << "meta_1K";
    case ObjectSignatureBase::data_4K:
      return out << "data_4K";
    case ObjectSignatureBase::data_8K:
      return out << "data_8K";
    case ObjectSignatureBase::data_16K:
      return out << "data_16K";
    case ObjectSignatureBase::data_32K:
      return out << "data_32K";
    case ObjectSignatureBase::data_64K:
      return out << "data_64K";
    case ObjectSignatureBase::size_type_count:
      return out << "size_type_count";
  }
  // The cast matters: without it this operator would call itself without end.
  return out << "<<unknown value: " << static_cast<int>(size) << ">>";
}
