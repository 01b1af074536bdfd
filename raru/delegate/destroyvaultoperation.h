#pragma once

#include <future>
#include <string>

#include "raru/delegate/raruoperation.h"

namespace raru {

// A held destroyVault. The caller of a destruction waits for it to be done,
// so the object carries the outcome, set once: by reissue() with the
// reissued call's immediate result, by fail() with its code, or, when the
// object is released unanswered (the holder went, or the reissue threw),
// with Raru 1 "Not started". The waiter takes the outcome with
// takeOutcome() before handing the object over.
class DestroyVaultOperation : public RaruOperation {
 public:
  explicit DestroyVaultOperation(const std::string& vaultId);
  // Answers an unanswered destruction with Raru 1.
  ~DestroyVaultOperation() override;

  std::string name() const override;
  // Calls service.destroyVault and answers with its result.
  boost::system::error_code reissue(detail::RaruService& service) override;
  // Answers with `error`.
  void fail(const boost::system::error_code& error) override;

  // The outcome, ready once the object has been answered. At most once;
  // throws std::future_error on a second call.
  std::future<boost::system::error_code> takeOutcome();

 private:
  // Sets the outcome unless it is set already.
  void answer(const boost::system::error_code& outcome);

  std::promise<boost::system::error_code> outcome_;
  bool answered_ = false;
};

}  // namespace raru
