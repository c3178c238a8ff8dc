#include "kormalix/backends/remote/stub.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "kormalix/backends/common/elf_check.h"
#include "kormalix/backends/common/end_text.h"
#include "kormalix/child_wait.h"
#include "kormalix/isolation.h"
#include "kormalix/signals.h"
#include "kormalix/unique_fd.h"

namespace kmx::remote {

PrivateDir::PrivateDir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp() writes the final name over the X's in place, so path_ is taken from pattern
  // afterwards. An empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kormalix-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "cannot make a private folder");
  path_ = pattern;
}

PrivateDir::~PrivateDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string p = dirs.substr(start, end - start) + "/" + name;
    // Empty PATH entries are skipped, not read as the current folder: "/usr/bin::/bin" tries two
    // places.
    if (end > start && access(p.c_str(), X_OK) == 0) return p;
    start = end + 1;
  }
  return "";
}

StubProcess::StubProcess(const std::vector<std::string>& argv, const std::string& tty, const std::string& log, bool controlling,
                         int protocol, int input, int input_at)
    : name_(argv.at(0)), log_(log) {
  const std::string exe = find_program(argv.at(0));
  if (exe.empty()) throw std::runtime_error(argv[0] + " is not installed (not found on PATH)");
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The host's environment, with a terminal type that matches the virtual
  // screen the program writes to.
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("TERM=")) env_s.emplace_back(*e);
  env_s.emplace_back("TERM=xterm");
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "cannot start " + argv[0]);
  UniqueFd rep_r(report[0]), rep_w(report[1]);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "cannot start " + argv[0]);
  if (pid == 0) {
    // Only async-signal-safe calls from here to execv.
    auto fail = [&]() {
      const int e = errno;
      [[maybe_unused]] ssize_t n = write(rep_w.get(), &e, sizeof e);
      _exit(127);
    };
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // no stub outlives the host
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    if (setsid() < 0) fail();
    if (protocol >= 0) {
      const int n = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (n < 0 || dup2(protocol, 0) < 0 || dup2(protocol, 1) < 0 || dup2(n, 2) < 0) fail();
    } else if (!tty.empty()) {
      const int t = open(tty.c_str(), controlling ? O_RDWR : O_RDWR | O_NOCTTY);
      if (t < 0) fail();
      if (controlling) ioctl(t, TIOCSCTTY, 0);
      if (dup2(t, 0) < 0 || dup2(t, 1) < 0 || dup2(t, 2) < 0) fail();
      if (t > 2) close(t);
    } else {
      const int n = open("/dev/null", O_RDWR);
      if (n < 0 || dup2(n, 0) < 0 || dup2(n, 1) < 0 || dup2(n, 2) < 0) fail();
    }
    if (!log.empty()) {
      const int l = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (l < 0 || (protocol < 0 && dup2(l, 1) < 0) || dup2(l, 2) < 0) fail();
    }
    // Nothing else of the host's reaches the stub, nor through it the
    // program (the report pipe closes at execve as well).
    if (!close_on_exec_from(3)) fail();
    // dup2 onto itself would keep close-on-exec: the flag is cleared then.
    if (input >= 0 && (input == input_at ? fcntl(input, F_SETFD, 0) : dup2(input, input_at)) < 0) fail();
    execve(exe.c_str(), cargv.data(), envp.data());
    fail();
  }
  pid_ = pid;
  register_child(pid);
  rep_w.reset();
  int e = 0;
  ssize_t n;
  while ((n = read(rep_r.get(), &e, sizeof e)) < 0 && errno == EINTR) {}
  if (n == static_cast<ssize_t>(sizeof e)) {
    alive();
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(e));
  }
}

bool StubProcess::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    ended_ = common::wait_status_text(status);
    killed_by_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  unregister_child(pid_);
  pid_ = -1;
  return false;
}

