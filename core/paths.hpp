#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The user's real home folder from the user database (getpwuid of getuid), falling back to $HOME
// when the entry or its home field is missing. Computed once per process.
const std::string& realHomeDirectory();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path (a relative one is
// invalid and ignored, as systemd ignores it), else $HOME/.config, else the real home's .config;
// without trailing slashes.
std::string configHomeDirectory();

// The per-user state folder: realHomeDirectory() + "/.nimbrel-storage".
std::string stateDirectory();

// The folder drives are mounted in: "<real home>/Volumes", or $NIMBREL_STORAGE_VOLUMES_DIR when
// that is an absolute path (tests move it there). Without trailing slashes, and with the links of
// the folders above it resolved (the first time this spelling is asked for; a folder above that
// does not exist yet is resolved from its deepest existing one), since the mount table lists
// mounts by their resolved paths; the volumes folder itself is not followed. Every mount point,
// rule and text that names the volumes folder uses this.
std::string volumesDirectory();

// volumesDirectory() + "/" + name: the mount point of a volume called `name`.
std::string volumePath(std::string_view name);

// The bundle's scripts folder: our resolved executable minus two components, plus
// "Resources/scripts" (after an upgrade that replaced our file, the bundle now at the path we were
// started from: see ownExecutable). Computed anew on every call. None when our executable cannot
// be resolved.
std::optional<std::string> locateScriptsDirectory();

// The folder that holds our own executable (the bundle's bin/), for finding sibling programs.
std::optional<std::string> ownBinDirectory();

}  // namespace nimbrel
