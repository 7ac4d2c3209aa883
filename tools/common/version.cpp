#include "common/version.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>

// The build defines these from the project's one version (CMakeLists.txt)
// and from whether cairo was found (tools/CMakeLists.txt).
#ifndef QX318_VERSION
#error "QX318_VERSION must be defined by the build"
#endif
#ifndef QX318_PLOT_SUPPORT
#error "QX318_PLOT_SUPPORT must be defined by the build"
#endif

namespace qx318::tools {
namespace {

std::string PlotLine() {
  return fmt::format("profile plot (measure --plot): {}\n", QX318_PLOT_SUPPORT);
}

const char *ToolName(Tool tool) {
  switch (tool) {
    case Tool::kHost:
      return "qx318";
    case Tool::kSimulator:
      return "qx318-sim";
    case Tool::kGateway:
      return "qx318-mqtt";
  }
  return "qx318";
}

}  // namespace

std::string VersionText(Tool tool, std::string_view library_version) {
  const bool host = tool == Tool::kHost;
  // The tools carry the library inside them (qx318_posix_library); the
  // library's line is what that library says of itself.
  return fmt::format("{} {}\nQX318_RS485 library {} (linked in)\n{}", ToolName(tool), QX318_VERSION,
                     library_version, host ? PlotLine() : std::string());
}

void AddVersionFlag(CLI::App &app, Tool tool, std::string_view library_version) {
  std::string text = VersionText(tool, library_version);
  // CLI11 prints the text and adds a newline of its own.
  text.pop_back();
  app.set_version_flag("--version", text, "Print the tool's and the library's version and exit");
}

}  // namespace qx318::tools
