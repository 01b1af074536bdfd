/*
 * Converts Guid values between bytes, text and streams, generates random ones and keeps this
 * node's identity. fromString() and operator>> parse separately: the first takes a whole string in
 * several forms, the second reads just the dashed form. getNodeId() loads the identity from a file
 * through operator>> and caches it, while setNodeId() fills the same cache directly; one mutex
 * guards both.
 */
#include "common/classlib/guid.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "common/classlib/keldaconfig.h"
#include "common/classlib/mutex.h"
#include "common/classlib/singleton.h"

namespace {

constexpr std::size_t kTextLength = 36;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte indexes, not text positions: two digits per byte plus the earlier dashes put the dashes at
// positions 8, 13, 18 and 23, the ones operator>> tests for.
bool dashBefore(std::size_t byteIndex) {
  return byteIndex == 4 || byteIndex == 6 || byteIndex == 8 || byteIndex == 10;
}

[[noreturn]] void throwInvalid() {
  throw std::invalid_argument("invalid uuid string");
}

boost::uuids::uuid toUuid(const Guid& guid) {
  boost::uuids::uuid u{};
  std::memcpy(u.data, guid.bytes().data(), sizeof u.data);
  return u;
}

// `id` means something only once `loaded` is true; after that neither changes again.
struct NodeIdentity {
  kelda::Mutex mutex;
  Guid id GUARDED_BY(mutex);
  bool loaded GUARDED_BY(mutex) = false;
};

// Seeded once from the system's cryptographic source.
struct GuidGenerator {
  kelda::Mutex mutex;
  boost::uuids::random_generator_mt19937 generator GUARDED_BY(mutex);
};

NodeIdentity& nodeIdentity() {
  static NodeIdentity* identity = new NodeIdentity;  // lives until exit
  return *identity;
}

std::runtime_error corrupt(const std::filesystem::path& path) {
  std::ostringstream text;
  text << std::quoted(path.string(), '"', '&') << " is corrupt";
  return std::runtime_error(text.str());
}

}  // namespace

// `data` must point to at least as many readable bytes as Bytes holds; nothing here can check
// that.
Guid Guid::fromBytes(const void* data) {
  Bytes bytes;
  std::memcpy(bytes.data(), data, bytes.size());
  return Guid(bytes);
}

// Accepts 32 hex digits or the 36-character dashed form, either one optionally in braces, in upper
// or lower case. The length is settled before the loop, so the unchecked text[pos++] reads stay
// inside the text.
Guid Guid::fromString(std::string_view text) {
  if (!text.empty() && text.front() == '{') {
    if (text.size() < 2 || text.back() != '}') throwInvalid();
    text = text.substr(1, text.size() - 2);
  }
  bool dashes = text.size() == kTextLength;
  if (!dashes && text.size() != 32) throwInvalid();
  Bytes bytes;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The && chain moves pos only where a dash is due: at i = 4 it consumes position 8, and the
    // digits follow at 9 and 10.
    if (dashes && dashBefore(i) && text[pos++] != '-') throwInvalid();
    int high = hexValue(text[pos++]);
    int low = hexValue(text[pos++]);
    if (high < 0 || low < 0) throwInvalid();
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return Guid(bytes);
}

Guid Guid::generate() {
  static auto* state = new GuidGenerator;  // lives until exit
  // The generator changes its state on each call and has no lock of its own.
  kelda::MutexLock lock(state->mutex);
  boost::uuids::uuid u = state->generator();
  return fromBytes(u.data);
}

std::string Guid::toString() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(kTextLength);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (dashBefore(i)) text.push_back('-');
    text.push_back(kDigits[bytes_[i] >> 4]);
    text.push_back(kDigits[bytes_[i] & 0x0F]);
  }
  return text;
}

bool Guid::isNil() const {
  return *this == nilGuid;
}

std::ostream& operator<<(std::ostream& out, const Guid& guid) {
  return out << guid.toString();
}

// Consumes exactly 36 characters after white space and leaves the rest in the stream. `guid` is
// assigned only at the end, so a failed read keeps its old value.
std::istream& operator>>(std::istream& in, Guid& guid) {
  std::istream::sentry sentry(in);  // skips leading white space
  if (!sentry) return in;
  Guid::Bytes bytes;
  std::size_t byteIndex = 0;
  int high = -1;
  for (std::size_t pos = 0; pos < kTextLength; ++pos) {
    char c;
    if (!in.get(c)) return in;  // end of input: get() has set failbit
    bool wantDash = pos == 8 || pos == 13 || pos == 18 || pos == 23;
    if (wantDash) {
      if (c != '-') {
        in.setstate(std::ios::failbit);
        return in;
      }
      continue;
    }
    int value = hexValue(c);
    if (value < 0) {
      in.setstate(std::ios::failbit);
      return in;
    }
    // -1 marks that the next digit is the first of a pair. For "3f", 3 is held, then 3 << 4 | 15
    // stores 63.
    if (high < 0) {
      high = value;
    } else {
      bytes[byteIndex++] = static_cast<std::uint8_t>(high << 4 | value);
      high = -1;
    }
  }
  guid = Guid(bytes);
  return in;
}

std::size_t hash_value(const Guid& guid) {
  return boost::uuids::hash_value(toUuid(guid));
}

// The lock is held while the file is read, so concurrent first callers load it once. A failure
// throws with `loaded` still false, so the next call tries again.
Guid getNodeId() {
  NodeIdentity& identity = nodeIdentity();
  kelda::MutexLock lock(identity.mutex);
  if (identity.loaded) return identity.id;

  std::filesystem::path path = KeldaConfig::instanceDir(getGlobalInstanceId()) / kNodeIdFileName;
  std::uintmax_t size = std::filesystem::file_size(path);  // throws filesystem_error
  // Allows one byte beyond the 36 characters, enough for a final newline.
  if (size != kTextLength && size != kTextLength + 1) throw corrupt(path);

  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    throw std::filesystem::filesystem_error("cannot open node identity file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  Guid id;
  // A text that does not parse must not leave the node running as nilGuid,
  // which every peer reads as "no node".
  if (!(in >> id)) throw corrupt(path);

  identity.id = id;
  identity.loaded = true;
  return identity.id;
}

void setNodeId(const Guid& id) {
  NodeIdentity& identity = nodeIdentity();
  kelda::MutexLock lock(identity.mutex);
  // The first identity wins: once one is set or loaded, a later call is silently ignored. Called
  // before getNodeId(), this keeps the file from being read.
  if (identity.loaded) return;
  identity.id = id;
  identity.loaded = true;
}
