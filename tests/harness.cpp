#include "harness.h"

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace korvan_test {

namespace {

// Words put before the tool's path, e.g. an emulator or a memory checker with its options.
std::vector<std::string> runner() {
  std::vector<std::string> words;
  if (const char* r = std::getenv("KORVAN_RUNNER")) {
    std::istringstream in(r);
    // Splits on whitespace alone, so quotes mean nothing and an option cannot contain a space. An
    // unset or blank variable gives no words.
    for (std::string w; in >> w;) words.push_back(w);
  }
  return words;
}

// In a child: drops to user, with a group of the same id and no other groups.
bool become(uid_t user) {
  const gid_t group = user;
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  return setgroups(0, nullptr) == 0 && setgid(group) == 0 && setuid(user) == 0;
}

// Whether user may enter or run path: asked of the system by a child that
// drops to that user, as the tool's run will.
bool reaches(uid_t user, const fs::path& path) {
  const pid_t pid = fork();
  // The drop cannot be undone, hence the child. _exit ends it without running the test program's
  // exit handlers or flushing its copied buffers a second time.
  if (pid == 0) _exit(become(user) && access(path.c_str(), X_OK) == 0 ? 0 : 1);
  int wstatus = 0;
  return waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

// A copy of the tool, and of the library preloaded into it if any, in a fresh
// folder open to all, named by KORVAN_BIN and LD_PRELOAD while it lives: the
// build tree may sit in a folder only its owner can enter (a clone under a
// private home, or under mktemp -d), where another user cannot run the tool.
class ToolCopy {
 public:
  ToolCopy() {
    // mkdtemp makes the folder with mode 0700; this widens it to 0755 so that another user can
    // enter it and run what is inside.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    const fs::path tool = tool_binary();
    // copy_file carries the permission bits over, so the copy stays executable. The path was taken
    // from tool_binary() before KORVAN_BIN changes, since that call may return a pointer into the
    // environment.
    fs::copy_file(tool, dir_.path() / tool.filename());
    env_.set("KORVAN_BIN", (dir_.path() / tool.filename()).string());
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && *preload != '\0') {
      const fs::path library = preload;
      fs::copy_file(library, dir_.path() / library.filename());
      env_.set("LD_PRELOAD", (dir_.path() / library.filename()).string());
    }
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  // Declared after dir_ so that it is destroyed first: the variables stop naming the copies before
  // the folder is removed.
  Env env_;
};

}  // namespace

const char* tool_binary() {
  const char* bin = std::getenv("KORVAN_BIN");
  // An empty variable counts as unset and falls back to the path built in. The pointer may lead
  // into the environment, so use or copy it before that variable is set again.
  return (bin != nullptr && *bin != '\0') ? bin : KORVAN_BIN;
}

const char* in_place_binary() {
  const char* bin = std::getenv("KORVAN_IN_PLACE_BIN");
  return (bin != nullptr && *bin != '\0') ? bin : KORVAN_IN_PLACE_BIN;
}

bool wrapped() { return !runner().empty(); }

bool native_tool() {
  const char* foreign = std::getenv("KORVAN_FOREIGN");
  // Exactly "1" marks the tool as foreign; windows_tool below instead takes any non-empty value
  // but "0" as yes.
  return foreign == nullptr || std::string(foreign) != "1";
}

bool windows_tool() {
  const char* w = std::getenv("KORVAN_WINDOWS");
  return w != nullptr && *w != '\0' && std::string(w) != "0";
}

// Gives text as the tool would print it: for a Windows build each newline gains a carriage return,
// so "a\nb\n" becomes "a\r\nb\r\n".
std::string err_text(const std::string& text) {
  if (!windows_tool()) return text;
  std::string crlf;
  for (const char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

// Ignored signals and the blocked mask survive exec, so without this the tool would inherit
// whatever the test's own launcher had set. The system refuses the change for SIGKILL and SIGSTOP,
// which does no harm.
void default_signals() {
  for (int sig = 1; sig < NSIG; ++sig) std::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

unsigned deadline_seconds() { return wrapped() ? 1200 : 300; }

// A memory checker's own notes on standard error, "--PID-- ..." lines (a
// system call it does not know, such as openat2, which the tool then does
// without): not the tool's. Its error reports ("==PID==") stay, and fail
// the run by its status anyway.
std::string without_runner_notes(const std::string& err) {
  static const std::regex note("--[0-9]+-- [^\n]*\n");
  return std::regex_replace(err, note, "");
}

Result run_tool(const std::vector<std::string>& args, const fs::path& cwd, const Limits& limits) {
  std::vector<std::string> argv_s = runner();
  argv_s.emplace_back(tool_binary());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) ADD_FAILURE() << "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(out_pipe[1], 1);
    if (limits.out_to != nullptr) {
      const int out = open(limits.out_to, O_WRONLY);
      if (out < 0 || dup2(out, 1) < 0) _exit(126);
      close(out);
    }
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    default_signals();
    if (limits.address_space != 0) {
      const rlimit rl{limits.address_space, limits.address_space};
      setrlimit(RLIMIT_AS, &rl);
    }
    if (limits.file_size != 0) {
      // SIGXFSZ keeps its default action: the tool must cope with it itself.
      const rlimit rl{limits.file_size, limits.file_size};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (limits.open_files != 0) {
      const rlimit rl{limits.open_files, limits.open_files};
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (limits.seconds != 0) alarm(limits.seconds);
    if (limits.user != 0 && !become(limits.user)) _exit(126);
    for (const int fd : limits.closed) close(fd);
    for (int i = 0; i < limits.held_open; ++i) {
      if (open("/dev/null", O_RDONLY) < 0) _exit(126);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);

  // The tool may close its streams and still run: the deadline holds for
  // its end, not only for theirs.
  using Clock = std::chrono::steady_clock;
  const unsigned allowed = limits.seconds != 0 ? limits.seconds + 10 : deadline_seconds();
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(allowed);
  const auto left_ms = [&deadline] {
    return std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
  };
  Result result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0 && left_ms() > 0) {
    const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left_ms(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int wstatus = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &wstatus, WNOHANG);
    if (ended < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      break;
    }
    if (ended == pid) break;
    if (left_ms() == 0) {
      ADD_FAILURE() << "the run of " << tool_binary() << " did not end within " << allowed
                    << " s: killed";
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (wrapped()) result.err = without_runner_notes(result.err);
  return result;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
  std::string pattern = (fs::temp_directory_path() / "korvan-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code keeps remove_all from throwing out of a destructor; what cannot be removed is
  // left behind.
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed ASSERT returns from this function alone; the caller carries on with the failure
  // recorded.
  ASSERT_TRUE(f.good()) << "cannot write " << file;
}

// Nothing is returned when the file cannot be opened, which keeps a missing file apart from an
// empty one.
std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory order is unspecified, so sorting is what makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> all_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Plain directories are left out, so an empty one goes unseen. A symlink to a directory is
    // listed as an entry, and the iterator does not descend into it.
    if (!e.is_symlink() && e.is_directory()) continue;
    names.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Env::set(const char* name, const std::string& value) {
  const char* old = std::getenv(name);
  // The old value is copied before setenv, which may invalidate the pointer. The flag tells a
  // variable that was unset from one that was empty.
  saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
  setenv(name, value.c_str(), 1);
}

Env::~Env() {
  // Undone newest first, so a name set twice ends at its first value: after A, B, C the steps
  // restore B and then A.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->had) {
      setenv(it->name, it->value.c_str(), 1);
    } else {
      unsetenv(it->name);
    }
  }
}

Tmpfs::Tmpfs(const fs::path& where, const char* options) : where_(where) {
  fs::create_directory(where);
  if (mount("tmpfs", where.c_str(), "tmpfs", 0, options) != 0) {
    error_ = std::strerror(errno);
    // An empty path tells the destructor that there is nothing to unmount.
    where_.clear();
  }
}

Tmpfs::~Tmpfs() {
  // MNT_DETACH takes the mount out of the tree at once, even if something still uses it.
  if (!where_.empty()) umount2(where_.c_str(), MNT_DETACH);
}

// Looks for a program header that names an interpreter, the dynamic loader. A file that is
// unreadable, not ELF or not 64-bit counts as not dynamic.
bool dynamically_linked(const char* path) {
  std::ifstream f(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!f.read(reinterpret_cast<char*>(&eh), sizeof eh)) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    // Entries are e_phentsize apart: with a table at 64 and entries of 56 bytes, entry 2 starts at
    // 176.
    f.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<Elf64_Off>(i) * eh.e_phentsize));
    if (!f.read(reinterpret_cast<char*>(&ph), sizeof ph)) return false;
    if (ph.p_type == PT_INTERP) return true;
  }
  return false;
}

FaultsMet::FaultsMet() {
  // Open to all: a case may run the tool as another user.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  write_file(file(), "");
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read |
                              fs::perms::others_write);
}

std::vector<std::string> FaultsMet::kinds() const {
  std::vector<std::string> words;
  std::istringstream in(read_file(file()).value_or(""));
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

void FaultsMet::expect_some(const std::string& what) const {
  EXPECT_FALSE(kinds().empty()) << what << ": the fault was never injected";
}

void FaultsMet::expect_none(const std::string& what) const {
  EXPECT_EQ(kinds(), std::vector<std::string>{})
      << what << ": injected where the tool makes no such call";
}

void inject(Env& env, const Fault& fault, const fs::path& dir, const FaultsMet& met) {
  // A statically linked tool takes no preloaded library, and one linked with
  // the static liburing (the sanitizers' build) cannot have io_uring refused
  // nor its ring's calls changed: run the same sources linked dynamically
  // instead.
  const bool in_place = std::strcmp(tool_binary(), in_place_binary()) == 0;
  const bool on_ring = fault.kind != nullptr && std::strncmp(fault.kind, "ring-", 5) == 0;
  if (!dynamically_linked(tool_binary()) || ((fault.no_io_uring || on_ring) && in_place)) {
    env.set("KORVAN_BIN", in_place ? KORVAN_IN_PLACE_DYNAMIC_BIN : KORVAN_DYNAMIC_BIN);
  }
  env.set("KORVAN_FAULT", fault.kind);
  env.set("KORVAN_FAULT_PATH", (dir / fault.path).string());
  env.set("KORVAN_FAULT_SIGNAL", std::to_string(fault.signal));
  env.set("KORVAN_FAULT_NO_TMPFILE", fault.no_tmpfile ? "1" : "0");
  env.set("KORVAN_FAULT_NO_EXCHANGE", fault.no_exchange ? "1" : "0");
  env.set("KORVAN_FAULT_NO_TIMES", fault.no_times ? "1" : "0");
  env.set("KORVAN_FAULT_NO_WATCH", fault.no_watch ? "1" : "0");
  env.set("KORVAN_FAULT_NO_IO_URING", fault.no_io_uring ? "1" : "0");
  env.set("KORVAN_FAULT_TARGET", fault.target);
  env.set("KORVAN_FAULT_NTH", std::to_string(fault.nth_block));
  env.set("KORVAN_FAULT_COUNT", met.file().string());
  env.set("LD_PRELOAD", KORVAN_FAULT_SHIM);
  // The sanitizer's runtime wants to come first, and allows a preloaded library only when told.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.set("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
}

Scene::~Scene() {
  // Descriptors are closed before disk is released, as they may belong to files on it.
  for (const int fd : fds) close(fd);
  disk.reset();
}

// Expects a non-empty, strictly shorter beginning of bytes: for "abcd", "abc" passes while "" and
// "abcd" fail.
Expect part_of(const std::string& bytes) {
  Expect e(bytes);
  e.kind = Expect::prefix;
  return e;
}

// Accepts a missing file, but one that exists must hold exactly bytes.
Expect absent_or(const std::string& bytes) {
  Expect e(bytes);
  e.kind = Expect::maybe;
  return e;
}

// Expects a symlink whose stored target is text, compared without following it.
Expect link_to(const std::string& text) {
  Expect e(text);
  e.kind = Expect::link;
  return e;
}

namespace {

// Checks that file holds what expect says.
void check_file(const fs::path& file, const std::string& name, const Expect& expect) {
  // symlink_status looks at the link itself, so a dangling symlink counts as existing.
  if (expect.kind == Expect::maybe && !fs::exists(fs::symlink_status(file))) return;
  if (expect.kind == Expect::absent) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "file " << name << " should not exist";
    return;
  }
  if (expect.kind == Expect::link) {
    EXPECT_TRUE(fs::is_symlink(file)) << "file " << name << " should be a symlink";
    if (fs::is_symlink(file)) {
      EXPECT_EQ(fs::read_symlink(file), expect.bytes) << "file " << name;
    }
    return;
  }
  // Opening a fifo to read would block until a writer came, so its contents are not read.
  if (fs::is_fifo(file)) return;
  const std::optional<std::string> got = read_file(file);
  if (!got.has_value()) {
    ADD_FAILURE() << "no file " << name;
  } else if (expect.kind == Expect::prefix) {
    EXPECT_FALSE(got->empty()) << "file " << name;
    EXPECT_LT(got->size(), expect.bytes.size()) << "file " << name;
    EXPECT_EQ(*got, expect.bytes.substr(0, got->size())) << "file " << name;
  } else if (expect.bytes.size() > 4096) {
    // Printed whole, megabytes would bury the failure: say where the file parts.
    const auto at =
        std::mismatch(got->begin(), got->end(), expect.bytes.begin(), expect.bytes.end());
    EXPECT_TRUE(*got == expect.bytes)
        << "file " << name << " has " << got->size() << " bytes, not " << expect.bytes.size()
        << ", and differs from byte " << (at.first - got->begin());
  } else {
    EXPECT_EQ(*got, expect.bytes) << "file " << name;
  }
}

}  // namespace

std::string crlf_text(size_t lines) {
  std::string s;
  for (size_t i = 0; i < lines; ++i) s += "line " + std::to_string(i) + " of some text\r\n";
  return s;
}

void link_to_in(Scene& s) {
  // The target is relative, so it resolves inside s.dir. The hard link below needs "in" to exist
  // already, which holds in check_case because setup runs after the files are written.
  fs::create_symlink("in", s.dir / "sym");
  fs::create_hard_link(s.dir / "in", s.dir / "hard");
}

std::function<void(const fs::path&)> owned(const char* name, uid_t uid, gid_t gid, mode_t mode) {
  // The lambda copies the name pointer, not its text, so the string must outlive the returned
  // function; a literal does.
  return [=](const fs::path& dir) {
    struct stat st {};
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, uid) << name;
    EXPECT_EQ(st.st_gid, gid) << name;
    // The mask keeps the setuid, setgid and sticky bits along with the nine permission bits.
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  };
}

bool Identity::operator==(const Identity& o) const {
  return st.st_dev == o.st.st_dev && st.st_ino == o.st.st_ino && st.st_nlink == o.st.st_nlink &&
         st.st_mode == o.st.st_mode && st.st_uid == o.st.st_uid && st.st_gid == o.st.st_gid &&
         st.st_mtim.tv_sec == o.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec &&
         st.st_ctim.tv_sec == o.st.st_ctim.tv_sec && st.st_ctim.tv_nsec == o.st.st_ctim.tv_nsec;
}

Identity identity(const fs::path& file) {
  Identity id;
  EXPECT_EQ(lstat(file.c_str(), &id.st), 0) << file;
  return id;
}

std::ostream& operator<<(std::ostream& out, const Identity& id) {
  return out << "inode " << id.st.st_ino << ", " << id.st.st_nlink << " links, mode " << std::oct
             << id.st.st_mode << std::dec << ", mtime " << id.st.st_mtim.tv_sec << "."
             << id.st.st_mtim.tv_nsec << ", ctime " << id.st.st_ctim.tv_sec << "."
             << id.st.st_ctim.tv_nsec;
}

void Untouched::record(Scene& s) const {
  for (const std::string& name : names) (*before)[name] = identity(s.dir / name);
}

void Untouched::check(const fs::path& dir) const {
  for (const std::string& name : names) {
    EXPECT_EQ(identity(dir / name), before->at(name)) << name << " was touched";
  }
}

namespace {

// text with each placeholder (start "*") put as the name found (start + rest).
std::string with_picked(std::string text, const std::string& start, const std::string& found) {
  const std::string placeholder = start + "*";
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + found.size())) {
    text.replace(at, placeholder.size(), found);
  }
  return text;
}

}  // namespace

