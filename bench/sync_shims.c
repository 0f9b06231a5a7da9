/* SPDX-License-Identifier: BSD-3-Clause */
/* Preloaded into vexlar and vexlar-nxmx by bench/sync_cost.py, to time the same
 * build with its syncs taken out or made per file. With VEXLAR_SHIM_NO_SYNC every
 * sync the writers make (fsync, fdatasync, syncfs, sync_file_range) returns at once
 * having done nothing: the programs as they were before they synced. With
 * VEXLAR_SHIM_SYNC_EACH, the start of a CBF file's disk writes at its commit
 * (sync_file_range) becomes a full fsync of the file before its rename instead: the
 * Python writer's rule for every file of a series. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <unistd.h>

#ifdef VEXLAR_SHIM_NO_SYNC
int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}

int syncfs(int fd) {
  (void)fd;
  return 0;
}
#endif

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  (void)offset;
  (void)nbytes;
  (void)flags;
#ifdef VEXLAR_SHIM_SYNC_EACH
  return fsync(fd);
#else
  (void)fd;
  return 0;
#endif
}
