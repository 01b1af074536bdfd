/*
 * Keeps a configuration as a libxml2 tree and serves lookups, edits, loading and saving through
 * slash-separated keys. A lookup or edit locks the document, turns its Node handle into an element
 * with resolve(), walks down from there and copies text out before unlocking. Handles rest on ids
 * kept both in the element and in a table with its own mutex, and ids must be forgotten before
 * their elements are freed. load(), clear() and swap() exchange whole documents. The closing
 * functions derive the installation and instance directories.
 */
#include "common/classlib/keldaconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>

#include "common/classlib/singleton.h"
#include "platform/atomic_file.h"
#include "platform/environment.h"
#include "platform/file_modes.h"
#include "platform/file_syscalls.h"

namespace {

// Takes a plain int, so a code outside the listed ones is accepted and gets the general text. The
// results are string literals and need no freeing.
const char* fixedText(int code) {
  switch (code) {
    case KeldaConfig::StatusEx::ParseError:
      return "KeldaConfig::StatusEx parse error";
    case KeldaConfig::StatusEx::InvalidElementName:
      return "KeldaConfig::StatusEx invalid element name";
    case KeldaConfig::StatusEx::InvalidVariableName:
      return "KeldaConfig::StatusEx invalid variable name";
    case KeldaConfig::StatusEx::ElementNotFound:
      return "KeldaConfig::StatusEx element not found";
    case KeldaConfig::StatusEx::IndexOutOfRange:
      return "KeldaConfig::StatusEx index out of range";
    default:
      return "KeldaConfig::StatusEx error";
  }
}

using XmlText = std::unique_ptr<xmlChar, KeldaConfig::XmlDeleter>;

// The pointer is valid only while `text` lives and is unchanged. libxml2 stops at the first zero
// byte, which is why names and values containing one are refused beforehand.
const xmlChar* xml(const std::string& text) {
  return reinterpret_cast<const xmlChar*>(text.c_str());
}

std::string toString(const xmlChar* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// libxml2 reports through per-thread handlers that print to stderr by default;
// the store reports failures through its exceptions only.
void discardGeneric(void*, const char*, ...) {}
void discardStructured(void*, xmlErrorPtr) {}

// The handlers belong to the calling thread, so the constructor, load() and save() set them again
// on whichever thread they run.
void silenceLibxmlOnThisThread() {
  xmlSetGenericErrorFunc(nullptr, discardGeneric);
  xmlSetStructuredErrorFunc(nullptr, discardStructured);
}

void initialiseLibxml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    // Defaults for threads that libxml2 has not seen yet. There is no
    // xmlCleanupParser at exit: other threads and static objects may still
    // hold documents then, and the memory goes with the process anyway.
    xmlThrDefSetGenericErrorFunc(nullptr, discardGeneric);
    xmlThrDefSetStructuredErrorFunc(nullptr, discardStructured);
  });
  // Needed outside the call_once block: the defaults above do not reach a thread that libxml2
  // already knows, and the current thread may be one.
  silenceLibxmlOnThisThread();
}

// A tree also holds text and comment nodes between elements. Positions and names in keys count
// elements alone, so the walks filter with this test.
bool isElement(const xmlNode* node) {
  return node->type == XML_ELEMENT_NODE;
}

// "[]" passes and is later read as index 0, while a lone "[" is too short and is treated as a
// name.
bool isListIndex(std::string_view component) {
  return component.size() >= 2 && component.front() == '[' && component.back() == ']';
}

// The number between the brackets, read as C's strtol does (leading blanks
// and a sign allowed, stops at the first non-digit, no digits is 0).
long listIndex(std::string_view component) {
  // Copied because strtol needs a terminated string and a view has no terminator. "[12]" gives
  // "12" and so 12.
  std::string inner(component.substr(1, component.size() - 2));
  return std::strtol(inner.c_str(), nullptr, 10);
}

xmlNode* nthElementChild(xmlNode* parent, long index) {
  if (index < 0) return nullptr;
  for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
    // The index is decremented for elements only, since the left side of && is tested first. With
    // index 1 and children text, a, b, the text is skipped, a lowers the index to 0 and b is
    // returned.
    if (isElement(child) && index-- == 0) return child;
  }
  return nullptr;
}

// When several children share the name, the first in document order wins; the later ones can be
// reached by an index such as "[2]".
xmlNode* firstChildNamed(xmlNode* parent, std::string_view name) {
  for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (isElement(child) && std::string_view(reinterpret_cast<const char*>(child->name)) == name) {
      return child;
    }
  }
  return nullptr;
}

// The child that one key component selects; `missingDetail` is the detail of
// the code 4 raised for a required name that is missing.
xmlNode* selectChild(xmlNode* parent, std::string_view component, bool required,
                     const std::string& missingDetail) {
  // A bracketed component selects by position among the child elements, whatever their names are.
  if (isListIndex(component)) {
    xmlNode* child = nthElementChild(parent, listIndex(component));
    if (child == nullptr && required)
      throw KeldaConfig::StatusEx(KeldaConfig::StatusEx::IndexOutOfRange);
    return child;
  }
  xmlNode* child = firstChildNamed(parent, component);
  if (child == nullptr && required) {
    throw KeldaConfig::StatusEx(KeldaConfig::StatusEx::ElementNotFound, missingDetail);
  }
  return child;
}

