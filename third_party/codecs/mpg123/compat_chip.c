/* The two file functions libmpg123 takes from its compatibility layer
 * (src/compat/compat.c, a collection for the mpg123 program that needs
 * directory and signal calls the chip's C library does not have). On the
 * chip the library only decodes what the MP3 wrapper feeds it: opening a
 * stream by file name through the library is refused. */
#include "config.h"
#include "compat.h"

#include <errno.h>

int compat_open(const char *filename, int flags)
{
	(void)filename;
	(void)flags;
	errno = ENOSYS;
	return -1;
}

int compat_close(int infd)
{
	(void)infd;
	errno = EBADF;
	return -1;
}
