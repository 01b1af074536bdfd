#pragma once

#include <istream>
#include <ostream>
#include <string>

// The keywipe console tool: destroys the node's private key by overwriting the
// key file with zeros and verifying it.
//
// The whole tool runs inside run(), on the streams it is given, so that it can
// be driven in-process; keywipe_main.cpp hands it the process's argv and
// standard streams. run() sets the process's global instance id, so it may be
// called once per process when it gets as far as the key file.
namespace keywipe {

// Runs the tool with the command line `argv[0..argc)` (argv[0] is the program
// name). Reads the confirmation from `in`, writes results and prompts to `out`
// and the error line ("Error: " and the reason) to `err`; a failure on the key
// file adds a second such line naming the path, the operation that failed and
// the system's reason. Returns the exit
// status: 0 after a successful wipe, after the help and after a refused
// confirmation; 1 after any error. Exceptions derived from std::exception do
// not leave it.
int run(int argc, const char* const argv[], std::istream& in, std::ostream& out, std::ostream& err);

// The XML help when `xml` is set, else the text help.
void printHelp(bool xml, std::ostream& out);
// The help as an XML <keywipe> element, one line per element.
void printXmlHelp(std::ostream& out);
// The help as a 15-line box of 81 columns followed by a line of four blanks.
void printTextHelp(std::ostream& out);

// The path of the key file: "node.key" in the static configuration directory
// of the global instance id. Throws what the configuration layer throws when
// the installation directory is unknown, and std::logic_error when the
// instance id is unset.
std::string keyFilePath();

}  // namespace keywipe
