// A new file given the rights and attributes of the file it replaces, on
// POSIX systems: with libacl and libattr where the build has them, else each
// attribute copied as the system stores it.
#include <unistd.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif
#include <sys/xattr.h>
#ifdef KORVAN_HAVE_LIBACL
#include <acl/libacl.h>
#include <attr/libattr.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>

#include "posix/attributes.h"
#include "posix/folder.h"

namespace platform {

namespace {

// Attributes that belong to a file's bytes, not to the file: a capability,
// which any write clears, and the signatures of its content. A second name's
// new file does not take them from the file it replaces.
bool content_bound(const char* name) {
  return std::strcmp(name, "security.capability") == 0 || std::strcmp(name, "security.ima") == 0 ||
         std::strcmp(name, "security.evm") == 0;
}

// Where the original has no ACL beyond its mode: drops an ACL the new file
// out took from its folder's default one when it was made (inherited: the
// folder may have one), which may change its mode too.
int drop_inherited_acl(int out, bool inherited, bool& mode_touched) {
  if (!inherited) return 0;
  mode_touched = true;
  return fremovexattr(out, "system.posix_acl_access") == 0 || errno == ENODATA ||
                 errno == ENOTSUP || errno == ENOSYS
             ? 0
             : -1;
}

}  // namespace

#ifndef KORVAN_HAVE_LIBACL
// Built without the ACL and attribute libraries: every extended attribute the
// caller can read, the ACL's included, copied as the system stores it. One the
// system will not set (such as one only the kernel writes) refuses the run.
// With for_output, less those that belong to the old bytes.
int copy_attributes(int in, int out, bool for_output, bool inherited, bool& mode_touched) {
  mode_touched = false;
  ssize_t size = flistxattr(in, nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? 0 : -1;
  if (size == 0) return drop_inherited_acl(out, inherited, mode_touched);
  std::string names(static_cast<std::size_t>(size), '\0');
  size = flistxattr(in, names.data(), names.size());
  if (size < 0) return -1;
  names.resize(static_cast<std::size_t>(size));
  std::string value;
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    if (for_output && content_bound(name)) continue;
    ssize_t n = fgetxattr(in, name, nullptr, 0);
    if (n < 0) return -1;
    value.resize(static_cast<std::size_t>(n));
    n = fgetxattr(in, name, value.data(), value.size());
    if (n < 0 || fsetxattr(out, name, value.data(), static_cast<std::size_t>(n), 0) != 0) {
      return -1;
    }
  }
  mode_touched = true;
  // The new file took the folder's default ACL, if it has one, when it was
  // made: where the original has no ACL, neither may the new file.
  const char* const acl = "system.posix_acl_access";
  if (fgetxattr(in, acl, nullptr, 0) < 0 && errno == ENODATA && fremovexattr(out, acl) != 0 &&
      errno != ENODATA) {
    return -1;
  }
  return 0;
}
#else
namespace {

// The attributes libattr copies (less what /etc/xattr.conf leaves out), and
// for a second name less those that belong to the old bytes.
int copy_for_output(const char* name, struct error_context* context) {
  return content_bound(name) ? 0 : attr_copy_check_permissions(name, context);
}

}  // namespace

// Access rights (the ACL, or the mode bits where there is none), then every
// other extended attribute the caller can read: labels, capabilities, user data.
int copy_attributes(int in, int out, bool for_output, bool inherited, bool& mode_touched) {
  mode_touched = false;
  // Most files have no extended attribute at all, an ACL included: one call says so.
  const ssize_t listed = flistxattr(in, nullptr, 0);
  if (listed == 0 || (listed < 0 && (errno == ENOTSUP || errno == ENOSYS))) {
    return drop_inherited_acl(out, inherited, mode_touched);
  }
  mode_touched = true;
  errno = 0;
  // Where the original has no ACL beyond its mode, nothing is asked of the
  // system but to drop an ACL the new file took from its folder's default:
  // the mode is set apart, and only where it differs (a file system with
  // fixed modes refuses every fchmod, even to the mode a file has).
  const int extended = acl_extended_fd(in);
  const bool acl_copied = extended == 1
                              ? perm_copy_fd(nullptr, in, nullptr, out, nullptr) == 0
                              : (extended == 0 || errno == ENOTSUP || errno == ENOSYS) &&
                                    (fremovexattr(out, "system.posix_acl_access") == 0 ||
                                     errno == ENODATA || errno == ENOTSUP || errno == ENOSYS);
  if (!acl_copied || attr_copy_fd(nullptr, in, nullptr, out, for_output ? copy_for_output : nullptr,
                                  nullptr) != 0) {
    if (errno == 0) errno = EPERM;
    return -1;
  }
  return 0;
}
#endif

bool keeps_set_id() {
#if defined(__linux__) && defined(SYS_capget)
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) == 0) {
    return (data[CAP_FSETID / 32].effective & (1u << (CAP_FSETID % 32))) != 0;
  }
#endif
  return geteuid() == 0;
}

}  // namespace platform
