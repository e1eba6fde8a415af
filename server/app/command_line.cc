/*
 * Turns the program's arguments into a CommandLine value and supplies the help text. The parser
 * walks the arguments once, left to right, and throws CommandLineError at the first one it cannot
 * accept. Nothing is printed and the program is not ended here; that is left to the caller.
 */
#include "app/command_line.h"

namespace zom {

namespace {

int port_value(const std::string& text) {
  auto port = parse_port(text);
  if (!port) throw CommandLineError("invalid port '" + text + "': a whole number from 0 to 65535 is expected");
  return *port;
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Help wins over version in either order. The loop goes on, so "--help --bogus" still
      // throws.
      cl.action = CommandLine::Action::kHelp;
    } else if (arg == "--version") {
      if (cl.action != CommandLine::Action::kHelp) cl.action = CommandLine::Action::kVersion;
    } else if (arg == "--port") {
      if (i + 1 >= argc) throw CommandLineError("option '--port' needs a value");
      // Stepping past the value keeps the loop from reading it as an option of its own. When the
      // option is repeated, the last port counts.
      cl.port = port_value(argv[++i]);
    } else if (arg.rfind("--port=", 0) == 0) {
      // The prefix is 7 characters long, so "--port=8080" leaves "8080".
      cl.port = port_value(arg.substr(7));
    } else if (arg.rfind("-", 0) == 0) {
      throw CommandLineError("unknown option '" + arg + "'");
    } else {
      throw CommandLineError("unexpected argument '" + arg + "'");
    }
  }
  return cl;
}

std::string usage_text() {
  return "Usage: tessaryn-backend [--port N]\n"
         "\n"
         "The Tessaryn backend: the HTTP JSON API on 127.0.0.1 (self-host mode: server.host).\n"
         "\n"
         "Options:\n"
         "  --port N     listening port (else TESSARYN_BACKEND_PORT, server.port in config.yaml, 8000)\n"
         "  --help, -h   print this help and exit\n"
         "  --version    print the product version and exit\n"
         "\n"
         "Configuration: config.yaml beside the program (or ZOM_CONFIG_PATH) and the environment;\n"
         "see the README for the variables.\n";
}

}  // namespace zom
