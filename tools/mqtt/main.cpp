// qx318-mqtt: every bus of this host published to an MQTT broker, and the
// commands from it run on the buses.
#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>

#include "QX318_RS485.h"
#include "common/address_list.h"
#include "common/version.h"
#include "mqtt/config.h"
#include "mqtt/gateway.h"

namespace {

using qx318::mqtt::BusConfig;
using qx318::mqtt::DeviceConfig;
using qx318::mqtt::GatewayConfig;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Holds the raw command-line values; FromCommandLine turns them into a one-bus GatewayConfig.
struct CommandLine {
  std::string config_file;
  bool check = false;
  std::string broker = "mqtt://127.0.0.1:1883";
  std::string port;
  uint32_t baud = 115200;
  bool echo = false;
  // Only "kernel" and "software" get past the option's check, so Rs485FromText is only ever given
  // one of those.
  std::string rs485;  // "", "kernel" or "software"
  uint32_t rts_delay_before_us = 0;
  uint32_t rts_delay_after_us = 0;
  std::string addresses = "1";
  std::string name = "bus";
  std::string prefix = "qx318";
  uint32_t measure_every_ms = 1000;
  // Left empty unless given, so the device publishes images only on request.
  std::optional<uint32_t> image_every_s;
  bool commands = false;
  bool simulate = false;
  // Left empty unless given, so the configuration's own queue limit stays in force.
  std::optional<std::size_t> queue;
  std::string client_id;
};

// The one bus of the command line; empty problem when it is sound.
GatewayConfig FromCommandLine(const CommandLine &cl, std::string *problem) {
  // The config is returned even when *problem is set; the caller must check problem before using
  // it.
  GatewayConfig config;
  config.broker.url = cl.broker;
  config.broker.client_id = cl.client_id;
  // ApplyBrokerUrl fills the rest of the broker settings from the URL, and a non-empty result is
  // its complaint about it.
  if (std::string p = qx318::mqtt::ApplyBrokerUrl(config.broker); !p.empty()) {
    *problem = "--broker: " + p;
    return config;
  }
  config.prefix = cl.prefix;
  config.commands = cl.commands;
  config.simulate = cl.simulate;
  if (cl.queue) config.queue_limit = *cl.queue;
  BusConfig bus;
  bus.name = cl.name;
  // A simulated bus ignores --port, so --simulate works without one.
  bus.port = cl.simulate ? "simulated" : cl.port;
  bus.baud = cl.baud;
  bus.options.echo = cl.echo;
  if (!cl.rs485.empty()) bus.options.rs485 = *qx318::mqtt::Rs485FromText(cl.rs485);
  bus.options.rts_delay_before_us = cl.rts_delay_before_us;
  bus.options.rts_delay_after_us = cl.rts_delay_after_us;
  // RTS delays are only accepted when the kernel drives RTS.
  if ((cl.rts_delay_before_us != 0 || cl.rts_delay_after_us != 0) && cl.rs485 != "kernel") {
    *problem = "--rts-delay-before/--rts-delay-after: need --rs485 kernel";
    return config;
  }
  std::string list_problem;
  // Addresses above 31 are refused; an empty list always comes with list_problem set, for example
  // for "1-40".
  const std::vector<int> addresses = qx318::ParseAddressList(cl.addresses, 31, &list_problem);
  if (addresses.empty()) {
    *problem = "--address: " + list_problem;
    return config;
  }
  for (const int address : addresses) {
    DeviceConfig device;
    device.address = address;
    device.measure_every_ms = cl.measure_every_ms;
    device.image_every_s = cl.image_every_s;
    bus.devices.push_back(device);
  }
  config.buses.push_back(std::move(bus));
  const auto problems = qx318::mqtt::ConfigProblems(config);
  // Only the first problem is reported, but any problem at all makes the caller exit with a usage
  // error.
  if (!problems.empty()) *problem = problems.front();
  return config;
}

std::optional<GatewayConfig> LoadFile(const std::string &path, bool simulate) {
  qx318::mqtt::LoadedConfig loaded = qx318::mqtt::LoadConfigFile(path);
  // Every error from the file is printed, but ok() alone decides whether the configuration is
  // usable.
  for (const std::string &error : loaded.errors) std::fprintf(stderr, "%s\n", error.c_str());
  if (!loaded.ok()) return std::nullopt;
  // --simulate on the command line overrides the file, since the file alone cannot turn it on.
  loaded.config.simulate = simulate;
  return loaded.config;
}

// Every thread the gateway starts inherits these blocked: the main thread
// alone takes them, with sigwait, and decides.
sigset_t ControlSignals() {
  // SIGHUP belongs to the set as well, so a reload request is taken by sigwait instead of ending
  // the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// A second SIGINT or SIGTERM while the first is honoured ends the gateway
// at once, in case a bus hangs.
void LetSecondStopEndAtOnce() {
  // With the default disposition restored and the signals unblocked here, a second SIGINT or
  // SIGTERM ends the process at once. Every gateway thread keeps them blocked, so the signal is
  // delivered to this thread.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int Serve(GatewayConfig config, const std::string &config_file) {
  // The mask is set before any gateway exists, so every thread the gateway starts inherits these
  // signals blocked and sigwait on this thread alone receives them.
  const sigset_t signals = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The SequenceBook lives outside the loop, so it outlasts each gateway that a reload replaces.
  qx318::mqtt::SequenceBook sequences;
  while (true) {
    auto gateway = std::make_unique<qx318::mqtt::Gateway>(config, sequences);
    std::string error;
    if (!gateway->Start(&error)) {
      std::fprintf(stderr, "qx318-mqtt: %s\n", error.c_str());
      return kExitFailed;
    }
    int signal_number = 0;
    // sigwait is retried until it returns a signal, so a failed wait never passes an unset
    // signal_number to the checks below.
    while (sigwait(&signals, &signal_number) != 0) {
    }
    // Only SIGINT and SIGTERM reach this branch: the gateway is stopped, and the exit is a
    // success.
    if (signal_number != SIGHUP) {
      LetSecondStopEndAtOnce();
      gateway->Stop();
      return kExitOk;
    }
    if (config_file.empty()) {
      std::fprintf(stderr, "qx318-mqtt: SIGHUP: no --config file to read again\n");
      continue;
    }
    std::optional<GatewayConfig> reloaded = LoadFile(config_file, config.simulate);
    if (!reloaded) {
      std::fprintf(stderr, "qx318-mqtt: SIGHUP: %s has faults; the running configuration stays\n",
                   config_file.c_str());
      continue;
    }
    std::fprintf(stderr, "qx318-mqtt: SIGHUP: %s read again\n", config_file.c_str());
    // The old gateway is stopped and destroyed before the new configuration is taken, so it has
    // left the broker and released its buses before the next iteration starts the new one.
    gateway->Stop();
    gateway.reset();
    config = std::move(*reloaded);
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "qx318-mqtt: publishes the measurements, images and status of every QX318 device on this "
      "host's buses to an MQTT broker, and runs the commands it receives from it.",
      "qx318-mqtt"};
  app.footer(
      "One bus for a first try:  qx318-mqtt --simulate --broker mqtt://127.0.0.1:1883\n"
      "Many buses:               qx318-mqtt --config /etc/qx318/mqtt.yaml\n"
      "Topics, configuration and commands: docs/mqtt.md (man qx318-mqtt).");
  // The version flag also reports the RS-485 library's own version.
  qx318::tools::AddVersionFlag(app, qx318::tools::Tool::kGateway, QX318_GetLibraryVersion(nullptr));
  CommandLine cl;
  app.add_option("--config", cl.config_file, "Read the broker and the buses from this YAML file")
      ->check(CLI::ExistingFile);
  app.add_flag("--check", cl.check, "Check the --config file, print its faults and exit");
  auto *broker =
      app.add_option("--broker", cl.broker, "The broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
          ->capture_default_str();
  auto *port =
      app.add_option("--port", cl.port,
                     "The bus: a device path, USB description, tcp://, rfc2217:// or simulate:1,3");
  auto *baud = app.add_option("--baud", cl.baud, "The bus's line rate")->capture_default_str();
  auto *echo = app.add_flag("--echo", cl.echo,
                            "The adapter gives back every request (half-duplex, receiver always "
                            "on): read it back and compare it before the answer");
  auto *rs485 = app.add_option("--rs485", cl.rs485,
                               "RS-485 direction by RTS on a Linux serial port: kernel (the "
                               "driver's RS-485 mode) or software (RTS raised around each write)")
                    ->check(CLI::IsMember({"kernel", "software"}));
  auto *delay_before =
      app.add_option("--rts-delay-before", cl.rts_delay_before_us,
                     "With --rs485 kernel: microseconds RTS is raised before the first bit")
          ->check(CLI::Range(0u, qx318::mqtt::kLongestRtsDelayUs));
  auto *delay_after =
      app.add_option("--rts-delay-after", cl.rts_delay_after_us,
                     "With --rs485 kernel: microseconds RTS is held after the last bit")
          ->check(CLI::Range(0u, qx318::mqtt::kLongestRtsDelayUs));
  auto *address =
      app.add_option("--address", cl.addresses, "The devices: 1,3 or 1-4")->capture_default_str();
  auto *name =
      app.add_option("--name", cl.name, "The bus's name in the topics")->capture_default_str();
  auto *prefix =
      app.add_option("--prefix", cl.prefix, "The topics' first level(s)")->capture_default_str();
  auto *every = app.add_option("--measure-every", cl.measure_every_ms,
                               "Measure each device every MS milliseconds (0: continuously)")
                    ->capture_default_str();
  auto *image = app.add_option("--image-every", cl.image_every_s,
                               "Publish each device's image every S seconds (default: on request)")
                    ->check(CLI::PositiveNumber);
  auto *commands = app.add_flag("--commands", cl.commands, "Take commands from the broker");
  app.add_flag("--simulate", cl.simulate,
               "Run every bus against a simulated bus in this process, as qx318 --simulate does");
  auto *queue =
      app.add_option("--queue", cl.queue, "Messages held while the broker is away (default 60000)")
          ->check(CLI::PositiveNumber);
  auto *client = app.add_option("--client-id", cl.client_id,
                                "The MQTT client id (default qx318-mqtt-HOSTNAME)");
  // A value the command line refuses is a usage error like every other
  // (exit 2), not CLI11's own status for its kind of error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success &e) {
    // CLI::Success is what --help and --version raise, so app.exit prints the text and gives their
    // own status.
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    (void)app.exit(e);
    return kExitUsage;
  }
  // The one bus of the command line or the buses of a file, not both.
  for (CLI::Option *single : {broker, port, baud, echo, rs485, delay_before, delay_after, address,
                              name, prefix, every, image, commands, queue, client}) {
    // count() is nonzero only for an option actually given, so defaults never trigger this
    // refusal.
    if (!cl.config_file.empty() && single->count() > 0) {
      std::fprintf(stderr, "qx318-mqtt: %s cannot be given with --config\n",
                   single->get_name().c_str());
      return kExitUsage;
    }
  }

  if (cl.check) {
    if (cl.config_file.empty()) {
      std::fprintf(stderr, "qx318-mqtt: --check needs --config FILE\n");
      return kExitUsage;
    }
    // --check loads the file exactly as serving would, printing every fault, but starts nothing.
    const std::optional<GatewayConfig> config = LoadFile(cl.config_file, cl.simulate);
    if (!config) return kExitFailed;
    std::size_t devices = 0;
    for (const BusConfig &bus : config->buses) devices += bus.devices.size();
    // For 2 buses with 1 device in total this prints "2 buses, 1 device".
    fmt::print("{}: fine: broker {}, {} bus{}, {} device{}\n", cl.config_file, config->broker.url,
               config->buses.size(), config->buses.size() == 1 ? "" : "es", devices,
               devices == 1 ? "" : "s");
    return kExitOk;
  }
  if (!cl.config_file.empty()) {
    // Only a file configuration hands Serve a path; SIGHUP then reads that path again.
    std::optional<GatewayConfig> config = LoadFile(cl.config_file, cl.simulate);
    if (!config) return kExitFailed;
    return Serve(std::move(*config), cl.config_file);
  }
  // This check comes after the --config branch because --port is only needed for a command-line
  // bus.
  if (cl.port.empty() && !cl.simulate) {
    std::fprintf(stderr, "qx318-mqtt: give --port PORT (or --simulate, or --config FILE)\n");
    return kExitUsage;
  }
  std::string problem;
  GatewayConfig config = FromCommandLine(cl, &problem);
  if (!problem.empty()) {
    std::fprintf(stderr, "qx318-mqtt: %s\n", problem.c_str());
    return kExitUsage;
  }
  // An empty path means a later SIGHUP has no file to read again.
  return Serve(std::move(config), {});
}
