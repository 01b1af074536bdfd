/*
 * Turns C++ source text into a flat token list and looks in it for calls of known setting readers,
 * then works out which key string each call passes. Tokenizing comes first, then each file's
 * constants and template parameters are collected from its tokens, then the constants of all files
 * are merged. Only after that does the scan run, because a key named in one file may be declared
 * in another. Bracket matching and looking at neighbouring tokens stand in for parsing, so the
 * results are heuristics. Keys that cannot be followed are collected as messages beside the reads
 * found.
 */
#include "arbiter/testing/settingreads.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace arbiter::testing {

namespace {

// Keywords such as "const" and "return" are names too, and the rules below rely on that.
// Punctuation, numbers and character literals are "other". The line is the one the token starts
// on, also for a raw string that spans several.
struct SourceToken {
  enum class Kind { name, literal, other };
  Kind kind;
  std::string text;  // a literal's decoded contents
  int line;
};

bool startsName(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool continuesName(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The tokens of `text`, without comments and preprocessor lines.
std::vector<SourceToken> tokenizeSource(const std::string& text) {
  // i is the one cursor and line follows it; the quoted lambda changes both by reference.
  std::vector<SourceToken> tokens;
  int line = 1;
  bool atLineStart = true;
  std::size_t i = 0;
  // Looking past the end gives '\0', so the two-character checks need no bounds test of their own.
  const auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  // A quoted literal from the quote at i; leaves i after the closing quote.
  const auto quoted = [&](char quote) {
    std::string contents;
    for (++i; i < text.size() && text[i] != quote; ++i) {
      if (text[i] == '\n') ++line;  // not valid C++, but never lose count
      if (text[i] != '\\') {
        contents += text[i];
        continue;
      }
      // Only \n and \t are translated; any other escape yields the character after the backslash,
      // so \" gives a plain quote that does not end the literal.
      const char escaped = at(++i);
      contents += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
    }
    ++i;
    return contents;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
      atLineStart = true;
      continue;
    }
    // Leaves atLineStart as it is, so an indented "#" still begins a preprocessor line.
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
      continue;
    }
    if (c == '/' && at(i + 1) == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      for (i += 2; i < text.size() && !(text[i] == '*' && at(i + 1) == '/'); ++i) {
        if (text[i] == '\n') ++line;
      }
      i += 2;
      continue;
    }
    // A backslash before the newline carries the directive on, so the whole body of a multi-line
    // macro is dropped and yields neither reads nor constants. The final newline is left for the
    // main loop to count.
    if (c == '#' && atLineStart) {
      for (; i < text.size() && text[i] != '\n'; ++i) {
        if (text[i] == '\\' && at(i + 1) == '\n') {
          ++line;
          ++i;
        }
      }
      continue;
    }
    atLineStart = false;
    const int tokenLine = line;
    if (startsName(c)) {
      const std::size_t start = i;
      while (i < text.size() && continuesName(text[i])) ++i;
      const std::string word = text.substr(start, i - start);
      // An encoding prefix directly before a quote belongs to the literal: L"Port" gives the same
      // token as "Port", with no name token "L" in front.
      const bool prefix = word == "u8" || word == "u" || word == "U" || word == "L";
      const bool rawPrefix =
          word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
      if (at(i) == '"' && rawPrefix) {
        // R"delimiter( ... )delimiter"
        const std::size_t open = text.find('(', i);
        // An unterminated raw string ends the tokenizing; the tokens gathered so far are still
        // returned.
        if (open == std::string::npos) break;
        // For R"x(a)b)x" the closer is )x", so the contents are a)b and the inner parenthesis does
        // not end the literal.
        const std::string close = ")" + text.substr(i + 1, open - i - 1) + "\"";
        const std::size_t end = text.find(close, open);
        if (end == std::string::npos) break;
        const std::string contents = text.substr(open + 1, end - open - 1);
        line += static_cast<int>(std::count(contents.begin(), contents.end(), '\n'));
        tokens.push_back({SourceToken::Kind::literal, contents, tokenLine});
        i = end + close.size();
      } else if (at(i) == '"' && prefix) {
        tokens.push_back({SourceToken::Kind::literal, quoted('"'), tokenLine});
      } else {
        tokens.push_back({SourceToken::Kind::name, word, tokenLine});
      }
      continue;
    }
    if (c == '"') {
      tokens.push_back({SourceToken::Kind::literal, quoted('"'), tokenLine});
      continue;
    }
    if (c == '\'') {
      // The quotes stay in the text so that a character such as '(' or ',' is not taken for a
      // bracket or an argument separator by SourceFile::is().
      tokens.push_back({SourceToken::Kind::other, "'" + quoted('\'') + "'", tokenLine});
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      // Digits, suffixes, exponents and digit separators (1'000).
      const std::size_t start = i;
      // The quote in 1'000 must be consumed here, or it would open a character literal and swallow
      // the code after it.
      while (i < text.size() && (continuesName(text[i]) || text[i] == '.' ||
                                 (text[i] == '\'' && continuesName(at(i + 1))))) {
        ++i;
      }
      tokens.push_back({SourceToken::Kind::other, text.substr(start, i - start), tokenLine});
      continue;
    }
    // Kept whole so that the ">" of "->" does not close a template argument list. ">>" is
    // deliberately not joined: it becomes two ">" tokens, which lets closing() match nested lists
    // such as <std::vector<int>>.
    if ((c == ':' && at(i + 1) == ':') || (c == '-' && at(i + 1) == '>')) {
      tokens.push_back({SourceToken::Kind::other, text.substr(i, 2), tokenLine});
      i += 2;
      continue;
    }
    tokens.push_back({SourceToken::Kind::other, std::string(1, c), tokenLine});
    ++i;
  }
  return tokens;
}

// Decides how a call is recognized and where its type comes from: "typed" needs an explicit <T>,
// "wholeNumber" has a fixed type, and "text" also needs a suitable receiver, since "get" alone is
// too common a name.
enum class ReaderKind { typed, wholeNumber, text };

std::optional<ReaderKind> readerKind(const std::string& name) {
  if (name == "getStaticConfigValue" || name == "getStaticConfigValueStrict" ||
      name == "getValue") {
    return ReaderKind::typed;
  }
  if (name == "read_seconds_setting" || name == "read_milliseconds_setting" ||
      name == "read_retry_seconds_setting") {
    return ReaderKind::wholeNumber;
  }
  if (name == "get") return ReaderKind::text;
  return std::nullopt;
}

// A half-open range of token indexes.
struct TokenRange {
  std::size_t begin;
  std::size_t end;
};

// Takes a copy to lower its case in place, so "staticConfig_" and "CONFIG" both match.
bool containsConfig(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return name.find("config") != std::string::npos;
}

// One file being scanned, with what it declares.
class SourceFile {
 public:
  // The members are initialized in the order they are declared, so tokens_ is ready when
  // collectDeclarations() walks it.
  SourceFile(std::string name, const std::string& text)
      : name_(std::move(name)), tokens_(tokenizeSource(text)) {
    collectDeclarations();
  }

