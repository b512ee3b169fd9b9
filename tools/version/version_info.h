// What every program says to --version, and how a tool finds and names the plug-in it loads.
#pragma once

#include <string>

namespace kaldrix::version {

// The project's version, as the build was configured.
const char* project();

// The version note of the plug-in file at `path`, read from the file without loading it; empty
// when the file cannot be read or carries no such note (not ours, or older than the note).
std::string plugin_version(const std::string& path);

// The plug-in a program loads when not told: `beside` (kaldrix.so in the program's own
// directory, as in the build tree) if that file exists, else the installed layout's place for it
// relative to the program's directory, if that exists; else `beside`, for the error to name.
std::string plugin_beside_or_installed(const std::string& beside);

// The --version page of `program`: its version, the plug-in at `plugin_path` and its version
// (no such line for an empty path: a program that loads none), and the libraries the program was
// built against. Ends in a newline.
std::string text(const std::string& program, const std::string& plugin_path);

}  // namespace kaldrix::version