// Splits "/a//b/" into "a" and "b". The views point into the caller's text, which has to outlive
// the result.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> result;
  std::size_t begin = 0;
  // With begin equal to the size, nothing is pushed and begin moves past the end, so a trailing
  // slash or an empty path still terminates.
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (end > begin) result.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return result;
}

// The node at `path` from `start`: empty components (leading, doubled or
// trailing slashes) are skipped, so "" and "/" designate `start` itself.
xmlNode* findNode(xmlNode* start, std::string_view path, bool required) {
  xmlNode* current = start;
  for (std::string_view component : components(path)) {
    // Passes the component itself as the detail, so the error for "a/b/c" names the step that
    // failed rather than the whole path.
    current = selectChild(current, component, required, std::string(component));
    if (current == nullptr) return nullptr;
  }
  return current;
}

// The element at `key` from `start` (see the header for the errors).
xmlNode* findElement(xmlNode* start, const std::string& key, bool required) {
  // A null start comes from a handle that no longer resolves, and it is treated like a missing
  // element.
  if (start == nullptr) {
    if (required) throw KeldaConfig::StatusEx(KeldaConfig::StatusEx::ElementNotFound, key);
    return nullptr;
  }
  std::size_t slash = key.rfind('/');
  // A key ending in "/" names no variable. findNode() accepts such a path, so the two must not be
  // exchanged for each other.
  if (slash != std::string::npos && slash + 1 == key.size()) {
    if (required) throw KeldaConfig::StatusEx(KeldaConfig::StatusEx::InvalidVariableName, key);
    return nullptr;
  }
  xmlNode* parent = start;
  // "a/b/c" splits into the parent "a/b" and the variable "c". For "/c" the slash is at position 0
  // and the parent stays `start`.
  if (slash != std::string::npos && slash != 0) {
    parent = findNode(start, std::string_view(key).substr(0, slash), required);
    if (parent == nullptr) return nullptr;
  }
  std::string_view variable =
      slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
  return selectChild(parent, variable, required, key);
}

// Names written into a document must make it well-formed again when saved.
void checkElementName(std::string_view name) {
  std::string text(name);
  // The zero byte is looked for separately because xmlValidateName would judge just the part
  // before it. That function returns 0 for a valid name, and its second argument 0 refuses
  // surrounding blanks.
  if (text.empty() || text.find('\0') != std::string::npos || xmlValidateName(xml(text), 0) != 0) {
    throw KeldaConfig::StatusEx(KeldaConfig::StatusEx::InvalidElementName,
                                text.empty() ? "(empty name)" : text);
  }
}

// The character range of XML 1.0: tab, line feed and carriage return are the permitted control
// characters below 0x20, and surrogates, 0xFFFE and 0xFFFF are left out.
bool isXmlChar(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Expects a code point already accepted by isXmlChar(). For example 0x20AC takes the three-byte
// branch and becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// True when `text` is UTF-8 made of characters that XML can carry; anything
// else would be saved as a file that no longer parses.
bool isXmlText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t c;
    std::size_t length;
    if (byte < 0x80) {
      c = byte;
      length = 1;
    } else if ((byte & 0xE0) == 0xC0) {
      c = byte & 0x1F;
      length = 2;
    } else if ((byte & 0xF0) == 0xE0) {
      c = byte & 0x0F;
      length = 3;
    } else if ((byte & 0xF8) == 0xF0) {
      c = byte & 0x07;
      length = 4;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below reads its
    // continuation bytes.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    // Indexed by sequence length, this is the least code point that needs that length. It refuses
    // overlong forms: C0 80 decodes to 0, which is below 0x80.
    static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || !isXmlChar(c)) return false;
    i += length;
  }
  return true;
}

// The character that a reference "&...;" names, if it is one that XML
// defines (the five predefined entities and character references).
std::optional<std::string> referencedCharacter(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> predefined[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
  for (const auto& [entity, character] : predefined) {
    if (name == entity) return std::string(character);
  }
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  // A lower-case x marks a hexadecimal reference. For "#X41" the digits are taken as decimal, the
  // "X" fails and the text stays as written.
  bool hex = name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  // Eight digits cannot overflow 32 bits: the largest values are 0xFFFFFFFF and 99999999.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char d : digits) {
    int digit;
    if (d >= '0' && d <= '9') {
      digit = d - '0';
    } else if (hex && d >= 'a' && d <= 'f') {
      digit = d - 'a' + 10;
    } else if (hex && d >= 'A' && d <= 'F') {
      digit = d - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  // A reference to a character that XML cannot carry, such as "#0", is not decoded, and the caller
  // keeps its text literally.
  if (!isXmlChar(value)) return std::nullopt;
  std::string character;
  appendUtf8(character, value);
  return character;
}

// Writers accept references to characters, as XML content does; an "&" that
// starts no such reference is an ordinary character. The result is stored as
// plain text, which libxml2 escapes when it saves.
std::string decodeReferences(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      std::size_t end = text.find(';', i + 1);
      // The longest reference accepted, "&#x" with eight digits, has its ";" 11 places after the
      // "&", so this limit admits it and skips distant semicolons.
      if (end != std::string::npos && end - i <= 12) {
        if (auto character =
                referencedCharacter(std::string_view(text).substr(i + 1, end - i - 1))) {
          result += *character;
          // Continues behind the reference, so decoded characters are not examined again:
          // "&amp;lt;" becomes the text "&lt;" and not "<".
          i = end + 1;
          continue;
        }
      }
    }
    result += text[i++];
  }
  return result;
}

