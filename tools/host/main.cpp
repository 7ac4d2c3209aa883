// qx318: talk to QX318 devices on an RS-485 bus from a shell, through the
// library, or to a simulated bus in this process (--simulate, demo).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "QX318_RS485.h"
#include "common/address_list.h"
#include "common/version.h"
#include "host/commands.h"
#include "host/demo.h"
#include "host/measure_stream.h"
#include "host/run.h"
#include "tool_support.h"

namespace {

using namespace qx318::host;
using qx318::ParseAddressList;

using qx318::tools::kLastAddress;

// Holds everything CLI11 fills in. port_given and target.addresses are set only after parsing,
// from app.count and address_text. address_text starts as "1", so a line without --address talks
// to device 1.
struct Arguments {
  Target target;
  std::string address_text = "1";
  bool port_given = false;
  // Set by the --output option's each() callback, so it tells "--output ''" apart from no
  // --output.
  bool output_given = false;
  bool json = false;
  bool trace = false;
  bool csv = false;
  bool simulate = false;
  bool no_progress = false;
  ScanRange scan;
  std::string code_text;
  std::string value_text;
  bool verify = false;
  std::string image_output;
  MeasureStreamOptions stream;
};

// Accepts "0x0205" or "517" (0-65535); the check happens while parsing so
// that a bad number is a usage error like any other.
CLI::Validator SixteenBitNumber() {
  // ParseNumber rejects empty text, trailing characters and anything above 65535: "0x0205" passes
  // as 517, while "0x" alone is read as decimal and fails. An empty string tells CLI11 the value
  // is valid.
  return CLI::Validator(
      [](std::string &text) -> std::string {
        return ParseNumber(text) ? std::string()
                                 : "'" + text +
                                       "' is not a number from 0 to 65535 "
                                       "(decimal, or hex as 0x...)";
      },
      "0-65535|0x0-0xFFFF");
}

// Accepts "3", "1,3" or "1-4,7" while parsing, so that a bad list is a
// usage error like any other.
CLI::Validator AddressList() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        std::string problem;
        // An empty list means the text was refused, and ParseAddressList's problem text becomes
        // the usage error.
        return ParseAddressList(text, kLastAddress, &problem).empty() ? problem : std::string();
      },
      "0-31|LIST");
}

// " param get" for the subcommands the line named before it went wrong.
std::string ParsedCommand(const CLI::App &app) {
  // Follows the first parsed subcommand at each level: "qx318 param get 5" yields " param get".
  // When nothing was parsed, the result is empty and the message starts with plain "qx318".
  std::string name;
  for (const CLI::App *sub = &app; sub != nullptr;) {
    const auto parsed = sub->get_subcommands();
    sub = parsed.empty() ? nullptr : parsed.front();
    if (sub != nullptr) name += " " + sub->get_name();
  }
  return name;
}

