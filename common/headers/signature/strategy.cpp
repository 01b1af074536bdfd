#include "common/headers/signature/strategy.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <boost/format.hpp>

#include "common/classlib/logger.h"

namespace {

// The EVP digest behind each type; types 1 and 3 both use SHA-256.
const EVP_MD* evpDigest(int type) {
  switch (type) {
    case 0:
      return EVP_sha1();
    case 1:
    case 3:
      return EVP_sha256();
    case 2:
      return EVP_sha224();
    case 4:
      return EVP_sha384();
    default:
      return EVP_sha512();
  }
}

constexpr std::array<std::size_t, 6> kFullLength = {20, 32, 28, 32, 48, 64};

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

}  // namespace

namespace signature_detail {

void checkDigestCall(int type, bool succeeded, const char* call) noexcept {
  if (succeeded) return;
  // The message is built before aborting; should building it fail, the abort
  // still happens, with whatever context is left.
  std::string function;
  std::string message;
  try {
    function = "OpenSslDigestStrategy<" + std::to_string(type) + ">::check";
    char error[256] = {};
    ERR_error_string_n(ERR_peek_last_error(), error, sizeof error);
    message = (boost::format("Call to '%1%' failed : %2%") % call % error).str();
  } catch (const std::exception& e) {
    abortWithContext(__LINE__, __FILE__, function.c_str(), e.what());
  } catch (...) {
    abortWithContext(__LINE__, __FILE__, function.c_str(), "Catch, no context.");
  }
  abortWithContext(__LINE__, __FILE__, function.c_str(), message.c_str());
}

}  // namespace signature_detail

template <int N>
std::size_t OpenSslDigestStrategy<N>::fullLength() {
  return kFullLength[N];
}

template <int N>
void OpenSslDigestStrategy<N>::digest(const std::uint8_t* data, std::uint64_t length,
                                      std::uint8_t* out, std::uint64_t outLength) const {
  using signature_detail::checkDigestCall;
  // A short output buffer gets the digest through a buffer of the call's own:
  // the strategy is shared between threads, so nothing of it may be written.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> own{};
  const bool direct = outLength >= fullLength();
  std::uint8_t* target = direct ? out : own.data();

  MdContext context(EVP_MD_CTX_new());
  checkDigestCall(N, context != nullptr, "EVP_MD_CTX_new");
  checkDigestCall(N, EVP_DigestInit_ex(context.get(), evpDigest(N), nullptr) == 1,
                  "EVP_DigestInit_ex");
  checkDigestCall(N, EVP_DigestUpdate(context.get(), data, length) == 1, "EVP_DigestUpdate");
  checkDigestCall(N, EVP_DigestFinal_ex(context.get(), target, nullptr) == 1, "EVP_DigestFinal_ex");
  checkDigestCall(N, EVP_MD_CTX_reset(context.get()) == 1, "EVP_MD_CTX_reset");
  if (!direct && outLength > 0) {
    std::copy_n(own.data(), static_cast<std::size_t>(outLength), out);
  }
}

template class OpenSslDigestStrategy<0>;
template class OpenSslDigestStrategy<1>;
template class OpenSslDigestStrategy<2>;
template class OpenSslDigestStrategy<3>;
template class OpenSslDigestStrategy<4>;
template class OpenSslDigestStrategy<5>;
