#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <boost/system/error_code.hpp>

#include "common/classlib/guid.h"

// The replica set of a vault, its canonical text and digest, and the naming
// of base vaults and of the records kept inside them. Every node reads and
// writes these texts through replication, so each byte of them is fixed.
namespace raru {

// A vault's replica set: node -> voting weight. The weight is 32 bits, read,
// printed and compared as unsigned. Members are ordered by node (the Guid
// order, which equals the order of the lower-case texts); a node is a member
// at most once and the first weight inserted for it wins.
//
// A plain value: one thread at a time, or copied.
class View {
 public:
  using Members = std::map<Guid, std::uint32_t>;
  using const_iterator = Members::const_iterator;

  // The empty view, "[ ]".
  View() = default;

  // Parses a view text: "[ ", then zero or more members each written
  // "<8-4-4-4-12 hex digits>(<decimal weight>), ", then "]". Digits of the
  // node may be in either case, members in any order, weights with leading
  // zeros; a node listed twice keeps its first weight.
  // Throws std::runtime_error "Invalid or malformed view string: <text>" for
  // any other text, and boost::bad_lexical_cast ("bad cast") for a weight
  // beyond the unsigned 32-bit range.
  explicit View(const std::string& text);

  // Inserts (node, weight) unless the node is a member; returns whether it
  // was inserted.
  bool insert(const Guid& node, std::uint32_t weight) {
    return members_.emplace(node, weight).second;
  }
  // The member's weight, or none.
  const_iterator find(const Guid& node) const { return members_.find(node); }
  std::size_t count(const Guid& node) const { return members_.count(node); }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  const Members& members() const { return members_; }

  // The canonical text: "[ ", each member in node order as its lower-case
  // text, "(", the weight in decimal, "), ", and last "]".
  std::string toString() const;

  // The 40 lower-case hexadecimal digits of the SHA-1 of toString(), or the
  // empty text when the digest engine fails. Never throws for an engine
  // failure.
  std::string digest() const;

  // True when more than two members weigh more than 1.
  bool isMigrationView() const;

  friend bool operator==(const View& a, const View& b) { return a.members_ == b.members_; }
  friend bool operator!=(const View& a, const View& b) { return !(a == b); }

 private:
  Members members_;
};

// "+", "Base+", and the base vault of the empty view: "Base+" followed by the
// digest of "[ ]". Constants, readable from any thread.
extern const std::string keySeparator;
extern const std::string baseVaultPrefix;
extern const std::string nullBaseVaultId;

// The base vault that holds the lightweight vaults of `view`: "Base+" and the
// view's digest (45 characters). Throws std::runtime_error "Cannot name the
// base vault of view <text>: no digest" when the digest engine fails, since
// the bare prefix would put the vaults of unrelated views into one base
// vault.
std::string baseVaultId(const View& view);
// Whether `vaultId` names a base vault (begins with baseVaultPrefix).
bool isBaseVault(const std::string& vaultId);

// A lightweight vault's key as stored in its base vault: id, "+", key.
std::string scopeKey(const std::string& vaultId, const std::string& key);
// Everything after the first "+" of `key` (possibly empty); `key` unchanged
// when it holds none.
std::string unscopeKey(const std::string& key);
// (unscopeKey(key), value).
std::pair<std::string, std::string> unscopeKeyValue(
    const std::pair<const std::string, std::string>& entry);

// Parses the decimal view id kept in a "_VIEW_ID" record. The record comes
// through replication and any member may have written it, so a bad text is
// an ordinary outcome: the result is invalid_argument (generic category) for
// anything but an optional "-" followed by one or more decimal digits (no
// blank, no "+"), result_out_of_range for a number beyond the signed 64-bit
// range; `viewId` is set only on success. Never throws.
boost::system::error_code parseViewId(const std::string& text, std::int64_t& viewId);

}  // namespace raru
