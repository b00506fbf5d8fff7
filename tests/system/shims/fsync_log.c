/* Preloaded into a program under test: notes every regular file it opens for
 * writing and every one it flushes with fsync or fdatasync, as
 * "written|synced <dev>:<ino>" lines in $FSYNC_SHIM_LOG, so that a test can
 * take away what a power cut would: the content never flushed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static void note(const char *what, int fd) {
  struct stat st;
  const char *log = getenv("FSYNC_SHIM_LOG");
  if (!log || fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  FILE *f = fopen(log, "a");
  if (!f) return;
  fprintf(f, "%s %lu:%lu\n", what, (unsigned long)st.st_dev, (unsigned long)st.st_ino);
  fclose(f);
}

static mode_t mode_of(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0; }

int open(const char *path, int flags, ...) {
  static int (*real)(const char *, int, ...);
  if (!real) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  int fd = real(path, flags, mode);
  if ((flags & O_ACCMODE) != O_RDONLY) note("written", fd);
  return fd;
}

int openat(int dir, const char *path, int flags, ...) {
  static int (*real)(int, const char *, int, ...);
  if (!real) real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  int fd = real(dir, path, flags, mode);
  if ((flags & O_ACCMODE) != O_RDONLY) note("written", fd);
  return fd;
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  note("synced", fd);
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  note("synced", fd);
  return real(fd);
}
