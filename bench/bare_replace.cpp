// A measuring stick, not a tool: the least that converting files in place
// takes, for bench/in_place_many.sh to time korvan-in-place against. For each
// file named: open it, read it 256 KiB at a time, drop every CR with a plain
// byte loop, write what is kept to a new file in the same folder, and rename
// that over the name. Nothing else: no watch of the original, no exchange of
// names, no look at what the name holds, no owner or mode copied, no cleanup
// when killed. Never use it on files that matter.
//
// usage: bare_replace [--fsync-each] [--fsync-folders] FILE...
//   --fsync-each: each new file flushed (fsync) before its rename.
//   --fsync-folders: each folder flushed once, after the last rename.
//   Neither: no flush at all.
// Built by the script itself (g++ -O2 -static), so that it needs nothing
// but a compiler and starts as fast as the static korvan-in-place.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

const std::size_t window = 256 << 10;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bare_replace: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void write_all(int fd, const char* p, std::size_t n, const std::string& name) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(name);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::string folder_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  bool fsync_each = false;
  bool fsync_folders = false;
  int first = 1;
  for (; first < argc && argv[first][0] == '-' && argv[first][1] == '-'; ++first) {
    if (std::strcmp(argv[first], "--fsync-each") == 0) {
      fsync_each = true;
    } else if (std::strcmp(argv[first], "--fsync-folders") == 0) {
      fsync_folders = true;
    } else {
      std::fprintf(stderr, "usage: bare_replace [--fsync-each] [--fsync-folders] FILE...\n");
      return 1;
    }
  }
  static char in[window];
  static char out[window];
  std::set<std::string> folders;
  const std::string pid = std::to_string(getpid());
  for (int i = first; i < argc; ++i) {
    const std::string name = argv[i];
    const std::string folder = folder_of(name);
    const std::string temp = folder + "/.bare-" + pid + "-" + std::to_string(i);
    const int from = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) fail(name);
    const int to = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (to < 0) fail(temp);
    for (;;) {
      const ssize_t got = read(from, in, window);
      if (got < 0) {
        if (errno == EINTR) continue;
        fail(name);
      }
      if (got == 0) break;
      std::size_t kept = 0;
      for (ssize_t k = 0; k < got; ++k) {
        if (in[k] != '\r') out[kept++] = in[k];
      }
      write_all(to, out, kept, temp);
    }
    if (fsync_each && fsync(to) != 0) fail(temp);
    if (close(to) != 0) fail(temp);
    close(from);
    if (rename(temp.c_str(), name.c_str()) != 0) fail(name);
    if (fsync_folders) folders.insert(folder);
  }
  for (const std::string& folder : folders) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) fail(folder);
    close(fd);
  }
  return 0;
}