// CLI11 messages can span several lines. Line breaks become spaces and trailing spaces are
// dropped, so each error stays on one stderr line.
std::string OneLine(std::string text) {
  for (char &c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// "port P, address A: " when the line gave a port, so that a usage error
// names the bus and device it was meant for; the raw text, as typed.
std::string WhereFromLine(const CLI::App &app) {
  const CLI::Option *port = app.get_option("--port");
  // The last value given wins. Without --address, the "1" shown matches the default of
  // address_text.
  if (port->count() == 0 || port->results().empty()) return {};
  const CLI::Option *address = app.get_option("--address");
  const std::string address_text =
      address->count() > 0 && !address->results().empty() ? address->results().back() : "1";
  return fmt::format("port {}, address {}: ", port->results().back(), address_text);
}

// 'frob', the words the parser could not place (an unknown subcommand).
std::string StrayWords(const CLI::App &app) {
  // remaining() holds the words the parser could not place: "qx318 frob" gives 'frob'.
  const std::vector<std::string> words = app.remaining();
  if (words.empty()) return {};
  return fmt::format("'{}'", fmt::join(words, " "));
}

void DefineGlobalOptions(CLI::App &app, Arguments &a) {
  app.add_option("-p,--port", a.target.port,
                 "Serial device path (/dev/ttyUSB0, a pseudo-terminal), the converter's USB "
                 "product description, a bus served by ser2net: tcp://HOST:PORT or "
                 "rfc2217://HOST:PORT, or simulated devices in this process: simulate:1,3");
  app.add_option("-b,--baud", a.target.baud, "Line rate")
      ->check(CLI::Range(1u, 4000000u))
      ->capture_default_str();
  app.add_option("-a,--address", a.address_text,
                 "Bus address of the device (0-31); hello, measure and image also take a list "
                 "polled in turn (1,3 or 1-4)")
      ->check(AddressList())
      ->capture_default_str();
  app.add_flag("--json", a.json, "Print the result as JSON");
  app.add_flag("--trace", a.trace, "Trace every frame on the port to stderr");
  app.add_flag("--echo", a.target.echo,
               "The adapter gives back every request (half-duplex, receiver always on): read it "
               "back and compare it before the answer");
  app.add_option("--rs485", a.target.rs485,
                 "RS-485 direction by RTS on a Linux serial port: kernel (the driver's RS-485 "
                 "mode) or software (RTS raised around each write)")
      ->check(CLI::IsMember({"kernel", "software"}));
  app.add_option("--rts-delay-before", a.target.rts_delay_before_us,
                 "With --rs485 kernel: microseconds RTS is raised before the first bit")
      ->check(CLI::Range(0u, 1000000u));
  app.add_option("--rts-delay-after", a.target.rts_delay_after_us,
                 "With --rs485 kernel: microseconds RTS is held after the last bit")
      ->check(CLI::Range(0u, 1000000u));
  app.add_flag("--simulate", a.simulate,
               "Run against a simulated bus in this process (devices at address 1 and --address)");
  app.add_flag("--no-progress", a.no_progress, "No progress display, even on a terminal");
}

void DefineMeasureStreamOptions(CLI::App *measure, MeasureStreamOptions &o) {
  measure
      ->add_option("--every", o.every_ms,
                   "Repeat the measurement every MS milliseconds (0: as fast as the bus "
                   "allows; with several addresses, the round of all) until --count, "
                   "--duration or Ctrl-C")
      ->check(CLI::Range(0u, 86400000u));
  measure->add_option("--count", o.count, "Stop after N measurements of each device");
  measure->add_option("--duration", o.duration_s, "Stop after S seconds");
  measure->add_flag("--stop-on-failure", o.stop_on_failure,
                    "End the stream at the first failed measurement");
  measure->add_option("--output", o.output,
                      "Write the records to FILE (.csv: CSV, .json or .jsonl: JSON lines); an "
                      "existing FILE is replaced when the stream ends");
  measure->add_flag("--append", o.append,
                    "Add the records to the end of --output FILE, flushed per measurement (the "
                    "header only into an empty file)");
  measure->add_option("--plot", o.plot,
                      "Draw the (latest) profile into FILE.png, replaced whole at each update");
}

// The demo brings its own bus and prints for a person; only --baud applies.
std::string DemoProblem(const Arguments &a) {
  // Runs from CheckCombination, after port_given has been set from app.count.
  if (a.port_given) return "demo runs on its own simulated bus; --port does not apply";
  if (a.json) return "demo prints for a person; --json does not apply";
  return {};
}

// For rows with nothing to check beyond CLI11. Group rows carry a null check instead, which is
// never called because a group is never the chosen row.
std::string NoProblem(const Arguments &) { return {}; }

// One row per subcommand: the one table the registration, --help, the
// usage messages' lists and (held against --help by tools.bash_completion)
// the completion script come from. A group ("param") has no body and needs
// one of the rows below it.
struct Subcommand {
  const char *words;  // "param get"
  const char *help;
  bool address_list;  // polls every device of --address 1,3 in turn
  void (*options)(CLI::App &sub, Arguments &a);
  std::string (*check)(const Arguments &a);  // the combinations CLI11 cannot see
  Body (*body)(const Arguments &a);          // built once the line is parsed
  bool own_bus;                              // demo: its own bus, no port
};

// The CODE validator accepted code_text during parsing, so ParseNumber has a value here.
ParameterCode CodeOf(const Arguments &a) {
  return static_cast<ParameterCode>(*ParseNumber(a.code_text));
}

// Order matters. DefineSubcommands looks up a row's parent with defined.at, so every group must
// come before its children. CommandList joins a child to entries.back(), so children must directly
// follow their group.
const Subcommand kSubcommands[] = {
    {"scan", "Send hello to every address, list those that answer", false,
     [](CLI::App &sub, Arguments &a) {
       sub.add_option("--first", a.scan.first, "First address")
           ->check(CLI::Range(0, static_cast<int>(kLastAddress)))
           ->capture_default_str();
       sub.add_option("--last", a.scan.last, "Last address")
           ->check(CLI::Range(0, static_cast<int>(kLastAddress)))
           ->capture_default_str();
     },
     [](const Arguments &a) { return ScanRangeProblem(a.scan); },
     [](const Arguments &a) { return Scan(a.scan); }, false},
    {"hello", "Send hello, print the seven answer values", true, nullptr, NoProblem,
     [](const Arguments &) { return Hello(); }, false},
    {"param", "Read, write, save or restore parameters", false, nullptr, nullptr, nullptr, false},
    {"param get", "Read a parameter", false,
     [](CLI::App &sub, Arguments &a) {
       sub.add_option("CODE", a.code_text,
                      "Parameter code: high byte group count, low byte number "
                      "(0x0205 = parameter 5 in 2 groups)")
           ->required()
           ->check(SixteenBitNumber());
     },
     [](const Arguments &a) { return ParameterCodeProblem(a.code_text); },
     [](const Arguments &a) { return ParamGet(CodeOf(a)); }, false},
    {"param set", "Write a parameter (the device does not answer)", false,
     [](CLI::App &sub, Arguments &a) {
       sub.add_option("CODE", a.code_text, "Parameter code")->required()->check(SixteenBitNumber());
       sub.add_option("VALUE", a.value_text, "Value, 0-65535 within what the groups carry")
           ->required()
           ->check(SixteenBitNumber());
       sub.add_flag("--verify", a.verify, "Read the parameter back and compare");
     },
     [](const Arguments &a) { return ParameterValueProblem(a.code_text, a.value_text); },
     [](const Arguments &a) {
       return ParamSet(CodeOf(a), static_cast<uint16_t>(*ParseNumber(a.value_text)), a.verify);
     },
     false},
    {"param save", "Save the parameters to flash", false, nullptr, NoProblem,
     [](const Arguments &) { return ParamFlash(true); }, false},
    {"param restore", "Restore the parameters from flash", false, nullptr, NoProblem,
     [](const Arguments &) { return ParamFlash(false); }, false},
    {"measure", "Fetch one measurement, or a stream of them", true,
     [](CLI::App &sub, Arguments &a) {
       sub.add_flag("--csv", a.csv, "Print the pairs as CSV");
       DefineMeasureStreamOptions(&sub, a.stream);
     },
     [](const Arguments &a) {
       // Progress is off here because it is only decided in RunChosen; only --json and --csv come
       // from the line.
       return MeasureProblem(a.stream, OutputStyle{a.json, a.csv, false});
     },
     [](const Arguments &a) { return Measure(a.stream); }, false},
    {"lock", "Send the lock-result command", false, nullptr, NoProblem,
     [](const Arguments &) { return Lock(); }, false},
    {"image", "Fetch an image", true,
     [](CLI::App &sub, Arguments &a) {
       // each() runs once for every value given, even an empty one, so output_given records that
       // --output was present.
       sub.add_option("-o,--output", a.image_output, "Write it to FILE.png or FILE.pgm")
           ->each([&a](const std::string &) { a.output_given = true; });
     },
     [](const Arguments &a) { return ImageOutputProblem(a.output_given, a.image_output); },
     [](const Arguments &a) { return Image(a.image_output); }, false},
    {"rotate", "Rotate the XY axes, print the angle", false, nullptr, NoProblem,
     [](const Arguments &) { return Rotate(); }, false},
    {"angle", "Read, save or restore the rotation angle", false, nullptr, nullptr, nullptr, false},
    {"angle get", "Read the angle", false, nullptr, NoProblem,
     [](const Arguments &) { return AngleGet(); }, false},
    {"angle save", "Save the angle to flash", false, nullptr, NoProblem,
     [](const Arguments &) { return AngleFlash(true); }, false},
    {"angle restore", "Restore the angle from flash", false, nullptr, NoProblem,
     [](const Arguments &) { return AngleFlash(false); }, false},
    {"demo", "Run every command against a simulated bus in this process", false, nullptr,
     DemoProblem, [](const Arguments &a) { return DemoBody(a.target.baud); }, true},
};

bool IsGroup(const Subcommand &row) { return row.body == nullptr; }

// "param get" gives "param"; a single word such as "scan" gives an empty view.
std::string_view ParentOf(std::string_view words) {
  const size_t space = words.rfind(' ');
  return space == std::string_view::npos ? std::string_view() : words.substr(0, space);
}

std::string_view LastWord(std::string_view words) {
  const size_t space = words.rfind(' ');
  return space == std::string_view::npos ? words : words.substr(space + 1);
}

// ": scan, hello, param get|set|save|restore, ..." from the table.
std::string CommandList() {
  // From this table: "scan, hello, param get|set|save|restore, measure, lock, image, rotate, angle
  // get|save|restore, demo". The first child adds a space after its group name, and later children
  // add "|".
  std::vector<std::string> entries;
  for (const Subcommand &row : kSubcommands) {
    const std::string_view parent = ParentOf(row.words);
    if (parent.empty()) {
      entries.emplace_back(row.words);
    } else {
      std::string &last = entries.back();
      last += last.find(' ') == std::string::npos ? " " : "|";
      last += LastWord(row.words);
    }
  }
  return ": " + fmt::format("{}", fmt::join(entries, ", "));
}

// "hello, measure and image": the rows that take an address list.
std::string AddressListCommands() {
  std::vector<std::string> names;
  for (const Subcommand &row : kSubcommands) {
    if (row.address_list) names.emplace_back(row.words);
  }
  // Three rows take lists, giving "hello, measure and image". A single name is returned alone, and
  // none gives an empty string.
  if (names.size() < 2) return names.empty() ? std::string() : names.front();
  const std::string last = names.back();
  names.pop_back();
  return fmt::format("{} and {}", fmt::join(names, ", "), last);
}

// The subcommand the line chose, run by the skeleton in run.h.
struct Chosen {
  // Written by the chosen leaf's callback during parse; row stays null if parse throws.
  const Subcommand *row = nullptr;
  std::string name;
};

// Every subcommand of the table on the line.
void DefineSubcommands(CLI::App &app, Arguments &a, Chosen &chosen) {
  // Maps each row's words to its CLI::App so a child finds its parent. The keys view the table's
  // string literals, which outlive the map.
  std::map<std::string_view, CLI::App *> defined;
  for (const Subcommand &row : kSubcommands) {
    const std::string_view parent = ParentOf(row.words);
    CLI::App &under = parent.empty() ? app : *defined.at(parent);
    CLI::App *sub = under.add_subcommand(std::string(LastWord(row.words)), row.help);
    defined[row.words] = sub;
    if (row.options != nullptr) row.options(*sub, a);
    if (IsGroup(row)) {
      // A group needs exactly one child, so "qx318 param" alone is a parse error.
      sub->require_subcommand(1);
      continue;
    }
    // Only leaf rows get a callback, so chosen ends on the leaf. The captured row refers into the
    // static table, and chosen must outlive parse.
    sub->callback([&chosen, &row] { chosen = Chosen{&row, row.words}; });
  }
}

// The usage errors of the bus every subcommand but demo runs on.
std::string TargetProblem(const Arguments &a) {
  // A conflict is reported first, then a missing port, then an empty one.
  if (a.simulate && a.port_given) return "--simulate and --port exclude each other";
  if (!a.simulate && !a.port_given) {
    return "no port: give --port PATH|DESCRIPTION, or --simulate for a simulated bus";
  }
  if (a.port_given && a.target.port.empty()) return "--port is empty";
  return {};
}

std::string AddressListProblem(const Arguments &a, const Chosen &chosen) {
  // A list given to a subcommand that talks to one device is refused. The message names the
  // commands that do take lists.
  if (chosen.row->address_list || a.target.addresses.size() <= 1) return {};
  return fmt::format(
      "{} talks to one device: --address takes one address here (a list applies "
      "to {})",
      chosen.name, AddressListCommands());
}

std::string CheckCombination(const Arguments &a, const Chosen &chosen) {
  const bool own_bus = chosen.row->own_bus;
  // Demo skips both the port checks and the list check; its own row check, DemoProblem, still
  // runs.
  const std::string target = own_bus ? std::string() : TargetProblem(a);
  if (!target.empty()) return target;
  const std::string list = own_bus ? std::string() : AddressListProblem(a, chosen);
  return list.empty() ? chosen.row->check(a) : list;
}

int RunChosen(const Arguments &a, const Chosen &chosen) {
  // Progress needs stderr on a terminal and no --no-progress, and is turned off again below under
  // --json.
  const bool on_terminal = isatty(STDERR_FILENO) == 1 && !a.no_progress;
  const bool own_bus = chosen.row->own_bus;
  const OutputStyle style{a.json, a.csv, on_terminal && !a.json};
  // The bus is simulated for --simulate and for demo. For demo, own_devices holds DemoBus and the
  // target is the demo's first device, whatever --address said.
  Bus bus{a.simulate || own_bus, a.trace, std::nullopt};
  Target target = a.target;
  if (own_bus) {
    bus.own_devices = DemoBus(a.target.baud);
    target.address = kDemoFirstDevice;
    target.addresses = {kDemoFirstDevice};
  }
  // The body is built only now, after every check, from the parsed arguments.
  return RunSubcommand(chosen.name, bus, target, style, chosen.row->body(a));
}

}  // namespace

int main(int argc, char **argv) {
  // A closed output pipe shows up as a failed write, reported, not as a
  // silent death by SIGPIPE.
  (void)std::signal(SIGPIPE, SIG_IGN);
  try {
    CLI::App app{
        "qx318: control and read QX318 devices on an RS-485 bus.\n"
        "Try 'qx318 demo', or 'qx318 --port /dev/ttyUSB0 scan'.",
        "qx318"};
    // Lets global options such as --port follow the subcommand name on the line.
    app.fallthrough();
    app.require_subcommand(1);
    // The version text shows the library version as the linked library reports it.
    qx318::tools::AddVersionFlag(app, qx318::tools::Tool::kHost, QX318_GetLibraryVersion(nullptr));
    Arguments arguments;
    Chosen chosen;
    DefineGlobalOptions(app, arguments);
    DefineSubcommands(app, arguments, chosen);
    try {
      // In CLI11, help and version requests are ParseError exceptions too, so they must be caught
      // before the general ParseError clause, or they would print as usage errors.
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
      return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
      return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
      return app.exit(e);
    } catch (const CLI::ParseError &e) {
      const std::string command = ParsedCommand(app);
      // No subcommand parsed and a message about subcommands means require_subcommand failed. With
      // stray words this is an unknown command; otherwise the command list is appended to CLI11's
      // message.
      const bool no_command =
          command.empty() && std::string(e.what()).find("subcommand") != std::string::npos;
      const std::string stray = StrayWords(app);
      const std::string what = no_command && !stray.empty()
                                   ? "unknown command " + stray + "; commands" + CommandList()
                                   : OneLine(e.what()) + (no_command ? CommandList() : "");
      std::fprintf(
          stderr, "%s\n",
          fmt::format("qx318{}: {}{} (see qx318 --help)", command, WhereFromLine(app), what)
              .c_str());
      return kExitUsage;
    }
    // Taken from count, so "--port ''" counts as given and TargetProblem reports the port as
    // empty.
    arguments.port_given = app.count("--port") > 0;
    std::string unused;
    // The problem text is not needed: the --address validator already accepted address_text, so
    // the list is non-empty and front() exists.
    arguments.target.addresses = ParseAddressList(arguments.address_text, kLastAddress, &unused);
    arguments.target.address = arguments.target.addresses.front();
    const std::string problem = CheckCombination(arguments, chosen);
    if (!problem.empty()) {
      std::fprintf(
          stderr, "%s\n",
          fmt::format("qx318 {}: {}{} (see qx318 --help)", chosen.name, WhereFromLine(app), problem)
              .c_str());
      return kExitUsage;
    }
    return RunChosen(arguments, chosen);
  } catch (const std::exception &e) {
    // Anything thrown after parsing, from a check, a body or RunSubcommand, ends as one line on
    // stderr with kExitDevice.
    std::fprintf(stderr, "qx318: unexpected failure: %s\n", OneLine(e.what()).c_str());
    return kExitDevice;
  }
}