// The writers of element values call this before taking the lock, so a bad value is refused while
// the document is untouched. References are decoded first, and the check covers the text that will
// really be stored.
std::string checkedContent(const std::string& text) {
  std::string content = decodeReferences(text);
  if (!isXmlText(content)) {
    throw KeldaConfig::StatusEx(KeldaConfig::StatusEx::Error, "invalid character in value");
  }
  return content;
}

xmlNode* appendElement(xmlDoc* doc, xmlNode* parent, std::string_view name,
                       const std::string* content) {
  std::string text(name);
  xmlNode* element = xmlNewDocNode(doc, nullptr, xml(text), nullptr);
  if (element == nullptr)
    throw KeldaConfig::StatusEx(KeldaConfig::StatusEx::Error, "out of memory");
  // Empty content adds no text node, the same shape that replaceContent() leaves for an empty
  // value.
  if (content != nullptr && !content->empty()) {
    // A text node holds its content literally, so "&" and "<" in a value are not interpreted as
    // markup.
    xmlNode* textNode = xmlNewDocText(doc, xml(*content));
    if (textNode == nullptr || xmlAddChild(element, textNode) == nullptr) {
      xmlFreeNode(textNode);
      xmlFreeNode(element);
      throw KeldaConfig::StatusEx(KeldaConfig::StatusEx::Error, "out of memory");
    }
  }
  // Until this call succeeds the element belongs to this function and has to be freed here;
  // afterwards the document owns it.
  if (xmlAddChild(parent, element) == nullptr) {
    xmlFreeNode(element);
    throw KeldaConfig::StatusEx(KeldaConfig::StatusEx::Error, "out of memory");
  }
  return element;
}

// Creates the elements of `path` below `start`: leading elements that exist
// are reused, the last one is always new. Every name is checked before the
// first change, so a failure leaves the document as it was.
xmlNode* createPath(xmlDoc* doc, xmlNode* start, std::string_view path) {
  std::vector<std::string_view> names = components(path);
  if (names.empty()) {
    throw KeldaConfig::StatusEx(KeldaConfig::StatusEx::InvalidElementName, "(empty name)");
  }
  xmlNode* current = start;
  std::size_t i = 0;
  // Stops before the last name, which is what makes the last element new even when one of that
  // name exists. For "a/b/c" with just "a" present, the loop ends at i = 1, and b and c are
  // created.
  for (; i + 1 < names.size(); ++i) {
    xmlNode* next = selectChild(current, names[i], false, std::string());
    if (next == nullptr) break;
    current = next;
  }
  // A list index that did not resolve ends up here too, and "[5]" is refused because it is not a
  // valid element name.
  for (std::size_t k = i; k < names.size(); ++k) checkElementName(names[k]);
  for (; i < names.size(); ++i) current = appendElement(doc, current, names[i], nullptr);
  return current;
}

// xmlNodeGetContent joins the text of the element and its descendants in a newly allocated string,
// which XmlText releases.
std::string writtenContentOf(xmlNode* element) {
  XmlText content(xmlNodeGetContent(element));
  return toString(content.get());
}

// Exactly "true" and "false" are turned into "1" and "0", so readers see one form for both
// spellings. Other spellings such as "TRUE" pass unchanged, and getAsWritten() avoids the
// conversion.
std::string contentOf(xmlNode* element) {
  std::string text = writtenContentOf(element);
  if (text == "true") return "1";
  if (text == "false") return "0";
  return text;
}

void collectLeaves(xmlNode* element, const std::string& path,
                   std::vector<std::pair<std::string, std::string>>& leaves) {
  std::vector<xmlNode*> children;
  for (xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (isElement(child)) children.push_back(child);
  }
  // An element without child elements is a leaf. An empty root is one as well and is reported with
  // an empty path.
  if (children.empty()) {
    XmlText content(xmlNodeGetContent(element));
    leaves.emplace_back(path, boost::algorithm::trim_copy(toString(content.get()), std::locale()));
    return;
  }
  // Two children with the same name make the whole group a list, since names would no longer tell
  // them apart. Children a, b, a are then reported as "/[0]", "/[1]" and "/[2]", and those paths
  // work as lookup keys.
  bool isList = false;
  for (std::size_t i = 0; i < children.size() && !isList; ++i) {
    for (std::size_t k = i + 1; k < children.size() && !isList; ++k) {
      isList = xmlStrEqual(children[i]->name, children[k]->name) != 0;
    }
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    std::string childPath = path + "/";
    childPath += isList ? (boost::format("[%1%]") % i).str() : toString(children[i]->name);
    collectLeaves(children[i], childPath, leaves);
  }
}

// An append checked before the document is touched: the key's last "/",
// the new element's name and its content.
struct Append {
  std::size_t slash;
  // A view into the caller's key, so the key must outlive this object.
  std::string_view name;
  std::string content;
};

