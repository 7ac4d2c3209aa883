// Opening a pseudo-terminal through the POSIX converter: the line it leaves
// behind (raw 8N1, the caller's rate), exclusive access, and descriptions
// that name nothing or something that is no serial port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>

#include "input_speed_linux.h"
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "QX318_RS485.h"
#include "port/posix/line_speed.h"
#include "pty_device.h"

namespace qx318::test {
namespace {

namespace fs = std::filesystem;

// Opens and closes port handles for a test, closing whatever is left open.
class OpenPorts {
 public:
  // Closes every handle still recorded, ignoring the result, so a test that stops early at a
  // failed ASSERT still frees the pseudo-terminal, which an open port holds exclusively.
  ~OpenPorts() {
    for (PortHandle port : ports_) QX318_ClosePort(port);
  }
  // Returns QX318_OpenPort's result unchanged and records the handle only on 1, so a failed open
  // (0) leaves nothing here to close.
  int32_t Open(const std::string &description, uint32_t baud) {
    PortHandle port = nullptr;
    const int32_t result = QX318_OpenPort(description.c_str(), baud, &port);
    if (result == 1) ports_.push_back(port);
    return result;
  }
  // Unlike the destructor, this expects each close to return 1, then forgets the handles so the
  // destructor does not close them a second time.
  void CloseAll() {
    for (PortHandle port : ports_) EXPECT_EQ(QX318_ClosePort(port), 1);
    ports_.clear();
  }

 private:
  std::vector<PortHandle> ports_;
};

// The slave's line settings, read through the master.
termios SlaveSettings(const PtyDevice &device) {
  // On a failed tcgetattr the expectation fails and the zeroed record is returned, so the flag
  // checks that follow fail rather than read garbage.
  termios tio{};
  EXPECT_EQ(tcgetattr(device.master_fd(), &tio), 0);
  return tio;
}

// field selects which of termios' flag words to test; with set true every bit in bits must be on,
// with set false every one must be off.
struct FlagCheck {
  const char *name;
  tcflag_t termios::*field;
  tcflag_t bits;
  bool set;
};

TEST(PtyLine, OpenLeavesTheLineRaw8N1WithoutFlowControl) {
  PtyDevice device;  // its slave starts cooked: echo, canonical, XON/XOFF, 7E1
  OpenPorts ports;
  ASSERT_EQ(ports.Open(device.slave_path(), 115200), 1);
  const termios tio = SlaveSettings(device);

  const FlagCheck checks[] = {
      {"canonical input", &termios::c_lflag, ICANON, false},
      {"echo", &termios::c_lflag, ECHO | ECHONL, false},
      {"signals", &termios::c_lflag, ISIG, false},
      {"extended input processing", &termios::c_lflag, IEXTEN, false},
      {"CR/NL translation", &termios::c_iflag, ICRNL | INLCR | IGNCR, false},
      {"bit 7 stripping", &termios::c_iflag, ISTRIP, false},
      {"XON/XOFF", &termios::c_iflag, IXON | IXOFF | IXANY, false},
      {"break and parity marking", &termios::c_iflag, BRKINT | PARMRK, false},
      {"output processing", &termios::c_oflag, OPOST, false},
      {"parity", &termios::c_cflag, PARENB, false},
      {"two stop bits", &termios::c_cflag, CSTOPB, false},
      {"hardware flow control", &termios::c_cflag, CRTSCTS, false},
      {"receiver on", &termios::c_cflag, CREAD, true},
      {"modem lines ignored", &termios::c_cflag, CLOCAL, true},
  };
  for (const FlagCheck &check : checks) {
    SCOPED_TRACE(check.name);
    // For "echo": bits = c_lflag & (ECHO | ECHONL), expected 0; for "receiver on": c_cflag &
    // CREAD, expected CREAD itself.
    const tcflag_t bits = tio.*check.field & check.bits;
    EXPECT_EQ(bits, check.set ? check.bits : 0);
  }
  // CS8 is a value within the multi-bit CSIZE field, not a flag of its own, so it is compared
  // after masking rather than through the table.
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
}

struct Rate {
  uint32_t baud;
  bool named;  // termios has a constant for it
};

void PrintTo(const Rate &rate, std::ostream *out) { *out << rate.baud; }

class PtyBaudRate : public ::testing::TestWithParam<Rate> {};

TEST_P(PtyBaudRate, OpensAtTheCallersRate) {
  const Rate rate = GetParam();
  PtyDevice device;
  OpenPorts ports;
  ASSERT_EQ(ports.Open(device.slave_path(), rate.baud), 1);
  const termios tio = SlaveSettings(device);
  // Only a rate with a termios constant can be mapped back from cfgetospeed; the others are
  // checked by the Linux read below alone.
  if (rate.named) {
    EXPECT_EQ(posix::NamedSpeedRate(cfgetospeed(&tio)), rate.baud);
  }
#ifdef __linux__
  // Reads the rate as the line holds it, which covers named and arbitrary rates alike.
  EXPECT_EQ(posix::ReadArbitrarySpeed(device.master_fd()), rate.baud);
#endif
}

std::vector<Rate> Rates() {
  std::vector<Rate> rates{{9600, true}, {19200, true}, {115200, true}, {230400, true}};
#ifdef __linux__
  // Linux sets any other rate through termios2.
  rates.insert(rates.end(), {{921600, true}, {250000, false}, {31250, false}, {1234567, false}});
#endif
  return rates;
}

INSTANTIATE_TEST_SUITE_P(Pty, PtyBaudRate, ::testing::ValuesIn(Rates()),
                         [](const auto &test) { return std::to_string(test.param.baud); });

#ifdef __linux__
TEST(PtyLine, ANamedRateAfterAnArbitraryOneSetsTheInputRateToo) {
  PtyDevice device;
  {
    OpenPorts ports;
    ASSERT_EQ(ports.Open(device.slave_path(), 250000), 1);
  }
  OpenPorts ports;
  ASSERT_EQ(ports.Open(device.slave_path(), 115200), 1);
  EXPECT_EQ(posix::ReadArbitrarySpeed(device.master_fd()), 115200u);
  EXPECT_EQ(InputSpeedOf(device.master_fd()), 115200u);
}
#endif

TEST(PtyLine, BaudRateZeroFailsAndLeavesThePortFree) {
  PtyDevice device;
  OpenPorts ports;
  // The open at 9600 succeeds only if the refused baud 0 open released the device it had opened.
  EXPECT_EQ(ports.Open(device.slave_path(), 0), 0);
  EXPECT_EQ(ports.Open(device.slave_path(), 9600), 1) << "the failed open left the port open";
}

// A scratch folder holding one of each thing a path can name besides a
// serial port.
class NoPortsFolder {
 public:
  NoPortsFolder() {
    std::string pattern = (fs::temp_directory_path() / "qx318-no-ports-XXXXXX").string();
    // mkdtemp replaces the X's in place; on failure root_ stays empty and ok_ false, so the test
    // stops at its ASSERT and the destructor removes nothing.
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    std::ofstream(root_ / "regular-file") << "not a port\n";
    std::ofstream(root_ / "read-only-file") << "not a port either\n";
    // Owner read only; the case using it shows the open reports the kind of file, not its rights.
    fs::permissions(root_ / "read-only-file", fs::perms::owner_read);
    fs::create_directory(root_ / "directory");
    // ok_ covers only the pipe and the socket; the files and the directory are not checked here.
    ok_ = mkfifo((root_ / "pipe").c_str(), 0600) == 0 && BindSocket(root_ / "socket");
  }
  ~NoPortsFolder() {
    // The socket is closed before its file goes with remove_all.
    if (socket_ >= 0) close(socket_);
    if (!root_.empty()) fs::remove_all(root_);
  }
  NoPortsFolder(const NoPortsFolder &) = delete;
  NoPortsFolder &operator=(const NoPortsFolder &) = delete;

