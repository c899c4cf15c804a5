/*
 * Translates between error values, their names and errno codes. The name table is expanded from
 * the same list as the enum, so an error's numeric value is its index in the table, and the
 * lookups in both directions rely on that. The errno mapping is a separate switch in which several
 * codes may share one error.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstddef>

namespace plumtessel {
namespace {

constexpr std::string_view kNames[] = {
#define X(name) #name,
#include "platform/error_names.def"
#undef X
};

}  // namespace

std::string_view errorName(Error e) noexcept {
  auto i = static_cast<std::size_t>(e);
  // Keeps a number cast to Error from outside the enum from indexing past the table.
  if (i >= std::size(kNames)) return "Unexpected";
  return kNames[i];
}

// Compares names exactly, including case, and leaves out untouched when none matches.
bool errorFromName(std::string_view name, Error& out) noexcept {
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) {
      out = static_cast<Error>(i);
      return true;
    }
  }
  return false;
}

Error errorFromErrno(int err) noexcept {
  switch (err) {
    case ENOENT: return Error::FileNotFound;
    case ENOTDIR: return Error::NotDir;
    case EISDIR: return Error::IsDir;
    case ELOOP: return Error::SymLinkLoop;
    case EEXIST: return Error::PathAlreadyExists;
    case EACCES:
    case EPERM: return Error::AccessDenied;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ENOSPC: return Error::NoSpaceLeft;
    case ENOTEMPTY: return Error::DirNotEmpty;
    case ETXTBSY: return Error::FileBusy;
    case EBUSY: return Error::DeviceBusy;
    // On Linux EWOULDBLOCK has the same number, so this label covers it too.
    case EAGAIN: return Error::WouldBlock;
    case EPIPE: return Error::BrokenPipe;
    case EIO: return Error::InputOutput;
    case EROFS: return Error::ReadOnlyFileSystem;
    case EDQUOT: return Error::DiskQuota;
    case EFBIG: return Error::FileTooBig;
    case ENOMEM: return Error::OutOfMemory;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case EINVAL: return Error::InvalidArgument;
#if EOPNOTSUPP != ENOTSUP
    // Where both macros have one value, as on Linux, a second label would be a duplicate case and
    // fail to compile.
    case EOPNOTSUPP:
#endif
    case ENOTSUP: return Error::NotSupported;
    case EXDEV: return Error::CrossDevice;
    case ESRCH:
    case ECHILD: return Error::ProcessNotFound;
    case ENOEXEC: return Error::InvalidExe;
    case ENXIO:
    case ENODEV: return Error::NoDevice;
    case EMLINK: return Error::LinkQuotaExceeded;
    case ENOBUFS: return Error::SystemResources;
    case EOVERFLOW: return Error::FileTooBig;
    case ESPIPE: return Error::Unseekable;
    case ECANCELED: return Error::Canceled;
    default: return Error::Unexpected;
  }
}

}  // namespace plumtessel
