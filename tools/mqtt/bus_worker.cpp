/*
 * Runs one bus on a thread of its own: it opens the port (the named one, or an in-process
 * simulated bus when the gateway simulates), greets each configured device, then measures and
 * fetches images on each device's schedule and runs commands that other threads hand in through
 * Submit. Commands sit in a locked inbox and an eventfd wakes the thread. Every result goes out
 * through the shared Publisher as measurement, image, hello, status or reply messages. A failure
 * that means the port is gone closes it, and Run reopens it with a growing delay. Sequence numbers
 * live in a SequenceBook shared across workers, so a later worker for the same bus and address
 * continues the count. Start must come before Submit, and Stop joins the thread.
 */
#include "mqtt/bus_worker.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "sim/in_process_bus.h"

namespace qx318::mqtt {
namespace {

using Steady = std::chrono::steady_clock;

// The reopen delay starts at 1 s and doubles after each failed open (1, 2, 4, 8, 16, 30, 30 s),
// and is reset to 1 s once the port opens.
constexpr std::chrono::seconds kLongestReopenDelay{30};
// Each device's status is republished at least this often, and Run never sleeps longer than this.
constexpr std::chrono::seconds kStatusEvery{10};
// A device is taken for gone only after this many failed exchanges in a
// row: one damaged answer on a noisy line says nothing about the device.
constexpr int kFailuresBeforeOffline = 3;

// The failures that say the port itself is gone: the bus is closed and
// opened again, rather than asked again.
bool PortIsGone(int32_t code) {
  // Any code not listed here, such as a damaged answer, leaves the port open and counts only
  // against the device that was asked.
  switch (code) {
    case QX318_FAIL_HUNG_UP:
    case QX318_FAIL_INVALID_HANDLE:
    case QX318_FAIL_PORT_ERROR:
    case QX318_FAIL_CONNECTION:
    case QX318_FAIL_CONNECTION_REFUSED:
    case QX318_FAIL_HOST_UNREACHABLE:
    case QX318_FAIL_WRITE_SHORT:
      return true;
    default:
      return false;
  }
}

std::string Now() { return UtcTime(std::chrono::system_clock::now()); }

}  // namespace

// Gives 0 for a bus and address never set, so a new device's first measurement gets sequence 1
// (Measure increments before use).
uint64_t SequenceBook::Get(const std::string &bus, int address) const {
  std::lock_guard lock(mutex_);
  const auto found = last_.find({bus, address});
  return found == last_.end() ? 0 : found->second;
}

// Locked because every worker's thread writes its devices' last sequence here when it stops.
void SequenceBook::Set(const std::string &bus, int address, uint64_t sequence) {
  std::lock_guard lock(mutex_);
  last_[{bus, address}] = sequence;
}

// next_status at the zero time point means no status has been published yet (OpenPort relies on
// that). next_image stays empty for a device with no image_every_s, and such a device is never
// polled for an image.
struct BusWorker::Device {
  DeviceConfig config;
  uint64_t sequence = 0;
  DropCounter dropped = std::make_shared<std::atomic<uint64_t>>(0);
  DeviceCounts counts;
  int failures_in_row = 0;
  bool greeted = false;
  Steady::time_point next_measure{};
  std::optional<Steady::time_point> next_image;
  Steady::time_point next_status{};
};

// values_ is one buffer for every measurement on this bus, sized once for the largest answer.
BusWorker::BusWorker(BusConfig bus, const GatewayConfig &gateway, Publisher &publisher,
                     SequenceBook &sequences)
    : bus_(std::move(bus)),
      port_description_(bus_.port),
      simulate_(gateway.simulate),
      topics_(gateway.prefix),
      publisher_(publisher),
      sequences_(sequences),
      values_(kMaxMeasureValues) {
  for (const DeviceConfig &config : bus_.devices) {
    auto device = std::make_unique<Device>();
    device->config = config;
    device->sequence = sequences_.Get(bus_.name, config.address);
    devices_.push_back(std::move(device));
  }
}

// The thread is joined before the eventfd is closed, so Run never waits on a closed descriptor.
BusWorker::~BusWorker() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

// On failure no thread is started and error says why. The eventfd is non-blocking so that
// TakeCommand's draining read returns at once even when the counter is zero.
bool BusWorker::Start(std::string *error) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0 || !stop_.ok()) {
    *error = fmt::format("bus {}: cannot create its wake-up descriptors", bus_.name);
    return false;
  }
  if (simulate_) {
    sim::BusOptions options;
    options.devices.clear();
    options.echo = bus_.options.echo;  // the simulated adapter echoes as the bus's would
    for (const DeviceConfig &config : bus_.devices) {
      sim::DeviceConfig device;
      device.address = static_cast<uint8_t>(config.address);
      options.devices.push_back(device);
    }
    simulated_ = std::make_unique<sim::InProcessBus>(std::move(options));
    if (!simulated_->ok()) {
      *error =
          fmt::format("bus {}: cannot start the simulated bus: {}", bus_.name, simulated_->error());
      return false;
    }
    // From here on the simulated bus's port path is what Port::Open is given.
    port_description_ = simulated_->port_path();
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Does nothing when Start never ran the thread or Stop already joined it.
void BusWorker::Stop() {
  if (!thread_.joinable()) return;
  stop_.Signal();
  thread_.join();
}

bool BusWorker::HasAddress(int address) const {
  return std::any_of(devices_.begin(), devices_.end(),
                     [address](const auto &d) { return d->config.address == address; });
}

// The write adds 1 to the eventfd counter, waking Run's wait. If the write fails, the command
// still waits in the inbox and is taken on Run's next pass.
void BusWorker::Submit(PendingCommand command) {
  {
    std::lock_guard lock(inbox_mutex_);
    inbox_.push_back(std::move(command));
  }
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

// When the inbox is empty, the eventfd counter is drained so that the next wait sleeps until a new
// Submit instead of waking at once.
bool BusWorker::TakeCommand(PendingCommand *command) {
  std::lock_guard lock(inbox_mutex_);
  if (inbox_.empty()) {
    uint64_t count = 0;
    (void)!read(wake_fd_, &count, sizeof count);
    return false;
  }
  *command = std::move(inbox_.front());
  inbox_.pop_front();
  return true;
}

BusWorker::Device *BusWorker::Find(int address) {
  for (auto &device : devices_) {
    if (device->config.address == address) return device.get();
  }
  return nullptr;
}

// The drop count is copied from the shared counter that the publisher is handed with each
// measurement.
void BusWorker::PublishStatus(Device &device) {
  device.counts.dropped = *device.dropped;
  device.next_status = Steady::now() + kStatusEvery;
  publisher_.Publish(Outgoing{topics_.Status(bus_.name, device.config.address),
                              StatusPayload(bus_.name, device.config.address, device.counts),
                              true,
                              {},
                              nullptr});
}

// Counts an exchange, and turns the device online or offline when that
// changed.
void BusWorker::Note(Device &device, const Failure *failure) {
  DeviceCounts &c = device.counts;
  ++c.exchanges;
  const bool was_online = c.online;
  if (failure == nullptr) {
    device.failures_in_row = 0;
    c.online = true;
  } else {
    ++c.failures[failure->code];
    c.last_code = failure->code;
    // The detail is kept when there is one, otherwise the library's general text.
    c.last_detail = failure->detail.empty() ? failure->text : failure->detail;
    c.last_time_utc = Now();
    if (++device.failures_in_row >= kFailuresBeforeOffline) c.online = false;
  }
  if (c.online != was_online) PublishStatus(device);
}

// Devices are marked not greeted, so each is greeted again after the reopen. A status goes out for
// devices that were online or have never exchanged anything, so even a device that never answered
// reports the loss once.
void BusWorker::PortLost(const Failure &failure) {
  std::fprintf(stderr, "qx318-mqtt: bus %s: port %s: %s\n", bus_.name.c_str(),
               port_description_.c_str(), failure.message().c_str());
  port_.Close();
  for (auto &device : devices_) {
    DeviceCounts &c = device->counts;
    c.last_code = failure.code;
    c.last_detail = failure.detail.empty() ? failure.text : failure.detail;
    c.last_time_utc = Now();
    device->greeted = false;
    if (c.online || device->counts.exchanges == 0) {
      c.online = false;
      PublishStatus(*device);
    }
  }
}

// On failure, a status is published only for devices whose last code differs, that were online, or
// that never had a status. The stderr line is printed only when the code changed or some device
// was online, so repeating the same failure during the backoff stays quiet.
bool BusWorker::OpenPort() {
  Result<Port> opened = Port::Open(port_description_, bus_.baud, bus_.options);
  if (!opened) {
    open_failure_ = opened.error();
    const Failure &failure = open_failure_;
    bool changed = false;
    for (auto &device : devices_) {
      DeviceCounts &c = device->counts;
      changed = changed || c.last_code != failure.code || c.online;
      if (c.last_code != failure.code || c.online || device->next_status == Steady::time_point{}) {
        c.online = false;
        c.last_code = failure.code;
        c.last_detail = failure.detail.empty() ? failure.text : failure.detail;
        c.last_time_utc = Now();
        PublishStatus(*device);
      }
    }
    if (changed) {
      std::fprintf(stderr, "qx318-mqtt: bus %s: %s\n", bus_.name.c_str(),
                   failure.message().c_str());
    }
    AnswerWhileClosed(failure);
    return false;
  }
  port_ = std::move(*opened);
  std::fprintf(stderr, "qx318-mqtt: bus %s: port %s open at %u baud\n", bus_.name.c_str(),
               port_description_.c_str(), bus_.baud);
  const auto now = Steady::now();
  for (auto &device : devices_) {
    // After an open, every device's measurement and image fall due at once.
    device->next_measure = now;
    if (device->config.image_every_s) device->next_image = now;
  }
  return true;
}

// Empties the inbox, replying to each command on its own reply topic with the open failure.
void BusWorker::AnswerWhileClosed(const Failure &failure) {
  PendingCommand command;
  while (TakeCommand(&command)) {
    Json reply = ReplyFailure(failure.code, failure.text,
                              fmt::format("bus {} is closed: {}", bus_.name, failure.message()));
    if (!command.id.is_null()) reply["id"] = command.id;
    publisher_.Publish(
        Outgoing{command.reply_topic, reply.dump(), false, command.correlation, nullptr});
  }
}

// A successful greeting is followed by exactly one status: if the device was offline, Note's
// switch to online publishes it; if it was already online, Note publishes nothing and the explicit
// call below does.
void BusWorker::Greet(Device &device) {
  const qx318::Device handle = port_.device(device.config.address);
  const auto hello = handle.Hello();
  if (!hello) {
    Note(device, &hello.error());
    if (PortIsGone(hello.error().code)) PortLost(hello.error());
    return;
  }
  const bool was_online = device.counts.online;
  device.greeted = true;
  publisher_.Publish(Outgoing{
      topics_.Hello(bus_.name, device.config.address), HelloPayload(*hello), true, {}, nullptr});
  Note(device, nullptr);
  if (was_online) PublishStatus(device);
}

std::optional<Json> BusWorker::Measure(Device &device, bool want_reply) {
  const int address = device.config.address;
  host::MeasurementRecord record;
  // The number is taken before the exchange, so a failed measurement uses one too and is still
  // published as a record that carries the failure.
  record.sequence = ++device.sequence;
  record.address = address;
  record.time_utc = Now();
  const auto header = port_.device(address).MeasureInto(Span<uint16_t>(values_));
  if (header) {
    record.header = *header;
    // The view covers 2 × pair_count entries of values_, e.g. 5 pairs make 10 values.
    record.values = std::span<const uint16_t>(values_.data(), 2 * std::size_t{header->pair_count});
  } else {
    record.failure = header.error().code;
    record.detail = header.error().detail.empty() ? header.error().text : header.error().detail;
  }
  const std::string payload = MeasurementPayload(record);
  publisher_.Publish(
      Outgoing{topics_.Measurement(bus_.name, address), payload, false, {}, device.dropped});
  Note(device, header ? nullptr : &header.error());
  if (!header) {
    if (PortIsGone(header.error().code)) PortLost(header.error());
    // A failure gives a reply whatever want_reply says, so Poll simply discards it.
    return ReplyFailure(header.error().code, header.error().text, header.error().detail);
  }
  // A poll's record goes only to the topic: no reply to build.
  if (!want_reply) return std::nullopt;
  // The reply is parsed from the published payload, so the topic and the reply carry the same
  // record.
  return ReplyOk(Json::parse(payload));
}

Json BusWorker::FetchImage(Device &device) {
  const int address = device.config.address;
  // The pixel buffer is allocated at the first image only and reused after that.
  if (pixels_.empty()) pixels_.resize(kDefaultMaxPixels);
  const std::string time_utc = Now();
  const auto header = port_.device(address).GetImageInto(Span<uint8_t>(pixels_));
  Note(device, header ? nullptr : &header.error());
  if (!header) {
    if (PortIsGone(header.error().code)) PortLost(header.error());
    return ReplyFailure(header.error().code, header.error().text, header.error().detail);
  }
  // A stop during the transfer: it was read to its end, so the bus is
  // free, and nothing of it is kept.
  if (tools::StopRequested(stop_.read_fd())) {
    // The exchange has already been counted by Note and the schedule goes on; only the pixels are
    // dropped.
    return ReplyFailure(kStopping, "the gateway is stopping", "the image was read and not kept");
  }
  // pixels_ holds row_count rows of row_length bytes from the transfer just made.
  const std::vector<uint8_t> png = EncodePng(pixels_.data(), header->row_count, header->row_length);
  const std::string info = ImageInfoPayload(address, *header, png.size(), time_utc);
  publisher_.Publish(Outgoing{
      topics_.Image(bus_.name, address), std::string(png.begin(), png.end()), true, {}, nullptr});
  publisher_.Publish(Outgoing{topics_.ImageInfo(bus_.name, address), info, true, {}, nullptr});
  return ReplyOk(Json::parse(info));
}

// An unknown address gets an invalid-argument reply with no exchange counted. Other kinds go to
// RunDeviceCommand, whose reply fields are read back into a Failure so that they count toward
// online, offline and port loss like any other exchange.
void BusWorker::RunCommand(const PendingCommand &command) {
  Device *device = Find(command.address);
  Json reply;
  if (device == nullptr) {
    reply = ReplyFailure(
        kInvalidArgument, "address not configured",
        fmt::format("address {} is not configured on bus {}", command.address, bus_.name));
  } else if (command.request.kind == CommandKind::kMeasure) {
    reply = *Measure(*device, true);
  } else if (command.request.kind == CommandKind::kImage) {
    reply = FetchImage(*device);
  } else {
    reply = RunDeviceCommand(port_.device(command.address), command.request);
    const bool ok = reply.value("ok", false);
    Failure failure;
    if (!ok) {
      failure.code = reply.value("code", 0);
      failure.text = reply.value("reason", "");
      failure.detail = reply.value("detail", "");
    }
    // An argument refused before sending was no exchange.
    if (ok || failure.code != kInvalidArgument) Note(*device, ok ? nullptr : &failure);
    if (!ok && PortIsGone(failure.code)) PortLost(failure);
  }
  if (!command.id.is_null()) reply["id"] = command.id;
  // The replace handler substitutes invalid UTF-8 in the reply instead of letting dump throw.
  publisher_.Publish(Outgoing{command.reply_topic,
                              reply.dump(-1, ' ', false, Json::error_handler_t::replace), false,
                              command.correlation, nullptr});
}

void BusWorker::Poll(Device &device, bool measure) {
  if (!device.greeted) {
    Greet(device);
    // A greeting that lost the port ends the poll. A greeting that failed with the port still open
    // goes on to the measurement or image.
    if (!port_.is_open()) return;
  }
  if (measure) {
    (void)Measure(device, false);
    const auto every = std::chrono::milliseconds(device.config.measure_every_ms);
    // A measurement that overran its slot starts the next at once, without
    // a burst to catch up.
    device.next_measure = std::max(device.next_measure + every, Steady::now());
  } else {
    (void)FetchImage(device);
    device.next_image = std::max(
        *device.next_image + std::chrono::seconds(*device.config.image_every_s), Steady::now());
  }
}

void BusWorker::Run() {
  const int stop_fd = stop_.read_fd();
  auto reopen_delay = std::chrono::seconds(1);
  while (!tools::StopRequested(stop_fd)) {
    if (!port_.is_open()) {
      if (!OpenPort()) {
        const auto until = Steady::now() + reopen_delay;
        reopen_delay = std::min(reopen_delay * 2, kLongestReopenDelay);
        // Commands that arrive meanwhile are answered at once.
        while (Steady::now() < until && !tools::StopRequested(stop_fd)) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
          if (tools::WaitForUnlessStopped(wake_fd_, POLLIN, stop_fd, left) ==
              tools::Woken::kReady) {
            AnswerWhileClosed(open_failure_);
          }
        }
        continue;
      }
      reopen_delay = std::chrono::seconds(1);
      for (auto &device : devices_) {
        // A greeting can lose the port; the devices after it are then left for the next open.
        if (port_.is_open()) Greet(*device);
      }
      continue;
    }
    PendingCommand command;
    // A waiting command always runs before the next due poll.
    if (TakeCommand(&command)) {
      RunCommand(command);
      continue;
    }
    const auto now = Steady::now();
    Device *next = nullptr;
    bool measure = true;
    Steady::time_point due = Steady::time_point::max();
    for (auto &device : devices_) {
      // Across all devices, the earliest due time wins. On a tie the measurement is taken, because
      // an image replaces it only when strictly earlier.
      if (device->next_measure < due) {
        due = device->next_measure;
        next = device.get();
        measure = true;
      }
      if (device->next_image && *device->next_image < due) {
        due = *device->next_image;
        next = device.get();
        measure = false;
      }
      if (device->next_status <= now) PublishStatus(*device);
    }
    if (next != nullptr && due <= now) {
      Poll(*next, measure);
      continue;
    }
    // The extra millisecond makes up for truncating to milliseconds, so the wait does not end just
    // before the due time.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                      std::chrono::milliseconds(1);
    (void)tools::WaitForUnlessStopped(wake_fd_, POLLIN, stop_fd,
                                      std::min(wait, std::chrono::milliseconds(kStatusEvery)));
  }
  // Stopping: every device offline, the commands still waiting answered.
  for (auto &device : devices_) {
    // On stopping, each device is published offline and its last sequence is stored for a later
    // worker on this bus.
    device->counts.online = false;
    PublishStatus(*device);
    sequences_.Set(bus_.name, device->config.address, device->sequence);
  }
  PendingCommand command;
  // Commands left in the inbox get a stopping reply rather than no answer at all.
  while (TakeCommand(&command)) {
    Json reply = ReplyFailure(kStopping, "the gateway is stopping", "the command was not run");
    if (!command.id.is_null()) reply["id"] = command.id;
    publisher_.Publish(
        Outgoing{command.reply_topic, reply.dump(), false, command.correlation, nullptr});
  }
  port_.Close();
}

}  // namespace qx318::mqtt
