// The file Grafana starts. The backend and every library it loads, glibc included, travel in the
// plugin folder, so the backend runs whatever C library the host has, or none. This launcher is
// linked statically and needs nothing from the host: it finds its own folder and replaces itself
// (execve, so the process ID stays the one Grafana started) with the bundled dynamic loader,
// which runs the backend against the bundled libraries only.
//
// The loader sits in the plugin's top folder because, run this way, /proc/self/exe names the
// loader: whatever the backend looks for beside its executable (standalone.txt, plugin.json)
// is then still found in the top folder.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef QELMIRA_LOADER
#error "QELMIRA_LOADER (the loader's file name) must be defined"
#endif
#ifndef QELMIRA_ARCH
#error "QELMIRA_ARCH (linux_amd64, linux_arm64) must be defined"
#endif
#ifndef QELMIRA_BACKEND
#error "QELMIRA_BACKEND (the backend executable's file name) must be defined"
#endif

extern char** environ;

static const char kName[] = "gpx_qelmira launcher";

static int Fail(const char* what, const char* path) {
  fprintf(stderr, "%s: %s %s: %s\n", kName, what, path, strerror(errno));
  return 127;
}

// The launcher's own path: /proc/self/exe, else argv[0] when /proc is not mounted (Grafana
// starts plugins by their full path).
static int OwnPath(const char* argv0, char* path) {
  const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX - 1);
  if (length > 0) {
    path[length] = '\0';
    return 0;
  }
  if (argv0 == NULL || strchr(argv0, '/') == NULL) {
    errno = ENOENT;
    return -1;
  }
  return realpath(argv0, path) == NULL ? -1 : 0;
}

int main(int argc, char** argv) {
  char self[PATH_MAX];
  if (OwnPath(argc > 0 ? argv[0] : NULL, self) != 0) {
    return Fail("cannot find its own folder through /proc/self/exe or", argc > 0 ? argv[0] : "(no argv[0])");
  }
  char* slash = strrchr(self, '/');
  *slash = '\0';
  const char* folder = self[0] == '\0' ? "/" : self;

  char loader[PATH_MAX];
  char libraries[PATH_MAX];
  char backend[PATH_MAX];
  if (snprintf(loader, sizeof loader, "%s/%s", folder, QELMIRA_LOADER) >= (int)sizeof loader ||
      snprintf(libraries, sizeof libraries, "%s/lib/%s", folder, QELMIRA_ARCH) >= (int)sizeof libraries ||
      snprintf(backend, sizeof backend, "%s/%s", libraries, QELMIRA_BACKEND) >= (int)sizeof backend) {
    errno = ENAMETOOLONG;
    return Fail("cannot start from", folder);
  }
  if (access(backend, X_OK) != 0) {
    return Fail("cannot run the backend", backend);
  }

  // loader --library-path DIR --inhibit-cache --argv0 ARGV0 BACKEND ARGS... NULL
  enum { kFixed = 7 };
  char** arguments = calloc((size_t)argc + kFixed + 1, sizeof *arguments);
  if (arguments == NULL) {
    return Fail("cannot start", backend);
  }
  int n = 0;
  arguments[n++] = loader;
  arguments[n++] = "--library-path";
  arguments[n++] = libraries;
  arguments[n++] = "--inhibit-cache";
  arguments[n++] = "--argv0";
  arguments[n++] = argc > 0 ? argv[0] : backend;
  arguments[n++] = backend;
  for (int i = 1; i < argc; ++i) {
    arguments[n++] = argv[i];
  }
  arguments[n] = NULL;
  execve(loader, arguments, environ);
  return Fail("cannot run the bundled loader", loader);
}
