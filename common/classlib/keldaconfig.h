#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <boost/lexical_cast.hpp>

#include "common/classlib/mutex.h"

// libxml2's document and node types, so that users of the store need not see
// libxml2's headers.
struct _xmlDoc;
struct _xmlNode;

namespace platform {
class FileSyscalls;
}

// An XML configuration document addressed by slash-separated key paths.
//
// Keys: components separated by "/"; a leading "/" and doubled slashes mean
// nothing, so "/A/B" and "A//B" name the same element from the starting node.
// The last component is the element itself, the ones before it its parent path.
// A component "[n]" selects the n-th child element (from 0, element children
// only, whatever their names); any other component selects the first child
// element of exactly that name.
//
// Values are element texts. Every read turns the exact texts "true" and "false"
// into "1" and "0"; writers store text as given, bool as "true"/"false" and
// integers in decimal.
//
// Thread safety: every public operation may be called from any thread, node
// handles included. One reader/writer lock guards the document: reads take it
// shared, changes take it exclusive. Node handles keep nothing alive, and a
// handle is checked under the lock before it is used: once its element is gone
// (remove(), a setValue() on an ancestor, or load(), clear() or swap()
// replacing the document) the handle designates nothing and behaves as an
// invalid handle. The root handle always designates the current root.
//
// The store never logs: the first log call builds the log service, which reads
// the static configuration, a KeldaConfig, through a singleton; a store that
// logged could re-enter its own construction.
//
// Failures are StatusEx (codes below); conversions of a present text that does
// not convert raise KeldaConfig::BadValue, a std::bad_cast
// (boost::bad_lexical_cast) that names the key and the text.
class KeldaConfig {
 public:
  // The store's exception: a status code, a detail and the message
  // "<fixed text of the code>[, <detail>]" that what() returns.
  class StatusEx : public std::exception {
   public:
    enum Code : int {
      ParseError = 1,
      InvalidElementName = 2,
      InvalidVariableName = 3,
      ElementNotFound = 4,
      IndexOutOfRange = 5,
      Error = 6,
    };

    explicit StatusEx(int code, std::string detail = std::string());

    int code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }
    const char* what() const noexcept override { return message_.c_str(); }