  const std::string& name() const { return name_; }
  const std::vector<SourceToken>& tokens() const { return tokens_; }
  const std::map<std::string, std::string>& constants() const { return constants_; }

  // The index must be that of an existing token; unlike is() and isName(), this does not check.
  std::string where(std::size_t index) const {
    return name_ + ":" + std::to_string(tokens_[index].line);
  }

  // An index outside the tokens gives false. That covers index - 1 at index 0 as well, which wraps
  // to a huge value, so callers may look one token back without a check. Literals do not match, so
  // the string "(" is not counted as a bracket.
  bool is(std::size_t index, const char* text) const {
    return index < tokens_.size() && tokens_[index].kind != SourceToken::Kind::literal &&
           tokens_[index].text == text;
  }

  bool isName(std::size_t index) const {
    return index < tokens_.size() && tokens_[index].kind == SourceToken::Kind::name;
  }

  bool isTemplateParameter(const std::string& name) const {
    return templateParameters_.count(name) != 0;
  }

  // The index of the bracket that closes the one at `open` ("(", "<", "{",
  // "["); tokens_.size() when it is not closed.
  std::size_t closing(std::size_t open) const {
    const std::string opener = tokens_[open].text;
    const std::string closer = opener == "("   ? ")"
                               : opener == "<" ? ">"
                               : opener == "{" ? "}"
                                               : "]";
    // Only brackets of the opener's own kind are counted. In "( a , f ( b ) )" the depth goes 1,
    // 2, 1, 0 and the last parenthesis is returned.
    int depth = 0;
    for (std::size_t i = open; i < tokens_.size(); ++i) {
      if (is(i, opener.c_str())) ++depth;
      if (is(i, closer.c_str()) && --depth == 0) return i;
      // A template argument list ends no later than its statement.
      if (opener == "<" && (is(i, ";") || is(i, "{"))) return tokens_.size();
    }
    return tokens_.size();
  }