Append prepareAppend(const std::string& key, const std::string& text) {
  std::size_t slash = key.rfind('/');
  std::string_view name =
      slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
  // Covers an empty key and one ending in "/". An index such as "[0]" fails the name check that
  // follows, because an append needs a real element name.
  if (name.empty()) {
    throw KeldaConfig::StatusEx(KeldaConfig::StatusEx::InvalidElementName, "(empty name)");
  }
  checkElementName(name);
  return Append{slash, name, checkedContent(text)};
}

// Appends the prepared element under the key's parent, creating the parent
// path when it does not resolve.
void appendValue(xmlDoc* doc, xmlNode* start, const std::string& key, const Append& append) {
  xmlNode* parent = start;
  if (append.slash != std::string::npos && append.slash != 0) {
    std::string_view parentPath = std::string_view(key).substr(0, append.slash);
    try {
      // The parent is looked up first because createPath() adds a new last element even if one
      // exists; calling it straight away would give "a/x" and "a/y" two separate "a" parents.
      parent = findNode(start, parentPath, true);
    } catch (const KeldaConfig::StatusEx&) {
      parent = createPath(doc, start, parentPath);
    }
  }
  appendElement(doc, parent, append.name, &append.content);
}

// Owns a file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, perhaps after the number had been given to
  // another file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A configuration file is small; anything beyond this is not one.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

// libxml2 messages end with a line break, which is trimmed so that the code and path follow on the
// same line, as in "message(2): path".
std::string parseFailure(const std::string& message, int code, const std::string& path) {
  return (boost::format("%1%(%2%): %3%") % boost::algorithm::trim_right_copy(message) % code % path)
      .str();
}

// Reads the whole file; throws StatusEx code 1 when it cannot.
std::string readConfigFile(const std::string& path) {
  // Ends by throwing, so the code after a call to it is not reached. The error number is passed by
  // value, before building the message can change errno.
  auto fail = [&path](int error) {
    throw KeldaConfig::StatusEx(KeldaConfig::StatusEx::ParseError,
                                parseFailure(std::strerror(error), error, path));
  };
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(errno);
  struct stat status {};
  // Examines the open descriptor rather than the path, so the checks apply to the very file that
  // is read.
  if (::fstat(fd.get(), &status) != 0) fail(errno);
  if (S_ISDIR(status.st_mode)) fail(EISDIR);
  // Devices and pipes are refused along with oversized files, since their size is not known in
  // advance and reading them might not end.
  if (!S_ISREG(status.st_mode) || status.st_size > kMaxFileSize) fail(EFBIG);
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // The limit is tested again while reading, because the file can grow after its size was taken.
    if (content.size() > static_cast<std::size_t>(kMaxFileSize)) fail(EFBIG);
  }
  return content;
}

// Owns a parser context.
struct ParserContextFree {
  void operator()(xmlParserCtxt* context) const noexcept { xmlFreeParserCtxt(context); }
};

}  // namespace

// ---- StatusEx ---------------------------------------------------------------

KeldaConfig::StatusEx::StatusEx(int code, std::string detail)
    : code_(code), detail_(std::move(detail)), message_(fixedText(code)) {
  // Builds texts such as "KeldaConfig::StatusEx element not found, a/b"; without a detail the
  // fixed text stands alone.
  if (!detail_.empty()) message_ += ", " + detail_;
}

// ---- BadValue ---------------------------------------------------------------

KeldaConfig::BadValue::BadValue(const std::string& where, const std::string& text,
                                const std::string& expected)
    : text_(text),
      description_(where + ": " + quoteText(text) + " is not a valid " + expected),
      message_(std::string(boost::bad_lexical_cast::what()) + ": " + description_) {}

std::string KeldaConfig::quoteText(const std::string& text) {
  // Limits the input bytes shown, not the length of the result: an escaped byte takes four
  // characters, so a quote becomes \x22.
  constexpr std::size_t kLongest = 200;
  std::string quoted = "\"";
  for (std::size_t i = 0; i < text.size() && i < kLongest; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f || byte == '"' || byte == '\\') {
      quoted += (boost::format("\\x%02x") % static_cast<unsigned>(byte)).str();
    } else {
      quoted += static_cast<char>(byte);
    }
  }
  if (text.size() > kLongest) quoted += "...";
  return quoted + "\"";
}

// Strings allocated by libxml2 must go back through its own release function, which need not be
// the one behind delete.
void KeldaConfig::XmlDeleter::operator()(unsigned char* text) const noexcept {
  xmlFree(text);
}

// Frees the whole tree, so element pointers into this document are dead afterwards and the handle
// table must no longer offer them.
void KeldaConfig::DocFree::operator()(_xmlDoc* doc) const noexcept {
  xmlFreeDoc(doc);
}

// ---- Node -------------------------------------------------------------------

bool KeldaConfig::Node::valid() const {
  if (owner_ == nullptr) return false;
  kelda::ReaderLock lock(owner_->mutex_);
  // The answer holds while the lock is held; another thread may remove the element right after the
  // return.
  return owner_->resolve(*this) != nullptr;
}

std::size_t KeldaConfig::Node::size() const {
  if (owner_ == nullptr) return 0;
  kelda::ReaderLock lock(owner_->mutex_);
  xmlNode* element = owner_->resolve(*this);
  if (element == nullptr) return 0;
  // Counts direct child elements, the same ones that a list index addresses, so valid indexes run
  // from 0 to size() - 1.
  return static_cast<std::size_t>(xmlChildElementCount(element));
}

