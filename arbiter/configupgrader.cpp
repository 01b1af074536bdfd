#include "arbiter/configupgrader.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include "common/classlib/keldaconfig.h"

namespace arbiter {

namespace {

void step0(KeldaConfig& config) {
  config.setDefault("/Net/Federation/SecureChannels", "disabled");
}

void step1(KeldaConfig& config) {
  if (config.exists("/Logging/SysLog/Enabled")) return;
  config.addValue("/Logging/SysLog/Component", "quorumd");
  config.addValue("/Logging/SysLog/Enabled", "false");
  config.addValue("/Logging/SysLog/Facility", "local0");
  config.addValue("/Logging/SysLog/LogLayout", "%-5p %t [%c] %m%n");
}

void step2(KeldaConfig& config) {
  // Added even where an element of the name exists: that is how the schema
  // has always been upgraded, and readers take the first.
  config.addValue("/Net/PeerMsgMultiSocketSupport/Enable", "false");
  config.addValue("/Net/MsgForwarding/Enable", "false");
}

void step3(KeldaConfig& config) {
  config.remove("/Net/Federation");
  config.addValue("/ControlPlane/Security/Key", "myconf/static/node.key");
  config.addValue("/ControlPlane/Security/Certificate", "myconf/static/node.pem");
  config.addValue("/ControlPlane/Security/DhFile", "myconf/static/dhfile.pem");
}

void step4(KeldaConfig& config) {
  config.setDefault("/Logging/SysLog/Threshold", "ERROR");
}

void step5(KeldaConfig& config) {
  config.setDefault("/Raru/Paxos/P1ARetryTimeoutInSeconds", 60u);
}

void step6(KeldaConfig& config) {
  config.setDefault("/Net/LinkLocal/Interfaces/Interface", "eth0:avahi");
}

void step7(KeldaConfig& config) {
  config.setVersion(std::to_string(ConfigUpgrader::kCurrentVersion));
  const char* const layout = "%d{yyyy-MM-ddTHH:mm:ss.SSS}{UTC}Z %-5p %t [%c] %m%n";
  // Older documents have no "Logging" element at all; the layout is this
  // software's in either case.
  if (config.exists("Logging/LogLayout")) {
    config.setValue("Logging/LogLayout", layout);
  } else {
    config.addValue("Logging/LogLayout", layout);
  }
}

}  // namespace

void ConfigUpgrader::operator()(KeldaConfig& config) const {
  using Step = void (*)(KeldaConfig&);
  static constexpr Step kSteps[] = {step0, step1, step2, step3, step4, step5, step6, step7};
  static_assert(sizeof(kSteps) / sizeof(kSteps[0]) == kCurrentVersion + 1,
                "one step per schema version");

  const std::string text = config.getVersion();
  // The operator must learn which file and which text; the conversion alone
  // says neither.
  const std::filesystem::path file = config.sourceFile();
  const std::string where = (file.empty() ? std::string() : file.string() + ", ") +
                            "attribute \"version\" of the root element";
  const std::string expected = (boost::format("schema version (0 to %1%)") % kCurrentVersion).str();
  std::int32_t version = 0;
  try {
    version = boost::lexical_cast<std::int32_t>(text);
  } catch (const boost::bad_lexical_cast&) {
    throw KeldaConfig::BadValue(where, text, expected);
  }
  // A negative version was never written by any software: it is a broken
  // value, not a newer schema.
  if (version < 0) {
    throw std::runtime_error(KeldaConfig::BadValue(where, text, expected).description());
  }
  if (version > kCurrentVersion) {
    throw std::runtime_error(
        (boost::format("XML file schema (%1%) is newer than software recognizes (%2%)") % text %
         kCurrentVersion)
            .str());
  }
  for (int step = version; step <= kCurrentVersion; ++step) kSteps[step](config);
}

}  // namespace arbiter
