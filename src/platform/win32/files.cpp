#include "platform/files.h"

#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/handle.h"

namespace twvpn_desktop::platform {
namespace {

using win32::UniqueHandle;

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD wanted = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), wanted, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(result) && raw && raw[0] != L'\0') folder = std::filesystem::path(raw);
  ::CoTaskMemFree(raw);
  return folder;
}

// Our temporaries are the file's name, ".tmp", the process id, "-" and a count.
bool is_temporary_of(const std::wstring& name, const std::wstring& file_name) {
  const std::wstring prefix = file_name + L".tmp";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  const std::wstring rest = name.substr(prefix.size());
  const auto dash = rest.find(L'-');
  const auto digits = [](std::wstring_view part) {
    return !part.empty() && part.find_first_not_of(L"0123456789") == std::wstring_view::npos;
  };
  return dash != std::wstring::npos && digits(std::wstring_view(rest).substr(0, dash)) &&
         digits(std::wstring_view(rest).substr(dash + 1));
}

// A write that died before its file was marked, or a power cut, can leave a temporary
// file: a copy of what it was writing (the access token, for the settings). A temporary
// that another process is still writing is open without sharing and cannot be deleted.
void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::wstring file_name = path.filename().wstring();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
    if (is_temporary_of(entry.path().filename().wstring(), file_name) &&
        entry.is_regular_file(error)) {
      ::DeleteFileW(entry.path().c_str());
    }
  }
}

bool mark_for_deletion(HANDLE file, bool marked) {
  FILE_DISPOSITION_INFO dispose{static_cast<BOOLEAN>(marked)};
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
}

// Moves the open file to `target` (a full path), replacing a file there.
bool rename_open_file(HANDLE file, const std::wstring& target) {
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target.data(), name_bytes);
  return ::SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
}

}  // namespace

bool replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // A rename may replace a read-only file on some systems; the user's mark holds.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
      !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  std::error_code error;
  const std::filesystem::path target = std::filesystem::absolute(path, error);
  if (error) return false;
  remove_stale_temporaries(target);
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = target;
  temp += L".tmp" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
  UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  // Marked for deletion until it is whole: if we fail or die meanwhile, the closing of
  // our handle removes it, and no copy of what it holds (the access token) stays behind.
  const bool marked = mark_for_deletion(file.get(), true);
  // On disk before the rename, or a power cut could leave an empty file under the old name.
  const bool whole = write_all(file.get(), bytes) && ::FlushFileBuffers(file.get());
  if (!whole || (marked && !mark_for_deletion(file.get(), false))) {
    if (!marked) {
      file.reset();
      ::DeleteFileW(temp.c_str());
    }
    return false;
  }
  // Renamed through the same handle at once, so only the moment between unmarking and
  // renaming can leave the temporary file behind, for the next call to remove.
  if (!rename_open_file(file.get(), target.wstring())) {
    mark_for_deletion(file.get(), true);
    return false;
  }
  return true;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(buffer, got);
  }
}

std::optional<std::filesystem::path> roaming_data_folder() { return known_folder(FOLDERID_RoamingAppData); }

std::optional<std::filesystem::path> local_data_folder() { return known_folder(FOLDERID_LocalAppData); }

std::optional<std::filesystem::path> executable_folder() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return std::nullopt;
    if (length < name.size()) {
      name.resize(length);
      return std::filesystem::path(name).parent_path();
    }
    name.resize(name.size() * 2);  // cut off: a longer path than the buffer
  }
}

}  // namespace twvpn_desktop::platform