  // The arguments of the call whose "(" is at `open`, split at the commas
  // outside brackets.
  std::vector<TokenRange> arguments(std::size_t open) const {
    std::vector<TokenRange> result;
    const std::size_t close = closing(open);
    // An empty result stands both for "()" and for a list that is not closed.
    if (close >= tokens_.size() || close == open + 1) return result;
    int depth = 0;
    std::size_t start = open + 1;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (is(i, "(") || is(i, "[") || is(i, "{")) ++depth;
      if (is(i, ")") || is(i, "]") || is(i, "}")) --depth;
      if (depth == 0 && is(i, ",")) {
        result.push_back({start, i});
        start = i + 1;
      }
    }
    result.push_back({start, close});
    return result;
  }

  // Whether the name at `index`, followed by the parameter list that opens
  // at `open`, declares or defines a function rather than calling it: a
  // return type stands before it (a name other than a keyword that ends an
  // expression's start, or "*", "&", ">" of a type), or a parameter starts
  // with "const" or holds two names in a row ("std::string key").
  bool declaresFunction(std::size_t index, std::size_t open) const {
    // Steps over qualifiers so that the token before the full name is examined: in "std::string
    // Replica::read(" that is "string", a return type, and not "::".
    std::size_t start = index;
    while (start >= 2 && is(start - 1, "::") && isName(start - 2)) start -= 2;
    if (start > 0) {
      // These keywords are name tokens too, but what follows them is an expression: "return
      // read(key)" is a call, while "int read(key)" has a return type in front.
      static const std::set<std::string> kBeforeACall = {
          "return", "throw", "else", "case", "do", "co_return", "co_yield", "co_await", "new"};
      const SourceToken& before = tokens_[start - 1];
      if (before.kind == SourceToken::Kind::name && kBeforeACall.count(before.text) == 0) {
        return true;
      }
      if (is(start - 1, "*") || is(start - 1, "&") || is(start - 1, ">")) return true;
    }
    for (const TokenRange& argument : arguments(open)) {
      if (is(argument.begin, "const")) return true;
      std::size_t end = argument.end;
      for (std::size_t i = argument.begin; i < argument.end; ++i) {
        // Cuts the default off so that the parameter's name comes last: "std::string key =
        // kDefault" is judged by "string key".
        if (is(i, "=")) end = i;  // a default value follows
      }
      if (end - argument.begin >= 2 && isName(end - 1) && isName(end - 2)) return true;
    }
    return false;
  }

  // The function whose body holds the token at `use` and which declares a
  // parameter `name`: its name's index and the parameter's position.
  std::optional<std::pair<std::size_t, std::size_t>> parameterOfEnclosingFunction(
      std::size_t use, const std::string& name) const {
    // Walks backwards from the use, so the nearest enclosing function that declares the name wins
    // over one further out. Candidates that do not look like a declared parameter are passed over
    // and the search goes on.
    for (std::size_t i = use; i-- > 0;) {
      if (!isName(i) || tokens_[i].text != name) continue;
      if (!(is(i + 1, ",") || is(i + 1, ")") || is(i + 1, "="))) continue;
      if (!(isName(i - 1) || is(i - 1, "*") || is(i - 1, "&") || is(i - 1, ">"))) continue;
      // The list that holds it, and the function that list belongs to.
      std::size_t open = i;
      // Going left, each ")" opens a nested group and its "(" closes it; the first "(" met at
      // depth 0 is the one that holds the parameter. A ";" or brace first means the name was not
      // in a parameter list.
      int depth = 0;
      bool found = false;
      while (open-- > 0) {
        if (is(open, ")")) ++depth;
        if (is(open, "(") && depth-- == 0) {
          found = true;
          break;
        }
        if (is(open, ";") || is(open, "{") || is(open, "}")) break;
      }
      // The token before the list must be a name. A lambda's list follows "]", so its parameters
      // are passed over here.
      if (!found || open == 0 || !isName(open - 1)) continue;
      const std::size_t close = closing(open);
      const std::optional<std::size_t> body = bodyAfter(close);
      // Having the right parameter name is not enough: the use must lie between the body's braces,
      // or an earlier function with a parameter of the same name would be picked.
      if (!body || *body > use || closing(*body) < use) continue;
      std::size_t position = 0;
      for (const TokenRange& argument : arguments(open)) {
        if (i >= argument.begin && i < argument.end) break;
        ++position;
      }
      return std::make_pair(open - 1, position);
    }
    return std::nullopt;
  }