  bool ok() const { return ok_; }
  std::string operator/(const char *name) const { return (root_ / name).string(); }

 private:
  bool BindSocket(const fs::path &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path of its full length or longer makes
    // ok() false instead of being cut short.
    if (path.string().size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, path.c_str());
    socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return socket_ >= 0 &&
           bind(socket_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  }

  fs::path root_;
  int socket_ = -1;
  bool ok_ = false;
};

struct NoPortCase {
  const char *name;
  std::string description;
  int32_t reason;
  std::string detail_part;
};

TEST(PtyLine, DescriptionsThatNameNoSerialDeviceFail) {
  const NoPortsFolder folder;
  ASSERT_TRUE(folder.ok());
  const NoPortCase cases[] = {
      {"no USB product", "No Such Converter QX318 #4711", QX318_FAIL_NOT_FOUND,
       "\"No Such Converter QX318 #4711\""},
      {"missing path", "/dev/qx318-no-such-device", QX318_FAIL_NOT_FOUND,
       "/dev/qx318-no-such-device: no such device"},
      {"empty", "", QX318_FAIL_NOT_FOUND, "no converter \"\""},
      {"device that is no terminal", "/dev/null", QX318_FAIL_NOT_SERIAL,
       "/dev/null is not a serial device"},
      {"regular file", folder / "regular-file", QX318_FAIL_NOT_SERIAL,
       folder / "regular-file" + " is not a serial device but a regular file"},
      // Not "permission denied" (a normal user's open would fail so), which
      // would send the user after the file's rights.
      {"read-only file", folder / "read-only-file", QX318_FAIL_NOT_SERIAL,
       folder / "read-only-file" + " is not a serial device but a regular file"},
      {"directory", folder / "directory", QX318_FAIL_NOT_SERIAL,
       folder / "directory" + " is not a serial device but a directory"},
      {"named pipe", folder / "pipe", QX318_FAIL_NOT_SERIAL,
       folder / "pipe" + " is not a serial device but a pipe"},
      {"socket", folder / "socket", QX318_FAIL_NOT_SERIAL,
       folder / "socket" + " is not a serial device but a socket"},
  };
  for (const NoPortCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from QX318_INVALID_PORT lets the check below see any handle the failed open stored.
    PortHandle port = QX318_INVALID_PORT;
    EXPECT_EQ(QX318_OpenPort(c.description.c_str(), 115200, &port), 0);
    EXPECT_EQ(port, QX318_INVALID_PORT) << "nothing may be stored on failure";
    EXPECT_EQ(QX318_GetLastFailure(), c.reason) << QX318_GetLastFailureDetail();
    EXPECT_NE(std::string(QX318_GetLastFailureDetail()).find(c.detail_part), std::string::npos)
        << QX318_GetLastFailureDetail();
  }
}

// Child-process results of OpenWithoutAdminRights.
enum ChildResult { kRefused = 0, kOpened = 1, kCannotDrop = 2 };

#ifdef __linux__
// Drops CAP_SYS_ADMIN, which lets root open an exclusive terminal anyway.
bool DropSysAdmin() {
  // Version 3 of the capability interface uses two data words; CAP_TO_INDEX and CAP_TO_MASK pick
  // the word and bit of CAP_SYS_ADMIN.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Only the effective bit is cleared; the child exits right after its one open, so nothing later
  // needs it back.
  data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
  return syscall(SYS_capset, &header, data) == 0;
}
#else
// Without Linux capabilities nothing can be dropped: this counts as dropped only when the process
// is not root.
bool DropSysAdmin() { return geteuid() != 0; }
#endif

// Tries QX318_OpenPort in a child process that lacks the right to override
// exclusive access, as any normal user does.
ChildResult OpenWithoutAdminRights(const std::string &path) {
  // The open runs in a child so the dropped capability never reaches the test process, and
  // whatever the child holds is released when it exits.
  const pid_t child = fork();
  if (child == 0) {
    if (!DropSysAdmin()) _exit(kCannotDrop);
    PortHandle port = nullptr;
    const int32_t opened = QX318_OpenPort(path.c_str(), 115200, &port);
    if (opened == 1) QX318_ClosePort(port);
    // _exit skips the exit handlers and destructors the child inherited from the test process.
    _exit(opened == 1 ? kOpened : kRefused);
  }
  int status = 0;
  // A failed fork, a failed wait or a child ended by a signal all read as kCannotDrop, which no
  // test accepts, so none is mistaken for a refusal.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return kCannotDrop;
  // The child's exit codes 0, 1 and 2 are the enum's values, so the status casts straight back.
  return static_cast<ChildResult>(WEXITSTATUS(status));
}

TEST(PtyLine, AnOpenPortIsExclusive) {
  PtyDevice device;
  OpenPorts ports;
  ASSERT_EQ(OpenWithoutAdminRights(device.slave_path()), kOpened) << "the port starts free";
  ASSERT_EQ(ports.Open(device.slave_path(), 115200), 1);
  EXPECT_EQ(OpenWithoutAdminRights(device.slave_path()), kRefused);
  // The test process may hold CAP_SYS_ADMIN, yet a second open through the library is still
  // refused.
  EXPECT_EQ(ports.Open(device.slave_path(), 115200), 0) << "admin rights do not share the port";
  ports.CloseAll();
  EXPECT_EQ(OpenWithoutAdminRights(device.slave_path()), kOpened) << "closing freed the port";
  EXPECT_EQ(ports.Open(device.slave_path(), 115200), 1);
}

int OpenDescriptorCount() {
  int count = 0;
  // A descriptor counts when fcntl(F_GETFD) succeeds on it; numbers from 4096 up are not looked
  // at.
  for (int fd = 0; fd < 4096; ++fd) count += fcntl(fd, F_GETFD) != -1;
  return count;
}

TEST(PtyLine, OpenAndCloseLeaveNoDescriptorBehind) {
  PtyDevice device;
  const int before = OpenDescriptorCount();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    PortHandle port = nullptr;
    ASSERT_EQ(QX318_OpenPort(device.slave_path().c_str(), 115200, &port), 1);
    // An open port holds exactly one descriptor while it is open.
    EXPECT_EQ(OpenDescriptorCount(), before + 1);
    EXPECT_EQ(QX318_ClosePort(port), 1);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
  PortHandle port = nullptr;
  // A refused baud 0 open must leave the count as it was before any open.
  EXPECT_EQ(QX318_OpenPort(device.slave_path().c_str(), 0, &port), 0);
  EXPECT_EQ(OpenDescriptorCount(), before) << "a failed open must close what it opened";
}

}  // namespace
}  // namespace qx318::test