bool StubProcess::ends_within(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (alive()) {
    if (std::chrono::steady_clock::now() >= until || signal_pending()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string StubProcess::last_words() const {
  if (log_.empty()) return {};
  std::ifstream in(log_);
  std::string line, last;
  for (int i = 0; i < 10000 && std::getline(in, line); ++i)
    if (!line.empty()) last = line;
  return last.substr(0, 200);
}

// How long a killed child may take to be reaped before the host goes on.
constexpr std::chrono::milliseconds kReapLimit{2000};

StubProcess::~StubProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  reap_child_within(pid_, kReapLimit, 0, false);  // else the host's sweep of leftovers reaps it
  unregister_child(pid_);
}

namespace {

// gdbserver takes a serial line, a TCP port or its standard input and
// output ("-") for the protocol, but no Unix socket. Its standard input and
// output are one end of a socket pair of the host's: private, nothing
// listens anywhere, and a round trip costs a third less than through a
// pseudo-terminal. Its own messages go to a log in the private folder.
// gdbserver gives the program /dev/null and its own standard error (the
// log) in place of the protocol; a wrapper puts the program on its
// terminal instead, so that its view shows only what the program writes.
// Opened by a process that leads no session, the terminal becomes no one's
// controlling terminal (reading it raises no SIGTTIN), and /dev/tty is not
// there for the program.
std::string gdbserver_wrapper(const std::string& tty, bool input_at_3) {
  if (tty.find_first_of("'\"$`") != std::string::npos) throw LoadError("cannot give the program its terminal: " + tty);
  // Redirected by an exec of their own, which keeps no copies of the
  // descriptors it replaces. With --stdin, standard input is the file that
  // gdbserver holds as its descriptor 3.
  if (input_at_3) return "/bin/sh -c 'exec 1<>" + tty + " 2>&1 0<&3 3<&-; exec \"$0\" \"$@\"'";
  return "/bin/sh -c 'exec 0<>" + tty + " 1>&0 2>&0; exec \"$0\" \"$@\"'";
}

Link start_gdbserver(const BackendOptions& o) {
  Link link;
  link.dir = std::make_unique<PrivateDir>();
  link.term = std::make_unique<common::Terminal>(true);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot make a line for gdbserver");
  UniqueFd ours(pair[0]), theirs(pair[1]);
  const std::filesystem::path log = link.dir->path() / "gdbserver.log";
  // --stdin: the file goes to gdbserver as its descriptor 3, which the
  // wrapper makes the program's standard input (its output stays on the
  // terminal).
  const UniqueFd input = o.stdin_file ? common::open_input(*o.stdin_file) : UniqueFd();
  std::vector<std::string> argv = {"gdbserver", "--once", "--wrapper", gdbserver_wrapper(link.term->slave_path(), static_cast<bool>(input)),
                                   "--", "-", o.target};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  try {
    link.stub = std::make_unique<StubProcess>(argv, "", log.string(), false, theirs.get(), input.get(), 3);
  } catch (const std::runtime_error& e) {
    throw LoadError(std::string(e.what()) + " (Debian's package gdbserver)");
  }
  link.client = std::make_unique<RspClient>(std::move(ours));
  link.local_process = true;
  link.run_to_entry = true;
  return link;
}

Link start_qemu_user(const BackendOptions& o) {
  Link link;
  link.dir = std::make_unique<PrivateDir>();
  link.term = std::make_unique<common::Terminal>(true);
  const std::string sock = (link.dir->path() / "gdb.sock").string();
  std::vector<std::string> argv = {"qemu-i386", "-g", sock, o.target};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  // --stdin: qemu-i386's standard input is the program's.
  const UniqueFd input = o.stdin_file ? common::open_input(*o.stdin_file) : UniqueFd();
  try {
    link.stub = std::make_unique<StubProcess>(argv, link.term->slave_path(), "", true, -1, input.get(), 0);
  } catch (const std::runtime_error& e) {
    throw LoadError(std::string(e.what()) + " (Debian's package qemu-user)");
  }
  link.client = std::make_unique<RspClient>(connect_when_ready(sock, *link.stub));
  link.run_to_entry = true;
  link.stub_runs_program = true;
  link.x87_physical = true;
  // qemu-i386 looks at the connection only when the program makes a system
  // call or takes a signal; a SIGINT to it becomes one for the program,
  // which stops it for the debugger.
  link.signal_breaks = true;
  return link;
}

}  // namespace

// Waits for a stub's socket to appear and connects to it.
UniqueFd connect_when_ready(const std::string& address, StubProcess& stub) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  for (;;) {
    try {
      return connect_to(address, kReplyTimeoutMs);
    } catch (const ProtocolError& e) {
      if (!stub.alive()) throw LoadError("the stub ended before it listened (" + stub.how_it_ended() + ")");
      if (std::chrono::steady_clock::now() >= deadline) throw LoadError(e.what());
      if (signal_pending()) throw LoadError("interrupted while starting the stub");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

Link link_to_stub(const BackendOptions& o) {
  Link link;
  if (o.connect) {
    std::string why;
    const std::optional<StubAddress> address = parse_address(*o.connect, why);
    if (!address) throw LoadError("--connect=" + *o.connect + ": " + why);
    if (!is_local_address(*address))
      std::fprintf(stderr, "kormalix: warning: the remote protocol has no authentication; reach %s through an ssh tunnel\n", o.connect->c_str());
    link.term = std::make_unique<common::Terminal>(false);
    try {
      link.client = std::make_unique<RspClient>(connect_to(*o.connect, kReplyTimeoutMs), "the peer at " + *o.connect);
    } catch (const ProtocolError& e) {
      throw LoadError(e.what());
    }
    return link;
  }
  if (o.stub.empty()) throw LoadError("--machine=remote needs --connect=ADDRESS or --stub=gdbserver|qemu-user");
  if (o.stub != "gdbserver" && o.stub != "qemu-user") throw LoadError("unknown stub '" + o.stub + "' (gdbserver or qemu-user)");
  if (o.target.empty()) throw LoadError("--stub=" + o.stub + " needs a program");
  common::check_program(o.target);
  return o.stub == "gdbserver" ? start_gdbserver(o) : start_qemu_user(o);
}

}  // namespace kmx::remote
