#pragma once

class KeldaConfig;

namespace arbiter {

// Brings a static configuration document ("quorumd.xml") from the schema
// version in its root attribute "version" (absent reads as 0) to the current
// one, 7, by running the step of each version from the document's own up to
// 7. Step 7 runs on every call, so a document at 7 has its "Logging/LogLayout"
// set to the layout of this software each time.
//
// Throws (no step runs then) std::runtime_error "XML file schema (%1%) is
// newer than software recognizes (%2%)" for a version above 7;
// std::runtime_error "<file>, attribute "version" of the root element:
// "<text>" is not a valid schema version (0 to 7)" for a negative version;
// KeldaConfig::BadValue (a boost::bad_lexical_cast) with the same file,
// attribute and text for a version that is not a 32-bit integer. <file> is
// the document's KeldaConfig::sourceFile() (left out with its ", " when the
// document was not loaded from a file). Throws the document's
// KeldaConfig::StatusEx when a step fails (the document may then hold the
// steps before it). Logs nothing: it runs while the static configuration is
// being loaded, which the log service reads.
//
// Stateless; any thread, one document at a time.
class ConfigUpgrader {
 public:
  static constexpr int kCurrentVersion = 7;

  void operator()(KeldaConfig& config) const;
};

}  // namespace arbiter
