// Loaded into a test with LD_PRELOAD: reading the folder entry named
// "zelvo-unreadable-entry" fails with EIO, as an entry of a damaged file
// system does. Every other entry reads as usual.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

static const char unreadable[] = "zelvo-unreadable-entry";

struct dirent* readdir(DIR* folder) {
    static struct dirent* (*next)(DIR*) = NULL;
    if (next == NULL) next = (struct dirent * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir");
    struct dirent* entry = next(folder);
    if (entry != NULL && strcmp(entry->d_name, unreadable) == 0) {
        errno = EIO;
        return NULL;
    }
    return entry;
}
