#include "platform/process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <linux/close_range.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>

extern char** environ;

namespace twvpn_desktop::platform {

struct PipeEnd::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

PipeEnd::PipeEnd(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
PipeEnd::PipeEnd(PipeEnd&&) noexcept = default;
PipeEnd& PipeEnd::operator=(PipeEnd&&) noexcept = default;
PipeEnd::~PipeEnd() = default;

long PipeEnd::read(char* buffer, std::size_t size) {
  if (!handle_ || handle_->fd < 0) return -1;
  for (;;) {
    const ssize_t got = ::read(handle_->fd, buffer, size);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

long PipeEnd::write(std::string_view bytes) {
  if (!handle_ || handle_->fd < 0) return -1;
  for (;;) {
    const ssize_t put = ::write(handle_->fd, bytes.data(), bytes.size());
    if (put >= 0 || errno != EINTR) return static_cast<long>(put);
  }
}

void PipeEnd::close() { handle_.reset(); }

namespace {

PipeEnd make_pipe_end(int fd) {
  auto handle = std::make_unique<PipeEnd::Handle>();
  handle->fd = fd;
  return PipeEnd(std::move(handle));
}

// What the child needs, prepared before fork(): between fork() and exec the child may
// only make async-signal-safe calls, so nothing there allocates.
struct SpawnPlan {
  const char* program;
  char* const* argv;
  int stdin_read;
  int stderr_write;
  int null_device;
  pid_t parent;
};

// Returns the child's pid, or -1 with nothing left running.
pid_t fork_and_exec(const SpawnPlan& plan) {
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The core must never outlive the program, even when the program is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(plan.stdin_read, 0) < 0 || ::dup2(plan.null_device, 1) < 0 ||
        ::dup2(plan.stderr_write, 2) < 0) {
      const int error = errno;
      [[maybe_unused]] auto ignored = ::write(status_pipe[1], &error, sizeof error);
      ::_exit(127);
    }
    // Descriptors that other libraries opened without O_CLOEXEC must not leak into the core.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(plan.program, plan.argv, environ);
    const int error = errno;
    [[maybe_unused]] auto ignored = ::write(status_pipe[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  if (pid < 0) {
    ::close(status_pipe[0]);
    return -1;
  }
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(status_pipe[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (got != 0) {
    // exec failed (or the status pipe did): reap the child so nothing is left.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

// PR_SET_PDEATHSIG fires when the *thread* that forked ends, and connects run on
// short-lived threads. So every fork happens on this one thread, which lives as long as
// the process.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = new Launcher();  // never destroyed: its thread never ends
    return *launcher;
  }

  pid_t spawn(const SpawnPlan& plan) {
    Request request{&plan};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_all();
    done_.wait(lock, [&] { return request.finished; });
    return request.pid;
  }

 private:
  struct Request {
    const SpawnPlan* plan;
    pid_t pid = -1;
    bool finished = false;
  };

  Launcher() {
    // A core that dies while we write its input must give EPIPE, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      request->pid = fork_and_exec(*request->plan);
      request->finished = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
};

// A program started without standard streams gets its pipes as descriptors 0 to 2, and
// the dup2 calls in the child would then overwrite one another.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

struct ChildProcess::Handle {
  pid_t pid = -1;
  bool reaped = false;
  std::optional<int> exit_code;
  std::optional<PipeEnd> stdin_pipe;
  std::optional<PipeEnd> stderr_pipe;

  void record(int status) {
    reaped = true;
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::optional<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments) {
  int in[2];
  int err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  Fd in_read(above_standard_streams(in[0])), in_write(above_standard_streams(in[1]));
  if (::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
  Fd err_read(above_standard_streams(err[0])), err_write(above_standard_streams(err[1]));
  Fd null_device(above_standard_streams(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  if (in_read.get() < 0 || in_write.get() < 0 || err_read.get() < 0 || err_write.get() < 0 ||
      null_device.get() < 0) {
    return std::nullopt;
  }

  const std::string program_text = program.string();
  std::vector<std::string> owned{program_text};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const SpawnPlan plan{program_text.c_str(), argv.data(), in_read.get(), err_write.get(),
                       null_device.get(), ::getpid()};
  const pid_t pid = Launcher::instance().spawn(plan);
  if (pid < 0) return std::nullopt;

  auto handle = std::make_unique<Handle>();
  handle->pid = pid;
  handle->stdin_pipe = make_pipe_end(in_write.release());
  handle->stderr_pipe = make_pipe_end(err_read.release());
  return ChildProcess(std::move(handle));
}

std::optional<PipeEnd> ChildProcess::take_stdin() { return std::exchange(handle_->stdin_pipe, std::nullopt); }

std::optional<PipeEnd> ChildProcess::take_stderr() {
  return std::exchange(handle_->stderr_pipe, std::nullopt);
}

void ChildProcess::close_stdin() { handle_->stdin_pipe.reset(); }

bool ChildProcess::terminate() {
  // Once reaped the pid may belong to someone else: never signal it again.
  if (handle_->reaped) return true;
  return ::kill(handle_->pid, SIGKILL) == 0 || errno == ESRCH;
}

ProcessStatus ChildProcess::poll() {
  if (handle_->reaped) return ProcessStatus::exited;
  int status = 0;
  const pid_t got = ::waitpid(handle_->pid, &status, WNOHANG);
  if (got == 0) return ProcessStatus::running;
  if (got == handle_->pid) {
    handle_->record(status);
    return ProcessStatus::exited;
  }
  return ProcessStatus::unknown;
}

bool ChildProcess::wait() {
  if (handle_->reaped) return true;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(handle_->pid, &status, 0);
    if (got == handle_->pid) {
      handle_->record(status);
      return true;
    }
    if (got < 0 && errno != EINTR) return false;
  }
}

std::string program_file_name(std::string_view stem) { return std::string(stem); }

std::optional<int> ChildProcess::exit_code() const { return handle_->exit_code; }

long ChildProcess::id() const { return handle_->pid; }

}  // namespace twvpn_desktop::platform