void check_case(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  Scene scene{dir.path(), {}, {}};
  for (const auto& [name, bytes] : c.before) {
    fs::create_directories((dir.path() / name).parent_path());
    write_file(dir.path() / name, bytes);
  }
  if (c.setup) c.setup(scene);
  const fs::path cwd = c.cwd != nullptr ? dir.path() / c.cwd : dir.path();
  Result r;
  const FaultsMet met;
  {
    Env env;
    if (c.fault.kind != nullptr) {
      if (!native_tool()) GTEST_SKIP() << "a fault library for this machine cannot reach the tool";
      if (windows_tool()) ADD_FAILURE() << "no library can be preloaded into a Windows build";
      inject(env, c.fault, dir.path(), met);
    }
    std::optional<ToolCopy> copy;
    if (c.user != 0) {
      copy.emplace();
      for (const fs::path& place : {copy->dir(), cwd}) {
        if (!reaches(c.user, place)) {
          GTEST_SKIP() << c.name << ": user " << c.user << " cannot enter " << place
                       << " (TMPDIR must lead to a folder open to all)";
        }
      }
    }
    r = run_tool(c.args, cwd, Limits{.seconds = c.seconds, .user = c.user});
  }
  for (const int fd : scene.fds) close(fd);
  scene.fds.clear();

  // The name the tool picked: the one file whose name starts so.
  std::string found;
  if (c.picked != nullptr) {
    std::vector<std::string> picked;
    for (const std::string& name : all_files(dir.path())) {
      if (fs::path(name).filename().string().starts_with(c.picked)) {
        picked.push_back(fs::path(name).filename().string());
      }
    }
    EXPECT_EQ(picked.size(), 1U) << "files named " << c.picked
                                 << "...: " << ::testing::PrintToString(picked);
    found = picked.empty() ? c.picked : picked[0];
  }
  const auto named = [&](const std::string& text) {
    std::string t = c.picked != nullptr ? with_picked(text, c.picked, found) : text;
    for (size_t at = t.find("{dir}"); at != std::string::npos; at = t.find("{dir}", at)) {
      t.replace(at, 5, dir.path().string());
    }
    return t;
  };

  if (c.fault.kind != nullptr && c.fault.never_met) met.expect_none(c.fault.kind);
  if (c.fault.kind != nullptr && !c.fault.never_met) met.expect_some(c.fault.kind);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, err_text(named(c.out)));
  EXPECT_EQ(r.err, err_text(named(c.err)));
  std::vector<std::string> expected_names;
  for (const auto& [placeholder, expect] : c.after) {
    const std::string name = named(placeholder);
    const bool made =
        expect.kind != Expect::maybe || fs::exists(fs::symlink_status(dir.path() / name));
    if (expect.kind != Expect::absent && made) expected_names.push_back(name);
    check_file(dir.path() / name, name, expect);
  }
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(all_files(dir.path()), expected_names);
  if (c.check) c.check(dir.path());
}

}  // namespace korvan_test
