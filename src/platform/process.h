// Child processes with a standard-input pipe, a standard-error pipe and standard output
// on the null device; kill, a status query that never blocks, and wait. Shaped after the
// Win32 calls (CreateProcessW, TerminateProcess, WaitForSingleObject) so that either
// backend fits. Any thread may call; one ChildProcess is used by one thread at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twvpn_desktop::platform {

// One end of an anonymous pipe; closed when destroyed.
class PipeEnd {
 public:
  struct Handle;
  explicit PipeEnd(std::unique_ptr<Handle> handle);
  PipeEnd(PipeEnd&&) noexcept;
  PipeEnd& operator=(PipeEnd&&) noexcept;
  ~PipeEnd();

  // Reads at most `size` bytes; 0 at the end of the stream, -1 on an error.
  // An interrupted read is repeated.
  long read(char* buffer, std::size_t size);
  // Writes a part of `bytes`; the number written, or -1 on an error. An interrupted
  // write is repeated.
  long write(std::string_view bytes);
  void close();

 private:
  std::unique_ptr<Handle> handle_;
};

enum class ProcessStatus { running, exited, unknown };

// A program's file name on this system: the stem as it is here, with ".exe" on Windows.
std::string program_file_name(std::string_view stem);

class ChildProcess {
 public:
  struct Handle;

  // Starts `program` with `arguments` (not including the program itself), the program's
  // own environment and current folder. Never leaves a child behind on failure. On Linux
  // the child is killed when this program dies, however it dies.
  static std::optional<ChildProcess> start(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Releases the handles; does not kill or wait.
  ~ChildProcess();

  // The parent's pipe ends, each handed out once.
  std::optional<PipeEnd> take_stdin();
  std::optional<PipeEnd> take_stderr();
  // Closes the parent's end of standard input if it is still held.
  void close_stdin();

  // Forcible end (TerminateProcess / SIGKILL). True also when it had already ended.
  bool terminate();
  // Zero-timeout status query; an exit is observed once and remembered.
  ProcessStatus poll();
  // Waits without a limit. False if the status cannot be read.
  bool wait();
  // The exit code once an exit has been observed (never interpreted by the program).
  std::optional<int> exit_code() const;
  long id() const;

 private:
  explicit ChildProcess(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace twvpn_desktop::platform
