// What `--version` of the project's tools prints: the tool's version, the
// library it runs (linked into the tool; its version as the library itself
// tells it) and, for qx318, whether this build draws profile plots.
#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace qx318::tools {

enum class Tool { kHost, kSimulator, kGateway };

// The lines `--version` prints for tool, each ending in a newline;
// library_version is what the linked-in library answers to
// QX318_GetLibraryVersion (this folder includes nothing of the library).
std::string VersionText(Tool tool, std::string_view library_version);

// Gives app a --version flag that prints VersionText(tool, library_version). CLI11 reports it
// as CLI::CallForVersion from parse(), which app.exit() turns into the
// printed text and a success status.
void AddVersionFlag(CLI::App &app, Tool tool, std::string_view library_version);

}  // namespace qx318::tools
