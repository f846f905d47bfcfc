#pragma once

// GCC 12 reports -Wrestrict and -Warray-bounds on copies that libstdc++ inlines into short string
// and vector code (a literal plus a std::string, the assignment of a literal, a range insert after
// push_back): it derives the overlap or the bounds from sizes that cannot occur (GCC bugs 105329,
// 105651, 107852). Put QUON_GCC_FALSE_POSITIVE_BEGIN("-Wwarning") and
// QUON_GCC_FALSE_POSITIVE_END around the one statement it flags, so the warning stays on
// everywhere else; other compilers see nothing.
#if defined(__GNUC__) && !defined(__clang__)
#define QUON_GCC_PRAGMA(text) _Pragma(#text)
#define QUON_GCC_FALSE_POSITIVE_BEGIN(warning) \
  QUON_GCC_PRAGMA(GCC diagnostic push) QUON_GCC_PRAGMA(GCC diagnostic ignored warning)
#define QUON_GCC_FALSE_POSITIVE_END QUON_GCC_PRAGMA(GCC diagnostic pop)
#else
#define QUON_GCC_FALSE_POSITIVE_BEGIN(warning)
#define QUON_GCC_FALSE_POSITIVE_END
#endif