 private:
  // The "{" that opens the body of a function whose parameter list closes at
  // `close`: past qualifiers, a trailing return type and a constructor's
  // member initializers; nothing for a declaration.
  std::optional<std::size_t> bodyAfter(std::size_t close) const {
    // Parentheses after the list, as in noexcept(...) or a member initializer a_(x), are skipped
    // whole, so what they hold cannot be mistaken for the body or the end of the declaration.
    int depth = 0;
    for (std::size_t i = close + 1; i < tokens_.size(); ++i) {
      if (is(i, "(")) ++depth;
      if (is(i, ")")) --depth;
      if (depth > 0) continue;
      if (is(i, ";")) return std::nullopt;
      if (is(i, "{")) {
        // A member initialized with braces: skip it.
        if (isName(i - 1) && !is(i - 1, "const") && !is(i - 1, "noexcept") &&
            !is(i - 1, "override") && !is(i - 1, "final") && !is(i - 1, "mutable")) {
          i = closing(i);
          continue;
        }
        return i;
      }
    }
    return std::nullopt;
  }

  // Scopes are not tracked: constants and template parameters are kept by bare name for the whole
  // file, so two classes with a kKey of their own share one entry.
  void collectDeclarations() {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      if ((is(i, "typename") || is(i, "class")) && isName(i + 1) &&
          (is(i - 1, "<") || is(i - 1, ","))) {
        templateParameters_.insert(tokens_[i + 1].text);
      }
      if (!isName(i)) continue;
      std::size_t next = i + 1;
      // Allows for the array form, as in constexpr char kKey[] = "Port".
      if (is(next, "[") && is(next + 1, "]")) next += 2;
      // "==" is two "=" tokens, so a comparison with a literal does not pass as an initialization.
      if (!is(next, "=") || next + 1 >= tokens_.size() ||
          tokens_[next + 1].kind != SourceToken::Kind::literal) {
        continue;
      }
      std::string value;
      std::size_t end = next + 1;
      for (; end < tokens_.size() && tokens_[end].kind == SourceToken::Kind::literal; ++end) {
        value += tokens_[end].text;
      }
      // Anything else after the literals, such as "+", means the value is more than the literals,
      // so it is not recorded.
      if (!is(end, ";") && !is(end, ",")) continue;
      // Only a constant: an assignment to a variable may change later.
      bool constant = false;
      // Looks back to the start of the statement for the qualifier, which may stand several tokens
      // before the name.
      for (std::size_t k = i; k-- > 0;) {
        if (is(k, ";") || is(k, "{") || is(k, "}")) break;
        if (is(k, "const") || is(k, "constexpr")) constant = true;
      }
      if (!constant) continue;
      const auto [it, inserted] = constants_.emplace(tokens_[i].text, value);
      // Repeating the same value is harmless. Once ambiguous an entry stays so, since a further
      // literal differs from the marker and sets it again.
      if (!inserted && it->second != value) it->second = kAmbiguous;
    }
  }

 public:
  // The value of a constant declared twice with different literals.
  static constexpr const char* kAmbiguous = "\x01 ambiguous";

 private:
  std::string name_;
  std::vector<SourceToken> tokens_;
  std::map<std::string, std::string> constants_;
  std::set<std::string> templateParameters_;
};

// Holds the files and the merged constants for one scan; scanFile() finds the calls and resolve()
// follows their keys, both adding to result_.
class SettingReadScanner {
 public:
  explicit SettingReadScanner(const std::map<std::string, std::string>& sources) {
    for (const auto& [name, text] : sources) files_.emplace_back(name, text);
    // Merging waits until every file is tokenized. A name that is ambiguous within one file
    // becomes ambiguous here too, because the marker is merged like a value.
    for (const SourceFile& file : files_) {
      for (const auto& [constant, value] : file.constants()) {
        const auto [it, inserted] = globalConstants_.emplace(constant, value);
        if (!inserted && it->second != value) it->second = SourceFile::kAmbiguous;
      }
    }
  }

  SettingReadScan scan() {
    for (const SourceFile& file : files_) scanFile(file);
    // Moves the result out, so a scanner is good for one scan.
    return std::move(result_);
  }

