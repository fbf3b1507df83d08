// Binds the pthread functions to their oldest symbol versions, for old glibc systems.
#pragma once

// glibc 2.34 moved the pthread functions from libpthread into libc and gave
// each a new symbol version (GLIBC_2.34), beside the old one, which still
// names the very same function. Built against glibc 2.34 or later, a call
// binds to the new version and the module would no longer load on an older
// system (glibc 2.28 is the oldest it supports); these directives bind the
// calls of the including file to the old versions instead. Every file that
// calls one of these functions includes this header (scripts/symbol-floor
// checks the built module).

#include <pthread.h>

#if defined(__GLIBC__) && defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 34)
#if defined(__x86_64__)
#define TRELLISK_PTHREAD_VERSION "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define TRELLISK_PTHREAD_VERSION "GLIBC_2.17"
#endif
#endif
#endif

#if defined(TRELLISK_PTHREAD_VERSION)
#define TRELLISK_OLD_VERSION(name) __asm__(".symver " #name "," #name "@" TRELLISK_PTHREAD_VERSION)
TRELLISK_OLD_VERSION(pthread_attr_setstacksize);
TRELLISK_OLD_VERSION(pthread_create);
TRELLISK_OLD_VERSION(pthread_join);
TRELLISK_OLD_VERSION(pthread_key_create);
TRELLISK_OLD_VERSION(pthread_getspecific);
TRELLISK_OLD_VERSION(pthread_setspecific);
#undef TRELLISK_OLD_VERSION
#undef TRELLISK_PTHREAD_VERSION
#endif