   private:
    int code_;
    std::string detail_;
    std::string message_;
  };

  // A present value whose text does not convert to the type its reader wants.
  // A boost::bad_lexical_cast (so a std::bad_cast), so that code catching
  // those sees it as before; what() keeps the conversion's own text and adds
  // where the value is, the value and what it should have been:
  //   "<boost's text>: <where>: "<text>" is not a valid <expected>"
  // `where` is the key as the reader gave it (or another place, such as a
  // file and attribute); the text is quoted by quoteText().
  class BadValue : public boost::bad_lexical_cast {
   public:
    BadValue(const std::string& where, const std::string& text, const std::string& expected);

    // "<where>: "<text>" is not a valid <expected>", without boost's text.
    const std::string& description() const noexcept { return description_; }
    // The text as it was read, unquoted.
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return message_.c_str(); }

   private:
    std::string text_;
    std::string description_;
    std::string message_;
  };

  // `text` in double quotes, for messages: bytes below 0x20, 0x7f, '"' and
  // '\' are written as \xNN, and a text longer than 200 bytes is cut there
  // and ends with "...", so that a value read from a file cannot forge or
  // flood a log line.
  static std::string quoteText(const std::string& text);

  // What getValue<T> accepts, in words, for messages: "boolean (0, 1, true
  // or false)", "32-bit integer", "unsigned 64-bit integer", "number of
  // seconds (32-bit integer)" and so on.
  template <typename T>
  static std::string typeDescription();

  // Releases a text that libxml2 allocated (node content, attribute values).
  struct XmlDeleter {
    void operator()(unsigned char* text) const noexcept;
  };

  // A copyable handle on one element of a document, or on nothing. It
  // designates its element while that element is in its owner's document, and
  // nothing once the element has been removed or the document replaced; the
  // handle returned by root() follows the owner's current document. A handle
  // must not outlive its owner. Passing a handle of one store to another store
  // is a std::logic_error.
  class Node {
   public:
    // An invalid handle.
    Node() = default;

    // True while the handle designates an element (another thread may remove
    // it right after). Takes the owner's lock shared.
    bool valid() const;

    // Number of child elements (other child nodes are not counted); 0 for an
    // invalid handle. Takes the owner's lock shared.
    std::size_t size() const;

    // The element's name; empty for an invalid handle. Shared lock.
    std::string name() const;

    // Renames the element. Exclusive lock. Throws StatusEx code 2 when `name`
    // is not a valid XML element name, std::logic_error on a handle that
    // designates nothing.
    void setName(const std::string& name);

   private:
    friend class KeldaConfig;
    Node(const KeldaConfig* owner, _xmlNode* element, std::uint64_t id, bool isRoot)
        : owner_(owner), element_(element), id_(id), isRoot_(isRoot) {}

    const KeldaConfig* owner_ = nullptr;
    // Never dereferenced before the owner's registry has confirmed, under its
    // lock, that element `id_` is still this one.
    _xmlNode* element_ = nullptr;
    std::uint64_t id_ = 0;
    bool isRoot_ = false;
  };

  // Tags for the duration getters: getValue<milliseconds>, <seconds>,
  // <minutes> and <hours> read a whole number of that unit and return
  // microseconds (a default is given, and returned, in microseconds).
  using milliseconds = std::chrono::milliseconds;
  using seconds = std::chrono::seconds;
  using minutes = std::chrono::minutes;
  using hours = std::chrono::hours;

  // What getValue<T> returns: T itself, or int64_t microseconds for durations.
  template <typename T>
  struct ValueType {
    using type = T;
  };

  // `text` converted as getValue<T> converts a value; throws BadValue naming
  // `where` when it does not convert. Any thread.
  template <typename T>
  static typename ValueType<T>::type convertValue(const std::string& where,
                                                  const std::string& text);

  // An empty document: XML version "1.0" and a root element named "root".
  KeldaConfig();

  // An empty document when `path` is empty, else load(path).
  // Throws StatusEx code 1 when the file cannot be read or parsed.
  explicit KeldaConfig(const std::filesystem::path& path);

  virtual ~KeldaConfig();

  KeldaConfig(const KeldaConfig&) = delete;
  KeldaConfig& operator=(const KeldaConfig&) = delete;

  // ---- Document ---------------------------------------------------------

  // Parses the file and replaces the document. The parser reads nothing but
  // the file: no network access, no external entities or DTDs.
  // Throws StatusEx code 1 ("<message>(<code>): <path>", or the path alone)
  // and keeps the current document when the file cannot be read or parsed.
  void load(const std::filesystem::path& path) EXCLUDES(mutex_);

  // Writes the document to `path` in UTF-8, indented by two blanks per level,
  // replacing the file atomically and durably (mode 0644). Saves of one store
  // are serialised, each writing the document as it is when its turn comes.
  // Throws StatusEx code 6:
  //  - "error writing file <temporary name>" when the new file cannot be
  //    written, or "error <errno> moving file <temporary> over <path>" when it
  //    cannot be put in place; the target is then untouched;
  //  - "error <errno> making <path> durable: the file was replaced but may not
  //    survive a crash" when the file holds the new document but the sync that
  //    makes the replacement durable failed.
  // A successful save removes the temporary files of `path` that saves of
  // killed processes left behind (never any other file).
  void save(const std::filesystem::path& path) const EXCLUDES(saveMutex_, mutex_);

  // save() with every system call made through `syscalls` (tests inject
  // failures through it); `syscalls` is used only during the call.
  void save(const std::filesystem::path& path, platform::FileSyscalls& syscalls) const
      EXCLUDES(saveMutex_, mutex_);

  // Replaces the document by an empty one.
  void clear() EXCLUDES(mutex_);

  // Exchanges the documents of the two stores. Handles taken from either
  // designate nothing afterwards (except the root handles).
  void swap(KeldaConfig& other) EXCLUDES(mutex_, other.mutex_);

  // The root element's handle (always valid).
  Node root() const noexcept { return Node(this, nullptr, 0, true); }

  // The file the current document was loaded from (load(), or a swap() with
  // a store that loaded one); empty for a document made in memory.
  std::filesystem::path sourceFile() const EXCLUDES(mutex_);

  // The root's "version" attribute, "0" when absent.
  std::string getVersion() const EXCLUDES(mutex_);

  // Sets the root's "version" attribute. Throws StatusEx code 6 "xmlSetProp
  // failed to set root version" when libxml2 refuses.
  void setVersion(const std::string& version) EXCLUDES(mutex_);

  // Calls `callback` (path, trimmed text) for every leaf element in document
  // order. A path is the element names joined by "/", where children sharing
  // a name with a sibling appear as "[i]". A root without child elements gives
  // one call with the empty path. The callback runs after the lock has been
  // released, so it may use the store, changes included.
  void visit(const std::function<void(const std::string& path, const std::string& text)>& callback)
      const EXCLUDES(mutex_);

  // ---- Lookups (shared lock) -------------------------------------------

  // The text of the element at `key`, or nullopt when it does not exist.
  // Throws nothing but std::logic_error for a handle of another store.
  std::optional<std::string> get(const Node& node, const std::string& key) const EXCLUDES(mutex_);
  std::optional<std::string> get(const std::string& key) const { return get(root(), key); }

  // The text of the index-th child element, or nullopt.
  std::optional<std::string> get(const Node& node, int index) const EXCLUDES(mutex_);

  // The text of the element at `key` (from the root) as the document holds
  // it, without the turning of "true" and "false" into "1" and "0" that every
  // other read does; nullopt when it does not exist. For a check that must
  // tell a boolean word from a number.
  std::optional<std::string> getAsWritten(const std::string& key) const EXCLUDES(mutex_);

  // True when the element at `key` (from the root) exists. "/" is false.
  bool exists(const std::string& key) const EXCLUDES(mutex_);

  // The handle of the element at `path`; "/" or "" designate the starting
  // node. When the element is missing and `required` is set: StatusEx code 4
  // whose detail is the missing component, or code 5 (empty detail) for a
  // missing list index; otherwise an invalid handle.
  Node getNode(const Node& node, const std::string& path, bool required = true) const
      EXCLUDES(mutex_);
  Node getNode(const std::string& path) const { return getNode(root(), path, true); }

  // The handle of the index-th child element. When missing and `required`:
  // StatusEx code 5 with the index as detail; otherwise an invalid handle.
  Node getListNode(const Node& node, int index, bool required = true) const EXCLUDES(mutex_);
  Node getListNode(int index) const { return getListNode(root(), index, true); }

  // The text of the index-th child element; StatusEx code 5 with the index
  // as detail when there is none.
  std::string getListValue(const Node& node, int index) const;

  // ---- Typed getters ----------------------------------------------------

  // The text at `key` converted to T (int, unsigned int or std::string).
  // Throws StatusEx code 4 with the key as detail when it is missing, and
  // BadValue (a std::bad_cast) naming the key and the text when the text does
  // not convert.
  template <typename T>
  T getValue(const Node& node, const std::string& key) const;
  template <typename T>
  T getValue(const std::string& key) const {
    return getValue<T>(root(), key);
  }

  // The text at `key` converted to T, or `defaultValue` when it is missing.
  // T: int, unsigned int, long, unsigned long, long long, unsigned long long,
  // bool, std::string, or a duration tag (returns microseconds). A present
  // text that does not convert raises BadValue (a std::bad_cast) naming the
  // key and the text. Unsigned types take a leading "-" modulo 2^N ("-1"
  // reads as the largest value).
  template <typename T>
  typename ValueType<T>::type getValue(const Node& node, const std::string& key,
                                       const typename ValueType<T>::type& defaultValue) const;
  template <typename T>
  typename ValueType<T>::type getValue(const std::string& key,
                                       const typename ValueType<T>::type& defaultValue) const {
    return getValue<T>(root(), key, defaultValue);
  }

  // ---- Writers (exclusive lock) ------------------------------------------
  //
  // Values: std::string or const char* (stored as given; the references
  // "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" and "&#N;"/"&#xH;" stand for
  // the character they name, any other "&" is kept as it is), bool ("true" or
  // "false"), or an integer (decimal).
  //
  // Element names created or set by the writers must be valid XML names
  // (StatusEx code 2 otherwise), so that a saved document always loads again.

  // Appends a new element named by the key's last component under the key's
  // parent, creating missing elements of the parent path. An element of the
  // same name does not prevent it. Throws StatusEx code 2 "(empty name)" for a
  // key ending in "/".
  template <typename V>
  void addValue(const Node& node, const std::string& key, V value) {
    addText(node, key, formatValue(value));
  }
  template <typename V>
  void addValue(const std::string& key, V value) {
    addText(root(), key, formatValue(value));
  }

  // Replaces the content of the existing element at `key`. Throws StatusEx
  // code 3 (key as detail) for a key ending in "/", code 4 (the missing path
  // component, or the whole key when the element itself is missing) or
  // code 5 (missing list index, empty detail).
  template <typename V>
  void setValue(const Node& node, const std::string& key, V value) {
    setText(node, key, formatValue(value));
  }
  template <typename V>
  void setValue(const std::string& key, V value) {
    setText(root(), key, formatValue(value));
  }

  // Replaces the content of the index-th child element; StatusEx code 5 with
  // the index as detail when there is none.
  template <typename V>
  void setValue(const Node& node, int index, V value) {
    setListText(node, index, formatValue(value));
  }

  // Adds the value at `key` (as addValue) unless the element exists. The test
  // and the addition are one step under the lock, so concurrent callers never
  // add it twice.
  template <typename V>
  void setDefault(const std::string& key, V value) {
    setDefaultText(key, formatValue(value));
  }

  // Removes the element at `key` with everything below it; nothing when it is
  // missing.
  void remove(const Node& node, const std::string& key) EXCLUDES(mutex_);
  void remove(const std::string& key) { remove(root(), key); }

  // Renames the element at `key` (from the root). StatusEx codes 3, 4, 5 as
  // setValue when it is missing; code 2 for an invalid name.
  void rename(const std::string& key, const std::string& name) EXCLUDES(mutex_);

  // Creates the elements of `path` (existing ones of the leading part are
  // reused; the last one is always new) and returns the last one's handle.
  // StatusEx code 2 "(empty name)" for a path without a name.
  Node createNode(const Node& node, const std::string& path) EXCLUDES(mutex_);
  Node createNode(const std::string& path) { return createNode(root(), path); }

  // ---- Installation layout ----------------------------------------------
  //
  // Every function may be called from any thread. The forms without an id use
  // the process's global instance id (getGlobalInstanceId, which throws
  // std::logic_error while it is not set).

  // The installation directory, from the environment variable
  // RIZIROV_INSTALL_DIR. Throws StatusEx code 6 "Environment variable error:
  // RIZIROV_INSTALL_DIR" when it is unset or empty.
  static std::filesystem::path installDir();

  // installDir()/"var"/"keldafs"/<id in decimal>, or the override path when
  // one is set (for every id).
  static std::filesystem::path instanceDir(int instanceId);
  static std::filesystem::path instanceDir();

  // instanceDir/"myconf"/"static".
  static std::filesystem::path staticDir(int instanceId);
  static std::filesystem::path staticDir();

  // instanceDir/"myconf"/"nonstatic".
  static std::filesystem::path nonstaticDir(int instanceId);
  static std::filesystem::path nonstaticDir();

  // Makes `path` the instance directory of every instance id; an empty path
  // restores the derived layout.
  static void setInstanceDirOverride(const std::filesystem::path& path);

  // The full path of the running program. Throws StatusEx code 6
  // "readlink error: <errno>" when it cannot be read.
  static std::filesystem::path modulePath();

 private:
  struct DocFree {
    void operator()(_xmlDoc* doc) const noexcept;
  };
  using DocPtr = std::unique_ptr<_xmlDoc, DocFree>;

  static DocPtr newEmptyDocument();

  static std::string formatValue(const std::string& value) { return value; }
  static std::string formatValue(const char* value) { return value; }
  static std::string formatValue(char* value) { return value; }
  static std::string formatValue(bool value) { return value ? "true" : "false"; }
  template <typename V>
  static std::string formatValue(V value) {
    static_assert(std::is_integral_v<V> && !std::is_same_v<V, bool> && !std::is_same_v<V, char>,
                  "configuration values are text, bool or integers");
    return std::to_string(value);
  }

  // The mutating steps behind the writer templates (exclusive lock).
  void addText(const Node& node, const std::string& key, const std::string& text) EXCLUDES(mutex_);
  void setText(const Node& node, const std::string& key, const std::string& text) EXCLUDES(mutex_);
  void setListText(const Node& node, int index, const std::string& text) EXCLUDES(mutex_);
  void setDefaultText(const std::string& key, const std::string& text) EXCLUDES(mutex_);

  // The element `node` designates, after checking that it belongs to this
  // store; null for an invalid handle or one whose element is gone.
  _xmlNode* resolve(const Node& node) const REQUIRES_SHARED(mutex_) EXCLUDES(handlesMutex_);

  // A handle on `element` (an invalid one for null), registered so that
  // resolve() can tell when the element is gone.
  Node handle(_xmlNode* element) const REQUIRES_SHARED(mutex_) EXCLUDES(handlesMutex_);

  // Unregisters the handles of `element` and of everything below it, before
  // they are freed.
  void forgetHandles(_xmlNode* element) REQUIRES(mutex_) EXCLUDES(handlesMutex_);

  // Unregisters every handle, when the document is replaced.
  void forgetAllHandles() REQUIRES(mutex_) EXCLUDES(handlesMutex_);

  // Frees the children of `element` (text and elements), unregistering them.
  void freeChildren(_xmlNode* element) REQUIRES(mutex_) EXCLUDES(handlesMutex_);

  // Replaces the children of `element` by the text `content`.
  void replaceContent(_xmlNode* element, const std::string& content) REQUIRES(mutex_)
      EXCLUDES(handlesMutex_);

  // Serialises saves so that each one writes a whole, current document.
  mutable kelda::Mutex saveMutex_ ACQUIRED_BEFORE(mutex_);
  // Guards doc_ and every node of it.
  mutable kelda::SharedMutex mutex_ ACQUIRED_BEFORE(handlesMutex_);
  DocPtr doc_ GUARDED_BY(mutex_);  // never null

  // The elements that handles have been taken on, by the id stamped in the
  // element (its _private field, written only under handlesMutex_). Ids are
  // unique in the process and never reused, so a handle whose id is no longer
  // here designates an element that is gone. Taken inside mutex_ (in either
  // mode), because handles are made under the shared lock.
  mutable kelda::Mutex handlesMutex_;
  mutable std::unordered_map<std::uint64_t, _xmlNode*> handles_ GUARDED_BY(handlesMutex_);
};