 private:
  void scanFile(const SourceFile& file) {
    const auto& tokens = file.tokens();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (!file.isName(i)) continue;
      const std::optional<ReaderKind> kind = readerKind(tokens[i].text);
      if (!kind) continue;
      std::string type;
      std::size_t open = i + 1;
      if (*kind == ReaderKind::typed) {
        // Declarations and definitions of the reader carry no "<T>".
        if (!file.is(open, "<")) continue;
        const std::size_t close = file.closing(open);
        if (close >= tokens.size()) continue;
        for (std::size_t k = open + 1; k < close; ++k) {
          // Tokens carry no spacing, so a space is put back only between two names: "unsigned int"
          // stays two words and "std::string" gets none.
          if (!type.empty() && file.isName(k) && file.isName(k - 1)) type += ' ';
          type += tokens[k].text;
        }
        // When T is the file's own template parameter its name says nothing about the type, so the
        // read is recorded with an empty one.
        if (file.isTemplateParameter(type)) type.clear();
        open = close + 1;
      } else if (*kind == ReaderKind::wholeNumber) {
        type = "whole number";
      } else {
        // Needs a plain name just before the "." or "->": config_->get(kKey) qualifies, while
        // makeConfig().get(kKey) does not, as ")" stands there.
        if (i < 2 || !(file.is(i - 1, ".") || file.is(i - 1, "->")) || !file.isName(i - 2) ||
            !containsConfig(tokens[i - 2].text)) {
          continue;
        }
      }
      if (!file.is(open, "(")) continue;
      const std::vector<TokenRange> args = file.arguments(open);
      // The empty check also drops calls like config.get() on a smart pointer, which name no key.
      if (args.empty() || file.declaresFunction(i, open)) continue;
      // The key comes first, except after the element to start from that a
      // configuration's own getters may take: (node, key), (node, key,
      // default), where (key, default) is the common form.
      std::size_t keyArgument = 0;
      if (tokens[i].text == "getValue") {
        // With two arguments the shape decides: in ("Port", 5) the first is simple and is the key,
        // while in (root.child(), "Port") only the second is.
        if (args.size() == 3 ||
            (args.size() == 2 && !isSimple(file, args[0]) && isSimple(file, args[1]))) {
          keyArgument = 1;
        }
      } else if (*kind == ReaderKind::text && args.size() == 2) {
        keyArgument = 1;
      }
      // One call can give several reads: when the key is a helper's parameter, each caller's key
      // becomes a read of its own, placed where the caller writes it.
      for (const auto& [key, where] : resolve(file, args[keyArgument], 0)) {
        result_.reads.push_back({key, type, where});
      }
    }
  }

  // Whether `range` is literals alone or a (qualified) name alone.
  static bool isSimple(const SourceFile& file, TokenRange range) {
    if (range.begin == range.end) return false;
    bool literals = true;
    for (std::size_t i = range.begin; i < range.end; ++i) {
      if (file.tokens()[i].kind != SourceToken::Kind::literal) literals = false;
    }
    if (literals) return true;
    // Names must stand at even offsets and "::" at odd ones, so Replica::kKey passes and key +
    // suffix does not. The last check turns away a range that ends in "::".
    for (std::size_t i = range.begin; i < range.end; ++i) {
      const bool nameHere = (i - range.begin) % 2 == 0;
      if (nameHere ? !file.isName(i) : !file.is(i, "::")) return false;
    }
    return file.isName(range.end - 1);
  }

  // The keys `range` stands for, each with the place it is written; a key
  // that cannot be followed goes to result_.unresolved.
  std::vector<std::pair<std::string, std::string>> resolve(const SourceFile& file, TokenRange range,
                                                           int depth) {
    const auto& tokens = file.tokens();
    // Valid even for an empty range, whose begin is then the comma or bracket that ends it.
    const std::string where = file.where(range.begin);
    std::vector<std::pair<std::string, std::string>> keys;
    if (!isSimple(file, range)) {
      std::string text;
      for (std::size_t i = range.begin; i < range.end; ++i) text += tokens[i].text + " ";
      result_.unresolved.push_back(where + ": the key is neither literals nor a name: " + text);
      return keys;
    }
    if (tokens[range.begin].kind == SourceToken::Kind::literal) {
      std::string key;
      for (std::size_t i = range.begin; i < range.end; ++i) key += tokens[i].text;
      keys.emplace_back(key, where);
      return keys;
    }
    // Qualifiers are dropped for the lookup, as constants are stored by bare name; they only rule
    // out that the name is a parameter.
    const std::string name = tokens[range.end - 1].text;
    const bool qualified = range.end - range.begin > 1;
    // A parameter of the calling function: its callers give the key.
    if (!qualified) {
      if (const auto parameter = file.parameterOfEnclosingFunction(range.begin, name)) {
        const std::string function = tokens[parameter->first].text;
        // Returns no keys and reports nothing: inside a reader, the key is whatever its callers
        // pass, and those calls are scanned themselves.
        if (readerKind(function)) return keys;  // a reader's own body
        // Also what ends the recursion when a helper passes its own parameter on to itself. The
        // scan starts at depth 0, so parameters are followed at depths 0 to 8 and reported at 9.
        if (depth > 8) {
          result_.unresolved.push_back(where + ": helpers nested too deep at " + function);
          return keys;
        }
        bool called = false;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
          // Callers are matched by name alone, within this file; the definition itself is skipped
          // here and other declarations by declaresFunction() below.
          if (i == parameter->first || !file.isName(i) || tokens[i].text != function) continue;
          std::size_t open = i + 1;
          // Steps over explicit template arguments, as in helper<int>("Port"). If the list is not
          // closed the index falls past the end and the next check rejects it.
          if (file.is(open, "<")) open = file.closing(open) + 1;
          if (!file.is(open, "(")) continue;
          const std::vector<TokenRange> args = file.arguments(open);
          if (parameter->second >= args.size() || file.declaresFunction(i, open)) continue;
          called = true;
          const auto found = resolve(file, args[parameter->second], depth + 1);
          keys.insert(keys.end(), found.begin(), found.end());
        }
        if (!called) {
          result_.unresolved.push_back(where + ": the key is parameter " + name + " of " +
                                       function + ", which this file never calls");
        }
        return keys;
      }
    }
    const auto local = file.constants().find(name);
    const auto global = globalConstants_.find(name);
    const std::string* value = nullptr;
    // The file's own constant comes first, so a name that other files give different values still
    // resolves where it is declared once.
    if (local != file.constants().end()) {
      value = &local->second;
    } else if (global != globalConstants_.end()) {
      value = &global->second;
    }
    if (value == nullptr) {
      result_.unresolved.push_back(where + ": " + name + " is no constant with a literal");
    } else if (*value == SourceFile::kAmbiguous) {
      result_.unresolved.push_back(where + ": " + name + " has more than one value");
    } else {
      keys.emplace_back(*value, where);
    }
    return keys;
  }

  // Filled from a map, so files are scanned, and reads and messages listed, in order of file name.
  std::vector<SourceFile> files_;
  std::map<std::string, std::string> globalConstants_;
  SettingReadScan result_;
};

}  // namespace

