/* Error numbers of the firmware: those of the target's C library, whatever
 * the build. The file systems, the file API and the sockets report them. The
 * host's <errno.h> numbers differ (88 and 91 among them), so firmware code
 * uses these names and osiErrno, never the host's. */
#ifndef OSI_ERRNO_H
#define OSI_ERRNO_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

enum {
    OSI_EPERM = 1,
    OSI_ENOENT = 2,
    OSI_EIO = 5,
    OSI_EBADF = 9,
    OSI_EAGAIN = 11,
    OSI_ENOMEM = 12,
    OSI_EACCES = 13,
    OSI_EBUSY = 16,
    OSI_EEXIST = 17,
    OSI_EXDEV = 18,
    OSI_ENODEV = 19,
    OSI_ENOTDIR = 20,
    OSI_EISDIR = 21,
    OSI_EINVAL = 22,
    OSI_ENFILE = 23,
    OSI_EMFILE = 24,
    OSI_EFBIG = 27,
    OSI_ENOSPC = 28,
    OSI_ESPIPE = 29,
    OSI_EROFS = 30,
    OSI_ERANGE = 34,
    OSI_ENOSYS = 88,
    OSI_ENOTEMPTY = 90,
    OSI_ENAMETOOLONG = 91,
    OSI_EINPROGRESS = 119,
    OSI_ENOTCONN = 128,
    OSI_ETIMEDOUT = 116,
    OSI_EOVERFLOW = 139,
};

/* The calling thread's error number (the C library's errno on the chip). */
int *osiErrnoLocation(void);
#define osiErrno (*osiErrnoLocation())

OSI_EXTERN_C_END

#endif
