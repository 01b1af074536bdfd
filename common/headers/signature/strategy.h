#pragma once

#include <cstddef>
#include <cstdint>

// Block digests over OpenSSL's EVP message digests.
//
// A digest type is a small integer 0..5; ObjectSignatureBase::getStrategy
// (base.h) hands out the shared strategy of a type:
//
//   type  digest    full length  signature length
//   0     SHA-1     20           20
//   1     SHA-256   32           20 (SHA-256 cut to 20 bytes)
//   2     SHA-224   28           28
//   3     SHA-256   32           32
//   4     SHA-384   48           48
//   5     SHA-512   64           64

// Computes one kind of digest. Implementations hold no state, so one object
// serves any number of threads at once.
class DigestStrategy {
 public:
  virtual ~DigestStrategy() = default;

  // Digests the `length` bytes at `data` into `out`, a buffer of `outLength`
  // bytes. With `outLength` at least the full digest length the whole digest is
  // written to the start of `out` and the rest of `out` is left untouched;
  // otherwise only the first `outLength` bytes of the digest are written
  // (none for 0; the digest is still computed).
  // REQUIRES: `data` points at `length` readable bytes (may be null when
  // `length` is 0); `out` at `outLength` writable bytes.
  // A failing OpenSSL call ends the process through abortWithContext with
  // "Call to '<call>' failed : <OpenSSL error text>". Any thread.
  virtual void digest(const std::uint8_t* data, std::uint64_t length, std::uint8_t* out,
                      std::uint64_t outLength) const = 0;
};

// The strategy of digest type N (0..5, see the table above).
template <int N>
class OpenSslDigestStrategy : public DigestStrategy {
  static_assert(N >= 0 && N <= 5, "digest types are 0 to 5");

 public:
  // Length in bytes of the digest this strategy computes before any cut.
  static std::size_t fullLength();

  void digest(const std::uint8_t* data, std::uint64_t length, std::uint8_t* out,
              std::uint64_t outLength) const override;
};

extern template class OpenSslDigestStrategy<0>;
extern template class OpenSslDigestStrategy<1>;
extern template class OpenSslDigestStrategy<2>;
extern template class OpenSslDigestStrategy<3>;
extern template class OpenSslDigestStrategy<4>;
extern template class OpenSslDigestStrategy<5>;

namespace signature_detail {

// Ends the process unless `succeeded`: logs "Call to '<call>' failed : <text
// of OpenSSL's latest error>" through abortWithContext with the function text
// "OpenSslDigestStrategy<type>::check". The seam every OpenSSL call of the
// strategies goes through. Any thread.
void checkDigestCall(int type, bool succeeded, const char* call) noexcept;

}  // namespace signature_detail