std::string KeldaConfig::Node::name() const {
  if (owner_ == nullptr) return std::string();
  kelda::ReaderLock lock(owner_->mutex_);
  xmlNode* element = owner_->resolve(*this);
  return element == nullptr ? std::string() : toString(element->name);
}

void KeldaConfig::Node::setName(const std::string& name) {
  if (owner_ == nullptr) throw std::logic_error("KeldaConfig::Node::setName on an invalid node");
  // Checked before locking, since it needs nothing from the document.
  checkElementName(name);
  kelda::WriterLock lock(owner_->mutex_);
  xmlNode* element = owner_->resolve(*this);
  if (element == nullptr) throw std::logic_error("KeldaConfig::Node::setName on an invalid node");
  // Changes the name in place, so existing handles to the element remain valid.
  xmlNodeSetName(element, xml(name));
}

// ---- Document ---------------------------------------------------------------

KeldaConfig::DocPtr KeldaConfig::newEmptyDocument() {
  DocPtr doc(xmlNewDoc(BAD_CAST "1.0"));
  if (!doc) throw StatusEx(StatusEx::Error, "out of memory");
  xmlNode* root = xmlNewDocNode(doc.get(), nullptr, BAD_CAST "root", nullptr);
  if (root == nullptr) throw StatusEx(StatusEx::Error, "out of memory");
  // Documents of this class have a root element: this function creates one and load() refuses a
  // file without one. Other methods rely on that and use the root without a null test.
  xmlDocSetRootElement(doc.get(), root);
  return doc;
}

KeldaConfig::KeldaConfig() {
  initialiseLibxml();
  doc_ = newEmptyDocument();
}

// After the delegated constructor the object already has an empty document, which stays in place
// for an empty path. A failed load throws out of the constructor.
KeldaConfig::KeldaConfig(const std::filesystem::path& path) : KeldaConfig() {
  if (!path.empty()) load(path);
}

KeldaConfig::~KeldaConfig() = default;

void KeldaConfig::load(const std::filesystem::path& path) {
  const std::string name = path.string();
  // The file is read and parsed without the lock: nobody sees the new
  // document until it replaces the old one below.
  std::string content = readConfigFile(name);
  if (content.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw StatusEx(StatusEx::ParseError, name);
  }
  silenceLibxmlOnThisThread();
  std::unique_ptr<xmlParserCtxt, ParserContextFree> context(xmlNewParserCtxt());
  if (!context) throw StatusEx(StatusEx::ParseError, name);
  // No network, no external entities or DTDs, no entity substitution: the
  // file alone makes the document. Blank text between elements is dropped so
  // that saving indents cleanly.
  const int options = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR |
                      XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  DocPtr doc(xmlCtxtReadMemory(context.get(), content.data(), static_cast<int>(content.size()),
                               name.c_str(), nullptr, options));
  // The parser can return a document without a root element, which would break the rule that the
  // other methods depend on.
  if (!doc || xmlDocGetRootElement(doc.get()) == nullptr) {
    // With the handlers silenced, the parser context is where the reason for the failure is found.
    const xmlError& error = context->lastError;
    if (error.code != XML_ERR_OK && error.message != nullptr) {
      throw StatusEx(StatusEx::ParseError, parseFailure(error.message, error.code, name));
    }
    throw StatusEx(StatusEx::ParseError, name);
  }
  {
    // The exchange and the clearing of handles share one writer lock, so no reader can meet an old
    // handle together with the new document.
    kelda::WriterLock lock(mutex_);
    doc_.swap(doc);
    forgetAllHandles();
  }
  // The old document is freed with `doc`, after the lock has been released.
}

void KeldaConfig::save(const std::filesystem::path& path) const {
  save(path, platform::FileSyscalls::system());
}

void KeldaConfig::save(const std::filesystem::path& path, platform::FileSyscalls& syscalls) const {
  // Held for the whole save, so that saves of the same store follow one another. It is taken
  // before mutex_, which is needed just for producing the text; file operations do not hold up
  // readers or writers.
  kelda::MutexLock saveLock(saveMutex_);

  xmlChar* bytes = nullptr;
  int size = 0;
  silenceLibxmlOnThisThread();
  {
    kelda::ReaderLock lock(mutex_);
    // Per-thread libxml2 settings: indent nested elements by two blanks.
    xmlIndentTreeOutput = 1;
    xmlTreeIndentString = "  ";
    xmlDocDumpFormatMemoryEnc(doc_.get(), &bytes, &size, "UTF-8", 1);
  }
  // Takes ownership at once, so the buffer is released on the normal return and on each exception
  // below.
  XmlText owner(bytes);

  platform::AtomicFileWriter writer(path, platform::kPrivateFileMode, syscalls);
  // The order matters: the pointer and size are tested before they are turned into a view, and a
  // writer already in error is not written to.
  if (bytes == nullptr || size < 0 || writer.error() ||
      writer.write(
          std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)))) {
    // Falls back to a ".tmp" name for the message when the writer has no temporary path to report.
    std::string tempName =
        writer.tempPath().empty() ? path.string() + ".tmp" : writer.tempPath().string();
    throw StatusEx(StatusEx::Error, (boost::format("error writing file %1%") % tempName).str());
  }
  std::error_code error = writer.commit();
  if (error == platform::AtomicFileError::replacedNotDurable) {
    // The new document is in place: saying that the move failed would be
    // wrong, and saying nothing would hide that a crash may undo it.
    throw StatusEx(StatusEx::Error, (boost::format("error %1% making %2% durable: the file was "
                                                   "replaced but may not survive a crash") %
                                     writer.syncError().value() % path.string())
                                        .str());
  }
  if (error) {
    throw StatusEx(StatusEx::Error, (boost::format("error %1% moving file %2% over %3%") %
                                     error.value() % writer.tempPath().string() % path.string())
                                        .str());
  }
}

