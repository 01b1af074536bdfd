#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include "common/headers/signature/strategy.h"

// Object signatures: the size classes of signed objects with their block
// counts, and the digest strategy of each digest type.
class ObjectSignatureBase {
 public:
  // Size classes of signed objects; the name gives the object size in KiB.
  // meta_1K holds metadata objects, the others data objects.
  enum SizeType : int {
    unknown = 0,
    meta_1K = 1,
    data_4K = 2,
    data_8K = 3,
    data_16K = 4,
    data_32K = 5,
    data_64K = 6,
    size_type_count = 7,
  };

  // Number of digest types; valid types are 0 to kDigestTypeCount - 1.
  static constexpr int kDigestTypeCount = 6;

  // Signature length in bytes of each digest type (type 1 is SHA-256 cut to
  // 20 bytes).
  static constexpr std::array<std::size_t, kDigestTypeCount> kSignatureLength = {20, 20, 28,
                                                                                 32, 48, 64};

  // The shared strategy of digest type `type` (0..5). The strategies are made
  // once, at start-up, and live until process exit. Any other type, negative
  // ones included, ends the process through abortWithContext with "Invalid
  // digest type (<type>).". Any thread.
  static std::shared_ptr<DigestStrategy> getStrategy(int type);

  // Number of digest blocks of an object of size class `size`: 1, 2, 4, 8, 16
  // for meta_1K to data_32K and 16 for data_64K. Throws ObjectSignatureException
  // carrying `size` under SizeTypeTag for any other value. Any thread.
  static std::uint64_t getNumBlocks(SizeType size);
};

// Writes the name of a size class ("data_4K"), or "<<unknown value: N>>" for a
// value outside the enumeration.
std::ostream& operator<<(std::ostream& out, ObjectSignatureBase::SizeType size);

// Failure of the object-signature support; details are attached as Boost error
// information (boost::diagnostic_information lists them).
class ObjectSignatureException : public virtual std::exception, public virtual boost::exception {
 public:
  const char* what() const noexcept override { return "ObjectSignatureException"; }
};

// The size class an ObjectSignatureException is about.
using SizeTypeTag = boost::error_info<struct SizeTypeTag_, ObjectSignatureBase::SizeType>;
