/* The VFS's side of the lower layers' file hooks (vfs_lower_hooks.cpp). */
#ifndef VFS_INTERNAL_HOOKS_H
#define VFS_INTERNAL_HOOKS_H

/* Hands the HAL its file reader and the kernel its PSM data store; called at
 * every registration of a file system (setting them again changes nothing). */
void vfsLendFilesBelow();

#endif