void KeldaConfig::clear() {
  // Created before locking, so running out of memory leaves the current document and its handles
  // as they were.
  DocPtr doc = newEmptyDocument();
  {
    kelda::WriterLock lock(mutex_);
    doc_.swap(doc);
    forgetAllHandles();
  }
  // The old document is freed with `doc`, after the lock has been released.
}

void KeldaConfig::swap(KeldaConfig& other) {
  // Without this test a swap with itself would lock the same mutex twice.
  if (&other == this) return;
  // Locked in address order, so that a.swap(b) and b.swap(a) at the same time
  // cannot deadlock.
  KeldaConfig& first = this < &other ? *this : other;
  KeldaConfig& second = this < &other ? other : *this;
  kelda::WriterLock firstLock(first.mutex_);
  kelda::WriterLock secondLock(second.mutex_);
  first.doc_.swap(second.doc_);
  // Both tables now describe elements that moved to the other store, so handles to them stop
  // resolving on both sides. Root handles carry on with the exchanged document.
  first.forgetAllHandles();
  second.forgetAllHandles();
}

std::filesystem::path KeldaConfig::sourceFile() const {
  kelda::ReaderLock lock(mutex_);
  // libxml2 keeps the name the document was parsed under; load() gives it
  // the path.
  const xmlChar* url = doc_->URL;
  // A document made by newEmptyDocument() has no URL, so the result is empty after construction
  // without a file and after clear().
  return url != nullptr ? std::filesystem::path(toString(url)) : std::filesystem::path();
}

std::string KeldaConfig::getVersion() const {
  kelda::ReaderLock lock(mutex_);
  XmlText version(xmlGetProp(xmlDocGetRootElement(doc_.get()), BAD_CAST "version"));
  // A root without the attribute counts as version "0"; an attribute that is present but empty
  // gives an empty string.
  return version ? toString(version.get()) : std::string("0");
}

void KeldaConfig::setVersion(const std::string& version) {
  bool valid = isXmlText(version);
  kelda::WriterLock lock(mutex_);
  // Invalid text and a failed libxml2 call lead to the same error. Unlike element values, the
  // version is stored without decoding references.
  if (!valid ||
      xmlSetProp(xmlDocGetRootElement(doc_.get()), BAD_CAST "version", xml(version)) == nullptr) {
    throw StatusEx(StatusEx::Error, "xmlSetProp failed to set root version");
  }
}

void KeldaConfig::visit(
    const std::function<void(const std::string& path, const std::string& text)>& callback) const {
  std::vector<std::pair<std::string, std::string>> leaves;
  {
    kelda::ReaderLock lock(mutex_);
    collectLeaves(xmlDocGetRootElement(doc_.get()), std::string(), leaves);
  }
  // The callbacks run on a copy and without the lock, so they may read or change this store, and
  // their changes do not affect the current pass.
  for (const auto& [path, text] : leaves) callback(path, text);
}

// ---- Lookups ------------------------------------------------------------------

namespace {

// Handle ids for every store of the process: an id is never given twice, so a
// handle cannot take another element's place after its own is gone.
std::atomic<std::uint64_t> lastHandleId{0};

// libxml2 leaves _private to the application and sets it to null in new nodes, which reads as 0,
// meaning that no id has been given.
std::uint64_t handleIdOf(const xmlNode* element) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(element->_private));
}

}  // namespace

// The caller must hold mutex_ and keep it for as long as the returned element is used.
xmlNode* KeldaConfig::resolve(const Node& node) const {
  if (node.owner_ == nullptr) return nullptr;
  if (node.owner_ != this) {
    throw std::logic_error("KeldaConfig: node handle belongs to another configuration");
  }
  // A root handle stands for whatever root the store has now, so it stays usable across load(),
  // clear() and swap().
  if (node.isRoot_) return xmlDocGetRootElement(doc_.get());
  kelda::MutexLock lock(handlesMutex_);
  auto found = handles_.find(node.id_);
  // The pointer in the handle is compared but not followed, because its element may have been
  // freed already.
  if (found == handles_.end() || found->second != node.element_) return nullptr;
  return found->second;
}

KeldaConfig::Node KeldaConfig::handle(xmlNode* element) const {
  if (element == nullptr) return Node();
  if (element == xmlDocGetRootElement(doc_.get())) return root();
  // getNode() and getListNode() come here with just a reader lock, so two threads can register the
  // same element at once. This mutex therefore guards the element's _private as well as the table.
  kelda::MutexLock lock(handlesMutex_);
  std::uint64_t id = handleIdOf(element);
  if (id == 0) {
    // The increment comes first, so ids start at 1 and 0 keeps its meaning of no id.
    id = ++lastHandleId;
    element->_private = reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
  }
  // Also done for an element that already has an id: after a swap the table is empty while the
  // element still carries its number.
  handles_[id] = element;
  return Node(this, element, id, false);
}

