// The one C++ runtime function that inline code of GCC 11 and later calls but RHEL 8's lacks.
//
// std::allocator<T>::allocate calls std::__throw_bad_array_new_length when asked for more
// elements than the address space holds. The libstdc++ of GCC 11 and later exports it as
// GLIBCXX_3.4.29, which the manylinux_2_28 systems (with the C++ runtime of GCC 8) do not
// have, so a module that takes it from the shared library does not load there. Defined here,
// every call binds to this copy, and the version script keeps it local to the module. The
// gcc-toolset compilers of the manylinux images do the same, linking the runtime's newer parts
// from a static archive; the copy is weak so that one from such an archive takes precedence.
#include <new>
#include <vector>  // declares std::__throw_bad_array_new_length (GCC 11 and later)

#if defined(__GLIBCXX__) && _GLIBCXX_RELEASE >= 11
namespace std {
__attribute__((weak)) void __throw_bad_array_new_length() { throw bad_array_new_length(); }
}  // namespace std
#endif