SettingReadScan scanSettingReads(const std::map<std::string, std::string>& sources) {
  return SettingReadScanner(sources).scan();
}

std::map<std::string, std::string> programSources(const std::filesystem::path& root) {
  std::map<std::string, std::string> sources;
  // The folders must exist: the iterator throws a std::filesystem::filesystem_error, itself a
  // std::runtime_error, for one that does not.
  for (const char* component : {"platform", "common", "net", "raru", "upgrade", "arbiter"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / component)) {
      if (!entry.is_regular_file()) continue;
      const std::filesystem::path& path = entry.path();
      const std::string extension = path.extension().string();
      if (extension != ".cpp" && extension != ".h") continue;
      // Forward slashes on every platform, which the folder tests below and the keys of the result
      // depend on.
      const std::string relative = path.lexically_relative(root).generic_string();
      const std::string file = path.filename().string();
      // The folder patterns need a slash on both sides, so they match whole folder names below a
      // component: "arbiter/testing/x.cpp" is left out, "arbiter/testingtools/x.cpp" is not.
      const bool testCode = relative.find("/testing/") != std::string::npos ||
                            relative.find("/sim/") != std::string::npos ||
                            relative.find("/testdata/") != std::string::npos ||
                            file.find("_test.") != std::string::npos ||
                            file.find("_fuzz.") != std::string::npos ||
                            file.find("_testdriver.") != std::string::npos;
      if (testCode) continue;
      std::ifstream in(path);
      std::ostringstream text;
      text << in.rdbuf();
      // Tests the input stream and not text: inserting an empty file's buffer sets the fail bit on
      // text, though an empty source is acceptable.
      if (!in) throw std::runtime_error("cannot read " + path.string());
      sources.emplace(relative, text.str());
    }
  }
  return sources;
}

}  // namespace arbiter::testing