template <>
struct KeldaConfig::ValueType<std::chrono::milliseconds> {
  using type = std::int64_t;
};
template <>
struct KeldaConfig::ValueType<std::chrono::seconds> {
  using type = std::int64_t;
};
template <>
struct KeldaConfig::ValueType<std::chrono::minutes> {
  using type = std::int64_t;
};
template <>
struct KeldaConfig::ValueType<std::chrono::hours> {
  using type = std::int64_t;
};

template <typename T>
std::string KeldaConfig::typeDescription() {
  if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
    return "number of milliseconds (unsigned 32-bit integer)";
  } else if constexpr (std::is_same_v<T, std::chrono::seconds>) {
    return "number of seconds (32-bit integer)";
  } else if constexpr (std::is_same_v<T, std::chrono::minutes>) {
    return "number of minutes (32-bit integer)";
  } else if constexpr (std::is_same_v<T, std::chrono::hours>) {
    return "number of hours (32-bit integer)";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean (0, 1, true or false)";
  } else {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, char>,
                  "getValue reads text, bool, integers or durations");
    return std::string(std::is_signed_v<T> ? "" : "unsigned ") + std::to_string(sizeof(T) * 8) +
           "-bit integer";
  }
}

template <typename T>
typename KeldaConfig::ValueType<T>::type KeldaConfig::convertValue(const std::string& where,
                                                                   const std::string& text) {
  using Result = typename ValueType<T>::type;
  try {
    if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
      return static_cast<Result>(boost::lexical_cast<std::uint32_t>(text)) * 1000;
    } else if constexpr (std::is_same_v<T, std::chrono::seconds> ||
                         std::is_same_v<T, std::chrono::minutes> ||
                         std::is_same_v<T, std::chrono::hours>) {
      // The stored 32 bits count as signed: "-1" (read as 4294967295) is -1 unit.
      auto units =
          static_cast<Result>(static_cast<std::int32_t>(boost::lexical_cast<std::uint32_t>(text)));
      return units * std::chrono::duration_cast<std::chrono::microseconds>(T(1)).count();
    } else if constexpr (std::is_same_v<T, std::string>) {
      return text;
    } else {
      static_assert(std::is_integral_v<T> && !std::is_same_v<T, char>,
                    "getValue reads text, bool, integers or durations");
      return boost::lexical_cast<T>(text);
    }
  } catch (const boost::bad_lexical_cast&) {
    // The conversion says only that it failed; the operator needs to know
    // which setting and which text.
    throw BadValue(where, text, typeDescription<T>());
  }
}

template <typename T>
T KeldaConfig::getValue(const Node& node, const std::string& key) const {
  static_assert(std::is_same_v<typename ValueType<T>::type, T>,
                "durations are read with a default");
  std::optional<std::string> text = get(node, key);
  if (!text) throw StatusEx(StatusEx::ElementNotFound, key);
  return convertValue<T>(key, *text);
}

template <typename T>
typename KeldaConfig::ValueType<T>::type KeldaConfig::getValue(
    const Node& node, const std::string& key,
    const typename ValueType<T>::type& defaultValue) const {
  std::optional<std::string> text = get(node, key);
  if (!text) return defaultValue;
  return convertValue<T>(key, *text);
}
