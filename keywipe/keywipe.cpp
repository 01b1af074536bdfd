#include "keywipe/keywipe.h"

#include <exception>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/program_options.hpp>

#include "common/classlib/keldaconfig.h"
#include "common/classlib/singleton.h"
#include "keywipe/zeroize.h"

namespace keywipe {

namespace po = boost::program_options;

namespace {

// Widths of the four columns of the help table, each cell's separator excluded.
constexpr int kCellWidths[] = {16, 10, 33, 17};

// A table row of the text help: each cell is a blank, its text and padding.
std::string helpRow(const std::string (&cells)[4]) {
  std::string row = "|";
  for (int i = 0; i < 4; ++i) {
    std::string cell = " " + cells[i];
    cell.resize(kCellWidths[i], ' ');
    row += cell + "|";
  }
  return row + "\n";
}

// A rule of the help table between `left` and `right` corner characters.
std::string helpRule(char left, char right) {
  std::string rule(1, left);
  for (int i = 0; i < 4; ++i) {
    rule += std::string(kCellWidths[i], '-');
    rule += i == 3 ? right : '+';
  }
  return rule + "\n";
}

// A full-width line of the box holding `text` after a blank.
std::string helpLine(const std::string& text) {
  std::string inner = text.empty() ? std::string() : " " + text;
  inner.resize(79, ' ');
  return "|" + inner + "|\n";
}

}  // namespace

std::string keyFilePath() {
  return (KeldaConfig::staticDir(getGlobalInstanceId()) / "node.key").string();
}

void printXmlHelp(std::ostream& out) {
  static const char* const kLines[] = {
      "<keywipe>",
      "\t<argument>",
      "\t\t<name>output</name>",
      "\t\t<optional>0</optional>",
      "\t\t<default>text</default>",
      "\t\t<description>Command output format as &apos;text&apos; or &apos;xml&apos;</description>",
      "\t</argument>",
      "\t<argument>",
      "\t\t<name>force</name>",
      "\t\t<optional>1</optional>",
      "\t\t<description>Override the &quot;Proceed?&quot; prompt for set commands</description>",
      "\t</argument>",
      "\t<argument>",
      "\t\t<name>help|?</name>",
      "\t\t<optional>1</optional>",
      "\t\t<description>Displays built-in help</description>",
      "\t</argument>",
      "</keywipe>",
  };
  for (const char* line : kLines) out << line << std::endl;
}

void printTextHelp(std::ostream& out) {
  std::string text = "." + std::string(79, '-') + ".\n";
  text += helpLine("Synopsis: keywipe");
  text += helpLine("");
  text += helpLine("");
  text += helpLine("Description: Zeroize private key material used by Rizirov.");
  text += helpRule('+', '+');
  text += helpRow({"Argument", "Default", "Description", "Environment"});
  text += helpRow({"", "", "", "Variable"});
  text += helpRule('+', '+');
  text += helpRow({"--output", "text", "Command output format as", "VARADAVA_OUT"});
  text += helpRow({"", "", "'text' or 'xml'", ""});
  text += helpRow({"--force", "", "Override the \"Proceed?\"", "VARADAVA_FORCE"});
  text += helpRow({"", "", "prompt for set commands", ""});
  text += helpRow({"--help|?", "", "Displays built-in help", "VARADAVA_HELP"});
  text += helpRule('\'', '\'');
  text += "    ";
  out << text << std::endl;
}

void printHelp(bool xml, std::ostream& out) {
  if (xml) {
    printXmlHelp(out);
  } else {
    printTextHelp(out);
  }
}

int run(int argc, const char* const argv[], std::istream& in, std::ostream& out,
        std::ostream& err) {
  try {
    po::options_description options("Options");
    options.add_options()                                               //
        ("help,?", "Displays built-in help")                            //
        ("force", "Override the \"Proceed?\" prompt for set commands")  //
        ("output", po::value<std::string>(), "Command output format as 'text' or 'xml'");
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, options), vm);
    po::notify(vm);

    const bool xml =
        vm.count("output") != 0 && boost::algorithm::iequals(vm["output"].as<std::string>(), "xml");
    if (vm.count("help") != 0) {
      printHelp(xml, out);
      return 0;
    }

    // The key belongs to instance 0; the id also reaches the environment.
    setGlobalInstanceId(0);

    if (vm.count("force") == 0) {
      out << "This will delete all private keys used by the Rizirov.  "
          << "Warning: this will render the Rizirov inoperable!!!" << std::endl;
      out << "Proceed (Y/N)? " << std::flush;
      char answer = 0;
      if (!(in >> answer) || (answer != 'y' && answer != 'Y')) {
        out << std::endl;
        out << "command aborted..." << std::endl;
        return 0;
      }
    }

    zeroizeKeyFile(keyFilePath(), xml, out);
    return 0;
  } catch (const KeyFileError& e) {
    // The fixed text first, as it always was; then which file, which
    // operation and the system's reason, which the fixed text does not say.
    err << "Error: " << e.what() << std::endl;
    if (!e.detail().empty()) err << "Error: " << e.detail() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    err << "Error: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace keywipe