// Has to run before the element is freed, because it reads the ids out of the subtree.
void KeldaConfig::forgetHandles(xmlNode* element) {
  kelda::MutexLock lock(handlesMutex_);
  if (handles_.empty()) return;
  // Iterative, so that a deep document cannot exhaust the stack.
  std::vector<xmlNode*> pending{element};
  while (!pending.empty()) {
    xmlNode* current = pending.back();
    pending.pop_back();
    if (!isElement(current)) continue;
    // Erasing an id that is not in the table does nothing, so ids left from an earlier
    // registration cause no trouble.
    if (std::uint64_t id = handleIdOf(current)) handles_.erase(id);
    for (xmlNode* child = current->children; child != nullptr; child = child->next) {
      pending.push_back(child);
    }
  }
}

void KeldaConfig::forgetAllHandles() {
  kelda::MutexLock lock(handlesMutex_);
  handles_.clear();
}

void KeldaConfig::freeChildren(xmlNode* element) {
  for (xmlNode* child = element->children; child != nullptr; child = child->next) {
    forgetHandles(child);
  }
  xmlFreeNodeList(element->children);
  // xmlFreeNodeList frees the children but does not update their parent; without these two resets
  // it would point to freed nodes.
  element->children = nullptr;
  element->last = nullptr;
}

void KeldaConfig::replaceContent(xmlNode* element, const std::string& content) {
  xmlNode* textNode = nullptr;
  if (!content.empty()) {
    // The new text is allocated before the old children go, so running out of memory leaves the
    // old content in place.
    textNode = xmlNewDocText(doc_.get(), xml(content));
    if (textNode == nullptr) throw StatusEx(StatusEx::Error, "out of memory");
  }
  // Removes child elements too: giving a value to an element with a subtree replaces the whole
  // subtree.
  freeChildren(element);
  if (textNode != nullptr) xmlAddChild(element, textNode);
}

std::optional<std::string> KeldaConfig::get(const Node& node, const std::string& key) const {
  xmlNode* element;
  std::string text;
  {
    kelda::ReaderLock lock(mutex_);
    // A handle that no longer resolves gives a null start, so the result is nullopt, just as for a
    // missing key.
    element = findElement(resolve(node), key, false);
    if (element == nullptr) return std::nullopt;
    text = contentOf(element);
  }
  return text;
}

std::optional<std::string> KeldaConfig::get(const Node& node, int index) const {
  kelda::ReaderLock lock(mutex_);
  xmlNode* parent = resolve(node);
  xmlNode* element = parent == nullptr ? nullptr : nthElementChild(parent, index);
  if (element == nullptr) return std::nullopt;
  return contentOf(element);
}

std::optional<std::string> KeldaConfig::getAsWritten(const std::string& key) const {
  kelda::ReaderLock lock(mutex_);
  xmlNode* element = findElement(xmlDocGetRootElement(doc_.get()), key, false);
  if (element == nullptr) return std::nullopt;
  return writtenContentOf(element);
}

bool KeldaConfig::exists(const std::string& key) const {
  kelda::ReaderLock lock(mutex_);
  // A key ending in "/" gives false even when the element before the slash exists.
  return findElement(xmlDocGetRootElement(doc_.get()), key, false) != nullptr;
}

KeldaConfig::Node KeldaConfig::getNode(const Node& node, const std::string& path,
                                       bool required) const {
  kelda::ReaderLock lock(mutex_);
  xmlNode* start = resolve(node);
  if (start == nullptr) {
    if (required) throw StatusEx(StatusEx::ElementNotFound, path);
    return Node();
  }
  // Walks with findNode(), so an empty path or "/" returns the starting node. The handle is
  // registered while the lock still keeps the element alive.
  return handle(findNode(start, path, required));
}

KeldaConfig::Node KeldaConfig::getListNode(const Node& node, int index, bool required) const {
  kelda::ReaderLock lock(mutex_);
  xmlNode* parent = resolve(node);
  xmlNode* element = parent == nullptr ? nullptr : nthElementChild(parent, index);
  // An unresolved handle and an index outside the list are reported alike.
  if (element == nullptr && required)
    throw StatusEx(StatusEx::IndexOutOfRange, std::to_string(index));
  return handle(element);
}

std::string KeldaConfig::getListValue(const Node& node, int index) const {
  // get() does its own locking, so no lock may be held around this call.
  std::optional<std::string> text = get(node, index);
  if (!text) throw StatusEx(StatusEx::IndexOutOfRange, std::to_string(index));
  return *text;
}

// ---- Writers ------------------------------------------------------------------

void KeldaConfig::addText(const Node& node, const std::string& key, const std::string& text) {
  // Key and text are checked before the lock is taken. The result refers to `key`, which lives
  // until the append is done.
  const Append append = prepareAppend(key, text);
  kelda::WriterLock lock(mutex_);
  xmlNode* start = resolve(node);
  if (start == nullptr) throw std::logic_error("KeldaConfig::addValue on an invalid node");
  appendValue(doc_.get(), start, key, append);
}

