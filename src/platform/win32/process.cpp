// Child processes on Win32: CreateProcessW with CREATE_NO_WINDOW, anonymous pipes for
// standard input and standard error, standard output on NUL. Every child joins one job
// object that kills its processes when its last handle closes, which happens when this
// program ends in any way, so the core never outlives the program.
#include "platform/process.h"

#include <windows.h>

#include <mutex>
#include <utility>

#include "platform/win32/handle.h"
#include "platform/win32/text.h"

namespace twvpn_desktop::platform {

using win32::UniqueHandle;

struct PipeEnd::Handle {
  UniqueHandle pipe;
};

PipeEnd::PipeEnd(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
PipeEnd::PipeEnd(PipeEnd&&) noexcept = default;
PipeEnd& PipeEnd::operator=(PipeEnd&&) noexcept = default;
PipeEnd::~PipeEnd() = default;

long PipeEnd::read(char* buffer, std::size_t size) {
  if (!handle_ || !handle_->pipe) return -1;
  DWORD got = 0;
  const DWORD wanted = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  if (::ReadFile(handle_->pipe.get(), buffer, wanted, &got, nullptr)) return static_cast<long>(got);
  // The writer closed its end: that is the end of the stream, not an error.
  return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

long PipeEnd::write(std::string_view bytes) {
  if (!handle_ || !handle_->pipe) return -1;
  DWORD put = 0;
  const DWORD wanted = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
  if (!::WriteFile(handle_->pipe.get(), bytes.data(), wanted, &put, nullptr)) return -1;
  return static_cast<long>(put);
}

void PipeEnd::close() { handle_.reset(); }

namespace {

PipeEnd make_pipe_end(UniqueHandle pipe) {
  auto handle = std::make_unique<PipeEnd::Handle>();
  handle->pipe = std::move(pipe);
  return PipeEnd(std::move(handle));
}

// One argument in the form that CommandLineToArgvW and the C runtime read back
// unchanged: quoted when it is empty or holds blanks or quotes, with the backslashes
// before a quote (and before the closing quote) doubled.
void append_quoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The job that holds every child. Its handle is never closed by the program: the system
// closes it when the process ends, and the job then kills what it holds.
HANDLE children_job() {
  static const HANDLE job = [] {
    HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
    if (!created) return created;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ::CloseHandle(created);
      return HANDLE{nullptr};
    }
    return created;
  }();
  return job;
}

// Inheritable handles reach every child created while they exist, so two starts at
// once would hand each other's pipe ends on, and a core's standard error would then
// never end. Starts take turns, and each child gets exactly its own three handles.
std::mutex& start_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct AttributeList {
  explicit AttributeList(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage = std::make_unique<char[]>(size);
    list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      list = nullptr;
      return;
    }
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list);
      list = nullptr;
    }
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list) ::DeleteProcThreadAttributeList(list);
  }
  std::unique_ptr<char[]> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
};

}  // namespace

struct ChildProcess::Handle {
  UniqueHandle process;
  UniqueHandle thread;
  DWORD pid = 0;
  std::optional<int> exit_code;
  std::optional<PipeEnd> stdin_pipe;
  std::optional<PipeEnd> stderr_pipe;

  // After the process is signalled: its exit code, read once.
  bool record_exit() {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return false;
    exit_code = static_cast<int>(code);
    return true;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::optional<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments) {
  std::wstring command_line;
  append_quoted(command_line, program.wstring());
  for (const auto& argument : arguments) {
    command_line += L' ';
    append_quoted(command_line, win32::widen(argument));
  }

  std::lock_guard lock(start_mutex());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE raw_read = nullptr;
  HANDLE raw_write = nullptr;
  if (!::CreatePipe(&raw_read, &raw_write, &inheritable, 0)) return std::nullopt;
  UniqueHandle child_stdin(raw_read), parent_stdin(raw_write);
  if (!::CreatePipe(&raw_read, &raw_write, &inheritable, 0)) return std::nullopt;
  UniqueHandle parent_stderr(raw_read), child_stderr(raw_write);
  UniqueHandle null_device(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_device) return std::nullopt;
  // The parent's ends stay here.
  if (!::SetHandleInformation(parent_stdin.get(), HANDLE_FLAG_INHERIT, 0) ||
      !::SetHandleInformation(parent_stderr.get(), HANDLE_FLAG_INHERIT, 0)) {
    return std::nullopt;
  }

  HANDLE inherited[] = {child_stdin.get(), null_device.get(), child_stderr.get()};
  AttributeList attributes(inherited, 3);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_stdin.get();
  startup.StartupInfo.hStdOutput = null_device.get();
  startup.StartupInfo.hStdError = child_stderr.get();
  startup.lpAttributeList = attributes.list;

  // Suspended until it is in the job, so nothing it starts can escape the job.
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
  if (attributes.list) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  const std::wstring application = program.wstring();
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        nullptr, nullptr, &startup.StartupInfo, &info)) {
    return std::nullopt;
  }
  auto handle = std::make_unique<Handle>();
  handle->process = UniqueHandle(info.hProcess);
  handle->thread = UniqueHandle(info.hThread);
  handle->pid = info.dwProcessId;

  // Without the job (none could be made, or the system refuses to nest it) the child
  // still runs; the program's own stops end it as before.
  if (HANDLE job = children_job()) ::AssignProcessToJobObject(job, info.hProcess);
  if (::ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    return std::nullopt;
  }

  handle->stdin_pipe = make_pipe_end(std::move(parent_stdin));
  handle->stderr_pipe = make_pipe_end(std::move(parent_stderr));
  return ChildProcess(std::move(handle));
}

std::optional<PipeEnd> ChildProcess::take_stdin() { return std::exchange(handle_->stdin_pipe, std::nullopt); }

std::optional<PipeEnd> ChildProcess::take_stderr() {
  return std::exchange(handle_->stderr_pipe, std::nullopt);
}

void ChildProcess::close_stdin() { handle_->stdin_pipe.reset(); }

bool ChildProcess::terminate() {
  if (::TerminateProcess(handle_->process.get(), 1)) return true;
  // A process that has already ended refuses with access denied; it is gone all the same.
  return ::GetLastError() == ERROR_ACCESS_DENIED &&
         ::WaitForSingleObject(handle_->process.get(), 0) == WAIT_OBJECT_0;
}

ProcessStatus ChildProcess::poll() {
  if (handle_->exit_code) return ProcessStatus::exited;
  switch (::WaitForSingleObject(handle_->process.get(), 0)) {
    case WAIT_TIMEOUT:
      return ProcessStatus::running;
    case WAIT_OBJECT_0:
      return handle_->record_exit() ? ProcessStatus::exited : ProcessStatus::unknown;
    default:
      return ProcessStatus::unknown;
  }
}

bool ChildProcess::wait() {
  if (handle_->exit_code) return true;
  if (::WaitForSingleObject(handle_->process.get(), INFINITE) != WAIT_OBJECT_0) return false;
  return handle_->record_exit();
}

std::optional<int> ChildProcess::exit_code() const { return handle_->exit_code; }

long ChildProcess::id() const { return static_cast<long>(handle_->pid); }

std::string program_file_name(std::string_view stem) { return std::string(stem) + ".exe"; }

}  // namespace twvpn_desktop::platform
