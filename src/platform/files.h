// Durable file replacement and the per-user folders. Any thread may call these.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace twvpn_desktop::platform {

// Writes `bytes` to a new file beside `path`, flushes it to disk and renames it over
// `path`, so a crash or a full disk never leaves a half-written file behind. The file
// is readable and writable by its owner only. A read-only file at `path` is not replaced,
// as on Windows. Returns false on any failure, leaving `path` as it was. A temporary file
// that a killed earlier call left beside `path` (it may hold a secret) is removed.
bool replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file; nothing when it cannot be opened or read (missing,
// locked, a folder, no access).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The user's roaming application-data folder (Linux: $XDG_CONFIG_HOME or ~/.config).
std::optional<std::filesystem::path> roaming_data_folder();

// The user's local application-data folder (Linux: $XDG_DATA_HOME or ~/.local/share).
std::optional<std::filesystem::path> local_data_folder();

// The folder that holds the running executable.
std::optional<std::filesystem::path> executable_folder();

// Why a program with fewer rights than this one could have replaced the program `file`:
// one line that names the file or its folder and who may change it; nothing when no such
// program can. Windows: the owner, or an entry that allows writing, deleting or changing
// the permissions, of either is an account other than Administrators, SYSTEM and
// TrustedInstaller. Linux: only when this program runs as root, either (or, for a link, the
// folder of the file it leads to) is owned by another user or writable by its group or by
// others, or a link anywhere on the way to the file is another user's or lies in such a
// folder; a program of any other user runs with no more rights than that user's other
// programs. What cannot be examined is not trusted.
std::optional<std::string> replaceable_by_others(const std::filesystem::path& file);

}  // namespace twvpn_desktop::platform