void KeldaConfig::setText(const Node& node, const std::string& key, const std::string& text) {
  const std::string content = checkedContent(text);
  kelda::WriterLock lock(mutex_);
  // With `required` set, findElement() returns an element or throws, so replaceContent() does not
  // receive null. Missing elements are not created here; addText() does that.
  replaceContent(findElement(resolve(node), key, true), content);
}

void KeldaConfig::setListText(const Node& node, int index, const std::string& text) {
  const std::string content = checkedContent(text);
  kelda::WriterLock lock(mutex_);
  xmlNode* parent = resolve(node);
  xmlNode* element = parent == nullptr ? nullptr : nthElementChild(parent, index);
  if (element == nullptr) throw StatusEx(StatusEx::IndexOutOfRange, std::to_string(index));
  replaceContent(element, content);
}

void KeldaConfig::setDefaultText(const std::string& key, const std::string& text) {
  // The default is checked even if the key exists, so an invalid default fails in either case.
  const Append append = prepareAppend(key, text);
  // The test and the addition under one writer lock: two callers racing for
  // the same default add it once.
  kelda::WriterLock lock(mutex_);
  xmlNode* root = xmlDocGetRootElement(doc_.get());
  // An element that exists but is empty counts as set and keeps its empty value.
  if (findElement(root, key, false) != nullptr) return;
  appendValue(doc_.get(), root, key, append);
}

void KeldaConfig::remove(const Node& node, const std::string& key) {
  kelda::WriterLock lock(mutex_);
  xmlNode* element = findElement(resolve(node), key, false);
  if (element == nullptr) return;
  // The order is fixed: the ids are read while the subtree exists, then it is unlinked, because
  // xmlFreeNode does not repair the neighbours' pointers, and then it is freed.
  forgetHandles(element);
  xmlUnlinkNode(element);
  xmlFreeNode(element);
}

void KeldaConfig::rename(const std::string& key, const std::string& name) {
  checkElementName(name);
  kelda::WriterLock lock(mutex_);
  // The element keeps its position, content and handles. If a sibling already has the new name,
  // lookups by name return the earlier of the two.
  xmlNodeSetName(findElement(xmlDocGetRootElement(doc_.get()), key, true), xml(name));
}

KeldaConfig::Node KeldaConfig::createNode(const Node& node, const std::string& path) {
  kelda::WriterLock lock(mutex_);
  xmlNode* start = resolve(node);
  if (start == nullptr) throw std::logic_error("KeldaConfig::createNode on an invalid node");
  // The last element of the path is new on each call, so creating "a/b" twice gives two "b"
  // elements below one "a".
  return handle(createPath(doc_.get(), start, path));
}

// ---- Installation layout ------------------------------------------------------

namespace {

struct InstanceDirOverride {
  kelda::Mutex mutex;
  std::filesystem::path path GUARDED_BY(mutex);
};

InstanceDirOverride& instanceDirOverride() {
  // Created on first use, with initialisation that the language makes thread-safe, so it also
  // works when called from the constructors of static objects.
  static InstanceDirOverride state;
  return state;
}

}  // namespace

std::filesystem::path KeldaConfig::installDir() {
  std::optional<std::string> dir = platform::installDirFromEnvironment();
  if (!dir) {
    throw StatusEx(
        StatusEx::Error,
        (boost::format("Environment variable error: %1%") % platform::kInstallDirVariable).str());
  }
  return std::filesystem::path(*dir);
}

std::filesystem::path KeldaConfig::instanceDir(int instanceId) {
  {
    InstanceDirOverride& override = instanceDirOverride();
    kelda::MutexLock lock(override.mutex);
    // The override applies whatever the instance id is, and the path is copied while the mutex is
    // held. Without one, instance 0 gives var/keldafs/0 below the installation directory.
    if (!override.path.empty()) return override.path;
  }
  return installDir() / "var" / "keldafs" / std::to_string(instanceId);
}

std::filesystem::path KeldaConfig::instanceDir() {
  // The global id is obtained before the override is consulted, so a failure to obtain it surfaces
  // even when an override is set.
  return instanceDir(getGlobalInstanceId());
}

std::filesystem::path KeldaConfig::staticDir(int instanceId) {
  // Built on instanceDir(), so an override moves the configuration directories as well.
  return instanceDir(instanceId) / "myconf" / "static";
}

std::filesystem::path KeldaConfig::nonstaticDir(int instanceId) {
  return instanceDir(instanceId) / "myconf" / "nonstatic";
}

std::filesystem::path KeldaConfig::staticDir() {
  return staticDir(getGlobalInstanceId());
}

std::filesystem::path KeldaConfig::nonstaticDir() {
  return nonstaticDir(getGlobalInstanceId());
}

void KeldaConfig::setInstanceDirOverride(const std::filesystem::path& path) {
  InstanceDirOverride& override = instanceDirOverride();
  kelda::MutexLock lock(override.mutex);
  // An empty path removes the override, and instanceDir() goes back to the installation directory.
  override.path = path;
}

std::filesystem::path KeldaConfig::modulePath() {
  std::error_code error;
  std::string path = platform::programPath(error);
  if (error) {
    throw StatusEx(StatusEx::Error, (boost::format("readlink error: %1%") % error.value()).str());
  }
  return std::filesystem::path(path);
}
