#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The daemon's state directory (Linux): files it keeps from one run to the next, such as the
// last good RDAP bootstrap file.
namespace domainreg::service::statedir {

// Where state is kept when --state-dir is not given: the directory systemd made for
// StateDirectory= ($STATE_DIRECTORY, its first entry), else $XDG_STATE_HOME/domainreg, else
// ~/.local/state/domainreg; empty when none of these is known.
std::string defaultDirectory();

// Writes `text` to `directory`/`name` so that a reader finds the old file or the new one
// whole, never a part: a temporary file in the same directory, flushed to disk, renamed over
// the old one. Makes the directory (mode 0700) when missing. False with `error` set on
// failure, the old file then left as it was.
bool writeAtomically(const std::string& directory, std::string_view name, std::string_view text,
                     std::string* error);

// How long ago the file was last written; nullopt when it cannot be read.
std::optional<std::chrono::seconds> age(const std::string& path);

}  // namespace domainreg::service::statedir
